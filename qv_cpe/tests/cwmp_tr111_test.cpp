// TR-111: the keep-alive search, the UDP connection-request reader and its
// signature check, the STUN attribute walk; and the client in the engine
// against the test ACS's STUN responder (acs/acs_server.py stun) and its
// UDP connection-request sender on loopback: the first mapping raises "4
// VALUE CHANGE" with UDPConnectionRequestAddress and NATDetected and is
// followed by BINDING-CHANGE, a repeated mapping changes nothing, a 401
// turns MESSAGE-INTEGRITY on, a signed UDP request starts a session with "6
// CONNECTION REQUEST" while replays (also after a restart), bad signatures
// and requests without "HTTP/1" are dropped; STUNEnable toggled by
// SetParameterValues and by the store while datagrams arrive (the case the
// ThreadSanitizer build runs). The DHCP option 125 helpers: the device's
// option written into buffers of several sizes, and a table of gateway
// options read (well-formed, too short, another enterprise number or code,
// values cut or too long) with what each stores and notifies.
#include "LoopbackSocket.h"
#include "ChildProcess.h"
#include "cpe_mgmt.h"
#include "cwmp/modules/tr111.h"
#include "cwmp/sha1.h"
#include "cwmp/utils.h"
#include "cwmp/variables.h"
#include "cwmp_session_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace qvtest;
using namespace cwmp;

namespace {

// The result code goes to rc when the caller passes a pointer. With the default null it is
// dropped, so a caller that omits it must know that the text parses. The length handed over is the
// string's size, so the parser gets no count for a terminating zero.
tr111_connreq_fields parse(const std::string& text, int* rc = nullptr)
{
    tr111_connreq_fields f;
    int r = tr111_parse_udp_connreq(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()), &f);
    if (rc)
        *rc = r;
    return f;
}

// Signs as a connection-request sender does: HMAC-SHA1 over the text, keyed with the password and
// written as hex. The text is given as a single piece, though the function takes an array of them.
std::string sign(const std::string& password, const std::string& text)
{
    uint8_t mac[20];
    cwmp_hmac_piece p{text.data(), static_cast<int>(text.size())};
    cwmp_hmac_sha1_pieces(mac, password.c_str(), 1, &p);
    // 20 bytes of digest make 40 hex digits, and one more character holds the terminating zero.
    char hex[41];
    s2hex(mac, hex, 20);
    return hex;
}

} // namespace

TEST(Tr111Pieces, KeepAliveSearch)
{
    // Each row gives the bounds before a probe and after it. The probe lies at the midpoint in
    // whole seconds: an answer raises the lower bound to it, silence sets the upper bound one
    // below it. For 67 and 130 the midpoint is 197 / 2 = 98, so silence leaves 67 and 97. For 5
    // and 6 it is 5, so silence gives an upper bound of 4, below the lower one.
    struct Case {
        int lower, upper;
        bool answered;
        int new_lower, new_upper;
    } cases[] = {
        {5, 130, false, 5, 66},  // first probe after (5 + 130) / 2 = 67 s
        {5, 130, true, 67, 130},
        {67, 130, false, 67, 97},
        {40, 40, false, 5, 40}, // equal bounds without answer: the lower bound resets
        {40, 40, true, 40, 40},
        {5, 6, false, 5, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lower) + "," + std::to_string(c.upper) + (c.answered ? " answered" : ""));
        // Working copies, because tr111_next_bounds changes both bounds in place and the table row
        // is const.
        int lower = c.lower;
        int upper = c.upper;
        tr111_next_bounds(&lower, &upper, c.answered, TR111_MIN_PERIOD);
        EXPECT_EQ(lower, c.new_lower);
        EXPECT_EQ(upper, c.new_upper);
    }
}

