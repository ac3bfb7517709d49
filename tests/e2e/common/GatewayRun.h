// The whole gateway started as `scripts/run` starts it, for the end-to-end
// call tests and the call benchmark: qv_chipsim beside qv_ata under the
// process's private root, the run's own SIP server (scripts/lib/sip.sh:
// kamailio with users 1000-1016 on 127.0.0.1, the phones provisioned against
// it and given their own address on loopback, key wan_address: wanAddress
// below, where their SIP ports and coders are), and what a test reads back
// from the chip's coders.
//
//   qvtest::GatewayRun gw;
//   ASSERT_EQ("", gw.prepare());
//   ASSERT_EQ("", gw.start({0, 1}));       // phones 1 and 2 registered
//   ... qvtest::phoneDoes(1, {"offhook"}) ...
//   gw.stop();                              // also by the destructor
//
// Header-only; test code without GoogleTest (the benchmark uses it too).
// Needs what GatewayHarness.h needs.
#pragma once

#include "GatewayHarness.h"
#include "QvAtaProcess.h"
#include "TestRoot.h"
#include "VcTestEnv.h"
#include "nvram.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace qvtest {

// A coder as `phone coder N show` shows it: its far address and the media
// counts of its RTP line (-1 when absent).
struct CoderView {
    std::string text;
    std::string farHost;
    int farPort = -1;
    long sent = -1;
    long received = -1;
    long events = -1;   // RFC 2833 packets sent
    long lost = -1;     // packets the decoder found missing
    long jitter = -1;   // interarrival jitter estimate, timestamp units
    int eventPt = -1;   // payload type of its RFC 2833 events
};

// The number after " key=" in text; -1 when absent.
inline long numberField(std::string const& text, std::string const& key)
{
    size_t at = text.find(" " + key + "=");
    return at == std::string::npos ? -1L : strtol(text.c_str() + at + key.size() + 2, nullptr, 10);
}

inline CoderView parseCoderShow(std::string const& text)
{
    CoderView c;
    c.text = text;
    std::string far = fieldAfter(text, " far=");
    size_t colon = far.rfind(':');
    if (colon != std::string::npos) {
        c.farHost = far.substr(0, colon);
        c.farPort = atoi(far.c_str() + colon + 1);
    }
    c.sent = numberField(text, "sent");
    c.received = numberField(text, "received");
    c.events = numberField(text, "events");
    c.lost = numberField(text, "lost");
    c.jitter = numberField(text, "jitter");
    c.eventPt = static_cast<int>(numberField(text, "event-pt"));
    return c;
}

// `phone coder N show` through the phone tool.
inline CoderView showCoder(int coder)
{
    ToolResult r = runTool("tools/phone/phone", {"coder", std::to_string(coder), "show"});
    return parseCoderShow(r.status == 0 ? r.out : "phone failed: " + r.err);
}

// The fields of a line of LoCapture::fields, split at '|'.
inline std::vector<std::string> splitFields(std::string const& line)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t bar = line.find('|', start);
        out.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos)
            return out;
        start = bar + 1;
    }
}

class GatewayRun {
public:
    GatewayRun() = default;
    ~GatewayRun() { stop(); }
    GatewayRun(GatewayRun const&) = delete;
    GatewayRun& operator=(GatewayRun const&) = delete;

    // The board's MAC address, the log id and key 208 in the store, then the
    // chip started; "" or what failed.
    std::string prepare()
    {
        writeRootFile("/proc/qvboard/dev_info/dev_mac", "00:11:22:33:44:55\n");
        if (!setKey(":syslog_id", "qvcall") || !setKey("208", "1") || nvram_commit() != 0)
            return "cannot write the store";
        return chip.start() ? "" : "qv_chipsim did not start";
    }

    // The run's SIP server started and the phones provisioned, the accounts'
    // SIP ports moved to a base of this process (key 40), qv_ata started;
    // waits until the accounts of `registered` are registered and, unless
    // told otherwise, the start-up registrations have gone out (calls may
    // then be placed). "" or what failed.
    std::string start(std::vector<int> const& registered, bool startUpDone = true)
    {
        // Set first: a script given up on may have launched the server,
        // which stop() then ends.
        started = true;
        if (registrarScript("qv_start_registrar") == "(failed)") {
            // The case's root goes with it: what the script and the server
            // said goes into the failure.
            auto tail = [](std::string const& path) {
                std::string text = readFile(path);
                return text.size() > 1500 ? text.substr(text.size() - 1500) : text;
            };
            return "the run's SIP server did not start; the script said:\n" + tail(root() + "/registrar-script.out") +
                   "\nkamailio's log ends:\n" + tail(serverDir() + "/kamailio.log");
        }
        wanAddress = storeValue("wan_address");
        std::string server = storeValue("47");
        size_t colon = server.rfind(':');
        serverPort = colon == std::string::npos ? 0 : atoi(server.c_str() + colon + 1);
        sipBase = sipPortBase();
        if (!setKey("40", std::to_string(sipBase)) || nvram_commit() != 0)
            return "cannot write key 40";
        if (!qv.start(root() + "/stdout"))
            return "qv_ata did not start";
        if (!waitFor(
                [&] {
                    for (int p : registered) {
                        if (storeValue(registrationKey(p)) != "Registered")
                            return false;
                    }
                    return true;
                },
                90000))
            return "not registered; see " + serverDir() + "/kamailio.log";
        if (!startUpDone)
            return "";
        // Signalling control places calls once its start-up registrations (one
        // a second, sixteen accounts) have gone out.
        if (!qv.waitForLog({"Start-up registrations sent; calls may be placed"}, 60000))
            return "the start-up registrations did not end";
        return "";
    }

    void stop()
    {
        qv.kill();
        chip.stop();
        if (started)
            registrarScript("qv_stop_registrar");
        started = false;
    }

    bool waitFor(std::function<bool()> const& condition, int ms = 20000)
    {
        return qv.waitUntil(condition, ms, 100);
    }

    std::string serverDir() const { return root() + "/.host/kamailio"; }

    // The local SIP port an account registered from (the server's log); 0
    // when it has not registered.
    int accountPort(int account) const
    {
        for (auto const& line : registrarLog(serverDir(), "qv-register user=" + userOfPort(account) + " ")) {
            size_t at = line.find(" src=");
            size_t colon = at == std::string::npos ? at : line.find(':', at);
            if (colon != std::string::npos)
                return atoi(line.c_str() + colon + 1);
        }
        return 0;
    }

    ChipsimDaemon chip;
    QvAtaRun qv;
    std::string wanAddress;  // the gateway's own address (key wan_address)
    int serverPort = 0;  // the run's SIP server (UDP)
    int sipBase = 0;     // key 40
    bool started = false;
};

} // namespace qvtest
