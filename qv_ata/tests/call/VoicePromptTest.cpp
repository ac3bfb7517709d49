// The voice menu on the simulated chip in-process, in a network namespace of
// the test process's own (made before main with unshare, so the coders'
// fixed ports 50000-50031 never meet another test's; its lo carries the
// chip link's 10.2.1.81 and 10.2.1.82 and the WAN address 127.0.0.1).
// Needs root.
//
// The menu runs on its own thread as the dialling session would start it;
// the test plays the main thread (a pump dispatching the bus) and the
// call-control thread (a pump polling the voice device), and presses keys
// as digit events on the bus or on the simulated phone. The chip paces each
// prompt with its own packets in real time. What was played is read from
// the menu's trace of each clip ("VoicePrompt::play, clip N ..."), and once
// from the wire (dumpcap on lo, decoded with tshark); what was written from
// the store and its commit counter.
//
// Covered: the clip catalogue (choice of set, stored form of every clip and
// frame, ids outside the range, the shared clips); the digit forms of
// addresses and MAC addresses; the key queue (a full queue, '*' and '#'
// before and during a wait, a stopped menu); spoken numbers and spelled
// texts; playback without a prompt socket; the prompt packets on the wire
// and their pacing; barge-in; on-hook during a heading; the start check;
// the browsing ring with the keypad lock and direct IP calls off; hidden and
// invalid codes; the items' announcements and writes (001, 002 in both
// modes, 007, 013, 014, 015, 016, 086), refused address entries; item 099's
// reboot request (recorded by the reboot stand-in) and factory reset.
// The hot-line codes 700 and 701-716 start a hot-line call that rings the
// ports (the call itself: HotlineRebootTest.cpp). Left out: the direct IP
// call item 047 starts (the menu's side only: it ends and leaves the line).
#include "RebootChild.h"
#include "VoicePrompt.h"

#include "CallTestSupport.h"
#include "ChildProcess.h"
#include "ClockWait.h"
#include "MainLoop.h"
#include "NetworkMonitor.h"
#include "NewTimerQueue.h"
#include "PThread.h"
#include "Poll.h"
#include "PacketCapture.h"
#include "PrivateNetwork.h"
#include "Process.h"
#include "TimerQueue.h"
#include "VoicePromptClip.h"

#include <fstream>
#include <map>
#include <memory>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <typeinfo>

// Test access to call control's end (its thread normally deletes it).

