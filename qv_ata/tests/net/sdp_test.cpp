// Session descriptions and media lines: building and rendering offers and
// answers, parsing bodies of received SIP messages, the media line parser,
// and offer/answer negotiation.
//
// Covered: golden texts (exact CRLF lines) of the audio offer with and
// without SRTP, of a T.38 answer and of an answer refusing a video line;
// parse-back of rendered offers; the media parser's codec, fmtp, ptime,
// direction, fax, crypto and T.38 rules; the effective packet time; the
// negotiation table (codec matching with and without first match, direction
// inversion and hold, no common codec, SRTP suites, T.38); content types of
// the message and the parser's error lines; media comparison; offered and
// answered keys driving two SRTP contexts.
// Left to sdp_robustness_test: reference counting across threads and bad
// input; to sdp_sip_test: the SIP stack's own message wrappers.
#include "SRTP.h"
#include "SRTPCall.h"
#include "SRTPTestUtil.h"
#include "SdpTestUtil.h"
#include "TestRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace qvtest;

namespace {

// The text of a log file line without its level and "[version] " prefix.
std::string logText(std::string const& line)
{
    // The prefix goes only when the message starts with a bracket and holds a closing bracket
    // followed by a space. For "[1.2] text" the bracket closes at index 4, so substr(6) gives
    // "text". A message without such a prefix, or an empty one, comes back unchanged, so a bracket
    // further along in a plain message is never cut at.
    std::string m = qvtest::logMessage(line);
    size_t end = m.find("] ");
    return !m.empty() && m[0] == '[' && end != std::string::npos ? m.substr(end + 2) : m;
}

// ---------------------------------------------------------------- building

// The local side of every negotiation: PCMU, PCMA, G729 and telephone-event
// 101 at 192.0.2.10:4000, 20 ms, with both crypto lines when asked.
struct Local {
    // Both keys are members declared before the media, so they are built first and destroyed last,
    // and the pointers handed to setSrtpKey stay good for the life of the media. The negotiation
    // table also compares the answer's keys with them. Slot 0 belongs to suite 80 and slot 1 to
    // suite 32.
    std::string key0 = key(0);
    std::string key1 = key(100);
    SDPMedia media{SDPPayload::MEDIA_AUDIO, "192.0.2.10", 4000, 20, SDPMedia::MODE_SENDRECV};

