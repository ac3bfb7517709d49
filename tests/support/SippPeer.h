// sipp as a peer of a test on 127.0.0.1 (or another local address of the
// run, with its media port too; -rtp_echo sends RTP back): the scenario is written into a
// directory of the test, sipp gets free ports for its SIP, media and control
// sockets and runs as a child of the test; start() returns once sipp holds
// its SIP and media ports (or has ended without losing a port to another
// program).
// The pieces of scenario below are shared by the tests' registrars.
//
//   qvtest::SippPeer uas;
//   qvtest::SippPeer::Run run;  // UDP, one call, 60 s
//   ASSERT_TRUE(uas.start(dir, "uas.xml", qvtest::SIPP_OPTIONS_UAS, run)) << uas.error;
//   ... uas.port ...
//   EXPECT_EQ(0, uas.process.wait(10000)) << uas.file("sipp.out");
//   (the destructor stops sipp if it still runs)
//
// Header-only; test code.
#pragma once

#include "ChildProcess.h"
#include "LoopbackSocket.h"

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qvtest {

// What differs between the tests' runs of sipp.
struct SippRun {
    bool tcp = false;
    int calls = 1;                   // -m
    std::string timeout = "60s";     // -timeout
    std::vector<std::string> extra;  // more options (trace and log files)
    // -i (and -mi): the loopback address sipp binds (strangers sit on
    // 127.0.0.2)
    std::string address = "127.0.0.1";
    int mediaPort = 0;               // -mp; 0: a free port
    bool rtpEcho = false;            // -rtp_echo: RTP to the media port comes back
};

class SippPeer {
public:
    using Run = SippRun;

    // Writes text to dir/scenarioName (dir is made when missing) and starts
    // sipp on a free port of the run's local address (127.0.0.1 unless told
    // otherwise), with its output in dir/sipp.out. Started means that sipp
    // itself holds its SIP port and, over UDP, its two media ports (audio on
    // the media port, video two above): a port is only known to be free when
    // it was picked, and another program of a loaded machine may take it
    // before sipp binds it, which ends sipp ("Address already in use"). Such
    // a start is tried again with other ports, a few times. False, with
    // error, when sipp did not come up.
    bool start(std::string const& directory, std::string const& scenarioName, std::string const& text,
               Run const& run = Run())
    {
        dir = directory;
        mkdir(dir.c_str(), 0755);
        scenario = dir + "/" + scenarioName;
        std::ofstream out(scenario);
        out << text;
        out.close();
        if (!out) {
            error = "cannot write " + scenario;
            return false;
        }
        int type = run.tcp ? SOCK_STREAM : SOCK_DGRAM;
        char const* address = run.address.c_str();
        for (int attempt = 0; attempt < 8; ++attempt) {
            process.stop();
            port = freeLoopbackPort(type, address);
            int media = run.mediaPort ? run.mediaPort : freeMediaPort(address);
            std::vector<std::string> argv = {"/usr/bin/sipp", "-sf", scenario, "-i", run.address, "-mi", run.address,
                                             "-p", std::to_string(port), "-bind_local", "-mp",
                                             std::to_string(media), "-cp",
                                             std::to_string(freeLoopbackPort(SOCK_DGRAM, address)), "-t",
                                             run.tcp ? "t1" : "u1", "-m", std::to_string(run.calls), "-nostdin",
                                             "-timeout", run.timeout};
            if (run.rtpEcho)
                argv.push_back("-rtp_echo");
            argv.insert(argv.end(), run.extra.begin(), run.extra.end());
            mediaPort = media;
            if (!process.start(argv, dir + "/sipp.out"))
                continue;
            // Up to 30 s, as for the other peers: on a loaded machine a
            // starting program can wait seconds for its turn.
            if (process.waitBound(run.tcp ? "tcp" : "udp", port, 30000, run.address) &&
                process.waitBound("udp", media, 30000, run.address) &&
                process.waitBound("udp", media + 2, 30000, run.address))
                return true;
            if (process.running())
                break;  // up but not on its ports within 30 s: not a lost port
            // Ended before it was seen on all its ports: a quick scenario
            // may have run to its end already, and a failed one is for the
            // test to report (exit code, sipp.out); only a lost port is
            // tried again.
            if (file("sipp.out").find("Address already in use") == std::string::npos)
                return true;
        }
        process.stop();
        error = "sipp did not start, see " + dir + "/sipp.out";
        return false;
    }

    // A free UDP port on the address whose neighbour two above is free as
    // well (sipp's video socket).
    static int freeMediaPort(char const* address)
    {
        for (int i = 0; i < 20; ++i) {
            unsigned short port = 0;
            int first = loopbackSocket(SOCK_DGRAM, port, address);
            int second = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            inet_pton(AF_INET, address, &a.sin_addr);
            a.sin_port = htons(static_cast<unsigned short>(port + 2));
            bool free = port < 65533 && bind(second, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
            close(second);
            close(first);
            if (free)
                return port;
        }
        return freeLoopbackPort(SOCK_DGRAM, address);
    }

    // A file of the directory (sipp's output is "sipp.out"); empty when absent.
    std::string file(std::string const& name) const
    {
        std::ifstream in(dir + "/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    ChildProcess process;
    std::string dir;
    std::string scenario;
    std::string error;
    int port = 0;
    int mediaPort = 0;
};

// A <send> of a response without body to the last request received (its
// Via, From, To with sipp's tag, Call-ID and CSeq) with the extra header
// lines (each ending in "\n"); with `next`, the scenario goes on at that
// label.
inline std::string sippReply(std::string const& status, std::string const& headers = "",
                             std::string const& next = "")
{
    return "  <send" + (next.empty() ? std::string() : " next=\"" + next + "\"") + "><![CDATA[\nSIP/2.0 " +
           status +
           "\n"
           "[last_Via:]\n"
           "[last_From:]\n"
           "[last_To:];tag=[pid]SIPpTag01[call_number]\n"
           "[last_Call-ID:]\n"
           "[last_CSeq:]\n" +
           headers + "Content-Length: 0\n\n]]></send>\n";
}

// A <send> of a response to the last request received that opens a dialog
// (sipp's tag on To), with the extra header lines (each ending in "\n") and,
// when sdp is not empty, that SDP as its body.
inline std::string sippAnswer(std::string const& status, std::string const& headers, std::string const& sdp)
{
    if (sdp.empty())
        return sippReply(status, headers);
    return "  <send><![CDATA[\nSIP/2.0 " + status +
           "\n"
           "[last_Via:]\n"
           "[last_From:]\n"
           "[last_To:];tag=[pid]SIPpTag01[call_number]\n"
           "[last_Call-ID:]\n"
           "[last_CSeq:]\n" +
           headers + "Content-Type: application/sdp\nContent-Length: [len]\n\n" + sdp + "]]></send>\n";
}

// A <send> of a response without body to the last request received in a
// dialog (its To as it came), with the extra header lines.
inline std::string sippInDialogReply(std::string const& status, std::string const& headers = "")
{
    return "  <send><![CDATA[\nSIP/2.0 " + status +
           "\n"
           "[last_Via:]\n"
           "[last_From:]\n"
           "[last_To:]\n"
           "[last_Call-ID:]\n"
           "[last_CSeq:]\n" +
           headers + "Content-Length: 0\n\n]]></send>\n";
}

// The SDP of a sipp caller or callee: PCMU on sipp's media port.
const char* const SIPP_PCMU_SDP = "v=0\n"
                                  "o=user1 53655765 2353687637 IN IP[local_ip_type] [local_ip]\n"
                                  "s=-\n"
                                  "c=IN IP[media_ip_type] [media_ip]\n"
                                  "t=0 0\n"
                                  "m=audio [media_port] RTP/AVP 0\n"
                                  "a=rtpmap:0 PCMU/8000\n";

// A UAS that answers one OPTIONS with 200.
const std::string SIPP_OPTIONS_UAS = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
                                     "<scenario name=\"OPTIONS answered with 200\">\n"
                                     "  <recv request=\"OPTIONS\"/>\n" +
                                     sippReply("200 OK") + "</scenario>\n";

// A registrar's first step: the REGISTER gets 401 with a digest challenge
// (realm "test.local", a fixed nonce, MD5, qop "auth" when asked).
inline std::string sippChallengeRegister(bool qop)
{
    return "  <recv request=\"REGISTER\"/>\n" +
           sippReply("401 Unauthorized",
                     std::string("WWW-Authenticate: Digest realm=\"test.local\", "
                                 "nonce=\"47ebe028cda119c35d4877b383027d28da013815\", algorithm=MD5") +
                         (qop ? ", qop=\"auth\"" : "") + "\n");
}

// A REGISTER whose Authorization sipp's verifyauth checks against the user
// and password, logged as "<label>: <Authorization> valid=<true|false>"
// (sipp's -log_file). Valid: 200 with the header lines okHeaders; else 403
// and the scenario goes on at the label "done", which it must have. The id
// tells this step's variables and labels from those of the other steps.
inline std::string sippVerifiedRegister(std::string const& id, std::string const& label,
                                        std::string const& okHeaders, std::string const& user = "alice",
                                        std::string const& password = "secret")
{
    return "  <recv request=\"REGISTER\">\n"
           "    <action>\n"
           "      <ereg regexp=\"Digest .*\" search_in=\"hdr\" header=\"Authorization:\" check_it=\"true\" "
           "assign_to=\"auth" +
           id +
           "\"/>\n"
           "      <verifyauth assign_to=\"valid" +
           id + "\" username=\"" + user + "\" password=\"" + password +
           "\"/>\n"
           "      <log message=\"" +
           label + ": [$auth" + id + "] valid=[$valid" + id +
           "]\"/>\n"
           "    </action>\n"
           "  </recv>\n"
           "  <nop hide=\"true\" test=\"valid" +
           id + "\" next=\"good" + id + "\"/>\n" + sippReply("403 Forbidden", "", "done") + "  <label id=\"good" +
           id + "\"/>\n" + sippReply("200 OK", okHeaders);
}

} // namespace qvtest