namespace {

using qvtest::eventually;
using qvtest::logged;

// ---- the namespace ------------------------------------------------------------------

// Made before main, while the process has one thread: every thread after it
// lives in the namespace.
qvtest::PrivateNetwork& privateNetwork()
{
    static qvtest::PrivateNetwork n({"10.2.1.81/32", "10.2.1.82/32"});
    return n;
}
const bool g_inPrivateNetwork = privateNetwork().ok;

char g_mac[] = "00:1a:2b:3c:4d:5e";
// Its digit form, and the reset code keyed after '0' (the form without its
// first character).
const char* const kMacDigits = "001222222322224335333";

// ---- clips ------------------------------------------------------------------------------

// A clip as the wire carries it: the stored words swapped back.
std::string wireBytes(int id)
{
    unsigned length = 0;
    const unsigned char* p = VoicePromptClip::getInstance()->getClip(id, length);
    std::string out(length, '\0');
    for (unsigned i = 0; i + 1 < length; i += 2) {
        out[i] = static_cast<char>(p[i + 1]);
        out[i + 1] = static_cast<char>(p[i]);
    }
    return out;
}

int framesOf(int id)
{
    unsigned length = 0;
    VoicePromptClip::getInstance()->getClip(id, length);
    return static_cast<int>(length / VoicePrompt::FRAME_BYTES);
}

struct Played {
    int clip;
    bool whole;
};

// The clips played since a log offset, from the menu's trace.
std::vector<Played> playedSince(size_t from)
{
    std::vector<Played> out;
    const std::string head = "VoicePrompt::play, clip ";
    for (const std::string& line : qvtest::logLinesSince(from)) {
        std::string m = qvtest::logMessage(line);
        size_t at = m.find(head);
        if (at == std::string::npos || m.find(" starts on port") != std::string::npos)
            continue;
        out.push_back({atoi(m.c_str() + at + head.size()), m.find(" played") != std::string::npos});
    }
    return out;
}

std::vector<int> wholeClips(const std::vector<Played>& played)
{
    std::vector<int> out;
    for (const Played& p : played) {
        if (p.whole)
            out.push_back(p.clip);
    }
    return out;
}

std::string ids(const std::vector<int>& v)
{
    std::string s;
    for (int i : v)
        s += (s.empty() ? "" : " ") + std::to_string(i);
    return s;
}

// ---- the wire -------------------------------------------------------------------------

std::string unhex(std::string text)
{
    std::string out;
    std::string digits;
    for (char c : text) {
        if (isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += static_cast<char>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// ---- a menu the test drives from its own thread ------------------------------------

// Never started: its running flag is set as start() would set it, and the
// test calls the playback and the key queue itself.
class DrivenPrompt : public VoicePrompt {
public:
    DrivenPrompt(int port, int channel) : VoicePrompt(port, channel) { running = true; }
    bool isRunning() const { return running; }
};

class SysRebootSeen : public EventListener {
public:
    SysRebootSeen() : EventListener("VoiceMenuTest") {}
    void processEvent(Event const* e) override
    {
        if (e->getType() == Event::SYS_REBOOT)
            ++reboots;
    }
    std::atomic<int> reboots{0};
};

// ---- the fixture ------------------------------------------------------------------------

class VoiceMenuTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_inPrivateNetwork) << privateNetwork().error;
        qvtest::startSimulatedChip(sim);
        devMac = g_mac;
    }

    void TearDown() override
    {
        endMenus();
        stopPumps();
        if (registered)
            EventManager::getInstance()->unregisterEventListener(&rebootSeen);
        VoicePromptClip::deleteInstance();
        NetworkMonitor::deleteInstance();
        ATACallControlInspector::destroy();
        devMac = nullptr;
        qvtest::stopSimulatedChip();
    }

    // Call control, the voice device, the WAN watcher and the catalogue with
    // the store as the test left it; the pumps running.
    void start()
    {
        ConfigManager::getInstance()->load();
        cc = ATACallControl::getInstance();
        cc->init();
        NetworkMonitor::getInstance()->run();
        VoicePromptClip::getInstance();
        EventManager::getInstance()->registerEventListener(&rebootSeen);
        registered = true;
        startPumps();
    }

    void startPumps()
    {
        stopping = false;
        busPump = std::thread([this] {
            while (!stopping)
                EventManager::getInstance()->run();
        });
        devicePump = std::thread([this] {
            while (!stopping)
                Vinetic::getInstance()->run();
        });
    }
    void stopPumps()
    {
        if (!busPump.joinable())
            return;
        stopping = true;
        EventManager::getInstance()->postEvent(new Event(Event::PHONE_RING, 15, 0));  // wakes the bus pump
        Vinetic::getInstance()->stop();
        busPump.join();
        devicePump.join();
    }

    // A menu on the port as the dialling session starts it.
    void openMenu(int port = 0)
    {
        cc->setStatus(port, 0, CallControl::CALL_DIALING);
        (new VoicePrompt(port, 0))->start(PThread::PRIORITY_NORMAL);
    }
    // Hangs up every port whose menu still runs and waits for the threads.
    void endMenus()
    {
        if (!busPump.joinable())
            return;
        if (PThread::getThreadCount() > 0) {
            for (int p = 0; p < 4; ++p)
                onHook(p);
        }
        // Ended: each menu's object is gone once its destructor has logged.
        EXPECT_TRUE(eventually(
            [] {
                return PThread::getThreadCount() == 0 &&
                       qvtest::logCount(0, "Creating VoicePrompt object") ==
                           qvtest::logCount(0, "Deleting VoicePrompt object");
            },
            10000))
            << "a menu did not end";
    }

    void keys(const std::string& k, int port = 0)
    {
        for (char c : k)
            EventManager::getInstance()->postEvent(new EventDialing(c, port, 0));
    }
    void onHook(int port = 0) { EventManager::getInstance()->postEvent(new EventOnHook(port, 0)); }

    // The chip's count of prompt packets received in the current stream.
    long promptReturned(int coder = 0)
    {
        std::string s = sim.control("coder " + std::to_string(coder) + " show");
        size_t at = s.find("prompt-returned=");
        return at == std::string::npos ? -1 : atol(s.c_str() + at + 16);
    }

    // Waits until the clip starts (after mark) as the first clip of its
    // stream and its first packet went out, so a key now cuts it; the mark
    // moves past it.
    // A menu opened on the port, and its greeting (clip 56) started since mark.
    ::testing::AssertionResult menuGreets(size_t& mark, int port = 0)
    {
        openMenu(port);
        return awaitClip(56, mark);
    }
    // '#' on port 0, and the greeting (clip 56) started since mark.
    ::testing::AssertionResult backToGreeting(size_t& mark)
    {
        keys("#");
        return awaitClip(56, mark);
    }
    ::testing::AssertionResult awaitClip(int clip, size_t& mark, int coder = 0)
    {
        std::string text = "VoicePrompt::play, clip " + std::to_string(clip) + " starts on port";
        size_t from = mark;
        if (!eventually([&] { return logged(from, text); }, 15000))
            return ::testing::AssertionFailure() << "clip " << clip << " did not start; played since: "
                                                 << describe(playedSince(from));
        mark = qvtest::logSize();
        if (!eventually([&] { return promptReturned(coder) >= 1; }, 5000))
            return ::testing::AssertionFailure() << "no prompt packet of clip " << clip;
        return ::testing::AssertionSuccess();
    }
    static std::string describe(const std::vector<Played>& played)
    {
        std::string s;
        for (const Played& p : played)
            s += std::to_string(p.clip) + (p.whole ? " " : "(cut) ");
        return s;
    }
    // Waits until the clips played to their end since from end with the
    // expected ones (a key that came too late to cut a clip only lets it
    // play on) and tells them.
    ::testing::AssertionResult awaitTail(size_t from, const std::vector<int>& expected)
    {
        auto tail = [&] {
            std::vector<int> whole = wholeClips(playedSince(from));
            return whole.size() >= expected.size() &&
                   std::equal(expected.begin(), expected.end(), whole.end() - static_cast<long>(expected.size()));
        };
        if (eventually(tail, 20000))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "expected to end with " << ids(expected) << ", played "
                                             << describe(playedSince(from));
    }
    bool menuEnded(size_t from) { return logged(from, "Deleting VoicePrompt object on port"); }

    std::string tone(int port) { return qvtest::phoneTone(sim, port); }
    std::string reference(Tone::TONE_ID id, int sparePort = 15) { return qvtest::referenceTone(sim, id, sparePort); }
    static std::string store(const char* key)
    {
        const char* v = nvram_get(key);
        return v ? v : "<absent>";
    }

    ChipSim sim;
    ATACallControl* cc = nullptr;
    SysRebootSeen rebootSeen;
    bool registered = false;
    std::atomic<bool> stopping{false};
    std::thread busPump;
    std::thread devicePump;
};

// ---- the catalogue ----------------------------------------------------------------------

TEST_F(VoiceMenuTest, CatalogueSetsAndStoredForm)
{
    struct Case {
        const char* language;
        const std::type_info& set;
    } cases[] = {
        {"4", typeid(VoicePromptClipCN)}, {"10", typeid(VoicePromptClipSP)}, {"0", typeid(VoicePromptClipEN)},
        {"3", typeid(VoicePromptClipEN)}, {"5", typeid(VoicePromptClipEN)},  {"9", typeid(VoicePromptClipEN)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        nvram_set("342", c.language);
        ConfigManager::getInstance()->load();
        VoicePromptClip::deleteInstance();
        VoicePromptClip* catalogue = VoicePromptClip::getInstance();
        EXPECT_TRUE(typeid(*catalogue) == c.set);
        EXPECT_EQ(catalogue, VoicePromptClip::getInstance()) << "one catalogue";
    }

    // Every set: every clip and frame in stored form; ids outside 0-110.
    VoicePromptClipEN en;
    VoicePromptClipCN cn;
    VoicePromptClipSP sp;
    for (const VoicePromptClip* set : {static_cast<const VoicePromptClip*>(&en), static_cast<const VoicePromptClip*>(&cn),
                                       static_cast<const VoicePromptClip*>(&sp)}) {
        SCOPED_TRACE(typeid(*set).name());
        size_t total = 0;
        for (int id = 0; id <= 110; ++id) {
            unsigned length = 0;
            const unsigned char* clip = set->getClip(id, length);
            ASSERT_NE(nullptr, clip) << id;
            EXPECT_EQ(0u, length % 20) << id;
            EXPECT_GE(length, 160u) << id;
            EXPECT_LE(length, 2000u) << id;
            for (unsigned f = 0; f < length; f += 20)
                ASSERT_EQ(1, clip[f + 1] & 3) << "clip " << id << " frame " << f / 20;
            total += length;
        }
        EXPECT_GT(total, 111u * 160);
        unsigned zeroLength = 0;
        const unsigned char* zero = set->getClip(0, zeroLength);
        for (int id : {111, -1, 1000, -2147483647}) {
            unsigned length = 0;
            EXPECT_EQ(zero, set->getClip(id, length)) << id;
            EXPECT_EQ(160u, length) << id;
        }
        unsigned last = 0;
        EXPECT_NE(zero, set->getClip(110, last));
    }

    // Clip 0 the same in all sets; the Chinese letters are the English ones;
    // otherwise the sets are recordings of their own.
    auto bytes = [](const VoicePromptClip& set, int id) {
        unsigned length = 0;
        const unsigned char* p = set.getClip(id, length);
        return std::string(reinterpret_cast<const char*>(p), length);
    };
    EXPECT_EQ(bytes(en, 0), bytes(cn, 0));
    EXPECT_EQ(bytes(en, 0), bytes(sp, 0));
    for (int id = 29; id <= 54; ++id)
        EXPECT_EQ(bytes(en, id), bytes(cn, id)) << id;
    for (int id : {1, 28, 55, 56, 102, 110}) {
        EXPECT_NE(bytes(en, id), bytes(cn, id)) << id;
        EXPECT_NE(bytes(en, id), bytes(sp, id)) << id;
    }
    for (int id : {29, 54})
        EXPECT_NE(bytes(en, id), bytes(sp, id)) << id;
    // No two clips of a set begin alike (the trace and the wire tell them apart).
    for (int a = 0; a <= 110; ++a) {
        for (int b = a + 1; b <= 110; ++b)
            ASSERT_NE(bytes(en, a).substr(0, 20), bytes(en, b).substr(0, 20)) << a << " " << b;
    }
}

// ---- digit forms ------------------------------------------------------------------------

TEST_F(VoiceMenuTest, AddressAndMacDigitForms)
{
    struct IpCase {
        const char* digits;
        unsigned char octets[4];
    } ipCases[] = {
        {"010002003004", {10, 2, 3, 4}},
        {"256300999000", {0, 44, 231, 0}},
        {"192168001010", {192, 168, 1, 10}},
        {"255255255255", {255, 255, 255, 255}},
    };
    for (const IpCase& c : ipCases) {
        SCOPED_TRACE(c.digits);
        unsigned char octets[4] = {1, 1, 1, 1};
        VoicePrompt::translateIPAddress(c.digits, octets);
        EXPECT_EQ(0, memcmp(c.octets, octets, 4));
    }

    struct MacCase {
        unsigned char mac[6];
        const char* text;
    } macCases[] = {
        {{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, kMacDigits},
        {{0, 0, 0, 0, 0, 0}, "000000000000"},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab}, "012345678922222"},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
         "333333333333333333333333333333333333333333333333"},
    };
    for (const MacCase& c : macCases) {
        SCOPED_TRACE(c.text);
        char text[VoicePrompt::MAC_TEXT_SIZE];
        memset(text, 'x', sizeof text);
        VoicePrompt::translateVPMac(c.mac, text);
        EXPECT_STREQ(c.text, text);
    }
}