    // Without SRTP the media has codecs but no suite in either slot. The table uses this to reach
    // the case where the peer offers a suite that the local side lacks.
    explicit Local(bool srtp = true)
    {
        // Each payload is allocated here and handed to the media; no test deletes one it has
        // added. The order of the calls is the local order of preference, which an answer need not
        // follow: the table expects 18 before 0 when the peer lists them that way.
        media.addPayload(new SDPPayload(SDPPayload::PCMU, 0));
        media.addPayload(new SDPPayload(SDPPayload::PCMA, 0));
        media.addPayload(new SDPPayload(SDPPayload::G729, 0));
        media.addPayload(new SDPPayload(SDPPayload::TEL_EVENT, 101));
        if (srtp)
            media.setSrtpKey(AES_CM_128_HMAC_SHA1_80, key0.data(), AES_CM_128_HMAC_SHA1_32,
                             key1.data());
    }
};

// The offer of the gateway: PCMU, PCMA, telephone-event 101.
void fillOffer(SDPMedia& m)
{
    m.addPayload(new SDPPayload(SDPPayload::PCMU, 0));
    // The number given for a codec with a fixed payload number has no effect on the text: PCMA is
    // added here with 101 and elsewhere with 0, and both are written as 8. Only the
    // telephone-event keeps the 101 it is given, so the m= line reads 0 8 101.
    m.addPayload(new SDPPayload(SDPPayload::PCMA, 101));
    m.addPayload(new SDPPayload(SDPPayload::TEL_EVENT, 101));
}

// The session part that an SDP built with user alice, session id 1234 and version 1 puts before
// its media lines. The golden texts below are joined from it while globals are initialised, so it
// has to stay defined above them in this file.
const std::string SESSION_LOCAL = crlf({"v=0", "o=alice 1234 1 IN IP4 192.0.2.10", "s=SIP Call",
                                        "c=IN IP4 192.0.2.10", "t=0 0"});

// The attributes follow the codecs in the order of the m= line, each codec's rtpmap before its
// fmtp. The packet time is written once, after the lines of the first codec and not at the end,
// which is why a=ptime stands between PCMU and PCMA.
const std::string AVP_OFFER = SESSION_LOCAL + crlf({
    "m=audio 4000 RTP/AVP 0 8 101",
    "a=sendrecv",
    "a=rtpmap:0 PCMU/8000",
    "a=ptime:20",
    "a=rtpmap:8 PCMA/8000",
    "a=rtpmap:101 telephone-event/8000",
    "a=fmtp:101 0-16,32-36,54",
});

// Same codecs as the plain offer. The profile changes to RTP/SAVP and the crypto lines come last,
// suite 80 from slot 0 before suite 32 from slot 1. A master key with its salt is 30 bytes, ten
// groups of three, so its base64 text has 40 characters and no padding.
const std::string SAVP_OFFER = SESSION_LOCAL + crlf({
    "m=audio 4000 RTP/SAVP 0 8 101",
    "a=sendrecv",
    "a=rtpmap:0 PCMU/8000",
    "a=ptime:20",
    "a=rtpmap:8 PCMA/8000",
    "a=rtpmap:101 telephone-event/8000",
    "a=fmtp:101 0-16,32-36,54",
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd",
    "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CB",
});

// The comparison covers the whole text, so a changed order, a missing carriage return or an extra
// attribute fails it as surely as a wrong value.
TEST(SdpRender, AudioOfferGoldenText)
{
    SDP sdp("192.0.2.10", "alice", 1234, 1);
    SDPMedia media(SDPPayload::MEDIA_AUDIO, "192.0.2.10", 4000, 20, SDPMedia::MODE_SENDRECV);
    fillOffer(media);
    ASSERT_TRUE(sdp.addMedia(&media));
    EXPECT_EQ(AVP_OFFER, render(sdp));
}

TEST(SdpRender, SavpOfferGoldenTextWithTwoCryptoLines)
{
    std::string k0 = key(0), k1 = key(100);
    SDP sdp("192.0.2.10", "alice", 1234, 1);
    SDPMedia media(SDPPayload::MEDIA_AUDIO, "192.0.2.10", 4000, 20, SDPMedia::MODE_SENDRECV);
    fillOffer(media);
    // The call takes a suite and a key for slot 0, then the same for slot 1. Setting them before
    // addMedia matters, since addMedia is what turns the media into lines of the description.
    media.setSrtpKey(AES_CM_128_HMAC_SHA1_80, k0.data(), AES_CM_128_HMAC_SHA1_32, k1.data());
    ASSERT_TRUE(sdp.addMedia(&media));
    EXPECT_EQ(SAVP_OFFER, render(sdp));
}

TEST(SdpRender, ParseBackGivesCodecsPtimeAndFirstCryptoKey)
{
    struct Case {
        char const* name;
        // A reference is enough because both texts are globals that outlive the table. A temporary
        // string put here would leave the reference dangling once the table is built.
        std::string const& text;
        srtp_crypto_suite_t suite0;
    };
    const Case cases[] = {
        {"RTP/AVP", AVP_OFFER, CRYPTO_SUITE_NONE},
        {"RTP/SAVP", SAVP_OFFER, AES_CM_128_HMAC_SHA1_80},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parseMedia(c.text, SDPPayload::MEDIA_AUDIO);
        ASSERT_TRUE(p.media);
        EXPECT_EQ("0 8 101", payloadList(*p.media));
        EXPECT_EQ(SDPPayload::PT_PCMU, p.media->getEncType()->getType());
        EXPECT_EQ(SDPPayload::PT_TEL_EVENT, p.media->getCodec(2)->getType());
        EXPECT_EQ(20, p.media->getPTime());
        EXPECT_STREQ("192.0.2.10", p.media->getHost());
        EXPECT_EQ(4000, p.media->getPort());
        EXPECT_EQ(c.suite0, p.media->getSrtpCryptoSuite(0));
        // Only the first usable crypto line is kept.
        EXPECT_EQ(CRYPTO_SUITE_NONE, p.media->getSrtpCryptoSuite(1));
        // The SAVP text carries a second crypto line, for suite 32, yet slot 1 stays empty in the
        // parsed media. The description itself still holds that line, which is why rendering it
        // below gives back both crypto lines.
        EXPECT_EQ(nullptr, p.media->getSrtpKey(1));
        if (c.suite0 != CRYPTO_SUITE_NONE) {
            // The pointer is asserted first because a std::string built from a null pointer and a
            // length would crash the test. The length is passed along since key bytes may be zero,
            // and a string built from the pointer alone would end at the first of them.
            ASSERT_NE(nullptr, p.media->getSrtpKey(0));
            EXPECT_EQ(key(0), std::string(p.media->getSrtpKey(0), SDPMedia::SRTP_KEY_LENGTH));
        }
        // The parsed description renders back to the same text.
        EXPECT_EQ(c.text, render(*p.sdp));
    }
}

TEST(SdpRender, MediaLineVariants)
{
    struct Case {
        char const* name;
        // A plain function pointer, so the lambdas in the table can't capture anything. Whatever
        // they need beyond the media must be made inside them or be static.
        void (*fill)(SDPMedia&);
        std::vector<std::string> media;
    };
    const Case cases[] = {
        {"iLBC mode 30, G729 without annex B, silence suppression off, X-modem, recvonly",
         [](SDPMedia& m) {
             auto* ilbc = new SDPPayload(SDPPayload::ILBC, 97);
             // An iLBC frame lasts 20 or 30 ms, and the mode says which. The packet time is set to
             // 30 further down to agree with it, replacing the 20 the media was built with.
             ilbc->setMode(30);
             m.addPayload(ilbc);
             // The -1 leaves the number to the codec, and G729 is written as 18. Switching annex B
             // off is what adds the fmtp line; the SAVP answer test renders G729 without this call
             // and gets none.
             auto* g729 = new SDPPayload(SDPPayload::G729, -1);
             g729->setAnnexb(false);
             m.addPayload(g729);
             m.setSilenceSuppOff(true);
             m.setXmodem(true);
             m.setMode(SDPMedia::MODE_RECVONLY);
             m.setPTime(30);
         },
         {"m=audio 4000 RTP/AVP 97 18", "a=recvonly", "a=rtpmap:97 iLBC/8000", "a=fmtp:97 mode=30",
          "a=ptime:30", "a=rtpmap:18 G729/8000", "a=fmtp:18 annexb=no", "a=silenceSupp:off - - - -",
          "a=X-modem"}},
        {"iLBC mode 20; a key without a suite gives no line",
         [](SDPMedia& m) {
             auto* ilbc = new SDPPayload(SDPPayload::ILBC, 98);
             ilbc->setMode(20);
             m.addPayload(ilbc);
             // Static because the media is rendered after this lambda has returned. A local string
             // would be gone by then, and the pointer given to setSrtpKey with it.
             static const std::string k = key(7);
             m.setSrtpKey(CRYPTO_SUITE_NONE, k.data(), CRYPTO_SUITE_NONE, nullptr);
         },
         {"m=audio 4000 RTP/AVP 98", "a=sendrecv", "a=rtpmap:98 iLBC/8000", "a=fmtp:98 mode=20",
          "a=ptime:20"}},
        {"a suite without a key gives RTP/SAVP but no crypto line",
         [](SDPMedia& m) {
             m.addPayload(new SDPPayload(SDPPayload::PCMA, 0));
             // The suite alone decides the profile on the m= line, while a crypto line needs both
             // suite and key. The case before it shows the other half: a key whose suite is none
             // leaves the line at RTP/AVP.
             m.setSrtpKey(AES_CM_128_HMAC_SHA1_80, nullptr, CRYPTO_SUITE_NONE, nullptr);
         },
         {"m=audio 4000 RTP/SAVP 8", "a=sendrecv", "a=rtpmap:8 PCMA/8000", "a=ptime:20"}},
        {"events only: PCMU is put behind them",
         [](SDPMedia& m) { m.addPayload(new SDPPayload(SDPPayload::TEL_EVENT, 101)); },
         {"m=audio 4000 RTP/AVP 101 0", "a=sendrecv", "a=rtpmap:101 telephone-event/8000",
          "a=fmtp:101 0-16,32-36,54", "a=ptime:20", "a=rtpmap:0 PCMU/8000"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SDP sdp("192.0.2.10", "alice", 1234, 1);
        SDPMedia media(SDPPayload::MEDIA_AUDIO, "192.0.2.10", 4000, 20, SDPMedia::MODE_SENDRECV);
        c.fill(media);
        ASSERT_TRUE(sdp.addMedia(&media));
        EXPECT_EQ(SESSION_LOCAL + crlf(c.media), render(sdp));
    }
}

// A media line is written at the position given, before the lines at and
// after it, and last when the position lies past them; its attributes go
// with it.
TEST(SdpRender, AMediaLineIsWrittenAtItsPosition)
{
    // Builds the four lines a PCMU media with the given port is expected to give. Comparing whole
    // blocks, and not just the m= lines, shows that attributes move together with their media line
    // when another line is put in front.
    auto line = [](unsigned port) {
        return std::vector<std::string>{"m=audio " + std::to_string(port) + " RTP/AVP 0", "a=sendrecv",
                                        "a=rtpmap:0 PCMU/8000", "a=ptime:20"};
    };
    // The steps build on one another, as all of them add to the same description. With 4002 and
    // 4000 present, 4004 at position 1 goes between them. Position 9 lies past the four lines
    // present by then, so 4008 goes last, and -1 appends as well. Reordering the steps would
    // invalidate the later expectations.
    struct Step {
        unsigned port;
        int position;
        std::vector<unsigned> order;  // the ports of the m= lines after the step
    } const steps[] = {
        {4000, 0, {4000}},
        {4002, 0, {4002, 4000}},
        {4004, 1, {4002, 4004, 4000}},
        {4006, 3, {4002, 4004, 4000, 4006}},
        {4008, 9, {4002, 4004, 4000, 4006, 4008}},
        {4010, -1, {4002, 4004, 4000, 4006, 4008, 4010}},
    };
    SDP sdp("192.0.2.10", "alice", 1234, 1);
    for (Step const& step : steps) {
        SCOPED_TRACE("port " + std::to_string(step.port) + " at " + std::to_string(step.position));
        // The media lives only for one step while the description goes on being rendered in the
        // later ones, so this also checks that earlier lines survive the media they were made
        // from.
        SDPMedia media(SDPPayload::MEDIA_AUDIO, "192.0.2.10", static_cast<unsigned short>(step.port), 20,
                       SDPMedia::MODE_SENDRECV);
        media.addPayload(new SDPPayload(SDPPayload::PCMU, 0));
        ASSERT_TRUE(sdp.addMedia(&media, step.position));
        std::vector<std::string> expected;
        for (unsigned port : step.order) {
            std::vector<std::string> one = line(port);
            expected.insert(expected.end(), one.begin(), one.end());
        }
        EXPECT_EQ(SESSION_LOCAL + crlf(expected), render(sdp));
    }
}

TEST(SdpRender, SessionPart)
{
    // An empty user name is written as a dash in the o= line, since the field may not be left
    // blank.
    SDP anonymous("192.0.2.10", "", 5, 6);
    SDPMedia media(SDPPayload::MEDIA_AUDIO, "192.0.2.10", 4000, 20, SDPMedia::MODE_SENDRECV);
    media.addPayload(new SDPPayload(SDPPayload::PCMU, 0));
    anonymous.addMedia(&media);
    // A find result of 0 means the text begins with these lines. Only the start is compared, so
    // this check does not depend on the connection or media lines that follow.
    EXPECT_EQ(0u, render(anonymous).find(crlf({"v=0", "o=- 5 6 IN IP4 192.0.2.10", "s=SIP Call"})));

    // A hold offer keeps its origin and gives 0.0.0.0 as connection.
    SDP* hold = SDP::create("192.0.2.10", "0.0.0.0", nullptr, -1, 2);
    // A null user gives the same dash as an empty one, and the session id -1 is written as it
    // stands. The first address goes into o= and the second into c=. The new description starts
    // with one reference, held by this test.
    ASSERT_NE(nullptr, hold);
    EXPECT_EQ(1, hold->getRefCount());
    // The same media object is added to a second description. addMedia only reads it as a source
    // here, and the test keeps ownership of it throughout.
    hold->addMedia(&media);
    EXPECT_EQ(0u, render(*hold).find(crlf({"v=0", "o=- -1 2 IN IP4 192.0.2.10", "s=SIP Call",
                                           "c=IN IP4 0.0.0.0", "t=0 0"})));
    // Gives up the reference that create returned. This is the last one, so the description is
    // destroyed here; release also sets the pointer to null.
    SDP::release(hold);

    // A description built without arguments has nothing to render and nowhere to put a media line,
    // so getString gives null and addMedia refuses. The video media is refused for another reason:
    // the description it is offered to is complete, but video media can't be added.
    SDP empty;
    EXPECT_EQ(nullptr, empty.getString());
    EXPECT_FALSE(empty.addMedia(&media));
    SDPMedia video(SDPPayload::MEDIA_VIDEO);
    video.addPayload(new SDPPayload(SDPPayload::H263, 0));
    EXPECT_FALSE(anonymous.addMedia(&video));
}

// ---------------------------------------------------------------- messages

TEST(SdpMessage, ContentTypeAndBodies)
{
    // PCMA alone, so the payload list "8" read back later proves that this body was the one
    // parsed, which matters where a message holds two.
    std::string good = session() + crlf({"m=audio 5004 RTP/AVP 8"});
    struct Case {
        char const* name;
        char const* contentType;  // null: no header
        bool mime;
        std::vector<std::string> bodies;
        bool parses;
        char const* error;  // logged error line, null: none
    };
    // A Mime-Version header lets a message through whatever its content type, as text/plain with
    // and without it shows. With neither header create gives up silently. With two bodies, the
    // first failing is no error so long as a later one parses, so that case expects an empty log.
    const Case cases[] = {
        {"application/sdp", "application/sdp", false, {good}, true, nullptr},
        {"type compared without case", "Application/SDP", false, {good}, true, nullptr},
        {"neither header", nullptr, false, {good}, false, nullptr},
        {"text/plain", "text/plain", false, {good}, false, "SDP::create: invalid content type text/plain"},
        {"text/plain with Mime-Version", "text/plain", true, {good}, true, nullptr},
        {"Mime-Version alone", nullptr, true, {good}, true, nullptr},
        {"no body", "application/sdp", false, {}, false, "SDP::create: failed to parse SDP"},
        {"garbage body", "application/sdp", false, {"hello\r\n"}, false,
         "SDP::create: failed to parse SDP"},
        {"second body parses", nullptr, true, {"x=1\r\n", good}, true, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        MessageStandIn m;
        if (c.contentType)
            m.contentType(c.contentType);
        if (c.mime)
            m.mimeVersion();
        for (auto const& b : c.bodies)
            m.body(b);
        // Taken before create runs, so only the lines logged by this case are counted and those of
        // earlier cases are left out.
        size_t mark = qvtest::logSize();
        FakeSIPMessage wrapper(m.get());
        SdpPtr sdp(SDP::create(&wrapper), releaseSdp);
        EXPECT_EQ(c.parses, sdp != nullptr);
        if (sdp) {
            std::unique_ptr<SDPMedia> media(sdp->getSupportedMedia());
            ASSERT_TRUE(media);
            EXPECT_EQ("8", payloadList(*media));
        }
        auto lines = qvtest::logLinesSince(mark);
        if (c.error) {
            // This must be an ASSERT, because the checks after it index the first line. In the
            // other branch lines[0] is evaluated only when the check fails, that is when at least
            // one line exists.
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ("ERROR", qvtest::logLevel(lines[0]));
            EXPECT_EQ(c.error, logText(lines[0]));
        } else {
            EXPECT_TRUE(lines.empty()) << lines[0];
        }
    }

    // A content type without subtype.
    MessageStandIn m;
    m.body(good);
    osip_content_type_init(&m.get()->content_type);
    m.get()->content_type->type = osip_strdup("application");
    size_t mark = qvtest::logSize();
    FakeSIPMessage wrapper(m.get());
    EXPECT_EQ(nullptr, SDP::create(&wrapper));
    auto lines = qvtest::logLinesSince(mark);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("SDP::create: empty or null MIME type", logText(lines[0]));

    // Two different nulls: a wrapper that holds no message, and no wrapper at all. The cast on the
    // second gives the argument a pointer type, which a bare nullptr lacks.
    FakeSIPMessage none(nullptr);
    EXPECT_EQ(nullptr, SDP::create(&none));
    EXPECT_EQ(nullptr, SDP::create(static_cast<FakeSIPMessage*>(nullptr)));
}

// ---------------------------------------------------------------- SRTP keys

// The keys a side offers are the SRTP master keys the other side learns: an
// offer with both suites, answered with suite 80, lets both contexts talk.
TEST(SdpSrtp, NegotiatedKeysDriveSrtpContexts)
{
    // Each side makes its own keys and later learns the other's only from the rendered text. A key
    // damaged by rendering, parsing or negotiation would therefore make unprotecting fail.
    SRTPCall caller, callee;
    ASSERT_TRUE(caller.makeLocalKeys());
    ASSERT_TRUE(callee.makeLocalKeys());
    // The call keeps its keys as unsigned bytes and the media takes plain char; the cast changes
    // the type, not the bytes. The suite is named through SRTPCall here because its constants have
    // the same names as the global ones that setSrtpKey takes.
    auto keyOf = [](SRTPCall& c, int suite) {
        return reinterpret_cast<char const*>(c.getLocalKey(suite));
    };

    SDP offer("192.0.2.10", "alice", 1, 1);
    SDPMedia offered(SDPPayload::MEDIA_AUDIO, "192.0.2.10", 4000, 20, SDPMedia::MODE_SENDRECV);
    offered.addPayload(new SDPPayload(SDPPayload::PCMU, 0));
    offered.setSrtpKey(AES_CM_128_HMAC_SHA1_80, keyOf(caller, SRTPCall::AES_CM_128_HMAC_SHA1_80),
                       AES_CM_128_HMAC_SHA1_32, keyOf(caller, SRTPCall::AES_CM_128_HMAC_SHA1_32));
    ASSERT_TRUE(offer.addMedia(&offered));

    // The callee reads the offer and answers with its own keys.
    auto received = parseSdp(render(offer));
    ASSERT_TRUE(received);
    std::unique_ptr<SDPMedia> peerOffer(received->getSupportedMedia());
    SDPMedia calleeLocal(SDPPayload::MEDIA_AUDIO, "192.0.2.20", 5004, 20, SDPMedia::MODE_SENDRECV);
    calleeLocal.addPayload(new SDPPayload(SDPPayload::PCMU, 0));
    calleeLocal.setSrtpKey(AES_CM_128_HMAC_SHA1_80, keyOf(callee, SRTPCall::AES_CM_128_HMAC_SHA1_80),
                           AES_CM_128_HMAC_SHA1_32, keyOf(callee, SRTPCall::AES_CM_128_HMAC_SHA1_32));
    // The caller's first crypto line is for suite 80 and the callee has that suite too, so it is
    // chosen. The answer carries the callee's own key, not the one it was offered; the two
    // directions are protected with different keys.
    std::unique_ptr<SDPMedia> answerMedia(SDP::negotiate(peerOffer.get(), &calleeLocal, false));
    ASSERT_EQ(SDPMedia::SRTP_STATUS_AES_80, answerMedia->getSrtpStatus());
    SDP answer("192.0.2.20", "bob", 2, 1);
    // Passing the received offer lets the answer be laid out against it, with a media line for
    // each one offered.
    ASSERT_TRUE(answer.addMedia(answerMedia.get(), received.get()));

    // The caller reads the answer.
    auto answered = parseSdp(render(answer));
    ASSERT_TRUE(answered);
    std::unique_ptr<SDPMedia> peerAnswer(answered->getSupportedMedia());
    // The status is written to the argument, not to the media the call is made on, so it is read
    // from the peer's answer on the next line.
    offered.setSrtpStatus(peerAnswer.get());
    ASSERT_EQ(SDPMedia::SRTP_STATUS_AES_80, peerAnswer->getSrtpStatus());

    // Suite and remote key have to be in place on both calls before the keys are derived. The keys
    // cross over: the caller takes the one from the answer and the callee the one from the offer,
    // both from slot 0, where suite 80 is kept.
    ASSERT_TRUE(caller.setSuite(SRTPCall::AES_CM_128_HMAC_SHA1_80));
    caller.setRemoteKey(reinterpret_cast<unsigned char const*>(peerAnswer->getSrtpKey(0)));
    ASSERT_TRUE(callee.setSuite(SRTPCall::AES_CM_128_HMAC_SHA1_80));
    callee.setRemoteKey(reinterpret_cast<unsigned char const*>(peerOffer->getSrtpKey(0)));
    ASSERT_EQ(1, srtp_derive_keys(&caller));
    ASSERT_EQ(1, srtp_derive_keys(&callee));

    qvtest::Packet there = qvtest::makePacket(1, 0xcafe, 160);
    qvtest::Packet back = qvtest::makePacket(1, 0xbeef, 160);
    // A copy taken before protecting, because protect and unprotect work on the packet in place
    // and update its length through the pointer. Comparing afterwards shows that the length and
    // every byte are restored.
    auto plain = there.bytes();
    ASSERT_TRUE(SRTP::getInstance()->srtpProtect(&caller, there.data(), &there.length));
    ASSERT_TRUE(SRTP::getInstance()->srtpUnprotect(&callee, there.data(), &there.length));
    EXPECT_EQ(plain, there.bytes());
    // The opposite direction uses the callee's own key for protecting and the caller's copy of it
    // for unprotecting. A mix-up of the two keys on one side could otherwise go unnoticed.
    ASSERT_TRUE(SRTP::getInstance()->srtpProtect(&callee, back.data(), &back.length));
    ASSERT_TRUE(SRTP::getInstance()->srtpUnprotect(&caller, back.data(), &back.length));
}

// ---------------------------------------------------------------- media parser

TEST(SdpMediaParser, AudioLines)
{
    // The list shows which payloads the parser kept, and enc the codec it settled on. They are
    // checked apart because the first payload in the list need not be the codec: for "101 0" it is
    // PCMU.
    struct Case {
        char const* name;
        std::vector<std::string> media;
        char const* list;
        SDPPayload::PAYLOAD_TYPE enc;
        int ptime;
        SDPMedia::MODE mode;
        bool fax;
    };
    // In "97 5 x1 18" the 97 has no rtpmap, 5 is not a known number and x1 is not a number, so
    // only 18 is left. The rtpmap number 0x65 is 6 * 16 + 5 = 101, and the second event, 102, is
    // dropped. Session attributes serve as defaults: the ptime of 30 holds since the media states
    // none, while inactive replaces sendonly. A fax attribute counts only when neither PCMU nor
    // PCMA is offered.
    const Case cases[] = {
        {"a line with port 0 is passed over",
         {"m=audio 0 RTP/AVP 0", "m=audio 4002 RTP/AVP 8"}, "8", SDPPayload::PT_PCMA, 20,
         SDPMedia::MODE_SENDRECV, false},
        {"telephone-event alone gets PCMU behind it",
         {"m=audio 4002 RTP/AVP 101", "a=rtpmap:101 telephone-event/8000"}, "101 0",
         SDPPayload::PT_PCMU, 20, SDPMedia::MODE_SENDRECV, false},
        {"dynamic number without rtpmap, unknown static number, garbage token",
         {"m=audio 4002 RTP/AVP 97 5 x1 18"}, "18", SDPPayload::PT_G729, 20,
         SDPMedia::MODE_SENDRECV, false},
        {"rtpmap number in hexadecimal, names without case, only the first event",
         {"m=audio 4002 RTP/AVP 101 102 0", "a=rtpmap:0x65 TELEPHONE-EVENT/8000",
          "a=rtpmap:102 telephone-event/8000"},
         "101 0", SDPPayload::PT_PCMU, 20, SDPMedia::MODE_SENDRECV, false},
        {"G.726 names and comfort noise",
         {"m=audio 4002 RTP/AVP 96 2 13 99", "a=rtpmap:96 AAL2-G726-32/8000",
          "a=rtpmap:99 G726-32/8000"},
         "96 2 13 99", SDPPayload::PT_G726_32, 20, SDPMedia::MODE_SENDRECV, false},
        {"IETF G726-32 never becomes the negotiated codec",
         {"m=audio 4002 RTP/AVP 99 8", "a=rtpmap:99 G726-32/8000"}, "99 8", SDPPayload::PT_PCMA,
         20, SDPMedia::MODE_SENDRECV, false},
        {"session ptime and direction, media attributes win",
         {"a=sendonly", "a=ptime:30", "m=audio 4002 RTP/AVP 0", "a=inactive"}, "0",
         SDPPayload::PT_PCMU, 30, SDPMedia::MODE_INACTIVE, false},
        {"G723 ptime from the codec", {"m=audio 4002 RTP/AVP 4"}, "4", SDPPayload::PT_G723, 30,
         SDPMedia::MODE_SENDRECV, false},
        {"fax attribute without PCMU or PCMA",
         {"m=audio 4002 RTP/AVP 18 101", "a=rtpmap:101 telephone-event/8000", "a=fax"}, "18 101",
         SDPPayload::PT_G729, 20, SDPMedia::MODE_SENDRECV, true},
        {"fax attribute with PCMU", {"m=audio 4002 RTP/AVP 0 18", "a=X-fax"}, "0 18",
         SDPPayload::PT_PCMU, 20, SDPMedia::MODE_SENDRECV, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Session-level attributes of a case come before its first m= line.
        std::vector<std::string> lines{"v=0", "o=peer 77 1 IN IP4 192.0.2.20", "s=-",
                                       "c=IN IP4 192.0.2.20", "t=0 0"};
        lines.insert(lines.end(), c.media.begin(), c.media.end());
        Parsed p = parseMedia(crlf(lines), SDPPayload::MEDIA_AUDIO);
        ASSERT_TRUE(p.sdp);
        ASSERT_TRUE(p.media);
        EXPECT_EQ(c.list, payloadList(*p.media));
        EXPECT_EQ(c.enc, p.media->getEncType()->getType());
        EXPECT_EQ(c.ptime, p.media->getPTime());
        EXPECT_EQ(c.mode, p.media->getMode());
        EXPECT_EQ(c.fax, p.media->getSwitchToFax());
    }
}

TEST(SdpMediaParser, LoneTelephoneEventLogsError)
{
    // The error is logged while the media is being parsed, so the mark has to come before
    // parseMedia. Exactly one line is expected, although a codec is still found because PCMU is
    // added behind the event.
    size_t mark = qvtest::logSize();
    Parsed p = parseMedia(session() + crlf({"m=audio 4002 RTP/AVP 101", "a=rtpmap:101 telephone-event/8000"}),
                          SDPPayload::MEDIA_AUDIO);
    ASSERT_TRUE(p.media);
    auto lines = qvtest::logLinesSince(mark);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("SDPMedia::getEncType, only tel event in the payload list", logText(lines[0]));
    EXPECT_EQ(101, p.media->getTelEventDynamicPayload());
}

TEST(SdpMediaParser, FmtpModesAndAnnexes)
{
    Parsed p = parseMedia(session() + crlf({"m=audio 4002 RTP/AVP 97 4 18", "a=rtpmap:97 iLBC/8000",
                                            "a=fmtp:97 mode=20", "a=fmtp:4 annexa=no",
                                            "a=fmtp:18 annexb=no", "a=ptime:40"}),
                          SDPPayload::MEDIA_AUDIO);
    ASSERT_TRUE(p.media);
    SDPPayload* ilbc = p.media->getCodec(0);
    EXPECT_EQ(SDPPayload::PT_ILBC, ilbc->getType());
    EXPECT_EQ(20, ilbc->getMode());
    EXPECT_EQ(20, p.media->getPTime());  // iLBC: its mode, whatever the stated ptime
    // The two annex flags are separate: annexa=no on payload 4 leaves its annex B flag set, and
    // annexb=no on payload 18 clears only that payload's flag.
    EXPECT_FALSE(p.media->getCodec(1)->getAnnexa());
    EXPECT_TRUE(p.media->getCodec(1)->getAnnexb());
    EXPECT_FALSE(p.media->getCodec(2)->getAnnexb());

    Parsed q = parseMedia(session() + crlf({"m=audio 4002 RTP/AVP 97 98", "a=rtpmap:97 iLBC/8000",
                                            "a=rtpmap:98 iLBC/8000", "a=fmtp:97 mode=20;x"}),
                          SDPPayload::MEDIA_AUDIO);
    ASSERT_TRUE(q.media);
    EXPECT_EQ("97", payloadList(*q.media));  // only the first iLBC
    // The text "20;x" is not accepted as a mode, so the codec has mode 30 and the packet time
    // follows it.
    EXPECT_EQ(30, q.media->getCodec(0)->getMode());
    EXPECT_EQ(30, q.media->getPTime());
}

TEST(SdpMediaParser, FlagsAndCryptoLines)
{
    std::string k80 = "inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";
    // Four crypto lines are tried in turn. The first has no key and the second names a suite that
    // isn't supported, so both are passed over. The third is usable and fills slot 1, the place of
    // suite 32. The fourth is valid too but comes after a usable line, so slot 0 stays empty.
    Parsed p = parseMedia(session() + crlf({"m=audio 4002 RTP/SAVP 0", "a=silenceSupp:off - - - -",
                                            "a=X-modem", "a=crypto:1 AES_CM_128_HMAC_SHA1_80",
                                            "a=crypto:1 F8_128_HMAC_SHA1_80 " + k80,
                                            "a=crypto:3 AES_CM_128_HMAC_SHA1_32 " + k80 + "|2^31",
                                            "a=crypto:1 AES_CM_128_HMAC_SHA1_80 " + k80}),
                          SDPPayload::MEDIA_AUDIO);
    ASSERT_TRUE(p.media);
    EXPECT_TRUE(p.media->getSilenceSuppOff());
    EXPECT_TRUE(p.media->getXmodem());
    EXPECT_EQ(CRYPTO_SUITE_NONE, p.media->getSrtpCryptoSuite(0));
    EXPECT_EQ(AES_CM_128_HMAC_SHA1_32, p.media->getSrtpCryptoSuite(1));
    ASSERT_NE(nullptr, p.media->getSrtpKey(1));
    // The lifetime after the bar is not part of the key: the same 40 characters without it give
    // the same bytes.
    EXPECT_EQ(key(0), std::string(p.media->getSrtpKey(1), SDPMedia::SRTP_KEY_LENGTH));
    EXPECT_EQ(SDPMedia::SRTP_STATUS_NONE, p.media->getSrtpStatus());  // the parser leaves it
    p.media->setSrtpStatus();
    EXPECT_EQ(SDPMedia::SRTP_STATUS_AES_32, p.media->getSrtpStatus());

    // A key parameter too short for 40 characters is taken with the missing
    // bytes 0; a suite token of 30 characters is not a match.
    Parsed s = parseMedia(session() + crlf({"m=audio 4002 RTP/SAVP 0",
                                            "a=crypto:1 AES_CM_128_HMAC_SHA1_80_AAAAAAA " + k80,
                                            "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:AAEC"}),
                          SDPPayload::MEDIA_AUDIO);
    ASSERT_TRUE(s.media);
    ASSERT_NE(nullptr, s.media->getSrtpKey(0));
    // Starts as a full-length key of zero bytes, then gets the bytes 0, 1, 2 that the four
    // characters of the short key stand for. The length check in the comparison is what shows that
    // the rest was filled and not left out.
    std::string expected(SDPMedia::SRTP_KEY_LENGTH, '\0');
    expected[1] = 1;
    expected[2] = 2;
    EXPECT_EQ(expected, std::string(s.media->getSrtpKey(0), SDPMedia::SRTP_KEY_LENGTH));
}

TEST(SdpMediaParser, ImageLineAndSupportedMedia)
{
    std::string t38 = session() + crlf({"m=audio 0 RTP/AVP 0", "m=image 5006 udptl t38",
                                        "a=T38FaxVersion:3", "a=T38MaxBitRate:33600",
                                        "a=t38faxratemanagement:LOCALTCF", "a=T38FaxMaxBuffer:200",
                                        "a=T38FaxMaxDatagram:72", "a=T38FaxUdpEC:T38UDPFEC",
                                        "a=T38FaxFillBitRemoval"});
    auto sdp = parseSdp(t38);
    ASSERT_TRUE(sdp);
    std::unique_ptr<SDPMedia> media(sdp->getSupportedMedia());
    ASSERT_TRUE(media);
    EXPECT_EQ(SDPPayload::MEDIA_IMAGE, media->getMediaType());
    EXPECT_EQ(5006, media->getPort());
    EXPECT_EQ(SDPPayload::PT_T38, media->getEncType()->getType());
    // In the order of the attribute indexes: version 3 is read as 0, the rate 33600 is capped to
    // 14400, LOCALTCF gives 1 whatever its case, 200 and 72 are kept, and the error correction
    // gives 1. The array must have an entry for each index below T38_ATTR_COUNT.
    const int values[] = {0, 14400, 1, 200, 72, 1};
    for (int i = 0; i < SDPMedia::T38_ATTR_COUNT; i++) {
        EXPECT_EQ(values[i], media->getT38Attr(i)) << i;
        // The name returned is the standard spelling even for the rate management line, which the
        // offer writes in lower case.
        EXPECT_STREQ(SDPMedia::defaultT38AttrName(i), media->getT38AttrMime(i));
    }

    // Fax asked on the audio line without an image line: that audio line.
    auto fax = parseSdp(session() + crlf({"m=audio 4002 RTP/AVP 18", "a=fax"}));
    std::unique_ptr<SDPMedia> faxMedia(fax->getSupportedMedia());
    ASSERT_TRUE(faxMedia);
    EXPECT_EQ(SDPPayload::MEDIA_AUDIO, faxMedia->getMediaType());
    EXPECT_TRUE(faxMedia->getSwitchToFax());

    // No connection anywhere, or only port 0: nothing usable.
    auto none = parseSdp(crlf({"v=0", "o=p 1 1 IN IP4 192.0.2.20", "s=-", "t=0 0", "m=audio 4002 RTP/AVP 0",
                            "m=image 0 udptl t38"}));
    ASSERT_TRUE(none);
    // The result is put into a unique_ptr so that a media returned by mistake is freed and
    // reported as a failure, not leaked.
    EXPECT_EQ(nullptr, std::unique_ptr<SDPMedia>(none->getSupportedMedia()));

    // A line's own connection wins over the session's.
    Parsed own = parseMedia(session() + crlf({"m=audio 4002 RTP/AVP 0", "c=IN IP4 198.51.100.7"}),
                            SDPPayload::MEDIA_AUDIO);
    ASSERT_TRUE(own.media);
    EXPECT_STREQ("198.51.100.7", own.media->getHost());
    EXPECT_EQ(nullptr, SDPMedia::createSDPMedia(nullptr, SDPPayload::MEDIA_AUDIO));
}

TEST(SdpMedia, EffectivePacketTime)
{
    struct Case {
        SDPPayload const& codec;
        unsigned short stated;
        int effective;
    };
    // A stated time that the codec can't use is replaced by the codec's own: 20 for PCMU and 30
    // for G723. PCMU keeps 25 and 30 but not 0, 5 or 90. For G723 the rule is not a plain range,
    // since 40 and 60 are kept while 45 between them becomes 30.
    const Case cases[] = {
        {SDPPayload::PCMU, 30, 30}, {SDPPayload::PCMU, 25, 25}, {SDPPayload::PCMU, 0, 20},
        {SDPPayload::PCMU, 90, 20}, {SDPPayload::PCMU, 5, 20},  {SDPPayload::G723, 20, 30},
        {SDPPayload::G723, 60, 60}, {SDPPayload::G723, 40, 40}, {SDPPayload::G723, 45, 30},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.codec.getMime()) + " " + std::to_string(c.stated));
        SDPMedia m(SDPPayload::MEDIA_AUDIO, "192.0.2.1", 4000, c.stated, SDPMedia::MODE_SENDRECV);
        m.addPayload(new SDPPayload(c.codec, -1));
        EXPECT_EQ(c.effective, m.getPTime());
    }
}

TEST(SdpMedia, SendReceiveAndCodecAccess)
{
    struct Case {
        char const* host;
        unsigned short port;
        SDPMedia::MODE mode;
        bool send;
        bool receive;
    };
    const Case cases[] = {
        {"192.0.2.1", 4000, SDPMedia::MODE_SENDRECV, true, true},
        {"0.0.0.0", 4000, SDPMedia::MODE_SENDRECV, false, true},
        {"192.0.2.1", 0, SDPMedia::MODE_SENDRECV, false, true},
        {nullptr, 4000, SDPMedia::MODE_SENDRECV, false, true},
        {"192.0.2.1", 4000, SDPMedia::MODE_SENDONLY, false, true},
        {"192.0.2.1", 4000, SDPMedia::MODE_RECVONLY, true, false},
        {"192.0.2.1", 4000, SDPMedia::MODE_INACTIVE, false, false},
    };
    for (auto const& c : cases) {
        SDPMedia m(SDPPayload::MEDIA_AUDIO, c.host, c.port, 20, c.mode);
        EXPECT_EQ(c.send, m.canSend()) << (c.host ? c.host : "(none)") << " " << c.port << " " << c.mode;
        EXPECT_EQ(c.receive, m.canReceive()) << c.mode;
    }
    // The value 7 is outside the enumeration on purpose; the text falls back to sendrecv, so an
    // unexpected mode still gives a valid attribute.
    SDPMedia odd(SDPPayload::MEDIA_AUDIO, nullptr, 0, 20, static_cast<SDPMedia::MODE>(7));
    EXPECT_STREQ("sendrecv", odd.getModeText());

    SDPMedia m(SDPPayload::MEDIA_AUDIO);
    EXPECT_EQ(20, m.getPTime());
    m.addPayload(new SDPPayload(SDPPayload::TEL_EVENT, 101));
    SDPPayload* pcmu = m.getCodec(0);  // only events: PCMU appended and returned
    EXPECT_EQ(SDPPayload::PT_PCMU, pcmu->getType());
    // Reading the codec above has changed the list, so the order of these lines matters: the event
    // and the appended PCMU make 2, and leaving out events gives 1. An index past the end gives
    // null and appends nothing more.
    EXPECT_EQ(2, m.getNumOfCodecs(false));
    EXPECT_EQ(1, m.getNumOfCodecs(true));
    EXPECT_EQ(nullptr, m.getCodec(5));
    EXPECT_EQ(101, m.getTelEventDynamicPayload());
    EXPECT_FALSE(m.setEncType(&SDPPayload::TEL_EVENT));
    // The attribute indexes run from 0 to 5, so 6 is refused. Index 1 is the bit rate; 20000 is
    // accepted but stored as 14400, the same cap the parser applies.
    EXPECT_FALSE(m.setT38Attr(6, 1, "x"));
    EXPECT_TRUE(m.setT38Attr(1, 20000, "T38MaxBitRate"));
    EXPECT_EQ(14400, m.getT38Attr(1));
}

TEST(SdpMedia, Compare)
{
    // A negative te leaves the event out altogether, which is a different case from an event with
    // another number.
    auto make = [](char const* host, unsigned short ptime, int te) {
        auto* m = new SDPMedia(SDPPayload::MEDIA_AUDIO, host, 4000, ptime, SDPMedia::MODE_SENDRECV);
        m->addPayload(new SDPPayload(SDPPayload::PCMU, 0));
        if (te >= 0)
            m->addPayload(new SDPPayload(SDPPayload::TEL_EVENT, te));
        return std::unique_ptr<SDPMedia>(m);
    };
    // Each comparison below differs from this media in one thing only: host, packet time, event
    // number or the lack of an event. The temporary media lives until the end of the full
    // expression, so the pointer passed to compare is valid during the call.
    auto inUse = make("192.0.2.1", 20, 101);
    EXPECT_TRUE(inUse->compare(make("192.0.2.1", 20, 101).get()));
    EXPECT_FALSE(inUse->compare(make("192.0.2.2", 20, 101).get()));
    EXPECT_FALSE(inUse->compare(make("192.0.2.1", 30, 101).get()));
    EXPECT_FALSE(inUse->compare(make("192.0.2.1", 20, 96).get()));
    EXPECT_FALSE(inUse->compare(make("192.0.2.1", 20, -1).get()));
    EXPECT_FALSE(inUse->compare(nullptr));

    std::string k = key(1);
    inUse->setSrtpKey(AES_CM_128_HMAC_SHA1_80, k.data(), CRYPTO_SUITE_NONE, nullptr);
    auto plain = make("192.0.2.1", 20, 101);
    // Codecs, host and packet time are equal here, so the missing key alone makes the comparison
    // fail. compare also records its SRTP verdict on the argument, which is why the status is read
    // from plain and not from inUse.
    EXPECT_FALSE(inUse->compare(plain.get()));
    EXPECT_EQ(SDPMedia::SRTP_STATUS_NO_MATCH, plain->getSrtpStatus());
    auto secure = make("192.0.2.1", 20, 101);
    secure->setSrtpKey(AES_CM_128_HMAC_SHA1_80, k.data(), CRYPTO_SUITE_NONE, nullptr);
    EXPECT_TRUE(inUse->compare(secure.get()));
    EXPECT_EQ(SDPMedia::SRTP_STATUS_AES_80, secure->getSrtpStatus());
}

// ---------------------------------------------------------------- negotiation

TEST(SdpNegotiate, Table)
{
    // Both lines carry the same peer key, different from the local ones. The answer is later
    // checked against the local keys, so sending the peer's key back to it would be caught.
    std::string k32 = "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:paWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWl";
    std::string k80 = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:paWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWl";
    struct Case {
        char const* name;
        std::string offer;
        bool firstMatch;
        bool localSrtp;
        char const* list;
        int enc;  // payload number of the negotiated codec
        SDPMedia::MODE mode;
        int ptime;
        SDPMedia::SRTP_STATUS srtp;
        srtp_crypto_suite_t suite0;
        srtp_crypto_suite_t suite1;
    };
    auto audio = [](std::vector<std::string> lines, char const* c = "192.0.2.20") {
        return session(c) + crlf(lines);
    };
    std::vector<std::string> g729 = {"m=audio 5004 RTP/AVP 18 0 101", "a=rtpmap:101 telephone-event/8000"};
    const SDPMedia::MODE SR = SDPMedia::MODE_SENDRECV, RO = SDPMedia::MODE_RECVONLY,
                         SO = SDPMedia::MODE_SENDONLY, IN = SDPMedia::MODE_INACTIVE;
    const SDPMedia::SRTP_STATUS NONE = SDPMedia::SRTP_STATUS_NONE;
    const srtp_crypto_suite_t NO = CRYPTO_SUITE_NONE;
    const Case cases[] = {
        {"G729/PCMU/TE without first match", audio(g729), false, true, "18 0 101", 18, SR, 20, NONE, NO, NO},
        {"G729/PCMU/TE with first match", audio(g729), true, true, "18 101", 18, SR, 20, NONE, NO, NO},
        {"sendonly becomes recvonly", audio({"m=audio 5004 RTP/AVP 0", "a=sendonly"}), false, true, "0", 0, RO, 20, NONE, NO, NO},
        {"recvonly becomes sendonly", audio({"m=audio 5004 RTP/AVP 0", "a=recvonly"}), false, true, "0", 0, SO, 20, NONE, NO, NO},
        {"inactive stays inactive", audio({"m=audio 5004 RTP/AVP 0", "a=inactive"}), false, true, "0", 0, IN, 20, NONE, NO, NO},
        {"session-level sendonly", audio({"a=sendonly", "m=audio 5004 RTP/AVP 0"}), false, true, "0", 0, RO, 20, NONE, NO, NO},
        {"c=0.0.0.0 is hold", audio({"m=audio 5004 RTP/AVP 0"}, "0.0.0.0"), false, true, "0", 0, RO, 20, NONE, NO, NO},
        {"c=0.0.0.0 with recvonly", audio({"m=audio 5004 RTP/AVP 0", "a=recvonly"}, "0.0.0.0"), false, true, "0", 0, RO, 20, NONE, NO, NO},
        {"c=0.0.0.0 inactive stays inactive", audio({"m=audio 5004 RTP/AVP 0", "a=inactive"}, "0.0.0.0"), false, true, "0", 0, IN, 20, NONE, NO, NO},
        {"no common codec keeps the event, adds PCMU",
         audio({"m=audio 5004 RTP/AVP 3 101", "a=rtpmap:101 telephone-event/8000"}), false, true, "101 0", 0, SR, 20, NONE, NO, NO},
        {"no common codec", audio({"m=audio 5004 RTP/AVP 4"}), false, true, "0", 0, SR, 20, NONE, NO, NO},
        {"peer ptime", audio({"m=audio 5004 RTP/AVP 8", "a=ptime:30"}), false, true, "8", 8, SR, 30, NONE, NO, NO},
        {"first codecs of other framing: ptime of the answer's codec",
         audio({"m=audio 5004 RTP/AVP 3 0", "a=ptime:40"}), false, true, "0", 0, SR, 20, NONE, NO, NO},
        {"suite 32 only", audio({"m=audio 5004 RTP/SAVP 0", k32}), false, true, "0", 0, SR, 20,
         SDPMedia::SRTP_STATUS_AES_32, NO, AES_CM_128_HMAC_SHA1_32},
        {"suite 80", audio({"m=audio 5004 RTP/SAVP 0", k80, k32}), false, true, "0", 0, SR, 20,
         SDPMedia::SRTP_STATUS_AES_80, AES_CM_128_HMAC_SHA1_80, NO},
        {"first crypto line decides", audio({"m=audio 5004 RTP/SAVP 0", k32, k80}), false, true, "0", 0, SR, 20,
         SDPMedia::SRTP_STATUS_AES_32, NO, AES_CM_128_HMAC_SHA1_32},
        {"suite the local side lacks", audio({"m=audio 5004 RTP/SAVP 0", k80}), false, false, "0", 0, SR, 20,
         SDPMedia::SRTP_STATUS_NO_MATCH, NO, NO},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so nothing that a negotiation changes in the local media can
        // reach the next one.
        Local local(c.localSrtp);
        Parsed peer = parseMedia(c.offer, SDPPayload::MEDIA_AUDIO);
        ASSERT_TRUE(peer.media);
        std::unique_ptr<SDPMedia> answer(SDP::negotiate(peer.media.get(), &local.media, c.firstMatch));
        ASSERT_TRUE(answer);
        EXPECT_EQ(SDPPayload::MEDIA_AUDIO, answer->getMediaType());
        EXPECT_STREQ("192.0.2.10", answer->getHost());
        EXPECT_EQ(4000, answer->getPort());
        EXPECT_EQ(c.list, payloadList(*answer));
        EXPECT_EQ(c.enc, answer->getEncType()->getPayloadType());
        EXPECT_EQ(c.mode, answer->getMode());
        EXPECT_EQ(c.ptime, answer->getPTime());
        // A suite the local side lacks does not stop the negotiation. An answer still comes back,
        // with no suite in either slot, and it is the status that tells the caller about the
        // mismatch.
        EXPECT_EQ(c.srtp, answer->getSrtpStatus());
        EXPECT_EQ(c.suite0, answer->getSrtpCryptoSuite(0));
        EXPECT_EQ(c.suite1, answer->getSrtpCryptoSuite(1));
        if (c.suite0 != NO) {
            EXPECT_EQ(local.key0, std::string(answer->getSrtpKey(0), SDPMedia::SRTP_KEY_LENGTH));
        }
        if (c.suite1 != NO) {
            EXPECT_EQ(local.key1, std::string(answer->getSrtpKey(1), SDPMedia::SRTP_KEY_LENGTH));
        }
    }
}

TEST(SdpNegotiate, AnswerTextForSavpAndVideo)
{
    Local local;
    // The peer offers suite 32 only and a video line that can't be used. G729 is third in the
    // local list, but it is the one codec both sides share.
    auto offer = parseSdp(session() + crlf({"m=audio 5004 RTP/SAVP 18 101", "a=rtpmap:101 telephone-event/8000",
                                         "a=crypto:7 AES_CM_128_HMAC_SHA1_32 inline:paWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWl",
                                         "m=video 5006 RTP/AVP 31 34", "a=rtpmap:31 H261/90000"}));
    ASSERT_TRUE(offer);
    std::unique_ptr<SDPMedia> peer(offer->getSupportedMedia());
    std::unique_ptr<SDPMedia> answer(SDP::negotiate(peer.get(), &local.media, false));
    ASSERT_TRUE(answer);
    SDP mine("192.0.2.10", "alice", 1234, 2);
    // With the offer at hand, addMedia also writes the video line that was not taken. It keeps its
    // place and payload numbers but gets port 0, which refuses it, and its rtpmap is left out.
    // Offer/answer needs this, as the lines of an answer are matched to those of the offer by
    // position.
    ASSERT_TRUE(mine.addMedia(answer.get(), offer.get()));
    EXPECT_EQ(crlf({"v=0", "o=alice 1234 2 IN IP4 192.0.2.10", "s=SIP Call", "c=IN IP4 192.0.2.10", "t=0 0",
                    "m=audio 4000 RTP/SAVP 18 101", "a=sendrecv", "a=rtpmap:18 G729/8000", "a=ptime:20",
                    "a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-16,32-36,54",
                    "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CB",
                    "m=video 0 RTP/AVP 31 34"}),
              render(mine));
}

TEST(SdpNegotiate, T38ImageLineWithBitRateCap)
{
    Local local;
    auto offer = parseSdp(session() + crlf({"m=audio 0 RTP/AVP 0", "m=image 5006 udptl t38", "a=T38FaxVersion:0",
                                         "a=T38MaxBitRate:33600", "a=T38FaxRateManagement:localTCF",
                                         "a=T38FaxMaxBuffer:200", "a=T38FaxMaxDatagram:72",
                                         "a=T38FaxUdpEC:t38UDPFEC"}));
    ASSERT_TRUE(offer);
    std::unique_ptr<SDPMedia> peer(offer->getSupportedMedia());
    ASSERT_TRUE(peer);
    // The local media is audio and lists no T.38 payload, yet an image offer is answered with
    // image media. The local side contributes its address and port, and the fax attributes come
    // from the peer's line.
    std::unique_ptr<SDPMedia> answer(SDP::negotiate(peer.get(), &local.media, true));
    ASSERT_TRUE(answer);
    EXPECT_EQ(SDPPayload::MEDIA_IMAGE, answer->getMediaType());
    EXPECT_EQ(SDPPayload::PT_T38, answer->getEncType()->getType());
    // T.38 has no RTP payload number, so it is -1, and the m= line carries the word t38 where the
    // numbers would stand.
    EXPECT_EQ(-1, answer->getEncType()->getPayloadType());
    EXPECT_EQ(14400, answer->getT38Attr(1));
    EXPECT_EQ(SDPMedia::MODE_SENDRECV, answer->getMode());

    SDP mine("192.0.2.10", "alice", 1234, 3);
    // The audio line that the peer sent with port 0 is repeated first, so the image line stays
    // second as in the offer. The rate is written as the capped 14400, while the other fax values
    // return as received.
    ASSERT_TRUE(mine.addMedia(answer.get(), offer.get()));
    EXPECT_EQ(crlf({"v=0", "o=alice 1234 3 IN IP4 192.0.2.10", "s=SIP Call", "c=IN IP4 192.0.2.10", "t=0 0",
                    "m=audio 0 RTP/AVP 0", "m=image 4000 udptl t38", "a=T38FaxVersion:0",
                    "a=T38MaxBitRate:14400", "a=T38FaxRateManagement:localTCF", "a=T38FaxMaxBuffer:200",
                    "a=T38FaxMaxDatagram:72", "a=T38FaxUdpEC:t38UDPFEC"}),
              render(mine));

    // Built image media without names is written with the standard names.
    SDPMedia bare(SDPPayload::MEDIA_IMAGE, "192.0.2.10", 4000, 0, SDPMedia::MODE_SENDRECV);
    // No fax attribute is set on this media, so the values are written from 0: rate 0, and
    // transferredTCF as the text for rate management 0, where localTCF stands for 1.
    bare.addPayload(new SDPPayload(SDPPayload::T38, -1));
    SDP out("192.0.2.10", "alice", 1, 1);
    ASSERT_TRUE(out.addMedia(&bare));
    // Searches for the block anywhere in the text, since only the image line and its first
    // attributes matter here.
    EXPECT_NE(std::string::npos,
              render(out).find(crlf({"m=image 4000 udptl t38", "a=T38FaxVersion:0", "a=T38MaxBitRate:0",
                                     "a=T38FaxRateManagement:transferredTCF"})));
}

TEST(SdpNegotiate, NothingToAnswer)
{
    Local local;
    // Negotiation needs both sides, so a null on either one gives null and not a default answer.
    // This differs from audio without a common codec, which still gets an answer with PCMU. Video
    // gets none at all.
    EXPECT_EQ(nullptr, SDP::negotiate(nullptr, &local.media, false));
    EXPECT_EQ(nullptr, SDP::negotiate(&local.media, nullptr, false));
    SDPMedia video(SDPPayload::MEDIA_VIDEO);
    video.addPayload(new SDPPayload(SDPPayload::H263, 0));
    EXPECT_EQ(nullptr, SDP::negotiate(&video, &local.media, false));
}

TEST(Sdp, SettledValues)
{
    SDP sdp("192.0.2.10", "alice", 1, 1);
    EXPECT_EQ(nullptr, sdp.getEncType());
    // A telephone-event is not a codec a call can run on, so setting it is ignored and the value
    // stays null.
    sdp.setEncType(&SDPPayload::TEL_EVENT);
    EXPECT_EQ(nullptr, sdp.getEncType());
    // The -1 is resolved to the fixed number of G729, so 18 is read back below.
    SDPPayload g729(SDPPayload::G729, -1);
    sdp.setEncType(&g729);
    ASSERT_NE(nullptr, sdp.getEncType());
    EXPECT_EQ(18, sdp.getEncType()->getPayloadType());
    // Starting the description afresh also clears what was settled for the old one: the codec is
    // null again and the packet time 0. A codec left over from an earlier negotiation would
    // otherwise seem to apply to the new session.
    sdp.init("192.0.2.11", "192.0.2.11", "bob", 2, 2);
    EXPECT_EQ(nullptr, sdp.getEncType());
    EXPECT_EQ(0, sdp.getPTime());
}

} // namespace
