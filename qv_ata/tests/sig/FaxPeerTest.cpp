// Fax and modem switch-over against a sipp far end: a call from sipp
// answered by signalling control, then the chip's tone events on the bus.
// The decisions (T.38 or pass-through, which side acts, which line) are
// seen in the re-INVITEs sipp receives and in the dialog's local CSeq,
// which every request built in the dialog moves on; the DIS wait after a
// CED runs on the movable wall clock; fax silence stops T.38 on the chip
// and may offer voice again.
#include "CallFeatureFixture.h"

#include "TimerQueue.h"

using namespace qvtest;

namespace {

// A far end's answer to one re-INVITE: the status line and its SDP.
struct Answer {
    std::string status;
    std::string sdp;
};

class Fax : public CallFeatureTest {
protected:
    // The far end calls line 0 and talks; then it takes the re-INVITEs
    // with the answers given (each acknowledged by us).
    void callIn(SipSigControl* control, SippPeer& peer, std::string const& name, std::vector<Answer> const& answers)
    {
        lines.status.store(0);
        lines.offHook.store(false);
        std::string steps = uacInviteWith("", peerSdp(true)) + "  <recv response=\"100\" optional=\"true\"/>\n" +
                            "  <recv response=\"180\"/>\n  <recv response=\"200\"/>\n" + uacAckOf(true);
        for (Answer const& a : answers)
            steps += "  <recv request=\"INVITE\"/>\n" + replyTo(a.status, a.sdp) + "  <recv request=\"ACK\"/>\n";
        startPeer(peer, name, steps, true);
        ASSERT_TRUE(tap.waitFor(Event::SIG_LOCAL_RING, 10000)) << peer.file("sipp.out");
        lines.offHook.store(true);
        lines.status.store(4);
        RTP rtp(0, mediaPort());
        ASSERT_TRUE(control->acceptCall(0, 0, &rtp));
    }

    // Posts the event and waits until both listeners have had it (the n-th
    // of its type).
    void post(Event* event, int n = 1)
    {
        int type = event->getType();
        EventManager::getInstance()->postEvent(event);
        ASSERT_TRUE(tap.waitForNth(type, n, 10000));
    }

    // Three events nobody handles, one after the other: the timer queue has
    // run in between and what its actions posted has been dispatched.
    void settle()
    {
        for (int i = 1; i <= 3; ++i) {
            int before = tap.count(Event::SYS_REBOOT);
            EventManager::getInstance()->postEvent(new EventSysReboot());
            ASSERT_TRUE(tap.waitForNth(Event::SYS_REBOOT, before + 1, 10000));
        }
    }