// ---- the key queue --------------------------------------------------------------------

TEST_F(VoiceMenuTest, KeyQueue)
{
    start();
    DrivenPrompt menu(2, 0);
    auto queued = [&] {
        std::string s;
        for (unsigned i = 0; i < menu.queuedDigits(); ++i)
            s += menu.queuedDigit(i);
        return s;
    };
    auto press = [&](const std::string& k) {
        unsigned before = menu.queuedDigits();
        keys(k, 2);
        return eventually([&] { return menu.queuedDigits() >= std::min<unsigned>(32, before + k.size()); }, 5000);
    };

    // The 33rd key without any consumed: the last place holds '#'.
    ASSERT_TRUE(press("12345678901234567890123456789012"));
    ASSERT_TRUE(press("7"));
    ASSERT_TRUE(eventually([&] { return menu.queuedDigit(31) == '#'; }, 5000));
    EXPECT_EQ("1234567890123456789012345678901#", queued());
    menu.removeDigits(40);
    EXPECT_EQ(0u, menu.queuedDigits());
    EXPECT_EQ('\0', menu.queuedDigit(0));

    // '#' among the keys already queued: it and the keys before it go.
    ASSERT_TRUE(press("1#2"));
    EXPECT_EQ('#', menu.collectDigits(3));
    EXPECT_EQ("2", queued());
    menu.removeDigits(32);

    // Enough keys queued: 0 at once, the keys stay.
    ASSERT_TRUE(press("5"));
    EXPECT_EQ(0, menu.collectDigits(1));
    EXPECT_EQ("5", queued());
    menu.removeDigits(32);

    // '*' and '#' pressed during the wait empty the whole queue.
    for (char end : {'#', '*'}) {
        SCOPED_TRACE(end);
        ASSERT_TRUE(press("12"));
        char result = 'x';
        std::thread waiter([&] { result = menu.collectDigits(3); });
        keys(std::string(1, end), 2);
        waiter.join();
        EXPECT_EQ(end, result);
        EXPECT_EQ("", queued());
    }

    // A key that completes the count during the wait.
    ASSERT_TRUE(press("98"));
    char result = 'x';
    std::thread waiter([&] { result = menu.collectDigits(3); });
    keys("7", 2);
    waiter.join();
    EXPECT_EQ(0, result);
    EXPECT_EQ("987", queued());
    menu.removeDigits(2);
    EXPECT_EQ("7", queued());
    menu.removeDigits(32);

    // Keys typed faster than the menu wakes: a '*' after the count-th key
    // belongs to what follows (a direct-IP address), not to this wait.
    ASSERT_TRUE(press("1"));
    result = 'x';
    std::thread burst([&] { result = menu.collectDigits(2); });
    keys("2*0", 2);
    burst.join();
    EXPECT_EQ(0, result);
    ASSERT_TRUE(eventually([&] { return menu.queuedDigits() == 4; }, 5000));
    EXPECT_EQ("12*0", queued());
    menu.removeDigits(32);

    // Keys of another port are not the menu's.
    keys("1", 3);
    ASSERT_TRUE(press("2"));
    EXPECT_EQ("2", queued());
    menu.removeDigits(32);

    // On-hook of the port stops the menu: a waiting collection returns '#'.
    result = 'x';
    std::thread stopped([&] { result = menu.collectDigits(2); });
    onHook(2);
    stopped.join();
    EXPECT_EQ('#', result);
    EXPECT_FALSE(menu.isRunning());
    EXPECT_EQ('#', menu.collectDigits(5)) << "a stopped menu does not wait";
}

