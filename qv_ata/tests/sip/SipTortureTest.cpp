// The RFC 4475 torture messages through the parse-and-wrap path, and then
// through a running stack's receive path.
//
// Every message of the data set is parsed as the receive path does (event
// and bare message), and what parses is wrapped and read with every
// stateless reader: getHeader, the session-timer parse, rendering, the
// caller identity, the NOTIFY and INFO body parsers and, for an INVITE, the
// CANCEL builder. ASan and LSan check that nothing crashes or leaks. Whether
// a message parses must match the libosip2 column of the data set's index:
// the repairs must not make the parser refuse what it accepts, nor accept
// what it refuses. The second half sends every message to a running stack
// and checks the answer of its receive path.
#include "CallerIdentity.h"
#include "LoopbackSocket.h"
#include "SIPAccount.h"
#include "SIPInfoParser.h"
#include "SIPNotifyParser.h"
#include "SIPParser.h"
#include "SIPRequest.h"
#include "SIPResponse.h"
#include "SIPSimpleMessageSummary.h"
#include "SIPInfoContent.h"
#include "SipText.h"
#include "StackTestUtil.h"
#include "TestRoot.h"
#include "dbgstream.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string dataDir()
{
    char const* env = getenv("QV_TEST_DATA");
    std::string base = env != nullptr && *env ? env : QV_TEST_DATA;
    return base + "/sip-torture";
}

bool readFile(std::string const& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// The Call-ID (or compact i) value of a message text; "" without one.
std::string callIdOf(std::string const& text)
{
    std::string id = qvtest::sipHeader(text, "Call-ID");
    return id.empty() ? qvtest::sipHeader(text, "i") : id;
}

// The names of the message files (*.dat) of the data set; false when the
// folder cannot be read.
bool messageFiles(std::string const& dir, std::set<std::string>& files)
{
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".dat") == 0)
            files.insert(n);
    }
    closedir(d);
    return true;
}

// file name -> true when the index says libosip2 parses it.
std::map<std::string, bool> readIndex(std::string const& text)
{
    std::map<std::string, bool> expected;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("| `", 0) != 0)
            continue;
        size_t end = line.find(".dat`");
        if (end == std::string::npos)
            continue;
        std::string name = line.substr(3, end + 4 - 3);
        size_t last = line.rfind('|', line.size() - 2);
        std::string verdict = line.substr(last + 1);
        expected[name] = verdict.find("parsed") != std::string::npos;
    }
    return expected;
}

void readEverything(osip_message_t* m)
{
    SIPMessage wrapper(m);
    for (char const* name : {"Require", "Supported", "Session-Expires", "Privacy", "P-Asserted-Identity"})
        (void)wrapper.getHeader(name);
    delete wrapper.getSessionTimer();
    char* text = wrapper.toString(); // osip_free evaluates its argument twice
    osip_free(text);

    char* name = nullptr;
    char* number = nullptr;
    for (int feature : {static_cast<int>(SIPAccount::SF_STANDARD), static_cast<int>(SIPAccount::SF_114)}) {
        CallerIdentity::parseCallerId(m, feature, name, number);
        osip_free(name);
        osip_free(number);
    }
    delete SIPNotifyParser().parse(m);
    delete SIPNotifyParser().parseSimpleMessageSummary(m);
    SIPInfoParser info;
    delete info.parse(m);
    delete info.parseDTMFRelay(m);
    delete info.parseHookFlash(m);
    delete info.parseCWCID(m);

    if (MSG_IS_REQUEST(m)) {
        SIPRequest request(m);
        if (std::unique_ptr<SIPRequest> cancel{request.createCancel()})
            cancel->freeMessage();
    } else {
        SIPResponse response(m);
        response.completeForDialog("<sip:gw@192.0.2.5>");
    }
}