TEST(Tr111Pieces, UdpConnectionRequestReaderAndSignature)
{
    // The signed text is the values of ts, id, un and cn joined in that order with no separator,
    // here "120077acscn1". Changing the order, or putting the parameter names in, gives a
    // different digest and the verification below fails.
    const std::string sig = sign("pw", "1200" "77" "acs" "cn1");
    const std::string good = "GET http://10.0.0.5:54320?ts=1200&id=77&un=acs&cn=cn1&sig=" + sig + " HTTP/1.1\r\n\r\n";
    int rc = 0;
    tr111_connreq_fields f = parse(good, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_STREQ(f.ts, "1200");
    EXPECT_STREQ(f.id, "77");
    EXPECT_STREQ(f.un, "acs");
    EXPECT_STREQ(f.cn, "cn1");
    EXPECT_EQ(std::string(f.sig), sig);
    // Parsing and verifying are separate steps: the parser fills the fields without knowing any
    // credentials, and this call works the signature out again from them with the configured user
    // and password.
    EXPECT_EQ(tr111_verify_udp_connreq(&f, "acs", "pw"), 0);

    // The same digest with its letters in capitals, for the row that expects the comparison of hex
    // digits to ignore case.
    std::string upper = sig;
    for (char& ch : upper)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    // parse_rc and verify_rc are kept apart because a message can be well-formed and still be
    // refused. A missing cn or a signature of 39 digits passes the parser and fails in the
    // verification, while a first line without "HTTP/1" fails in the parser already.
    struct Case {
        const char* name;
        std::string text;
        const char* user;
        const char* password;
        int parse_rc;
        int verify_rc;
    } cases[] = {
        {"signature in capitals", "GET x?ts=1200&id=77&un=acs&cn=cn1&sig=" + upper + " HTTP/1.1", "acs", "pw", 0, 0},
        {"wrong password", good, "acs", "pw2", 0, -1},
        {"other username", good, "acs2", "pw", 0, -1},
        {"no credentials configured", good, "", "", 0, -1},
        {"missing cn", "GET x?ts=1200&id=77&un=acs&sig=" + sig + " HTTP/1.1", "acs", "pw", 0, -1},
        {"no HTTP/1", "GET x?ts=1200&id=77&un=acs&cn=cn1&sig=" + sig + " HTTP/2", "acs", "pw", -1, -1},
        {"HTTP/1 after the first line", "GET x?ts=1\r\nHTTP/1.1", "acs", "pw", -1, -1},
        {"fields after HTTP/1 are not read", "GET x HTTP/1.1 ?ts=1200&id=77&un=acs&cn=cn1&sig=" + sig, "acs", "pw", 0,
         -1},
        {"short signature", "GET x?ts=1200&id=77&un=acs&cn=cn1&sig=" + sig.substr(0, 39) + " HTTP/1.1", "acs", "pw",
         0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int r = 0;
        tr111_connreq_fields g = parse(c.text, &r);
        EXPECT_EQ(r, c.parse_rc);
        // After a failed parse the fields are not used, so the verify_rc of such a row is a filler
        // that is not compared.
        if (r == 0) {
            EXPECT_EQ(tr111_verify_udp_connreq(&g, c.user, c.password), c.verify_rc);
        }
    }
    // Long values are cut to 64 characters.
    tr111_connreq_fields g = parse("GET x?ts=" + std::string(100, '9') + " HTTP/1.1");
    // The message carries 100 digits and no other field, so the cut applies to a single value and
    // does not make the parse depend on the rest being there.
    EXPECT_EQ(strlen(g.ts), 64u);
}

TEST(Tr111Pieces, AttributeWalkStaysInsideMessageAndDatagram)
{
    // A STUN header is 20 bytes long, with the type in the first two and the length of what
    // follows in the next two. The length of 24 places the message's end at byte 44, which is
    // beyond the 40 bytes filled here.
    uint8_t msg[64] = {0x01, 0x01, 0, 24};
    // MAPPED-ADDRESS (8 bytes), then an attribute claiming 200 bytes.
    uint8_t attrs[] = {0, 1, 0, 8, 0, 1, 0x9c, 0x40, 10, 9, 8, 7, 0, 9, 0, 200, 0, 0, 4, 1};
    // The first attribute takes 4 + 8 = 12 bytes, at 20 to 31. The second starts at 32, and its
    // claimed 200 bytes of value would run from 36 far past the datagram's end at 40, so the walk
    // has to stop before it.
    memcpy(msg + 20, attrs, sizeof attrs);
    tr111_attribute out[8];
    EXPECT_EQ(tr111_attributes(msg, 40, out, 8), 1);
    EXPECT_EQ(out[0].type, 1);
    // The offset is that of the value and not of the attribute: 20 bytes of message header plus 4
    // of attribute header.
    EXPECT_EQ(out[0].offset, 24);
    // The header length beyond the datagram: the datagram's end counts.
    msg[3] = 200;
    // 32 bytes hold the header and the first attribute exactly, so it is still reported. With 31
    // its last byte is missing and nothing is reported. 19 bytes do not even hold the header,
    // which gives -1 rather than an empty list.
    EXPECT_EQ(tr111_attributes(msg, 32, out, 8), 1);
    EXPECT_EQ(tr111_attributes(msg, 31, out, 8), 0);
    EXPECT_EQ(tr111_attributes(msg, 19, out, 8), -1);

    // MESSAGE-INTEGRITY of a message of exactly 64 bytes before it: no pad.
    uint8_t big[128] = {};
    uint8_t a[20];
    uint8_t b[20];
    // 64 is the block size of SHA-1. A message that already fills a block must be hashed as it is,
    // so the result has to equal a plain HMAC over the same 64 bytes.
    tr111_message_integrity(big, 64, "pw", a);
    cwmp_hmac_piece p{big, 64};
    cwmp_hmac_sha1_pieces(b, "pw", 1, &p);
    EXPECT_EQ(memcmp(a, b, 20), 0);
    // The buffer holds zeros throughout, so 44 bytes of it plus 20 bytes of zero padding are the
    // same 64 bytes as before, and b can serve as the expected value again.
    tr111_message_integrity(big, 44, "pw", a);
    EXPECT_EQ(memcmp(a, b, 20), 0) << "44 bytes padded with zeros to 64";
}

// ---- the client against the STUN responder ------------------------------------------

namespace {

// Runs the STUN client of a real engine against a responder in a child process. A test calls
// start_stun first, since that puts the responder's address and the enable flag in the store, then
// start for the engine, then tr111_install. The tests watch the outcome from three sides: the
// responder's record, the requests at the ACS and the engine's log.
class Tr111Live : public AgentSession {
protected:
    void SetUp() override
    {
        // A free UDP port in place of the fixed one, so that the test does not collide with
        // another listener on this host. It has to be set before the client opens its socket.
        g_tr111_port = qvtest::freeLoopbackPort(SOCK_DGRAM);
        tr111_set_timestamp_store(load_ts, save_ts);
        // 4518 is the port of the TCP connection-request listener. 4511 and 4512 hold the user and
        // password that send_udp signs with, and 8202 must equal the password handed to the
        // responder in start_stun, or its check of MESSAGE-INTEGRITY fails.
        nvram_set("4518", std::to_string(qvtest::freeLoopbackPort(SOCK_STREAM)).c_str());
        nvram_set("4511", "acs");
        nvram_set("4512", "secret");
        nvram_set("8201", "stunuser");
        nvram_set("8202", "stunpw");
        // The last accepted timestamp is removed, so that the small timestamps used here, such as
        // 1000, do not count as replays of an earlier test's requests.
        nvram_unset("tr111_last_ts");
    }
    void TearDown() override
    {
        // The base class goes first, while the responder and the timestamp store are still in
        // place. The port and the store hooks are process-wide, so they are put back afterwards
        // for the tests that follow.
        AgentSession::TearDown();
        stun.stop();
        g_tr111_port = TR111_PORT;
        tr111_set_timestamp_store(nullptr, nullptr);
    }
    static uint32_t load_ts()
    {
        // A missing entry reads as 0, which stands for no request accepted so far.
        const char* v = nvram_get("tr111_last_ts");
        return v ? static_cast<uint32_t>(strtoul(v, nullptr, 10)) : 0;
    }
    static void save_ts(uint32_t ts) { nvram_set("tr111_last_ts", std::to_string(ts).c_str()); }

    // The STUN responder with the given options; STUN keys point at it.
    void start_stun(std::vector<std::string> options)
    {
        // Counts through the whole process, so that a second responder gets file names of its own
        // and a port file left by an earlier one is not taken for its answer.
        static int serial = 0;
        std::string tag = std::string(qv_root()) + "/stun" + std::to_string(++serial);
        record = tag + ".jsonl";
        std::vector<std::string> argv = {python(), server_script(), "stun", "--port-file", tag + ".port",
                                         "--record", record, "--password", "stunpw"};
        argv.insert(argv.end(), options.begin(), options.end());
        ASSERT_TRUE(stun.start(argv, tag + ".log"));
        // The responder picks its port itself and writes it to the port file, so the file's
        // appearance is the sign that the port can be read. If it does not come within 10 seconds,
        // the failure message shows the responder's own log.
        ASSERT_TRUE(eventually([&] { return access((tag + ".port").c_str(), R_OK) == 0; }, 10000))
            << readFile(tag + ".log");
        stun_port = atoi(readFile(tag + ".port").c_str());
        // Address first, enable flag second: whoever reads the store after the flag is set finds a
        // complete configuration. A test that needs another host overwrites 8209 after this helper
        // has returned.
        nvram_set("8209", ("127.0.0.1:" + std::to_string(stun_port)).c_str());
        nvram_set("8205", "1");
    }

    std::vector<Json> stun_requests() const
    {
        // Reads the whole record anew on each call, one JSON object per line in the order in which
        // the requests arrived. The responder keeps appending, so two calls can return lists of
        // different lengths.
        std::vector<Json> out;
        std::istringstream in(readFile(record));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty())
                out.push_back(Json::parse(line));
        return out;
    }
    std::vector<Json> wait_stun(size_t n) const
    {
        std::vector<Json> r;
        // The assignment inside the condition keeps the last list read. When the 20 seconds run
        // out, the shorter list is returned without a failure, so callers check the size before
        // they index it.
        eventually([&] { return (r = stun_requests()).size() >= n; }, 20000);
        return r;
    }

    void send_udp(const std::string& ts, std::vector<std::string> extra = {})
    {
        // The sender is a child process that has ended when this helper returns. That shows the
        // datagram was sent and not that the engine has read it, so the tests wait for a log line
        // afterwards.
        std::vector<std::string> argv = {python(), server_script(), "udp-connreq", "127.0.0.1",
                                         std::to_string(g_tr111_port.load()), "--user", "acs", "--password",
                                         "secret", "--ts", ts};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_EQ(run(argv, std::string(qv_root()) + "/udp-connreq.log"), 0);
    }

    // start_stun fills these three. record is the path of the request record, and stun_port is
    // kept so that a test can build a different server address from it.
    ChildProcess stun;
    std::string record;
    int stun_port = 0;
};

} // namespace

TEST_F(Tr111Live, FirstMappingNotifiesThenBindingChange)
{
    // The mapping is an address the engine does not have, which is what makes the client report a
    // NAT.
    start_stun({"--mapped", "10.9.8.7:40000"});
    start("{}");
    ASSERT_EQ(tr111_install(e), 0);
    ASSERT_TRUE(tr111_running(e));
    // The first probe is due after (5 + 130) / 2 s.
    int slot = e->tr111.keepalive_job.load();
    // The job's number is an index into the scheduler's table, so it must be checked before
    // jobs[slot] is read below.
    ASSERT_GE(slot, 0);
    sys_time now;
    get_sys_time(&now);
    // 135 / 2 is 67 in whole seconds. The tolerance of 2 covers the time that passes between the
    // scheduling and the clock read here.
    EXPECT_NEAR(static_cast<double>(e->sched.jobs[slot].sec), static_cast<double>(now.sec) + 67, 2);

    auto informs = acs->wait_requests(1);
    ASSERT_GE(informs.size(), 1u);
    const std::string inform = informs[0]["body"].s;
    // Compares the whole list, so any further event in the same Inform fails the test as well.
    EXPECT_EQ(texts(inform, "EventCode"), std::vector<std::string>{"4 VALUE CHANGE"});
    EXPECT_NE(inform.find("<Name>Device.ManagementServer.UDPConnectionRequestAddress</Name><Value "
                          "xsi:type=\"xsd:string\">10.9.8.7:40000</Value>"),
              std::string::npos)
        << inform;
    EXPECT_NE(inform.find("<Name>Device.ManagementServer.NATDetected</Name>"), std::string::npos) << inform;
    expect_all_valid(informs);

    auto r = wait_stun(2);
    ASSERT_GE(r.size(), 2u);
    // The first request is a plain one: no mapping is known yet, hence no BINDING-CHANGE, and no
    // 401 has come, hence no MESSAGE-INTEGRITY. The binding value ends in a space, which brings it
    // to 20 characters, a multiple of the four bytes STUN attributes are aligned to.
    EXPECT_FALSE(r[0]["binding_change"].b);
    EXPECT_EQ(r[0]["connection_request_binding"].s, "dslforum.org/TR-111 ");
    EXPECT_EQ(r[0]["username"].s, "stunuser");
    EXPECT_TRUE(r[0]["integrity"].is_null());
    EXPECT_TRUE(r[1]["binding_change"].b) << "the request after a new mapping";
    // The answer to that request holds the same mapping: nothing more.
    ASSERT_TRUE(eventually([&] { return log.count("Session with ACS ended successfully") >= 1; }, 20000));
    // The client is closed before counting, so that no later keep-alive can add a request. By now
    // the session has ended, so an extra request caused by the second answer would show in the
    // record.
    tr111_close(e);
    EXPECT_EQ(stun_requests().size(), 2u);
    EXPECT_EQ(log.count("Notify NATDetected"), 1u);
    char value[64];
    // The value is read after the client was closed: closing does not take the detected NAT back.
    ASSERT_EQ(special_gpv_x(e, CWMP_SPECIAL_NAT_DETECTED, value, sizeof value), 0);
    EXPECT_STREQ(value, "true");
}

TEST_F(Tr111Live, UnauthorizedTurnsMessageIntegrityOn)
{
    start_stun({"--mapped", "10.9.8.7:40000", "--unauthorized-first"});
    start("{}");
    ASSERT_EQ(tr111_install(e), 0);
    // Three requests are expected: the plain one that is refused, the same question with
    // integrity, and the one that announces the new mapping. The last shows that integrity stays
    // on once it was demanded.
    auto r = wait_stun(3);
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[0]["answer"].i(), 401);
    EXPECT_TRUE(r[1]["integrity"].b) << "verified by the responder";
    EXPECT_EQ(r[1]["answer"].i(), 200);
    EXPECT_TRUE(r[2]["integrity"].b);
    EXPECT_TRUE(r[2]["binding_change"].b);
    EXPECT_FALSE(log.has("Invalid MESSAGE-INTEGRITY"));
}