// ---- spoken numbers and spelled texts --------------------------------------------------

TEST_F(VoiceMenuTest, NumbersAndTexts)
{
    start();
    DrivenPrompt menu(1, 0);
    struct NumberCase {
        int number;
        std::vector<int> clips;
    } numbers[] = {
        {7, {8}}, {15, {16}}, {40, {23}}, {25, {21, 6}}, {100, {2, 1, 1}}, {-3, {106, 4}}, {0, {1}}, {99, {28, 10}},
    };
    for (const NumberCase& c : numbers) {
        SCOPED_TRACE(c.number);
        size_t mark = qvtest::logSize();
        menu.startVoicePrompt();
        menu.playNumber(c.number);
        menu.stopVoicePrompt();
        EXPECT_EQ(ids(c.clips), ids(wholeClips(playedSince(mark))));
        EXPECT_EQ(c.clips.size(), playedSince(mark).size());
    }
    struct TextCase {
        const char* text;
        std::vector<int> clips;
    } texts[] = {
        {"ab-1", {29, 30, 106, 2}},
        {"a b,c", {29, 30, 31}},
        {"Z:/_.9", {54, 105, 107, 108, 55, 10}},
    };
    for (const TextCase& c : texts) {
        SCOPED_TRACE(c.text);
        size_t mark = qvtest::logSize();
        menu.startVoicePrompt();
        menu.playString(c.text);
        menu.stopVoicePrompt();
        EXPECT_EQ(ids(c.clips), ids(wholeClips(playedSince(mark))));
    }
}

TEST_F(VoiceMenuTest, PlaybackWithoutAPromptSocketEndsAtOnce)
{
    start();
    DrivenPrompt menu(3, 0);
    unsigned length = 0;
    const unsigned char* clip = VoicePromptClip::getInstance()->getClip(56, length);
    ASSERT_EQ(-1, Vinetic::getInstance()->getIVRsocket(3, 0)) << "no prompt stream started";
    EXPECT_FALSE(menu.playVoicePrompt(clip, length));
    // A spelled text stops at its first clip.
    size_t mark = qvtest::logSize();
    menu.playString("123");
    std::vector<Played> played = playedSince(mark);
    ASSERT_EQ(1u, played.size());
    EXPECT_FALSE(played[0].whole);
}

// ---- the prompt on the wire -------------------------------------------------------------