TEST(SipTorture, EveryMessageParsesOrIsRefusedCleanly)
{
    std::string dir = dataDir();
    std::string indexText;
    if (!readFile(dir + "/index.md", indexText))
        GTEST_SKIP() << "RFC 4475 data not found at " << dir << " (set QV_TEST_DATA)";
    std::map<std::string, bool> expected = readIndex(indexText);
    ASSERT_GE(expected.size(), 49u);

    std::set<std::string> files;
    ASSERT_TRUE(messageFiles(dir, files)) << "cannot read " << dir;
    ASSERT_EQ(expected.size(), files.size()) << "every message file must be in the index";

    for (std::string const& file : files) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(expected.count(file));
        std::string text;
        ASSERT_TRUE(readFile(dir + "/" + file, text));

        osip_event_t* ev = SIPParser::parse(text.data(), text.size());
        osip_message_t* m = SIPParser::parseMessage(text.data(), text.size());
        EXPECT_EQ(expected[file], m != nullptr);
        EXPECT_EQ(m != nullptr, ev != nullptr);
        if (ev != nullptr) {
            readEverything(ev->sip);
            osip_event_free(ev);
        }
        if (m != nullptr) {
            readEverything(m);
            osip_message_free(m);
        }
    }
}

// The receive path over the data set. The stack answers to the top Via,
// which in these messages names hosts of the documentation ranges on port
// 5060 (5050 once): the answers go to 127.0.0.1 (the "received" address the
// stack adds) on those ports. The test runs in a network namespace of its
// own, where it can take the fixed ports and where nothing leaves loopback.
class TortureReceive : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (unshare(CLONE_NEWNET) != 0) {
            namespaceError = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
            return;
        }
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr)) != 0)
            namespaceError = std::string("loopback up: ") + strerror(errno);
        close(fd);
    }

    void SetUp() override
    {
        ASSERT_EQ("", namespaceError) << "the test needs its own network namespace (root)";
        dbg.setLogLevel(DEBUG);
        dir = dataDir();
        if (!readFile(dir + "/index.md", index))
            GTEST_SKIP() << "RFC 4475 data not found at " << dir << " (set QV_TEST_DATA)";
        for (unsigned short port : {5060, 5050}) {
            int u = bindTo(SOCK_DGRAM, port);
            ASSERT_GE(u, 0) << port;
            udp.push_back(u);
        }
        tcp = bindTo(SOCK_STREAM, 5060);
        ASSERT_GE(tcp, 0);
        listen(tcp, 8);
    }
    void TearDown() override
    {
        for (int fd : udp)
            close(fd);
        for (int fd : accepted)
            close(fd);
        if (tcp >= 0)
            close(tcp);
    }

    static int bindTo(int type, unsigned short port) { return qvtest::sharingLoopbackSocket(type, port); }

    // Sends the text from the UDP peer on 5060 to the stack.
    void send(std::string const& text)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((*stack)->getLocalPort());
        sendto(udp[0], text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }

    // Reads what arrives on the UDP peers and on connections the stack opens
    // to the TCP peer into `received`, a message a text, until a message
    // with the Call-ID `until` is in or ms have passed; with ms 0 it takes
    // only what is there already.
    void collect(int ms, std::string const& until = "")
    {
        double end = qvtest::nowMs() + ms;
        for (;;) {
            int left = std::max(0, static_cast<int>(end - qvtest::nowMs()));
            std::vector<pollfd> fds;
            for (int fd : udp)
                fds.push_back({fd, POLLIN, 0});
            fds.push_back({tcp, POLLIN, 0});
            for (int fd : accepted)
                fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), left) <= 0)
                return;
            for (pollfd const& p : fds) {
                if ((p.revents & (POLLIN | POLLHUP)) == 0)
                    continue;
                if (p.fd == tcp) {
                    int c = accept(tcp, nullptr, nullptr);
                    if (c >= 0)
                        accepted.push_back(c);
                    continue;
                }
                char buf[65536];
                ssize_t n = recv(p.fd, buf, sizeof(buf), 0);
                if (n <= 0) {
                    auto it = std::find(accepted.begin(), accepted.end(), p.fd);
                    if (it != accepted.end()) {
                        close(p.fd);
                        accepted.erase(it);
                    }
                    continue;
                }
                std::string text(buf, static_cast<size_t>(n));
                // A stream may carry several answers.
                bool done = false;
                for (size_t at = text.find("SIP/2.0 "); at != std::string::npos;
                     at = text.find("SIP/2.0 ", at + 1)) {
                    size_t next = text.find("SIP/2.0 ", at + 1);
                    received.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
                    done = done || (!until.empty() && callIdOf(received.back()) == until);
                }
                if (done)
                    return;
            }
        }
    }

    // Status codes of the answers collected with this Call-ID, in order,
    // each code once (retransmissions are left out). A 400 to what parsed
    // only in part may lack the Call-ID: it counts too.
    std::vector<int> codesFor(std::string const& callId) const
    {
        std::vector<int> codes;
        for (std::string const& one : received) {
            int code = atoi(one.c_str() + 8);
            std::string id = callIdOf(one);
            if ((id == callId || id.empty()) && std::find(codes.begin(), codes.end(), code) == codes.end())
                codes.push_back(code);
        }
        return codes;
    }

    // An INFO outside dialogs from the UDP peer on 5060, answered 481: the
    // stack handles the peer's datagrams in order, so once its answer is in,
    // the message before it has been handled.
    void probe()
    {
        send("INFO sip:gw@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-probe;rport\r\n"
             "From: <sip:p@127.0.0.1>;tag=p\r\nTo: <sip:gw@127.0.0.1>\r\nCall-ID: torture-probe\r\n"
             "CSeq: 1 INFO\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
    }

    std::string dir;
    std::string index;
    std::vector<int> udp;
    int tcp = -1;
    std::vector<int> accepted;
    std::vector<std::string> received;
    std::unique_ptr<qvtest::RunningStack> stack;
    static std::string namespaceError;
};

