// Session descriptions under stress: reference counting across threads and
// bad input.
//
// Covered: SDP::release destroys a description exactly once when two holders
// release it at the same moment (the description's memory is watched through
// libosip2's allocator hooks), and leaves it alive while references remain;
// it runs under the lock main hands over (call control's SDP lock);
// every parser entry point (message body, media lines of each kind, the
// media in use, negotiation, answer rendering) takes the fuzz seed corpus and
// truncated and garbled variants of it without crashing or leaking (ASan),
// and every answer it renders parses again.
#include "PMutex.h"
#include "Poll.h"
#include "SdpTestUtil.h"
#include "TestRoot.h"

#include "dbgstream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qvtest;

namespace {

// ---------------------------------------------------------------- release

std::atomic<void*> g_watched{nullptr};
std::atomic<int> g_watchedFrees{0};

void countingFree(void* p)
{
    if (p && p == g_watched.load())
        g_watchedFrees.fetch_add(1);
    free(p);
}

// Counts the frees of one description while it is installed.
struct WatchFrees {
    WatchFrees() { osip_set_allocators(nullptr, nullptr, countingFree); }
    ~WatchFrees()
    {
        osip_set_allocators(nullptr, nullptr, nullptr);
        g_watched = nullptr;
    }
    void watch(SDP* sdp)
    {
        g_watchedFrees = 0;
        g_watched = sdp->getSDP();
    }
    int frees() const { return g_watchedFrees.load(); }
};

TEST(SdpRelease, LastReferenceDestroys)
{
    WatchFrees counter;
    SDP* first = SDP::create("192.0.2.10", "alice", 1, 1);
    counter.watch(first);
    first->use();
    SDP* second = first;
    EXPECT_EQ(2, first->getRefCount());

    SDP::release(first);
    EXPECT_EQ(nullptr, first);
    EXPECT_EQ(0, counter.frees());
    EXPECT_EQ(1, second->getRefCount());

    SDP::release(second);
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ(1, counter.frees());

    SDP* none = nullptr;
    SDP::release(none);
    EXPECT_EQ(nullptr, none);
}

TEST(SdpRelease, TwoThreadsReleasingAtOnceDestroyOnce)
{
    WatchFrees counter;
    const int rounds = 200;
    for (int round = 0; round < rounds; round++) {
        SDP* sdp = SDP::create("192.0.2.10", "alice", round, 1);
        counter.watch(sdp);
        sdp->use();
        SDP* a = sdp;
        SDP* b = sdp;
        std::atomic<int> ready{0};
        auto holder = [&ready](SDP*& mine) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            SDP::release(mine);
        };
        std::thread ta(holder, std::ref(a));
        std::thread tb(holder, std::ref(b));
        ta.join();
        tb.join();
        ASSERT_EQ(1, counter.frees()) << "round " << round;
        EXPECT_EQ(nullptr, a);
        EXPECT_EQ(nullptr, b);
    }
}

// The state letter of a thread of this process ('R', 'S', ...), from
// /proc/self/task/TID/stat; '?' when unknown.
char threadState(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t end = stat.rfind(") ");
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// The lock main hands over (call control's SDP lock) is the one release
// takes: a release waits while another thread holds it.
TEST(SdpRelease, TakesTheLockMainSets)
{
    PMutex callControlLock;
    SDP::setReleaseMutex(&callControlLock);
    WatchFrees counter;
    SDP* sdp = SDP::create("192.0.2.10", "alice", 1, 1);
    counter.watch(sdp);

    ASSERT_TRUE(callControlLock.lock());
    std::atomic<pid_t> tid{0};
    std::thread releaser([&] {
        tid = gettid();
        SDP::release(sdp);
    });
    // The releasing thread sleeps in the lock; the description lives on.
    EXPECT_TRUE(eventually([&] { return tid.load() != 0 && threadState(tid.load()) == 'S'; }, 10000, 1));
    EXPECT_EQ(0, counter.frees());
    callControlLock.unlock();
    releaser.join();
    EXPECT_EQ(1, counter.frees());
    EXPECT_EQ(nullptr, sdp);
    SDP::setReleaseMutex(nullptr);
}

// ---------------------------------------------------------------- bad input

std::vector<std::string> corpus()
{
    std::string dir = std::string(QV_SOURCE_DIR) + "/tests/fuzz/sdp/corpus";
    std::vector<std::string> texts;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return texts;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        texts.push_back(ss.str());
    }
    closedir(d);
    return texts;
}