// "***" opened the menu: the main prompt goes to the port's coder one packet
// for each of the chip's; keys 0, 0, 2 cut it at the first key and open item
// 002, which speaks heading 60 and the live WAN address 127.0.0.1.
TEST_F(VoiceMenuTest, PromptPacketsOnTheWireAndBargeIn)
{
    start();
    qvtest::PacketCapture capture;
    ASSERT_TRUE(capture.start(qvtest::makeRootDir("capture"))) << "dumpcap did not start";
    std::string dialTone = reference(Tone::ID_DIAL);
    ASSERT_EQ("ok\n", sim.control("phone 1 offhook"));
    // Call control handles the off-hook first (dial tone): a menu opened
    // before that would be taken for an abandoned dialling and refused.
    ASSERT_TRUE(eventually([&] { return tone(0) == dialTone; }, 5000)) << tone(0);
    size_t mark = qvtest::logSize();
    openMenu();
    ASSERT_TRUE(logged(0, "Creating VoicePrompt object on port 0:0"));
    ASSERT_TRUE(awaitClip(56, mark));
    // A few packets of the main prompt, then the keys through the phone.
    ASSERT_TRUE(eventually([&] { return promptReturned() >= 5; }, 5000));
    ASSERT_EQ("ok\n", sim.control("phone 1 dial 002"));
    std::vector<int> expected = {60, 2, 3, 8, 55, 1, 55, 1, 55, 2};
    EXPECT_TRUE(awaitTail(mark, expected));
    onHook();
    ASSERT_TRUE(eventually([&] { return menuEnded(mark); }, 5000));

    struct Packet {
        uint16_t seq;
        uint32_t ts;
        std::string payload;
        int type;
        int udpLength;
    };
    std::vector<std::string> ssrcOrder;
    std::map<std::string, std::vector<Packet>> streams;
    std::vector<std::string> chipOrder;
    std::map<std::string, size_t> chipPackets;
    int overtaken = 0;  // host packets of a stream beyond the chip's packets of its pair so far
    // The capture reaches its file in blocks: decode until the last stream
    // is there whole.
    std::string address;
    for (int id : {2, 3, 8, 55, 1, 55, 1, 55, 2})
        address += wireBytes(id);
    auto analyse = [&] {
        ssrcOrder.clear();
        streams.clear();
        chipOrder.clear();
        chipPackets.clear();
        overtaken = 0;
        for (const auto& r : capture.rows({50000}, "ip.src udp.dstport rtp.p_type rtp.seq rtp.timestamp rtp.ssrc "
                                                 "rtp.payload udp.length")) {
            if (r.size() < 8 || r[1] != "50000")
                continue;
            if (r[0] == "10.2.1.82") {
                if (!chipPackets.count(r[5]))
                    chipOrder.push_back(r[5]);
                ++chipPackets[r[5]];
                continue;
            }
            if (r[0] != "10.2.1.81")
                continue;
            if (!streams.count(r[5]))
                ssrcOrder.push_back(r[5]);
            streams[r[5]].push_back({static_cast<uint16_t>(atoi(r[3].c_str())),
                                     static_cast<uint32_t>(strtoul(r[4].c_str(), nullptr, 10)), unhex(r[6]),
                                     atoi(r[2].c_str()), atoi(r[7].c_str())});
            // Paced: the stream's n-th packet follows at least n packets of
            // the chip's stream of the same start.
            size_t k = ssrcOrder.size() - 1;
            if (k >= chipOrder.size() || chipPackets[chipOrder[k]] < streams[r[5]].size())
                ++overtaken;
        }
        return ssrcOrder.size() >= 3 && streams[ssrcOrder[2]].size() * 20 >= address.size();
    };
    EXPECT_TRUE(eventually(analyse, 15000, 200)) << "the capture misses packets";
    capture.stop();
    EXPECT_EQ(0, overtaken) << "a prompt packet without its packet of the chip";
    ASSERT_EQ(3u, ssrcOrder.size()) << "one stream each: the main prompt, heading 60, the address";

    // What each stream carried: a prefix of clip 56, clip 60, the address.
    const std::string contents[] = {wireBytes(56), wireBytes(60), address};
    for (size_t s = 0; s < 3; ++s) {
        SCOPED_TRACE(s);
        const std::vector<Packet>& packets = streams[ssrcOrder[s]];
        std::string sent;
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(4, packets[i].type);
            EXPECT_EQ(8 + 32, packets[i].udpLength);
            if (i > 0) {
                EXPECT_EQ(static_cast<uint16_t>(packets[i - 1].seq + 1), packets[i].seq) << i;
                EXPECT_EQ(packets[i - 1].ts + 240u, packets[i].ts) << i;
            }
            sent += packets[i].payload;
        }
        if (s == 0) {
            EXPECT_GE(packets.size(), 5u);
            EXPECT_LT(packets.size(), static_cast<size_t>(framesOf(56))) << "cut by the first key";
            EXPECT_EQ(contents[0].substr(0, sent.size()), sent);
        } else {
            EXPECT_EQ(contents[s].size(), sent.size());
            EXPECT_TRUE(contents[s] == sent) << "prefix " << (contents[s].compare(0, sent.size(), sent) == 0)
                                             << " suffix "
                                             << (sent.size() <= contents[s].size() &&
                                                 contents[s].compare(contents[s].size() - sent.size(), sent.size(), sent) == 0);
        }
    }
}

// On-hook while a heading plays: the playback stops within a second, the
// menu ends and leaves the bus.
TEST_F(VoiceMenuTest, OnHookDuringAHeadingEndsTheMenu)
{
    start();
    size_t mark = qvtest::logSize();
    ASSERT_TRUE(menuGreets(mark));
    keys("016");
    ASSERT_TRUE(awaitClip(75, mark));
    onHook();
    EXPECT_TRUE(eventually([&] { return menuEnded(mark); }, 1500)) << "within a second";
    std::vector<Played> played = playedSince(mark);
    ASSERT_EQ(1u, played.size()) << describe(played);
    EXPECT_EQ(75, played[0].clip);
    EXPECT_FALSE(played[0].whole);
    EXPECT_TRUE(logged(mark, "Deleting VoicePrompt object on port 0"));
    EXPECT_TRUE(eventually([] { return PThread::getThreadCount() == 0; }, 5000));
}

TEST_F(VoiceMenuTest, SecondChannelBusyGivesReorderAndNoMenu)
{
    start();
    std::string reorder = reference(Tone::ID_REORDER);
    size_t mark = qvtest::logSize();
    cc->setStatus(0, 1, CallControl::CALL_RINGING);
    openMenu();
    ASSERT_TRUE(eventually([&] { return menuEnded(mark); }, 5000));
    EXPECT_EQ(reorder, tone(0));
    EXPECT_TRUE(playedSince(mark).empty());

    // Channel 0 not dialling: the same.
    cc->setStatus(0, 1, CallControl::CALL_IDLE);
    cc->setStatus(0, 0, CallControl::CALL_IDLE);
    cc->stopTone(0, CallControl::TONE_BOTH);
    ASSERT_NE(reorder, tone(0));
    mark = qvtest::logSize();
    (new VoicePrompt(0, 0))->start(PThread::PRIORITY_NORMAL);
    ASSERT_TRUE(eventually([&] { return menuEnded(mark); }, 5000));
    EXPECT_EQ(reorder, tone(0));
    EXPECT_TRUE(playedSince(mark).empty());
}