std::string TortureReceive::namespaceError;


std::string codesText(std::vector<int> const& codes)
{
    std::string out;
    for (int c : codes)
        out += (out.empty() ? "" : " ") + std::to_string(c);
    return out.empty() ? "-" : out;
}

// What the receive path answers to each message, with validation off and
// on ("-": nothing), and whether the request reaches the out-of-dialog
// handling (which answers OPTIONS 200, REGISTER 405 and MESSAGE 488, and
// takes a new INVITE as a call). Another SIP version gets 505 (badvers), a
// CSeq method other than the request's or a CSeq number of 2^31 or more 400
// (mismatch01, mismatch02, scalar02), with validation on or off. Where the
// stack deliberately differs from the RFC: an unknown scheme is a 400
// (unkscm), an unknown method a 405 (esc02); a negative Content-Length (ncl) and two different ones
// (mcl01) drop the datagram; what libosip2 cannot parse far enough to carry
// a Via cannot be answered (badinv01, ltgtruri, lwsruri, lwsstart, novelsc,
// quotbal, trws).
struct TortureCase {
    char const* file;
    char const* off;
    char const* on;
    bool handedOff;
    bool handedOn;
};
const TortureCase TORTURE[] = {
    {"badaspec.dat", "-", "400", false, false},     {"badbranch.dat", "200", "200", true, true},
    {"baddate.dat", "100", "100", true, true},      {"baddn.dat", "-", "400", false, false},
    {"badinv01.dat", "-", "-", false, false},       {"badvers.dat", "505", "505", false, false},
    {"bcast.dat", "-", "-", false, false},          {"bext01.dat", "420", "420", false, false},
    {"bigcode.dat", "-", "-", false, false},        {"clerr.dat", "-", "400", false, false},
    {"cparam01.dat", "405", "405", true, true},         {"cparam02.dat", "405", "405", true, true},
    {"dblreq.dat", "405", "405", true, true},           {"esc01.dat", "100", "100", true, true},
    {"esc02.dat", "-", "405", false, false},        {"escnull.dat", "405", "405", true, true},
    {"escruri.dat", "100", "100", true, true},      {"insuf.dat", "-", "400", false, false},
    {"intmeth.dat", "-", "400", false, false},      {"inv2543.dat", "100", "100", true, true},
    {"invut.dat", "100", "415", true, false},       {"longreq.dat", "100", "100", true, true},
    {"ltgtruri.dat", "-", "-", false, false},       {"lwsdisp.dat", "200", "200", true, true},
    {"lwsruri.dat", "-", "-", false, false},        {"lwsstart.dat", "-", "-", false, false},
    {"mcl01.dat", "-", "-", false, false},          {"mismatch01.dat", "400", "400", false, false},
    {"mismatch02.dat", "400", "400", false, false},   {"mpart01.dat", "488", "415", true, false},
    {"multi01.dat", "-", "400", false, false},      {"ncl.dat", "-", "-", false, false},
    {"noreason.dat", "-", "-", false, false},       {"novelsc.dat", "-", "-", false, false},
    {"quotbal.dat", "-", "-", false, false},        {"regaut01.dat", "405", "405", true, true},
    {"regbadct.dat", "405", "405", true, true},         {"regescrt.dat", "405", "405", true, true},
    {"scalar02.dat", "400", "400", false, false},      {"scalarlg.dat", "-", "-", false, false},
    {"sdp01.dat", "100", "406", true, false},       {"semiuri.dat", "200", "200", true, true},
    {"transports.dat", "200", "200", true, true},       {"trws.dat", "-", "-", false, false},
    {"unkscm.dat", "200", "400", true, false},        {"unksm2.dat", "405", "405", true, true},
    {"unreason.dat", "-", "-", false, false},       {"wsinv.dat", "100 481", "100 481", false, false},
    {"zeromf.dat", "200", "200", true, true},
};