    static Event* eventOf(int type, int channel)
    {
        switch (type) {
        case Event::PHONE_FAX_TX_DETECTED:
            return new EventFaxTxDetected(0, channel);
        case Event::PHONE_FAX_RX_DETECTED:
            return new EventFaxRxDetected(0, channel);
        case Event::PHONE_MODEM_DETECTED:
            return new EventModemDetected(0, channel);
        case Event::PHONE_FAX_RX_CED_DETECTED:
            return new EventFaxRxCedDetected(0, channel);
        case Event::PHONE_FAX_SILENCE_DETECTED:
            return new EventFaxSilenceDetected(0, channel);
        default:
            return new EventFaxEnd(0, channel);
        }
    }
};

const Answer T38_OK{"200 OK", peerT38Sdp()};
const Answer VOICE_OK{"200 OK", peerSdp(true)};
const Answer REFUSED{"488 Not Acceptable Here", ""};

// Which side switches and to what, for one tone event each: the
// re-INVITEs the far end receives (in order) and what each offers.
TEST_F(Fax, ToneEventsChooseTheSwitchOver)
{
    std::string const t38 = "m=image [port] udptl t38";
    std::string const passThrough = "m=audio [port] RTP/AVP 0 8 101";
    struct Row {
        char const* name;
        Keys keys;
        bool isCaller;
        int type;
        int channel;                            // of the event
        std::vector<Answer> answers;            // one per re-INVITE expected
        std::vector<std::vector<std::string>> offers;  // texts of each re-INVITE
        std::vector<std::string> notInLast;
        int faxState;
        bool again = false;  // the event comes once more after the answer
    } const rows[] = {
        {"CNG on the called side: T.38", {}, false, Event::PHONE_FAX_TX_DETECTED, 0, {T38_OK},
         {{t38, "a=T38FaxVersion:0", "a=T38MaxBitRate:14400", "a=T38FaxUdpEC:t38UDPRedundancy"}}, {"m=audio"}, 1},
        {"DIS: T.38", {}, false, Event::PHONE_FAX_RX_DETECTED, 0, {T38_OK}, {{t38}}, {}, 1},
        {"a second CNG while T.38 runs: nothing more", {}, false, Event::PHONE_FAX_TX_DETECTED, 0, {T38_OK}, {{t38}},
         {}, 1, true},
        {"T.38 refused with 488: pass-through follows", {}, false, Event::PHONE_FAX_TX_DETECTED, 0,
         {REFUSED, VOICE_OK}, {{t38}, {passThrough, "a=rtpmap:8 PCMA/8000", "a=silenceSupp:off"}},
         {"m=image", " 18 ", "G729"}, 2},
        {"modem tone with T.38 on: pass-through, no RFC 2833 priority", {{"850", "100"}, {"851", "102"}, {"852", "100"}},
         false, Event::PHONE_MODEM_DETECTED, 0, {VOICE_OK}, {{"m=audio [port] RTP/AVP 0 8", "a=silenceSupp:off"}},
         {"telephone-event", "RTP/AVP 0 8 "}, 0},
        {"CED with T.38 off: pass-through at once", {{"228", "1"}}, false, Event::PHONE_FAX_RX_CED_DETECTED, 0,
         {VOICE_OK}, {{passThrough, "a=silenceSupp:off"}}, {}, 0},
        {"CNG with T.38 off: pass-through", {{"228", "1"}}, false, Event::PHONE_FAX_TX_DETECTED, 0, {VOICE_OK},
         {{passThrough}}, {}, 0},
        {"CNG on the calling side in mode 0: ignored", {}, true, Event::PHONE_FAX_TX_DETECTED, 0, {}, {}, {}, 0},
        {"CNG on the called side in mode 1: ignored", {{"894", "1"}}, false, Event::PHONE_FAX_TX_DETECTED, 0, {}, {},
         {}, 0},
        {"CNG on the calling side in mode 1: T.38", {{"894", "1"}}, true, Event::PHONE_FAX_TX_DETECTED, 0, {T38_OK},
         {{t38}}, {}, 1},
        {"mode 2: either side", {{"894", "2"}}, true, Event::PHONE_FAX_TX_DETECTED, 0, {T38_OK}, {{t38}}, {}, 1},
        {"the event on the idle line switches the talking one", {}, false, Event::PHONE_FAX_TX_DETECTED, 1,
         {T38_OK}, {{t38}}, {}, 1},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        SipSigControl* control = start(r.keys);
        lines.isCaller.store(r.isCaller);
        SippPeer peer;
        std::string name = std::string("tone-") + std::to_string(&r - rows);
        ASSERT_NO_FATAL_FAILURE(callIn(control, peer, name, r.answers));
        DialogIds before = dialogOf(control, 0, 0);
        tap.clear();

        ASSERT_NO_FATAL_FAILURE(post(eventOf(r.type, r.channel)));
        EXPECT_EQ(0, peer.process.wait(10000)) << peer.file("sipp.out");
        if (r.again) {
            ASSERT_NO_FATAL_FAILURE(post(eventOf(r.type, r.channel), 2));
        }
        DialogIds after = dialogOf(control, 0, 0);
        EXPECT_EQ(before.localCSeq + static_cast<int>(r.answers.size()), after.localCSeq);
        EXPECT_EQ(r.faxState, after.faxState);

        std::string log = messages(peer);
        std::string port = std::to_string(control->getRtpNetPort(0, 0));
        std::string last;
        for (size_t i = 0; i < r.offers.size(); ++i) {
            // The first INVITE of the log is the far end's own.
            std::string offer = messageOf(log, "INVITE sip:3000@", static_cast<int>(i) + 1);
            last = offer;
            for (std::string text : r.offers[i]) {
                size_t at = text.find("[port]");
                if (at != std::string::npos)
                    text.replace(at, 6, port);
                EXPECT_TRUE(has(offer, text)) << text << "\n" << offer;
            }
        }
        for (std::string const& text : r.notInLast)
            EXPECT_FALSE(has(last, text)) << text << "\n" << last;
        if (!r.answers.empty() && r.answers.back().sdp == peerT38Sdp()) {
            // The T.38 answer reaches the line's media supervision.
            EXPECT_TRUE(tap.waitFor(Event::SIG_MEDIA_CHANGE, 5000));
        }
    }
}

// A CED waits 6 s of the wall clock for the DIS: nothing is offered before;
// then the timer's DIS offers T.38. A DIS within the wait offers T.38 at
// once and the wait ends with it.
TEST_F(Fax, CedWaitsForTheDis)
{
    struct Row {
        char const* name;
        bool disEarly;
    } const rows[] = {{"no DIS: T.38 after 6 s", false}, {"DIS within the wait: T.38 at once", true}};
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        SipSigControl* control = start();
        SippPeer peer;
        ASSERT_NO_FATAL_FAILURE(callIn(control, peer, std::string("ced-") + (r.disEarly ? "dis" : "wait"), {T38_OK}));
        DialogIds before = dialogOf(control, 0, 0);
        tap.clear();

        ASSERT_NO_FATAL_FAILURE(post(new EventFaxRxCedDetected(0, 0)));
        // The wait's end is a whole second of the wall clock (armed at the
        // current second plus 6), so it may come up to a second early: 4 s
        // in, it has not ended whatever part of a second the test takes.
        qv_clock_shift_wall(4);
        ASSERT_NO_FATAL_FAILURE(settle());
        EXPECT_EQ(before.localCSeq, dialogOf(control, 0, 0).localCSeq) << "offered before the wait ended";
        if (r.disEarly) {
            ASSERT_NO_FATAL_FAILURE(post(new EventFaxRxDetected(0, 0)));
            EXPECT_EQ(before.localCSeq + 1, dialogOf(control, 0, 0).localCSeq);
        }
        qv_clock_shift_wall(2);
        ASSERT_NO_FATAL_FAILURE(settle());
        EXPECT_EQ(0, peer.process.wait(10000)) << peer.file("sipp.out");
        DialogIds after = dialogOf(control, 0, 0);
        EXPECT_EQ(before.localCSeq + 1, after.localCSeq) << "one T.38 offer";
        EXPECT_EQ(SIPDialog::FAX_T38_REINVITE_SENT, after.faxState);
        EXPECT_EQ(1, tap.count(Event::PHONE_FAX_RX_DETECTED));
        EXPECT_TRUE(has(messageOf(messages(peer), "INVITE sip:3000@"), "m=image")) << messages(peer);
        qv_clock_reset();
    }
}