// ---- navigation ---------------------------------------------------------------------------

TEST_F(VoiceMenuTest, BrowsingRingAndItsLocks)
{
    // Headings: 001 announces its mode (DHCP, clip 58), 086 "no new messages".
    struct Case {
        const char* name;
        const char* lockKeypad;
        const char* noDirectIp;
        std::vector<int> headings;
    } cases[] = {
        {"all", "0", "0", {58, 60, 61, 62, 63, 65, 81, 85, 86, 87, 75, 91, 95, 97, 98, 58}},
        {"keypad locked", "1", "0", {58, 60, 61, 62, 63, 81, 75, 95, 97, 98, 58}},
        {"keypad locked, no direct IP", "1", "1", {58, 60, 61, 62, 63, 81, 75, 97, 98, 58}},
    };
    bool started = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nvram_set("88", c.lockKeypad);
        nvram_set("277", c.noDirectIp);
        if (!started) {
            start();
            started = true;
        } else {
            ConfigManager::getInstance()->load();  // no menu runs meanwhile
        }
        size_t mark = qvtest::logSize();
        openMenu();
        ASSERT_TRUE(awaitClip(56, mark));
        keys("*");
        for (int heading : c.headings) {
            ASSERT_TRUE(awaitClip(heading, mark));
            keys("*");
        }
        onHook();
        ASSERT_TRUE(eventually([] { return PThread::getThreadCount() == 0; }, 5000));
    }
}

TEST_F(VoiceMenuTest, HiddenAndInvalidCodes)
{
    nvram_set("88", "1");
    start();
    size_t mark = qvtest::logSize();
    ASSERT_TRUE(menuGreets(mark));
    for (const char* code : {"006", "012", "100", "717", "007", "0A1", "999"}) {
        SCOPED_TRACE(code);
        keys(code);
        ASSERT_TRUE(awaitClip(57, mark));
        ASSERT_TRUE(awaitClip(56, mark)) << "back at the main level";
    }
    // '#' in an item goes back to the main level; so does '#' among the
    // keys of a code, and the keys behind it make the next code.
    keys("016");
    ASSERT_TRUE(awaitClip(75, mark));
    ASSERT_TRUE(backToGreeting(mark));
    keys("#");
    ASSERT_TRUE(awaitClip(56, mark)) << "'#' alone at the main level";
    // A hot-line code hands the line over: the menu ends.
    keys("705");
    EXPECT_TRUE(eventually([&] { return menuEnded(mark); }, 5000));
    EXPECT_TRUE(wholeClips(playedSince(mark)).empty());
}

// ---- items ------------------------------------------------------------------------------------

TEST_F(VoiceMenuTest, AddressingModeSteps)
{
    start();
    size_t mark = qvtest::logSize();
    ASSERT_TRUE(menuGreets(mark));
    keys("001");
    ASSERT_TRUE(awaitClip(58, mark)) << "key 8 absent: DHCP";
    unsigned long commits = nvram_commit_count();
    struct Step {
        const char* mode;
        int clip;
    } steps[] = {{"2", 110}, {"1", 59}, {"0", 58}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.mode);
        keys("9");
        ASSERT_TRUE(awaitClip(s.clip, mark));
        EXPECT_EQ(s.mode, store("8"));
        EXPECT_EQ(++commits, nvram_commit_count());
    }
    // Another key only repeats the announcement.
    keys("5");
    ASSERT_TRUE(awaitClip(58, mark));
    EXPECT_EQ("0", store("8"));
    EXPECT_EQ(commits, nvram_commit_count());
}

TEST_F(VoiceMenuTest, StaticAddressIsWrittenAndSpoken)
{
    nvram_set("8", "1");
    start();
    size_t mark = qvtest::logSize();
    ASSERT_TRUE(menuGreets(mark));
    keys("002");
    ASSERT_TRUE(awaitClip(60, mark));
    unsigned long commits = nvram_commit_count();
    keys("192168001010");
    std::vector<int> expected = {60, 2, 10, 3, 55, 2, 7, 9, 55, 2, 55, 2, 1};
    EXPECT_TRUE(awaitTail(mark, expected));
    EXPECT_EQ("192", store("9"));
    EXPECT_EQ("168", store("10"));
    EXPECT_EQ("1", store("11"));
    EXPECT_EQ("10", store("12"));
    EXPECT_EQ(commits + 1, nvram_commit_count()) << "one commit, with the fourth key";

    // The stored keys are read in C notation, modulo 256.
    onHook();
    ASSERT_TRUE(eventually([] { return PThread::getThreadCount() == 0; }, 5000));
    nvram_set("21", "0x0a");
    nvram_set("22", "010");
    nvram_set("23", "300");
    nvram_set("24", "");
    mark = qvtest::logSize();
    openMenu();
    ASSERT_TRUE(awaitClip(56, mark));
    keys("005");
    expected = {63, 2, 1, 55, 9, 55, 5, 5, 55, 1};  // 10.8.44.0
    EXPECT_TRUE(awaitTail(mark, expected));
}

