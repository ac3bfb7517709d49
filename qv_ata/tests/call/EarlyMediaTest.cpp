// Early media on the simulated chip with a recording signalling control: a
// 183 with a description while the phone is off hook starts the chip stream
// of the outgoing call before the answer (DTMF method and SRTP keys from the
// early description), a newer 183 restarts it once, the final answer stops
// it and the call's own media starts with the final description; the cases
// where a 183 starts no thread (on hook, no RTP object, early media already
// stopped, in a call); the DTMF rule case by case; a thread that cannot
// start only marks its channel, and a stop racing it never deadlocks.
#include "CallLineFixture.h"

#include "Call.h"
#include "EarlyMedia.h"
#include "Poll.h"
#include "RTP.h"
#include "SDP.h"
#include "SDPMedia.h"
#include "SDPPayload.h"

#include <atomic>
#include <memory>

namespace {

using qvtest::CallLineTest;
using Strings = std::vector<std::string>;
using S = CallControl::CallStatus;

// The far end's early (or final) description: PCMU towards 127.0.0.2:port,
// with telephone-event when asked, and one a=crypto line of the given suite
// (none, 80 or 32) with the peer key.
SDP* farEnd(unsigned short port, bool telEvent = true, srtp_crypto_suite_t suite = CRYPTO_SUITE_NONE,
            char const* peerKey = nullptr)
{
    SDP* sdp = SDP::create("127.0.0.2", "peer", 4711, 1);
    SDPMedia m(SDPPayload::MEDIA_AUDIO, "127.0.0.2", port, 20, SDPMedia::MODE_SENDRECV);
    auto* pcmu = new SDPPayload(SDPPayload::PCMU, 0);
    m.addPayload(pcmu);
    if (telEvent)
        m.addPayload(new SDPPayload(SDPPayload::TEL_EVENT, 101));
    m.setEncType(pcmu);
    if (suite == AES_CM_128_HMAC_SHA1_80)
        m.setSrtpKey(AES_CM_128_HMAC_SHA1_80, peerKey, CRYPTO_SUITE_NONE, nullptr);
    else if (suite == AES_CM_128_HMAC_SHA1_32)
        m.setSrtpKey(CRYPTO_SUITE_NONE, nullptr, AES_CM_128_HMAC_SHA1_32, peerKey);
    sdp->addMedia(&m);
    return sdp;
}

std::string hex(char const* bytes, size_t n)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(bytes[i]));
        out += two;
    }
    return out;
}

class EarlyMediaTest : public CallLineTest {
protected:
    void TearDown() override
    {
        for (const char* k : setKeys)
            nvram_unset(k);
        CallLineTest::TearDown();
    }
    void setKey(const char* key, const char* value)
    {
        nvram_set(key, value);
        setKeys.push_back(key);
    }
    // A 18x with a description, as the SIP stack posts it: the event holds
    // the description, the stack's own reference goes once it is posted.
    void early(int port, int channel, SDP* sdp, bool hasInfo)
    {
        EventManager::getInstance()->postEvent(new EventSigEarlyMedia(port, channel, sdp, hasInfo));
        SDP::release(sdp);
        dispatch();
    }
    bool farIs(int port, unsigned short farPort)
    {
        return qvtest::eventually(
            [&] { return show(port).find("far=127.0.0.2:" + std::to_string(farPort)) != std::string::npos; }, 10000);
    }
    // How often the chip was given this far end (one per stream start).
    size_t starts(unsigned short farPort)
    {
        size_t n = 0;
        for (const std::string& line : sim.startupTrace())
            n += line.find("dst 127.0.0.2:" + std::to_string(farPort)) != std::string::npos;
        return n;
    }
    bool streaming(int port) { return show(port).find("enc=on") != std::string::npos; }
    // An outgoing call's RTP object in the channel's record, as the call
    // operation leaves it while the INVITE is out.
    RTP* placeRtp(int port, int channel)
    {
        RTP* rtp = new RTP(port, static_cast<unsigned short>(Vinetic::getInstance()->getPhonePort(port, channel)));
        Lock lock(cc->getStatusLock());
        info(port, channel).rtp = rtp;
        info(port, channel).earlyMediaStopped = false;
        return rtp;
    }
    void dropRtp(int port, int channel, RTP* rtp)
    {
        cc->stopEarlyMedia(port, channel);
        {
            Lock lock(cc->getStatusLock());
            info(port, channel).rtp = nullptr;
        }
        delete rtp;
    }