// Fax silence stops T.38 on the chip and, with re-INVITE after fax on,
// offers voice again with the account's codecs; the chip's fax end alone
// offers voice too.
TEST_F(Fax, AfterTheFaxVoiceIsOfferedAgain)
{
    struct Row {
        char const* name;
        Keys keys;
        int type;
        bool stopsT38;
        bool offersVoice;
    } const rows[] = {
        {"silence, re-INVITE after fax on", {{"4367", "1"}}, Event::PHONE_FAX_SILENCE_DETECTED, true, true},
        {"silence, re-INVITE after fax off", {}, Event::PHONE_FAX_SILENCE_DETECTED, true, false},
        {"fax end", {{"4367", "1"}}, Event::PHONE_FAX_END, false, true},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        SipSigControl* control = start(r.keys);
        SippPeer peer;
        std::vector<Answer> answers;
        if (r.offersVoice)
            answers.push_back(VOICE_OK);
        ASSERT_NO_FATAL_FAILURE(callIn(control, peer, std::string("voice-") + std::to_string(&r - rows), answers));
        DialogIds before = dialogOf(control, 0, 0);
        lines.t38Stops.clear();
        ASSERT_NO_FATAL_FAILURE(post(eventOf(r.type, 0)));
        EXPECT_EQ(0, peer.process.wait(10000)) << peer.file("sipp.out");
        EXPECT_EQ(r.stopsT38 ? 1u : 0u, lines.t38Stops.size());
        EXPECT_EQ(before.localCSeq + (r.offersVoice ? 1 : 0), dialogOf(control, 0, 0).localCSeq);
        if (r.offersVoice) {
            std::string offer = messageOf(messages(peer), "INVITE sip:3000@");
            std::string media = "m=audio " + std::to_string(control->getRtpNetPort(0, 0)) +
                                " RTP/AVP 0 8 4 18 2 97 103 102 101";
            EXPECT_TRUE(has(offer, media)) << offer;
            EXPECT_FALSE(has(offer, "silenceSupp")) << offer;
        }
    }
}

} // namespace