TEST_F(TortureReceive, AnswersOfTheReceivePath)
{
    std::set<std::string> files;
    ASSERT_TRUE(messageFiles(dir, files)) << "cannot read " << dir;
    ASSERT_EQ(sizeof(TORTURE) / sizeof(TORTURE[0]), files.size()) << "every message file must be in the table";
    for (bool validate : {false, true}) {
        for (TortureCase const& c : TORTURE) {
            SCOPED_TRACE(std::string(c.file) + (validate ? " validation on" : " validation off"));
            // A stack of its own per message: several messages of the set
            // share branch, sent-by and method, and would otherwise be taken
            // as retransmissions of one another.
            stack.reset(new qvtest::RunningStack());
            ASSERT_TRUE(stack->ok);
            (*stack)->setValidateMessage(validate);
            ASSERT_TRUE(files.count(c.file));
            std::string text;
            ASSERT_TRUE(readFile(dir + "/" + c.file, text));
            // This test serves no TLS: an answer to a Via over TLS would be
            // lost, so that one Via names UDP.
            size_t tls = text.find("SIP/2.0/TLS ");
            if (tls != std::string::npos)
                text.replace(tls, 12, "SIP/2.0/UDP ");
            size_t logAt = qvtest::logSize();
            received.clear();
            send(text);
            // The probe's answer, then the stack ends: what it sent for the
            // message is all in by then.
            probe();
            collect(3000, "torture-probe");
            EXPECT_EQ(1, std::count_if(received.begin(), received.end(), [](std::string const& m) {
                          return callIdOf(m) == "torture-probe" && atoi(m.c_str() + 8) == 481;
                      })) << "the probe was not answered";
            std::string handed = "SIPStack(" + std::to_string((*stack)->getStackNumber()) + ")::handleMessage: ";
            EXPECT_TRUE(stack->stop());
            collect(0);
            char const* expected = validate ? c.on : c.off;
            EXPECT_EQ(expected, codesText(codesFor(callIdOf(text))));
            int handOvers = 0;
            for (std::string const& line : qvtest::logLinesSince(logAt)) {
                std::string message = qvtest::logMessage(line);
                handOvers += message.find(handed) != std::string::npos &&
                             message.find(" to the out-of-dialog handling") != std::string::npos;
            }
            EXPECT_EQ(validate ? c.handedOn : c.handedOff, handOvers == 1);
        }
    }
}

// Every message over a TCP connection of its own: the framing and the
// dispatch survive all of them, and the stack still answers afterwards.
TEST_F(TortureReceive, EveryMessageOverTcp)
{
    stack.reset(new qvtest::RunningStack(TRANSPORT_TCP));
    ASSERT_TRUE(stack->ok);
    (*stack)->setValidateMessage(true);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons((*stack)->getLocalPort());
    for (TortureCase const& c : TORTURE) {
        SCOPED_TRACE(c.file);
        std::string text;
        ASSERT_TRUE(readFile(dir + "/" + c.file, text));
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        usleep(30000);
        close(fd);
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
    sockaddr_in me{};
    socklen_t l = sizeof(me);
    getsockname(fd, reinterpret_cast<sockaddr*>(&me), &l);
    std::string info = "INFO sip:gw@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:" +
                       std::to_string(ntohs(me.sin_port)) +
                       ";branch=z9hG4bK-after;rport\r\nFrom: <sip:p@127.0.0.1>;tag=a\r\nTo: <sip:gw@127.0.0.1>\r\n"
                       "Call-ID: after-torture\r\nCSeq: 1 INFO\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    ::send(fd, info.data(), info.size(), MSG_NOSIGNAL);
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 3000));
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    ASSERT_GT(n, 12);
    EXPECT_EQ("SIP/2.0 481 ", std::string(buf, 12));
    close(fd);
}

} // namespace