TEST_F(VoiceMenuTest, RefusedAddressEntriesWriteNothing)
{
    start();
    size_t mark = qvtest::logSize();
    ASSERT_TRUE(menuGreets(mark));
    unsigned long commits = nvram_commit_count();
    struct Case {
        const char* name;
        const char* mode;
        const char* code;
        int heading;
        const char* digits;
    } cases[] = {
        {"outside static mode", "0", "002", 60, "192168001010"},
        {"group above 255", "1", "002", 60, "300168001010"},
        {"last group above 255", "1", "004", 62, "192168001256"},
        {"server group above 255", "0", "013", 85, "010000000999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nvram_set("8", c.mode);
        keys(c.code);
        ASSERT_TRUE(awaitClip(c.heading, mark));
        keys(c.digits);
        ASSERT_TRUE(awaitClip(57, mark));
        ASSERT_TRUE(awaitClip(56, mark)) << "back at the main level";
    }
    for (const char* key : {"9", "10", "11", "12", "17", "18", "19", "20", "192"})
        EXPECT_EQ("<absent>", store(key)) << key;
    EXPECT_EQ(commits, nvram_commit_count());
}

TEST_F(VoiceMenuTest, PreferredCodecRing)
{
    start();
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(0);
    ASSERT_EQ(SDPPayload::PT_PCMU, account->getVocoder(0));
    ASSERT_EQ(0, account->getProfileId());
    size_t mark = qvtest::logSize();
    ASSERT_TRUE(menuGreets(mark));
    keys("007");
    // Heading 65 played to its end, then the codec.
    ASSERT_TRUE(awaitClip(67, mark));
    unsigned long commits = nvram_commit_count();
    keys("9");
    ASSERT_TRUE(awaitClip(65, mark));
    EXPECT_EQ("8", store("57"));
    EXPECT_EQ(SDPPayload::PT_PCMA, account->getVocoder(0)) << "the port's account at once";
    ASSERT_TRUE(awaitClip(68, mark)) << "PCMA announced";
    struct Step {
        const char* text;
        SDPPayload::PAYLOAD_TYPE codec;
    } ring[] = {{"98", SDPPayload::PT_ILBC},
                {"2", SDPPayload::PT_G721},
                {"4", SDPPayload::PT_G723},
                {"18", SDPPayload::PT_G729},
                {"0", SDPPayload::PT_PCMU}};
    for (const Step& s : ring) {
        SCOPED_TRACE(s.text);
        keys("9");
        ASSERT_TRUE(awaitClip(65, mark));
        EXPECT_EQ(s.text, store("57"));
        EXPECT_EQ(s.codec, account->getVocoder(0));
    }
    EXPECT_EQ(commits + 6, nvram_commit_count());

    // G729E is spoken as G.729 and steps to PCMU.
    account->setVocoder(SDPPayload::PT_G729E);
    keys("5");
    ASSERT_TRUE(awaitClip(65, mark));
    ASSERT_TRUE(awaitClip(73, mark));
    keys("9");
    ASSERT_TRUE(awaitClip(65, mark));
    EXPECT_EQ("0", store("57"));
    EXPECT_EQ(SDPPayload::PT_PCMU, account->getVocoder(0));
}

TEST_F(VoiceMenuTest, ServersUpgradeProtocolVersionsAndVoiceMail)
{
    nvram_set("69", "1.2");
    nvram_set("68", "3");
    start();
    size_t mark = qvtest::logSize();
    ASSERT_TRUE(menuGreets(mark));

    // 013 in DHCP mode: the firmware server as a dotted address.
    keys("013");
    ASSERT_TRUE(awaitClip(85, mark));
    unsigned long commits = nvram_commit_count();
    keys("010000000001");
    std::vector<int> expected = {85, 2, 1, 55, 1, 55, 1, 55, 2};
    EXPECT_TRUE(awaitTail(mark, expected));
    EXPECT_EQ("10.0.0.1", store("192"));
    EXPECT_EQ(commits + 1, nvram_commit_count());

    // 014 the same on key 237; 192.168.0.1 spoken clip by clip.
    ASSERT_TRUE(backToGreeting(mark));
    keys("014");
    ASSERT_TRUE(awaitClip(86, mark));
    keys("192168000001");
    expected = {86, 2, 10, 3, 55, 2, 7, 9, 55, 1, 55, 2};
    EXPECT_TRUE(awaitTail(mark, expected));
    EXPECT_EQ("192.168.0.1", store("237"));
    EXPECT_EQ("10.0.0.1", store("192"));
    EXPECT_EQ(commits + 2, nvram_commit_count());

    // 015 steps TFTP, HTTP, HTTPS, TFTP.
    ASSERT_TRUE(backToGreeting(mark));
    keys("015");
    ASSERT_TRUE(awaitClip(87, mark));
    struct Step {
        const char* value;
        std::vector<int> spoken;
    } steps[] = {{"1", {87, 89}}, {"2", {87, 36, 48, 48, 44, 47}}, {"0", {87, 88}}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.value);
        size_t from = qvtest::logSize();
        keys("9");
        EXPECT_TRUE(awaitTail(from, s.spoken));
        EXPECT_EQ(s.value, store("212"));
    }

    // 016: a digit during clip 75 stops the announcement; it starts again.
    ASSERT_TRUE(backToGreeting(mark));
    keys("016");
    ASSERT_TRUE(awaitClip(75, mark));
    size_t from = qvtest::logSize();
    keys("3");
    expected = {75, 76, 2, 55, 3, 77, 4};  // boot version 1.2, program version 3
    EXPECT_TRUE(awaitTail(from, expected));

    // 086 with three new messages, then with none.
    cc->setNewVMCount(0, 3);
    ASSERT_TRUE(backToGreeting(mark));
    keys("086");
    EXPECT_TRUE(awaitTail(mark, {4, 96}));
    cc->setNewVMCount(0, 0);
    from = qvtest::logSize();
    keys("1");
    EXPECT_TRUE(awaitTail(from, {97}));
}

TEST_F(VoiceMenuTest, DirectIpItem)
{
    start();
    size_t mark = qvtest::logSize();
    ASSERT_TRUE(menuGreets(mark));
    keys("047");
    ASSERT_TRUE(awaitClip(95, mark));
    keys("*");
    ASSERT_TRUE(awaitClip(97, mark)) << "'*' moves on to 086";
    ASSERT_TRUE(backToGreeting(mark));
    keys("047");
    ASSERT_TRUE(awaitClip(95, mark));
    keys("5");
    EXPECT_TRUE(eventually([&] { return menuEnded(mark); }, 5000)) << "the line goes to the direct IP dialling";
}

