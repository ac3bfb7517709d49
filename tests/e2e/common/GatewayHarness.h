// The gateway as a whole, seen from an end-to-end test: what the calling
// and signalling stories of qv_ata share.
//
// - Accounts written into the store before qv_ata starts: the profile's
//   server (key 47) and, per port p, the user id (4060 + p), the
//   authentication id (4090 + p) and the password (4120 + p); user and
//   authentication ids are the registrar's users 1001 + p. Hunting groups
//   (4300 + p: the leader's number + 1).
// - What the gateway publishes: run-time status keys (read in-process or
//   through tools/nvram as a person would), the store's commit count, the
//   reboot record var/run/reboot.requested under the root.
// - The phones: `phone N show` read back into hook, ringing, tone and
//   caller-ID state; the tone index and the ring cadence mapped back to the
//   voice device's tone and cadence ids through its own tables.
// - Peers: kamailio through PeerScript (one user per account, one password),
//   sipp through SippPeer (far ends on 127.0.0.2, see farEnd()), tshark on
//   lo (LoCapture).
//
//   qvtest::GatewayAccounts accounts;            // users 1001 + p, "secret"
//   accounts.server = "127.0.0.1:" + std::to_string(registrar.port());
//   accounts.write({0, 3, 4});                   // before qv_ata starts
//   qvtest::PhoneView v = qvtest::showPhone(4);  // phone 4 is port 3
//   v.toneId == Tone::ID_DIAL ...
//
// Header-only; test code. Needs qv_dev (the tables), qv_platform_nvram,
// qv_test_support and VcTestEnv.h (tools).
#pragma once

#include "CaptureMarker.h"
#include "ChildProcess.h"
#include "PeerScript.h"
#include "SippPeer.h"
#include "TestRoot.h"
#include "Tone.h"
#include "TsharkCapture.h"
#include "VcTestEnv.h"
#include "VineticRingCadence.h"
#include "VineticTone.h"
#include "nvram.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace qvtest {

// ---------------------------------------------------------------------------
// Accounts and settings written before start

// The registrar's user (and authentication id) of port p.
inline std::string userOfPort(int port)
{
    return std::to_string(1001 + port);
}

inline bool setKey(std::string const& key, std::string const& value)
{
    return nvram_set(key.c_str(), value.c_str()) == 0;
}

// The first local SIP port of the gateway's accounts (key 40) for this test
// process: account i listens on base + 2i, so sixteen accounts take 32
// ports. Processes started one after another have nearby pids; a stride of
// 32 keeps their ranges apart. The ranges stay below the kernel's ephemeral
// ports (32768 on), where sipp and other peers get theirs: the stacks bind
// with SO_REUSEADDR and would take such a peer's packets.
inline int sipPortBase()
{
    return 10000 + 32 * (getpid() % 700);
}

struct GatewayAccounts {
    std::string server = "127.0.0.1";  // key 47: "host" or "host:port"
    std::string password = "secret";   // every port's password

    // Writes the server and, for each port, its user id, authentication id
    // and password, then commits; true when every write worked.
    bool write(std::vector<int> const& ports) const
    {
        bool ok = setKey("47", server);
        for (int p : ports) {
            ok = setKey(std::to_string(4060 + p), userOfPort(p)) && ok;
            ok = setKey(std::to_string(4090 + p), userOfPort(p)) && ok;
            ok = setKey(std::to_string(4120 + p), password) && ok;
        }
        return nvram_commit() == 0 && ok;
    }

    // Every port 0-15.
    bool writeAll() const
    {
        std::vector<int> all;
        for (int p = 0; p < 16; ++p)
            all.push_back(p);
        return write(all);
    }
};

// Ports led by `leader` (the leader itself included) form a hunting group.
inline bool writeHuntingGroup(int leader, std::vector<int> const& members)
{
    bool ok = setKey(std::to_string(4300 + leader), std::to_string(leader + 1));
    for (int p : members)
        ok = setKey(std::to_string(4300 + p), std::to_string(leader + 1)) && ok;
    return nvram_commit() == 0 && ok;
}

// ---------------------------------------------------------------------------
// What the gateway publishes