    std::vector<const char*> setKeys;
};

// The whole road on a real dialling session: off-hook auto-dial places the
// call (the recording signalling control holds the INVITE open), the main
// thread dispatches the far end's 183s, the 200 ends early media as
// signalling control does (stop, then the final description) and the
// session starts the call's media.
TEST_F(EarlyMediaTest, EarlyAnswerPlaysBeforeTheAnswerAndGivesWayToTheCallMedia)
{
    setKey("71", "2000");   // off-hook auto-dial
    setKey("850", "102");   // DTMF priorities SIP INFO, in audio, RFC 2833
    setKey("851", "100");
    setKey("852", "101");
    start();
    networkUp();
    std::atomic<bool> inInvite{false};
    std::atomic<bool> answered{false};
    std::atomic<bool> earlyGoneAtAnswer{false};
    sig->callScript = [&](int port, int channel, RTP* rtp, bool&, int&) {
        inInvite = true;
        if (!qvtest::eventually([&] { return answered.load(); }, 20000))
            return false;
        // The final answer: early media stops first, then the final
        // description becomes the call's.
        cc->stopEarlyMedia(port, channel);
        earlyGoneAtAnswer = cc->getEarlyMedia(port, channel) == nullptr && !streaming(port);
        SDP* final = farEnd(40020);
        rtp->setSDP(final);
        SDP::release(final);
        return true;
    };
    phone(0, "offhook");
    ASSERT_TRUE(qvtest::eventually([&] { return inInvite.load(); }, 20000));
    EXPECT_EQ(CallControl::CALL_DIALED, cc->getStatus(0, 0));
    // The auto-dial's confirmation tone has played out by the time an
    // answer comes.
    cc->stopTone(0, CallControl::TONE_BOTH);

    early(0, 0, farEnd(40000), false);
    ASSERT_TRUE(farIs(0, 40000)) << show(0);
    ASSERT_TRUE(qvtest::eventually([&] { return streaming(0); }, 10000)) << show(0);
    EXPECT_EQ(CallControl::CALL_RINGING, cc->getStatus(0, 0));
    EXPECT_EQ("none", tone(0)) << "no ring-back over the far end's audio";
    EXPECT_EQ("Ring Back", hookKey(0));
    EXPECT_NE(nullptr, cc->getEarlyMedia(0, 0));
    // telephone-event offered, RFC 2833 listed last: RFC 2833.
    EXPECT_EQ(SIPAccount::RFC_2833, cc->getDTMFMethodNegotiated(0, 0));
    EXPECT_TRUE(qvtest::eventually([&] { return logged("Start Early Media on port 0:0, forceLECOff 0, hasInfo =0"); }));
    EXPECT_EQ(1u, starts(40000));

    // A newer 183: the stream restarts once towards its address.
    early(0, 0, farEnd(40010), false);
    ASSERT_TRUE(farIs(0, 40010)) << show(0);
    EXPECT_TRUE(qvtest::eventually([&] { return streaming(0); }, 10000));
    EXPECT_EQ(1u, starts(40010));
    EXPECT_EQ(1u, starts(40000));
    EXPECT_EQ(1, countLogged("Early Media change on port 0"));
    EXPECT_EQ(1, countLogged("Creating Early Media object at port 0:0"));

    answered = true;
    ASSERT_TRUE(qvtest::eventually([&] {
        dispatch();
        return cc->getStatus(0, 0) == CallControl::CALL_COMMUNICATION &&
               show(0).find("far=127.0.0.2:40020") != std::string::npos && streaming(0);
    }, 20000)) << show(0);
    EXPECT_TRUE(earlyGoneAtAnswer) << "the stop returned with the early stream stopped and the thread gone";
    EXPECT_TRUE(logged("Stop Early Media on port 0:0"));
    EXPECT_TRUE(logged("Deleting Early Media object at port 0"));
    EXPECT_TRUE(info(0, 0).earlyMediaStopped);
    EXPECT_EQ(1u, starts(40020));

    // A late 183 of the answered call changes nothing.
    early(0, 0, farEnd(40030), false);
    EXPECT_EQ(nullptr, cc->getEarlyMedia(0, 0));
    EXPECT_EQ(0u, starts(40030));

    post(new EventCallCompleted(0, 0));
    EXPECT_TRUE(qvtest::eventually([&] {
        dispatch();
        return Call::getCallCount() == 0;
    }, 20000));
}