TEST_F(Tr111Live, UdpConnectionRequestsAndReplays)
{
    start_stun({"--mapped", "10.9.8.7:40000"});
    start("{}");
    ASSERT_EQ(tr111_install(e), 0);
    // The session caused by the first mapping has to be over before the request is sent. Otherwise
    // the count of 2 awaited below could not be attributed to the connection request.
    ASSERT_TRUE(eventually([&] { return log.count("Session with ACS ended successfully") >= 1; }, 20000));

    send_udp("1000");
    ASSERT_TRUE(eventually([&] { return log.count("Session with ACS ended successfully") >= 2; }, 20000));
    auto r = acs->requests();
    // Each Inform overwrites the list, so what remains are the event codes of the latest one, that
    // of the session the UDP request started.
    std::vector<std::string> codes;
    for (const auto& q : r)
        if (method(q) == "Inform")
            codes = texts(q["body"].s, "EventCode");
    EXPECT_EQ(codes, std::vector<std::string>{"6 CONNECTION REQUEST"});
    EXPECT_EQ(log.count("UDP Connection Request verified"), 1u);

    // Dropped: the same timestamp, a bad signature, no "HTTP/1".
    send_udp("1000");
    ASSERT_TRUE(eventually([&] { return log.has("Duplicate packet on UDP connreq socket (ts 1000/1000)"); }, 10000));
    // The timestamps 1001 and 1002 are newer than the accepted 1000, so these two messages differ
    // from a good one in the signature or the HTTP marker and are not dropped as replays.
    send_udp("1001", {"--bad-sig"});
    ASSERT_TRUE(eventually([&] { return log.has("UDP connection request - verification failed"); }, 10000));
    send_udp("1002", {"--no-http"});
    ASSERT_TRUE(eventually([&] { return log.has("Invalid format of UDP connection request message"); }, 10000));

    // After a restart the last timestamp still holds.
    ASSERT_EQ(tr111_restart(e), 0);
    send_udp("1000");
    // One duplicate was logged before the restart, so the second line must come from the request
    // sent after it. The counts of 1 that follow show that no replay was taken for a new request.
    ASSERT_TRUE(eventually([&] { return log.count("Duplicate packet on UDP connreq socket") >= 2; }, 10000));
    EXPECT_EQ(log.count("UDP Connection Request verified"), 1u);
    EXPECT_EQ(log.count("Connection Request received"), 1u);
    // The capture runs at trace level, so this covers the engine's most detailed lines: the
    // connection-request password must not appear in one of them.
    for (const auto& line : log.lines())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(Tr111Live, UsernameTooLongIsLeftOut)
{
    // Replaces the name from SetUp before the engine starts. The request must still go out,
    // without the name, instead of being given up.
    nvram_set("8201", std::string(240, 'u').c_str());
    start_stun({"--mapped", "10.9.8.7:40000"});
    start("{}");
    ASSERT_EQ(tr111_install(e), 0);
    auto r = wait_stun(1);
    ASSERT_GE(r.size(), 1u);
    EXPECT_TRUE(r[0]["username"].is_null());
    EXPECT_TRUE(log.has("STUN username too long for a request; left out"));
}

TEST_F(Tr111Live, StunEnableToggledWhileDatagramsArrive)
{
    start_stun({"--mapped", "10.9.8.7:40000"});
    start("{}");
    ASSERT_EQ(tr111_install(e), 0);
    cpe::stun_nvram_init();
    std::atomic<bool> done{false};
    // Datagrams all the time: STUN-shaped garbage and connection requests.
    std::thread sender([&] {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int n = 0;
        while (!done.load()) {
            // The port is loaded again in each round, since it is shared with the client and is
            // read here from a second thread.
            sa.sin_port = htons(static_cast<uint16_t>(g_tr111_port.load()));
            // These requests carry no signature and no id, so none of them can pass the
            // verification and start a session that would disturb the toggling.
            std::string text = "GET x?ts=" + std::to_string(++n) + "&un=acs HTTP/1.1\r\n";
            sendto(s, text.data(), text.size(), 0, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
            // The header announces 8 bytes of attributes and the datagram has exactly 20 + 8 = 28,
            // so its lengths agree while the attribute bytes are all zero.
            uint8_t stun_msg[28] = {0x01, 0x01, 0, 8};
            sendto(s, stun_msg, sizeof stun_msg, 0, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
            usleep(500);
        }
        close(s);
    });
    uint16_t enable = cwmp_get_param_id(e, "Device.ManagementServer.STUNEnable");
    for (int i = 0; i < 20; ++i) {
        // As SetParameterValues does it: the setter inside the session mutex.
        sem_lock(&e->session_mtx);
        // Setter and store get opposite values in each round: in round 0 the setter says false and
        // the store 1, in round 1 true and 0. Every round therefore asks for a switch both ways.
        // Round 19 ends with the store at 0.
        cwmp_spv_byid(e, enable, i % 2 ? "true" : "false");
        sem_unlock(&e->session_mtx);
        // As another process does it through the store.
        nvram_set("8205", i % 2 ? "0" : "1");
        cpe::reconfigure_cpe_tr111("8205");
        usleep(2000);
    }
    // The sender is stopped and joined before the final checks, because it uses local variables of
    // this test and must not outlive them.
    done = true;
    sender.join();
    // The scheduled switches have run; the client ends in a defined state.
    ASSERT_TRUE(eventually([&] { return e->tr111.switch_job.load() == -1; }, 10000));
    tr111_close(e);
    EXPECT_FALSE(tr111_running(e));
    EXPECT_EQ(e->tr111.primary.load(), 0);
    EXPECT_EQ(e->tr111.secondary.load(), 0);
}

// ---- inside a network namespace of the test's own ------------------------------------

namespace {

const char* const kIp = "/usr/sbin/ip";

// Returns what runProgram reports for the command, 0 being success for the callers here. The list
// is taken by value because the program's path is put in front of it.
int ip(std::vector<std::string> args)
{
    args.insert(args.begin(), kIp);
    return qvtest::runProgram(args);
}

// The engine, the ACS and the STUN responder all run in a namespace
// ("qvtest-tr111-<pid>") with loopback and a WAN interface qvwan0 at
// 10.77.1.1 (one end of a veth pair that stays inside); the listeners bind every address there, on their real ports.
class Tr111Netns : public Tr111Live {
protected:
    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "network namespaces need root";
        ASSERT_EQ(access(kIp, X_OK), 0) << kIp;
        ns = "qvtest-tr111-" + std::to_string(getpid());
        // Removes a namespace left by an earlier process that had the same pid. The result is
        // ignored, since normally there is nothing to remove.
        ip({"netns", "del", ns});
        ASSERT_EQ(ip({"netns", "add", ns}), 0);
        // Set as soon as the namespace exists. googletest calls TearDown even if a later assertion
        // ends SetUp, and this flag then gets the namespace deleted.
        created = true;
        ASSERT_EQ(ip({"-n", ns, "link", "set", "lo", "up"}), 0);
        ASSERT_EQ(ip({"-n", ns, "link", "add", "qvwan0", "type", "veth", "peer", "name", "qvpeer1"}), 0);
        ASSERT_EQ(ip({"-n", ns, "addr", "add", "10.77.1.1/24", "dev", "qvwan0"}), 0);
        ASSERT_EQ(ip({"-n", ns, "link", "set", "qvwan0", "up"}), 0);
        // A veth end has a carrier only while its peer is up too, so the inner end is raised
        // although nothing is sent to it.
        ASSERT_EQ(ip({"-n", ns, "link", "set", "qvpeer1", "up"}), 0);
        // A handle on the namespace the thread is in now, taken before the move because it is the
        // way back in TearDown. The path is the thread's own, as setns moves single threads.
        home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(home, 0);
        int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Moves the calling thread alone. Threads and child processes started from it afterwards
        // inherit the namespace, so this has to come before the engine, the ACS and the responder
        // are started.
        ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
        close(fd);
        entered = true;
        ASSERT_TRUE(qv_in_test_netns());
        // Called inside the namespace, so that the ports it probes are free there. The two lines
        // after it replace those ports with the real ones, which cannot clash with the host's
        // because the namespace is private.
        Tr111Live::SetUp();
        g_tr111_port = TR111_PORT;
        nvram_set("4518", "7547");
    }
    void TearDown() override
    {
        // The order mirrors SetUp: first end what runs in the namespace, then bring the thread
        // home, then close the handle and delete the name. Each of the later steps depends on how
        // far SetUp came.
        Tr111Live::TearDown();
        if (entered)
            setns(home, CLONE_NEWNET);
        if (home >= 0)
            close(home);
        if (created)
            ip({"netns", "del", ns});
    }
    std::string ns;
    bool created = false;
    bool entered = false;
    int home = -1;
};

} // namespace

TEST_F(Tr111Netns, EveryAddressAndAMappingEqualToTheLocalAddress)
{
    // No mapping is prescribed here, so the responder reports the address the request came from,
    // which is the engine's own.
    start_stun({"--host", "10.77.1.1"});
    // Overwrites the loopback address that start_stun has just stored, so that the request leaves
    // from the WAN address.
    nvram_set("8209", ("10.77.1.1:" + std::to_string(stun_port)).c_str());
    start("{}");
    nvram_set("wan_device", "qvwan0"); // the device fixture puts the WAN on loopback
    EXPECT_STREQ(sys_listen_address(), "0.0.0.0");
    ASSERT_EQ(tr111_install(e), 0);
    auto informs = acs->wait_requests(1);
    ASSERT_GE(informs.size(), 1u);
    const std::string inform = informs[0]["body"].s;
    EXPECT_EQ(texts(inform, "EventCode"), std::vector<std::string>{"4 VALUE CHANGE"});
    EXPECT_NE(inform.find(">10.77.1.1:54320</Value>"), std::string::npos) << inform;
    // A mapping equal to the local address still changes the request address and so raises the
    // event, but NATDetected stays false and is not reported.
    EXPECT_EQ(inform.find("NATDetected"), std::string::npos) << "the mapping is the local address: no NAT";
    char value[64];
    ASSERT_EQ(special_gpv_x(e, CWMP_SPECIAL_NAT_DETECTED, value, sizeof value), 0);
    EXPECT_STREQ(value, "false");
    ASSERT_TRUE(eventually([&] { return log.count("Session with ACS ended successfully") >= 1; }, 20000));

    // Both listeners answer on the WAN address.
    std::vector<std::string> argv = {python(), server_script(), "udp-connreq", "10.77.1.1", "54320", "--any-host",
                                     "--user", "acs", "--password", "secret", "--ts", "5"};
    // Run directly and not through send_udp, which sends to loopback.
    ASSERT_EQ(run(argv, std::string(qv_root()) + "/udp-connreq.log"), 0);
    ASSERT_TRUE(eventually([&] { return log.count("Session with ACS ended successfully") >= 2; }, 20000));
    std::string out = std::string(qv_root()) + "/connreq-netns.log";
    ASSERT_EQ(run({python(), server_script(), "connreq", "http://10.77.1.1:7547/cpe", "--any-host", "--user", "acs",
                   "--password", "secret"},
                  out),
              0);
    EXPECT_NE(readFile(out).find("\"status\": 204"), std::string::npos) << readFile(out);
    ASSERT_TRUE(eventually([&] { return log.count("Session with ACS ended successfully") >= 3; }, 20000));
    // One line for the UDP request and one for the TCP request: both kinds log the same text.
    EXPECT_EQ(log.count("Connection Request received"), 2u);
}

// ---- DHCP option 125 -------------------------------------------------------------------

namespace {

using Tr111Dhcp = AgentSession;

// An option 125 of the given enterprise number holding the sub-options in
// that order ({code, value}); data_length < 0 gives the true length.
std::vector<uint8_t> option125(const std::vector<std::pair<int, std::string>>& subs, uint32_t enterprise = 3561,
                               int data_length = -1)
{
    // The sub-options, each as code, length and value. The length is a single byte, so a value
    // must stay below 256 bytes, and the sum must leave room for the 5 added below.
    std::vector<uint8_t> data;
    for (const auto& s : subs) {
        data.push_back(static_cast<uint8_t>(s.first));
        data.push_back(static_cast<uint8_t>(s.second.size()));
        data.insert(data.end(), s.second.begin(), s.second.end());
    }
    // The outer length counts the 4 bytes of the enterprise number and the inner length byte,
    // hence the 5. With its own two bytes the option is 7 longer than the data. data_length
    // replaces the inner length alone, so a test can make the two disagree.
    std::vector<uint8_t> out = {125, static_cast<uint8_t>(data.size() + 5), static_cast<uint8_t>(enterprise >> 24),
                                static_cast<uint8_t>(enterprise >> 16), static_cast<uint8_t>(enterprise >> 8),
                                static_cast<uint8_t>(enterprise),
                                static_cast<uint8_t>(data_length < 0 ? data.size() : data_length)};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

} // namespace

TEST_F(Tr111Dhcp, PreparedOptionCarriesTheDeviceIdentity)
{
    build();
    char oui[65] = "";
    ASSERT_EQ(special_gpv_x(e, CWMP_SPECIAL_MANUFACTURER_OUI, oui, sizeof oui), 0);
    ASSERT_TRUE(is_oui(oui)) << oui;
    const std::vector<uint8_t> expected = option125({{1, oui}, {2, "001a2b3c4d5e"}, {3, "VLQ7316"}});
    const int total = static_cast<int>(expected.size());
    // 7 bytes of header, then 2 + 6 for the OUI, 2 + 12 for the serial number and 2 + 7 for the
    // product class: 38 in all.
    ASSERT_EQ(total, 7 + 8 + 14 + 9);
    struct Case {
        int size;
        int rc;
    } cases[] = {{255, total}, {total, total}, {total - 1, -1}, {7, -1}, {6, -1}, {0, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Filled with a marker, so that a write outside the allowed size shows up. The vector is
        // larger than each of the sizes tried, which keeps the check itself inside its bounds.
        std::vector<uint8_t> out(256, 0xAA);
        EXPECT_EQ(tr111_prepare_dhcp_option(e, out.data(), c.size), c.rc);
        if (c.rc > 0) {
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.rc), expected);
            EXPECT_EQ(out[static_cast<size_t>(c.rc)], 0xAA) << "nothing written past the option";
        }
        for (int i = c.size; i < 256; ++i)
            ASSERT_EQ(out[static_cast<size_t>(i)], 0xAA) << "byte " << i << " is beyond the buffer";
    }
    // The device's own option read as a gateway's: same layout, but none of
    // its codes is a gateway's.
    std::vector<uint8_t> out(256);
    // The device uses the codes 1 to 3 and a gateway 4 to 6, so reading succeeds with 0 and leaves
    // all three gateway fields empty.
    int n = tr111_prepare_dhcp_option(e, out.data(), 256);
    ASSERT_GT(n, 0);
    EXPECT_EQ(tr111_handle_dhcp_option(e, out.data(), n), 0);
    EXPECT_STREQ(e->tr111.gateway_oui, "");
    EXPECT_STREQ(e->tr111.gateway_serial, "");
    EXPECT_STREQ(e->tr111.gateway_class, "");
}

TEST_F(Tr111Dhcp, GatewayOptionsReadStoredAndNotified)
{
    build();
    // The getter attached as a caller would attach it.
    for (int special :
         {CWMP_SPECIAL_GATEWAY_OUI, CWMP_SPECIAL_GATEWAY_SERIAL_NUMBER, CWMP_SPECIAL_GATEWAY_PRODUCT_CLASS}) {
        pattern_node* node = special_getpn(e, special);
        ASSERT_NE(node, nullptr) << special;
        node->handlers[PATTERN_GPV] = reinterpret_cast<uintptr_t>(tr111_gateway_info_gpv);
    }
    // Reads through the attached getter and not from the engine's fields, so each row checks the
    // storing and the reading together.
    auto stored = [&](int special) {
        char out[80] = "";
        EXPECT_EQ(special_gpv_x(e, special, out, sizeof out), 0);
        return std::string(out);
    };
    const std::string l64(64, 'S');
    const std::string l65(65, 'S');
    const std::vector<uint8_t> full = option125({{4, "00E4A7"}, {5, "GW-0001"}, {6, "HomeGW"}});
    // Two of the six bytes of "HomeGW" are missing while both length bytes still claim them, so
    // the byte count passed in has to stop the reader.
    std::vector<uint8_t> cut_value = full;
    cut_value.resize(full.size() - 2); // the last sub-option crosses the end
    struct Case {
        const char* what;
        std::vector<uint8_t> option;
        int rc;
        const char* oui;
        std::string serial;
        const char* product_class;
        std::vector<std::string> notified; // GatewayInfo parameters raised
    };
    // The rows build on each other: each starts from the values the row before it left. An option
    // refused with -1 keeps them all, while an accepted one clears what it does not carry. With a
    // data length of 8 just the OUI (2 + 6 bytes) is read, so the serial number becomes empty and
    // is notified. A value that was empty already and stays so is not notified.
    const Case cases[] = {
        {"well-formed", full, 0, "00E4A7", "GW-0001", "HomeGW", {"ManufacturerOUI", "SerialNumber", "ProductClass"}},
        {"the same again", full, 0, "00E4A7", "GW-0001", "HomeGW", {}},
        {"in another order, one value changed", option125({{6, "HomeGW2"}, {4, "00E4A7"}, {5, "GW-0001"}}), 0,
         "00E4A7", "GW-0001", "HomeGW2", {"ProductClass"}},
        {"another enterprise number", option125({{4, "AAAAAA"}}, 3562), -1, "00E4A7", "GW-0001", "HomeGW2", {}},
        {"another option code", [] { auto o = option125({{4, "AAAAAA"}}); o[0] = 124; return o; }(), -1, "00E4A7",
         "GW-0001", "HomeGW2", {}},
        {"six bytes only", std::vector<uint8_t>(full.begin(), full.begin() + 6), -1, "00E4A7", "GW-0001", "HomeGW2",
         {}},
        {"no option", {}, -1, "00E4A7", "GW-0001", "HomeGW2", {}},
        {"value cut by the end of the bytes", cut_value, 0, "00E4A7", "GW-0001", "", {"ProductClass"}},
        {"data length shorter than the sub-options", option125({{4, "00E4A7"}, {5, "GW-0002"}}, 3561, 8), 0, "00E4A7",
         "", "", {"SerialNumber"}},
        {"longest values taken, longer ones not", option125({{4, "0123456"}, {5, l64}, {6, l65}}), 0, "", l64, "",
         {"ManufacturerOUI", "SerialNumber"}},
        {"empty sub-option list", option125({}), 0, "", "", "", {"SerialNumber"}},
        {"unknown codes skipped", option125({{1, "x"}, {9, "yy"}, {4, "ABCDEF"}}), 0, "ABCDEF", "", "",
         {"ManufacturerOUI"}},
    };
    // Held so that the sessions asked for wait; the mutex nests.
    sem_lock(&e->session_mtx);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The notifications are counted per row, so the lines of the rows before must be gone.
        log.clear();
        EXPECT_EQ(tr111_handle_dhcp_option(e, c.option.data(), static_cast<int>(c.option.size())), c.rc);
        EXPECT_EQ(stored(CWMP_SPECIAL_GATEWAY_OUI), c.oui);
        EXPECT_EQ(stored(CWMP_SPECIAL_GATEWAY_SERIAL_NUMBER), c.serial);
        EXPECT_EQ(stored(CWMP_SPECIAL_GATEWAY_PRODUCT_CLASS), c.product_class);
        EXPECT_EQ((events_present(e) & CWMP_EVENT_VALUE_CHANGE) != 0, !c.notified.empty());
        for (const char* name : {"ManufacturerOUI", "SerialNumber", "ProductClass"}) {
            bool raised = std::find(c.notified.begin(), c.notified.end(), name) != c.notified.end();
            const std::string added = std::string("Add 'Device.GatewayInfo.") + name + "' to parameter list";
            EXPECT_EQ(log.count(added), raised ? 1u : 0u) << name;
        }
        // Event and parameter list are emptied while the session mutex is still held, so the next
        // row sees its own notifications and no session has picked these up.
        events_clear(e, CWMP_EVENT_VALUE_CHANGE);
        parameter_list_clear(e, 100);
    }
    sem_unlock(&e->session_mtx);
}