// 700 rings every other port, 701-716 one port; the menu ends and the
// hot-line call owns the line until the caller hangs up.
TEST_F(VoiceMenuTest, HotlineCodes)
{
    start();
    auto ringing = [&](int port) {
        return sim.control("phone " + std::to_string(port + 1) + " show").find(" ring=on") != std::string::npos;
    };
    struct Case {
        const char* code;
        int target;  // -1: every port but the caller's
    } cases[] = {{"705", 4}, {"700", -1}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.code);
        size_t mark = qvtest::logSize();
        ASSERT_TRUE(menuGreets(mark));
        size_t from = qvtest::logSize();
        keys(c.code);
        ASSERT_TRUE(eventually([&] { return menuEnded(from); }, 5000));
        EXPECT_TRUE(logged(from, "HotlineCall Created on port 0, oportCall " + std::to_string(c.target)));
        ASSERT_TRUE(eventually([&] {
            for (int p = 1; p < CallControl::PORTS; ++p)
                if (ringing(p) != (c.target == -1 || p == c.target))
                    return false;
            return true;
        }, 5000));
        EXPECT_FALSE(ringing(0));
        onHook(0);
        ASSERT_TRUE(eventually([&] { return logged(from, "HotlineCall Deleted on port 0"); }, 5000));
        for (int p = 0; p < CallControl::PORTS; ++p)
            EXPECT_FALSE(ringing(p)) << p;
        EXPECT_TRUE(eventually([&] { return cc->getStatus(0, 0) == CallControl::CALL_IDLE; }, 5000));
    }
}

// ---- reboot and factory reset ------------------------------------------------------------

// '9': clip 109, a pause of 3 s, a reboot request; call control's reboot
// timer then reboots (the stand-in records it) since no call exists.
TEST_F(VoiceMenuTest, RebootRequest)
{
    start();
    size_t mark = qvtest::logSize();
    ASSERT_TRUE(menuGreets(mark));
    keys("099");
    ASSERT_TRUE(awaitClip(98, mark));
    unsigned long waits = ClockWait::waitsBegun();
    size_t from = qvtest::logSize();
    keys("9");
    ASSERT_TRUE(awaitClip(109, mark));
    ASSERT_TRUE(ClockWait::awaitWaitsBegun(waits + 1, 15000)) << "the pause";
    EXPECT_EQ(0, rebootSeen.reboots.load()) << "not before the pause";
    EXPECT_EQ("109", ids(wholeClips(playedSince(from))));
    ClockWait::advance(3);
    ASSERT_TRUE(eventually([&] { return rebootSeen.reboots.load() == 1; }, 5000));
    ASSERT_TRUE(eventually([&] { return menuEnded(mark); }, 5000));
    EXPECT_FALSE(qvtest::rootFileExists("/var/run/reboot.requested"));

    // The reboot timer call control queued, run as the main loop would: in
    // a child, since the stand-in ends the process it runs in.
    stopPumps();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        qvtest::rebootChild = true;
        TimerQueue::getInstance()->run();
        _exit(3);  // not reached: the timer reboots
    }
    int status = 0;
    pid_t done = 0;
    ASSERT_TRUE(eventually([&] { return (done = waitpid(child, &status, WNOHANG)) != 0; }, 20000));
    ASSERT_EQ(child, done);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(255, WEXITSTATUS(status));
    EXPECT_NE(std::string::npos, qvtest::readRootFile("/var/run/reboot.requested").find("reboot"));
}

TEST_F(VoiceMenuTest, FactoryResetCode)
{
    nvram_set("192", "1.2.3.4");
    nvram_commit();
    start();
    size_t mark = qvtest::logSize();
    ASSERT_TRUE(menuGreets(mark));

    // Refusals: another key, a wrong last key of the code.
    std::string code = std::string("0") + (kMacDigits + 1);
    std::string wrongLast = code.substr(0, code.size() - 1) + "9";
    for (const std::string& entry : {std::string("1"), wrongLast}) {
        SCOPED_TRACE(entry);
        keys("099");
        ASSERT_TRUE(awaitClip(98, mark));
        keys(entry);
        ASSERT_TRUE(awaitClip(57, mark));
        ASSERT_TRUE(awaitClip(56, mark));
        EXPECT_EQ("1.2.3.4", store("192"));
        EXPECT_FALSE(logged(0, "Do factory reset"));
    }

    // The right code erases the whole store, then asks for the reboot.
    keys("099");
    ASSERT_TRUE(awaitClip(98, mark));
    unsigned long waits = ClockWait::waitsBegun();
    keys(code);
    ASSERT_TRUE(awaitClip(109, mark));
    EXPECT_TRUE(logged(0, "Do factory reset", "INFO"));
    EXPECT_EQ("<absent>", store("192"));
    EXPECT_EQ("<absent>", store("853"));
    ASSERT_TRUE(ClockWait::awaitWaitsBegun(waits + 1, 15000));
    ClockWait::advance(3);
    ASSERT_TRUE(eventually([&] { return rebootSeen.reboots.load() == 1; }, 5000));
    ASSERT_TRUE(eventually([&] { return menuEnded(mark); }, 5000));
}

TEST_F(VoiceMenuTest, FactoryResetRefusedWithTheKeypadLocked)
{
    nvram_set("88", "1");
    nvram_set("192", "1.2.3.4");
    start();
    size_t mark = qvtest::logSize();
    ASSERT_TRUE(menuGreets(mark));
    keys("099");
    ASSERT_TRUE(awaitClip(98, mark));
    keys(std::string("0") + (kMacDigits + 1));
    ASSERT_TRUE(awaitClip(57, mark));
    EXPECT_EQ("1.2.3.4", store("192"));
    EXPECT_FALSE(logged(0, "Do factory reset"));
    EXPECT_EQ(0, rebootSeen.reboots.load());
}

} // namespace