// Hand-made descriptions aimed at the readers' limits.
const char* const EDGES[] = {
    "m=audio 99999999999999999999 RTP/AVP 0\r\n",
    "m=audio 65536 RTP/AVP 0\r\n",
    "m=audio -4000 RTP/AVP 0\r\n",
    "m=audio 4000 RTP/AVP 99999999999999999999 -1 0x12 128 255\r\n",
    "m=audio 4000 RTP/AVP 96 97 98\r\na=rtpmap:96\r\na=rtpmap:97 /\r\na=rtpmap:98 iLBC\r\n"
    "a=fmtp:96\r\na=fmtp:\r\na=rtpmap:99999999999999999999 iLBC/8000\r\n",
    "m=audio 4000 RTP/AVP 0\r\na=ptime:-5\r\na=ptime:99999999999\r\na=ptime\r\na=silenceSupp\r\n",
    "m=audio 4000 RTP/SAVP 0\r\na=crypto\r\na=crypto:\r\na=crypto:1\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80\r\n"
    "a=crypto:x AES_CM_128_HMAC_SHA1_80 inline:AAAA\r\n",
    "m=audio 4000 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline\r\n",
    "m=audio 4000 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_32 "
    "inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd\r\n",
    "m=image 4000 udptl t38\r\na=T38MaxBitRate\r\na=T38MaxBitRate:-1\r\na=T38FaxMaxBuffer:99999999999\r\n"
    "a=T38FaxUdpEC\r\na=T38FaxRateManagement:\r\n",
    "m=audio 4000 RTP/AVP 96\r\na=rtpmap:96 t38/8000\r\n",
    "m=video 4000 RTP/AVP 31\r\nm=audio 0 RTP/AVP\r\nm=image 4000 udptl\r\n",
    "m=audio 4000 RTP/AVP\r\n",
};

// Every entry point over one body; true when every rendered answer parsed
// again.
bool exercise(std::string const& body)
{
    bool ok = true;
    for (bool mime : {false, true}) {
        MessageStandIn m;
        if (mime)
            m.mimeVersion();
        else
            m.contentType("application/sdp");
        m.body(body);
        FakeSIPMessage wrapper(m.get());
        SdpPtr sdp(SDP::create(&wrapper), releaseSdp);
        if (!sdp)
            continue;
        render(*sdp);
        for (auto type : {SDPPayload::MEDIA_AUDIO, SDPPayload::MEDIA_VIDEO, SDPPayload::MEDIA_IMAGE}) {
            std::unique_ptr<SDPMedia> media(SDPMedia::createSDPMedia(sdp.get(), type));
            if (!media)
                continue;
            media->getPTime();
            payloadList(*media);
            media->setSrtpStatus();
        }
        std::unique_ptr<SDPMedia> peer(sdp->getSupportedMedia());
        for (bool firstMatch : {false, true}) {
            std::string k0 = key(0), k1 = key(100);
            SDPMedia local(SDPPayload::MEDIA_AUDIO, "192.0.2.10", 4000, 20, SDPMedia::MODE_SENDRECV);
            local.addPayload(new SDPPayload(SDPPayload::PCMU, 0));
            local.addPayload(new SDPPayload(SDPPayload::G726_32, 96));
            local.addPayload(new SDPPayload(SDPPayload::TEL_EVENT, 101));
            local.setSrtpKey(AES_CM_128_HMAC_SHA1_80, k0.data(), AES_CM_128_HMAC_SHA1_32, k1.data());
            if (peer) {
                local.compare(peer.get());
                local.setSrtpStatus(peer.get());
            }
            std::unique_ptr<SDPMedia> answer(SDP::negotiate(peer.get(), &local, firstMatch));
            if (!answer)
                continue;
            SDP mine("192.0.2.10", "alice", 1, 1);
            mine.addMedia(answer.get(), sdp.get());
            std::string text = render(mine);
            if (text.empty() || !parseSdp(text)) {
                ADD_FAILURE() << "answer does not parse again:\n" << text << "\nto:\n" << body;
                ok = false;
            }
        }
    }
    return ok;
}

TEST(SdpBadInput, CorpusTruncatedAndGarbled)
{
    std::vector<std::string> texts = corpus();
    ASSERT_GE(texts.size(), 5u) << "seed corpus missing under tests/fuzz/sdp/corpus";
    for (char const* edge : EDGES)
        texts.push_back(session() + edge);

    // The parsers log what they refuse; the log file is not what is tested.
    int level = dbg.getLogLevel();
    dbg.setLogLevel(LOG_LEVEL_NONE);

    std::mt19937 rng(4242);
    const char noise[] = {' ', '\r', '\n', ':', '/', '=', '-', '0', '9', 'a', 'm', '\t', '\x80', '\0'};
    size_t inputs = 0;
    for (auto const& text : texts) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(exercise(text));
        for (size_t n = 0; n < text.size(); n++, inputs++)
            exercise(text.substr(0, n));
        for (int k = 0; k < 200; k++, inputs++) {
            std::string g = text;
            int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits && !g.empty(); e++) {
                size_t at = rng() % g.size();
                switch (rng() % 4) {
                case 0: g[at] = noise[rng() % sizeof noise]; break;
                case 1: g.erase(at, 1 + rng() % 8); break;
                case 2: g.insert(at, g.substr(rng() % g.size(), 1 + rng() % 16)); break;
                default: g[at] = static_cast<char>(rng()); break;
                }
            }
            exercise(g);
        }
    }
    dbg.setLogLevel(level);
    EXPECT_GT(inputs, 1000u);
}

} // namespace