// Where a 18x with a description starts a thread and where it plays the
// ring-back tone instead.
TEST_F(EarlyMediaTest, WhenAnEarlyAnswerStartsTheStream)
{
    start();
    std::string ringBack = reference(Tone::ID_RING_BACK);
    struct Case {
        const char* what;
        bool offHook;
        bool rtp;
        bool stoppedBefore;
        S before;
        S after;
        bool stream;
        bool ringBack;
    } cases[] = {
        {"off hook, dialled: thread", true, true, false, CallControl::CALL_DIALED, CallControl::CALL_RINGING, true,
         false},
        {"on hook: nothing starts", false, true, false, CallControl::CALL_DIALED, CallControl::CALL_RINGING, false,
         true},
        {"no RTP object", true, false, false, CallControl::CALL_DIALED, CallControl::CALL_RINGING, false, true},
        {"early media already stopped", true, true, true, CallControl::CALL_DIALED, CallControl::CALL_RINGING,
         false, true},
        {"a further 18x while ringing, no thread yet: thread, tone off", true, true, false,
         CallControl::CALL_RINGING, CallControl::CALL_RINGING, true, false},
        {"a further 18x while ringing on hook: nothing", false, true, false, CallControl::CALL_RINGING,
         CallControl::CALL_RINGING, false, true},
        {"in a call: nothing", true, true, false, CallControl::CALL_COMMUNICATION, CallControl::CALL_COMMUNICATION,
         false, true},
    };
    bool offHook = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.offHook != offHook)
            phone(3, c.offHook ? "offhook" : "onhook");
        offHook = c.offHook;
        cc->stopTone(3, CallControl::TONE_BOTH);
        cc->setStatus(3, 1, c.before);
        RTP* rtp = c.rtp ? placeRtp(3, 1) : nullptr;
        if (c.stoppedBefore)
            cc->stopEarlyMedia(3, 1);
        // The ring-back of the ringing line, for the cases that keep it.
        if (c.before == CallControl::CALL_RINGING || c.before == CallControl::CALL_COMMUNICATION)
            cc->playTone(3, Tone::ID_RING_BACK, CallControl::TONE_LOCAL);
        early(3, 1, farEnd(40100), true);
        EXPECT_EQ(c.after, cc->getStatus(3, 1));
        EXPECT_EQ(c.stream, cc->getEarlyMedia(3, 1) != nullptr);
        if (c.stream) {
            EXPECT_TRUE(qvtest::eventually([&] { return streaming(3); }, 10000)) << show(3);
        } else {
            EXPECT_FALSE(streaming(3)) << show(3);
        }
        EXPECT_EQ(c.ringBack ? ringBack : "none", tone(3));
        dropRtp(3, 1, rtp);
        EXPECT_FALSE(streaming(3)) << "the stop returns once the stream is stopped";
        EXPECT_EQ(nullptr, cc->getEarlyMedia(3, 1));
        setStatuses(3, CallControl::CALL_IDLE, CallControl::CALL_IDLE);
    }
}