// A key of the store as this process reads it ("(absent)" when missing).
inline std::string storeValue(std::string const& key)
{
    char const* v = nvram_get(key.c_str());
    return v != nullptr ? v : "(absent)";
}

// A key as tools/nvram prints it (its first line), or "(error text)".
inline std::string nvramTool(std::string const& key)
{
    ToolResult r = runTool("tools/nvram/nvram", {"get", key});
    return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "(" + r.err + ")";
}

// Registration status key of account i (":4921" + i) and the any-registered
// key ":210"; hook status key of port p (":4901" + p).
inline std::string registrationKey(int account)
{
    return ":" + std::to_string(4921 + account);
}

inline std::string hookKey(int port)
{
    return ":" + std::to_string(4901 + port);
}

inline unsigned long commitCount()
{
    return nvram_commit_count();
}

// The reboot stand-in's record: present once a reboot was asked for.
inline bool rebootRequested()
{
    return rootFileExists("/var/run/reboot.requested");
}

// ---------------------------------------------------------------------------
// The phones

struct CallerIdSeen {
    bool callWaiting = false;
    std::string number;  // "unavailable" when absent
    std::string name;
};

struct PhoneView {
    std::string text;             // the whole `phone N show` output
    bool offHook = false;
    bool ringing = false;
    std::string line;             // line mode ("STANDBY", "ACTIVE", ...)
    int toneIndex = -1;           // chip tone-table index; -1 none
    std::string toneDirection;    // "phone", "network", "both"; "" none
    int toneId = -1;              // Tone::TONE_ID; -1 none or unknown index
    std::string cadence;          // "2000on/4000off", "" when not ringing
    int ringId = -1;              // RingCadence id of a fixed cadence; -1 other
    int maxRings = -1;
    bool lamp = false;
    std::vector<CallerIdSeen> callerIds;   // oldest first
    std::vector<bool> messageWaiting;      // message-waiting signals sent
};

// Tone-table index -> tone id, through the voice device's tone objects.
inline int toneIdOfIndex(int index)
{
    static VineticTone const* const tones[] = {
        &VineticTone::TONE_NONE,         &VineticTone::TONE_DTMF_1,     &VineticTone::TONE_DTMF_2,
        &VineticTone::TONE_DTMF_3,       &VineticTone::TONE_DTMF_4,     &VineticTone::TONE_DTMF_5,
        &VineticTone::TONE_DTMF_6,       &VineticTone::TONE_DTMF_7,     &VineticTone::TONE_DTMF_8,
        &VineticTone::TONE_DTMF_9,       &VineticTone::TONE_DTMF_0,     &VineticTone::TONE_DTMF_STAR,
        &VineticTone::TONE_DTMF_POUND,   &VineticTone::TONE_DTMF_A,     &VineticTone::TONE_DTMF_B,
        &VineticTone::TONE_DTMF_C,       &VineticTone::TONE_DTMF_D,     &VineticTone::TONE_CALL_WAITING,
        &VineticTone::TONE_STUTTER,      &VineticTone::TONE_DIAL,       &VineticTone::TONE_STUTTER_DIAL,
        &VineticTone::TONE_REORDER,      &VineticTone::TONE_CONFIRMATION, &VineticTone::TONE_RING_BACK,
        &VineticTone::TONE_HOWLER,       &VineticTone::TONE_BUSY,       &VineticTone::TONE_REORDER_SHORT,
        &VineticTone::TONE_CW_DR_1,      &VineticTone::TONE_CW_DR_2,    &VineticTone::TONE_CW_DR_3,
        &VineticTone::TONE_CW_DR_4,
    };
    for (VineticTone const* t : tones) {
        if (t->getIndex() == index)
            return t->getId();
    }
    return -1;
}

// A cadence record as the chip shows it: runs of 50 ms, "on"/"off", joined
// by "/", then " initial N ms" when it has an initial part.
inline std::string cadenceShown(qv_vc_ring_cadence const& c)
{
    std::string out;
    uint32_t bits = c.periodicBits < 320 ? c.periodicBits : 320;
    uint32_t i = 0;
    while (i < bits) {
        bool on = (c.periodic[i / 8] >> (7 - i % 8)) & 1;
        uint32_t run = 0;
        while (i < bits && (((c.periodic[i / 8] >> (7 - i % 8)) & 1) != 0) == on) {
            ++run;
            ++i;
        }
        if (!out.empty())
            out += "/";
        out += std::to_string(run * 50) + (on ? "on" : "off");
    }
    if (c.initialBits)
        out += " initial " + std::to_string(c.initialBits * 50) + "ms";
    return out;
}

