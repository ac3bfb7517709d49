// baresip (the Debian softphone, run headless) as a peer on loopback: a
// configuration directory of its own (config, accounts, an 8 kHz mono WAV of
// silence as its audio source), its SIP port on 127.0.0.1, its output in
// DIR/baresip.out. Stopped and reaped by the destructor.
//
//   qvtest::BaresipPeer phone(dir);
//   phone.accounts.push_back("<sip:1001@127.0.0.1:5060>;auth_pass=pw;regint=60;answermode=auto");
//   ASSERT_TRUE(phone.start(41000, 42000)) << phone.error;
//   ... phone.pid() ...
//
// Header-only (on qv_test_support); test code.
#pragma once

#include "ChildProcess.h"
#include "Process.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

class BaresipPeer {
public:
    explicit BaresipPeer(std::string directory) : dir(std::move(directory)) {}
    ~BaresipPeer() { stop(); }
    BaresipPeer(BaresipPeer const&) = delete;
    BaresipPeer& operator=(BaresipPeer const&) = delete;

    static std::string program() { return "/usr/bin/baresip"; }

    // Writes the configuration (SIP on 127.0.0.1:sipPort, RTP from rtpPort
    // on, PCMU and PCMA) and starts the program; false (with error) when it
    // is not installed or ended at once.
    bool start(int sipPort, int rtpPort)
    {
        if (access(program().c_str(), X_OK) != 0) {
            error = program() + " is not installed (Debian package baresip)";
            return false;
        }
        if (runProgramQuietly({"/bin/mkdir", "-p", dir}) != 0) {
            error = "cannot make " + dir;
            return false;
        }
        writeFile(dir + "/tone.wav", silentWav(8000));
        std::string config = "sip_listen 127.0.0.1:" + std::to_string(sipPort) +
                             "\n"
                             "net_interface 127.0.0.1\n"
                             "audio_source aufile," +
                             dir +
                             "/tone.wav\n"
                             "audio_player aubridge,nil\n"
                             "audio_alert aubridge,nil\n"
                             "ausrc_srate 8000\n"
                             "auplay_srate 8000\n"
                             "ausrc_channels 1\n"
                             "auplay_channels 1\n"
                             "rtp_ports " +
                             std::to_string(rtpPort) + "-" + std::to_string(rtpPort + 99) +
                             "\n"
                             "module_path /usr/lib/baresip/modules\n"
                             "module g711.so\n"
                             "module aubridge.so\n"
                             "module aufile.so\n"
                             "module_tmp uuid.so\n"
                             "module_tmp account.so\n"
                             "module_app menu.so\n";
        writeFile(dir + "/config", config);
        std::string lines;
        for (auto const& a : accounts)
            lines += a + "\n";
        writeFile(dir + "/accounts", lines);
        if (!process.start({program(), "-f", dir}, dir + "/baresip.out")) {
            error = "cannot start baresip";
            return false;
        }
        if (!process.waitBound("udp", sipPort, 20000)) {
            error = "baresip did not bind 127.0.0.1:" + std::to_string(sipPort) + ", see " + dir + "/baresip.out";
            process.stop();
            return false;
        }
        return true;
    }

    pid_t pid() const { return process.pid(); }
    bool running() { return process.running(); }
    void stop() { process.stop(); }

    std::vector<std::string> accounts;  // lines of the accounts file
    std::string dir;
    std::string error;

private:
    // A mono 16-bit PCM WAV of silence at 8 kHz.
    static std::string silentWav(uint32_t samples)
    {
        auto le = [](std::string& s, uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i)
                s += static_cast<char>((v >> (8 * i)) & 0xff);
        };
        uint32_t data = samples * 2;
        std::string w = "RIFF";
        le(w, 36 + data, 4);
        w += "WAVEfmt ";
        le(w, 16, 4);
        le(w, 1, 2);      // PCM
        le(w, 1, 2);      // mono
        le(w, 8000, 4);   // sample rate
        le(w, 16000, 4);  // byte rate
        le(w, 2, 2);      // block align
        le(w, 16, 2);     // bits per sample
        w += "data";
        le(w, data, 4);
        w.append(data, '\0');
        return w;
    }

    ChildProcess process;
};

} // namespace qvtest