// The DTMF method of an early description, rule by rule.
TEST_F(EarlyMediaTest, DtmfRuleOfTheEarlyDescription)
{
    const int A = SIPAccount::IN_AUDIO, R = SIPAccount::RFC_2833, I = SIPAccount::SIP_INFO;
    struct Case {
        const char* what;
        int p0, p1, p2;
        bool useConfigured;
        bool telEvent;
        bool hasInfo;
        int method;
        bool rfc2833OffBefore, rfc2833OffAfter;
    } cases[] = {
        {"telephone-event, RFC 2833 listed last: the mark cleared", I, A, R, false, true, false, R, true, false},
        {"telephone-event, RFC 2833 not listed, INFO allowed", A, I, A, false, true, true, I, true, true},
        {"telephone-event, RFC 2833 not listed, INFO not allowed", I, A, A, false, true, false, A, false, false},
        {"telephone-event, only in audio", A, A, A, false, true, true, A, true, true},
        {"no telephone-event, INFO allowed: the mark set", R, I, A, false, false, true, I, false, true},
        {"no telephone-event, INFO not allowed", R, I, A, false, false, false, A, false, true},
        {"no telephone-event, INFO allowed but not listed", R, A, A, false, false, true, A, false, true},
        {"configured method wins, the mark untouched", I, R, A, true, true, false, I, true, true},
        {"configured in audio despite telephone-event", A, R, I, true, true, true, A, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nvram_set("850", std::to_string(c.p0).c_str());
        nvram_set("851", std::to_string(c.p1).c_str());
        nvram_set("852", std::to_string(c.p2).c_str());
        nvram_set("4825", c.useConfigured ? "1" : "0");
        ConfigManager::deleteInstance();
        ConfigManager::getInstance()->load();
        SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(0);
        SDP* sdp = farEnd(40200, c.telEvent);
        sdp->setDisableRFC2833(c.rfc2833OffBefore);
        std::unique_ptr<SDPMedia> media(sdp->getSupportedMedia());
        ASSERT_TRUE(media);
        EXPECT_EQ(c.method, EarlyMedia::negotiateDtmf(*account, *media, sdp, c.hasInfo, 0, 0));
        EXPECT_EQ(c.rfc2833OffAfter, sdp->getDisableRFC2833());
        media.reset();
        SDP::release(sdp);
    }
    for (const char* k : {"850", "851", "852", "4825"})
        nvram_unset(k);
}

// SRTP of an early description: the suite of its crypto line keys the
// chip stream with the 30-byte local key of that suite and the peer's key.
TEST_F(EarlyMediaTest, SrtpKeysOfAnEarlyAnswer)
{
    start();
    const char peerKey[31] = "0123456789abcdefghijklmnopqrst";
    struct Case {
        const char* what;
        srtp_crypto_suite_t suite;
        int status;
        const char* tag;
        int localIndex;
    } cases[] = {
        {"suite 80", AES_CM_128_HMAC_SHA1_80, SDPMedia::SRTP_STATUS_AES_80, "srtp=on(tag 10)", 0},
        {"suite 32", AES_CM_128_HMAC_SHA1_32, SDPMedia::SRTP_STATUS_AES_32, "srtp=on(tag 4)", 1},
        {"no crypto: the channel's status stays", CRYPTO_SUITE_NONE, SDPMedia::SRTP_STATUS_NONE, "srtp=off", -1},
    };
    phone(2, "offhook");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cc->setSrtpStatusAndKey(2, 0, SDPMedia::SRTP_STATUS_NONE, nullptr);
        cc->setStatus(2, 0, CallControl::CALL_DIALED);
        RTP* rtp = placeRtp(2, 0);
        early(2, 0, farEnd(40300, true, c.suite, peerKey), false);
        ASSERT_TRUE(qvtest::eventually([&] { return streaming(2); }, 10000)) << show(2);
        std::string view = show(2);
        EXPECT_NE(std::string::npos, view.find(c.tag)) << view;
        EXPECT_EQ(c.status, cc->getSrtpStatus(2, 0));
        if (c.localIndex >= 0) {
            ASSERT_NE(nullptr, rtp->getSrtpSenderKey(c.localIndex));
            EXPECT_EQ(hex(rtp->getSrtpSenderKey(c.localIndex), 30), hex(cc->getSrtpKey(2, 0), 30));
            EXPECT_NE(std::string::npos, view.find("tx-key=" + hex(rtp->getSrtpSenderKey(c.localIndex), 16) +
                                                   " tx-salt=" + hex(rtp->getSrtpSenderKey(c.localIndex) + 16, 14)))
                << view;
            EXPECT_NE(std::string::npos, view.find("rx-key=" + hex(peerKey, 16) + " rx-salt=" + hex(peerKey + 16, 14)))
                << view;
        }
        dropRtp(2, 0, rtp);
        cc->setStatus(2, 0, CallControl::CALL_IDLE);
    }
}