// Shown cadence -> id of the voice device's fixed cadences (the default
// 1000, the reminder 10, the distinctive rings 11-15); -1 for any other
// (the configured rings 0-9). The default and distinctive ring 1 sound
// alike: a default-looking cadence gives 1000.
inline int ringIdOfCadence(std::string const& shown)
{
    std::string text = shown;
    size_t mark = text.find("(default)");
    if (mark != std::string::npos)
        return RingCadence::DEFAULT;
    static VineticRingCadence const* const cadences[] = {
        &VineticRingCadence::DEF_RING_CADENCE,  &VineticRingCadence::DEF_RING_CADENCE_REMINDER,
        &VineticRingCadence::RING_CADENCE_DR_1, &VineticRingCadence::RING_CADENCE_DR_2,
        &VineticRingCadence::RING_CADENCE_DR_3, &VineticRingCadence::RING_CADENCE_DR_4,
        &VineticRingCadence::RING_CADENCE_DR_5,
    };
    for (VineticRingCadence const* c : cadences) {
        if (cadenceShown(*c->getCadence()) == text)
            return c->getId();
    }
    return -1;
}

// The text between `key` and the next space (or the end of the line).
inline std::string fieldAfter(std::string const& line, std::string const& key)
{
    size_t at = line.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    size_t end = line.find(' ', at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The quoted text after `key` ("unavailable" stays as it is).
inline std::string quotedAfter(std::string const& line, std::string const& key)
{
    size_t at = line.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    if (at < line.size() && line[at] == '"') {
        size_t end = line.find('"', at + 1);
        return line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    }
    size_t end = line.find(' ', at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Parses the output of `phone N show`.
inline PhoneView parsePhoneShow(std::string const& text)
{
    PhoneView v;
    v.text = text;
    std::istringstream in(text);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        if (first) {
            first = false;
            v.offHook = fieldAfter(line, "hook=") == "off";
            v.line = fieldAfter(line, "line=");
            v.ringing = fieldAfter(line, "ring=") == "on";
            v.lamp = fieldAfter(line, "lamp=") == "on";
            std::string tone = fieldAfter(line, "tone=");
            if (tone != "none" && !tone.empty()) {
                v.toneIndex = atoi(tone.c_str());
                size_t comma = tone.rfind(',');
                if (comma != std::string::npos)
                    v.toneDirection = tone.substr(comma + 1, tone.size() - comma - 2);
                v.toneId = toneIdOfIndex(v.toneIndex);
            }
            continue;
        }
        if (line.find("  ringing: cadence=") == 0) {
            std::string rest = line.substr(std::string("  ringing: cadence=").size());
            size_t max = rest.find(" max-rings=");
            v.cadence = rest.substr(0, max);
            if (max != std::string::npos)
                v.maxRings = atoi(rest.c_str() + max + 11);
            v.ringId = ringIdOfCadence(v.cadence);
        } else if (line.find("  message-waiting: ") == 0) {
            v.messageWaiting.push_back(line.find(": on") != std::string::npos);
        } else if (line.find("  caller-id") == 0) {
            CallerIdSeen c;
            c.callWaiting = line.find("(call waiting)") != std::string::npos;
            c.number = quotedAfter(line, "number=");
            c.name = quotedAfter(line, "name=");
            v.callerIds.push_back(c);
        }
    }
    return v;
}

// `phone N show` of phone N (port N - 1), parsed; text holds the tool's
// error when it failed.
inline PhoneView showPhone(int phoneNumber)
{
    ToolResult r = runTool("tools/phone/phone", {std::to_string(phoneNumber), "show"});
    if (r.status != 0) {
        PhoneView v;
        v.text = "phone failed: " + r.err;
        return v;
    }
    return parsePhoneShow(r.out);
}

// A phone action (`phone N offhook`, `phone N dial 1002#`, ...); true when
// the tool succeeded.
inline bool phoneDoes(int phoneNumber, std::vector<std::string> args)
{
    args.insert(args.begin(), std::to_string(phoneNumber));
    return runTool("tools/phone/phone", args).status == 0;
}

// ---------------------------------------------------------------------------
// Peers

// The run's own SIP server set-up: runs a function of scripts/lib/sip.sh
// (qv_start_registrar, qv_stop_registrar) on the test's root with the built
// nvram tool; its standard output, or "(failed)".
inline std::string registrarScript(std::string const& function)
{
    std::string script = std::string(QV_SOURCE_DIR) + "/scripts/lib/sip.sh";
    std::string out = root() + "/registrar-script.out";
    ChildProcess child;
    if (!child.start({"/bin/bash", "-c", ". \"$0\" && " + function + " \"$1\" \"$2\"", script, root(),
                      binary("tools/nvram/nvram")},
                     out) ||
        child.wait(120000) != 0)
        return "(failed)";
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A kamailio registrar for the accounts of these ports (users 1001 + p, one
// password), through scripts/peers/kamailio; its UDP/TCP port, 0 when it did
// not start (registrar.error() tells why).
inline int startRegistrar(PeerScript& registrar, std::vector<int> const& ports, std::string const& password,
                          std::vector<std::string> extra = {})
{
    std::vector<std::string> args;
    for (int p : ports) {
        args.push_back("--user");
        args.push_back(userOfPort(p));
    }
    args.push_back("--password");
    args.push_back(password);
    args.insert(args.end(), extra.begin(), extra.end());
    return registrar.start(args) ? registrar.port() : 0;
}

// Lines of the registrar's log (DIR/kamailio.log) that hold `what`.
inline std::vector<std::string> registrarLog(std::string const& dir, std::string const& what)
{
    std::ifstream in(dir + "/kamailio.log");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(what) != std::string::npos)
            out.push_back(line);
    }
    return out;
}

// A sipp run as a far end: on 127.0.0.2 (a gateway started without the
// run's set-up has 127.0.0.1 as its WAN address; GatewayRun gives it one of
// its own), its media port free there.
inline SippRun farEnd()
{
    SippRun run;
    run.address = "127.0.0.2";
    return run;
}

// tshark on lo with a capture filter, writing to a file of the directory;
// fields() reads chosen fields of the packets back once it stopped. Started
// in the network namespace whose lo it records (see CaptureMarker.h).
class LoCapture {
public:
    bool start(std::string const& directory, std::string const& filter)
    {
        dir = directory;
        file = dir + "/capture.pcapng";
        if (!marker.open())
            return false;
        return startTsharkCapture(process, file, filter, dir + "/tshark.out");
    }

    // Stops the capture once it holds every packet sent on lo before the
    // call; false when it did not catch up (it is stopped all the same).
    [[nodiscard]] bool stop()
    {
        bool whole = process.running() && marker.reached(file);
        process.stop();
        return whole;
    }

    // One line per packet that matches the display filter: the fields
    // joined by '|'. With sipPort, UDP on that port is read as SIP (tshark
    // knows only 5060 by itself).
    std::vector<std::string> fields(std::string const& displayFilter, std::vector<std::string> const& names,
                                    int sipPort = 0)
    {
        std::vector<std::string> argv = {"/usr/bin/tshark", "-r", file, "-Y",
                                         CaptureMarker::displayFilter(displayFilter), "-T", "fields", "-E",
                                         "separator=|"};
        if (sipPort > 0) {
            argv.push_back("-d");
            argv.push_back("udp.port==" + std::to_string(sipPort) + ",sip");
        }
        for (auto const& n : names) {
            argv.push_back("-e");
            argv.push_back(n);
        }
        ChildProcess reader;
        std::vector<std::string> out;
        if (!reader.start(argv, dir + "/fields.txt") || reader.wait(30000) != 0)
            return out;
        std::ifstream in(dir + "/fields.txt");
        std::string line;
        while (std::getline(in, line)) {
            // tshark's warning about running as root shares the file.
            if (!line.empty() && line.rfind("Running as user ", 0) != 0)
                out.push_back(line);
        }
        return out;
    }

    std::string dir;
    std::string file;
    CaptureMarker marker;
    ChildProcess process;
};

} // namespace qvtest