// A first description without usable media: the thread logs, marks the
// channel's early media stopped without its lock and ends; a later 18x
// starts nothing; the owner's stop joins and deletes it. A stop that races
// the failing thread (holding the lock the thread must not wait for) ends.
TEST_F(EarlyMediaTest, ThreadThatCannotStartOnlyMarksItsChannel)
{
    start();
    phone(4, "offhook");
    cc->setStatus(4, 0, CallControl::CALL_DIALED);
    RTP* rtp = placeRtp(4, 0);
    early(4, 0, SDP::create("127.0.0.2", "peer", 1, 1), false);
    ASSERT_TRUE(qvtest::eventually([&] { return info(4, 0).earlyMediaStopped.load(); }, 10000));
    EXPECT_TRUE(logged("EarlyMedia::run() on port 4:0, Failed to get the media!", "ERROR"));
    EXPECT_NE(nullptr, cc->getEarlyMedia(4, 0)) << "the owner deletes it, not the thread";
    EXPECT_EQ(CallControl::CALL_RINGING, cc->getStatus(4, 0));
    early(4, 0, farEnd(40400), false);
    EXPECT_EQ(0, countLogged("Early Media change on port 4"));
    EXPECT_FALSE(streaming(4));
    dropRtp(4, 0, rtp);
    EXPECT_EQ(nullptr, cc->getEarlyMedia(4, 0));
    EXPECT_EQ(1, countLogged("Deleting Early Media object at port 4"));

    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        cc->setStatus(4, 0, CallControl::CALL_DIALED);
        rtp = placeRtp(4, 0);
        early(4, 0, SDP::create("127.0.0.2", "peer", 1, 1), false);
        // At once: the stop holds the early-media lock while it joins.
        dropRtp(4, 0, rtp);
        EXPECT_EQ(nullptr, cc->getEarlyMedia(4, 0));
    }
    EXPECT_EQ(21, countLogged("Deleting Early Media object at port 4"));
}

// Descriptions handed over faster than the thread applies them: the last
// one wins, none leaks or is released twice (sanitizers watch), and the
// stream ends where the last one points.
TEST_F(EarlyMediaTest, NewerDescriptionsReplaceAPendingOne)
{
    start();
    phone(5, "offhook");
    cc->setStatus(5, 0, CallControl::CALL_DIALED);
    RTP* rtp = placeRtp(5, 0);
    early(5, 0, farEnd(40500), false);
    for (unsigned short p = 40501; p <= 40505; ++p)
        early(5, 0, farEnd(p), false);
    EXPECT_TRUE(farIs(5, 40505)) << show(5);
    EXPECT_TRUE(qvtest::eventually([&] { return rtp->getSDP() && streaming(5); }, 10000));
    EXPECT_EQ(1u, starts(40505));
    dropRtp(5, 0, rtp);
    EXPECT_FALSE(streaming(5));
}

} // namespace
