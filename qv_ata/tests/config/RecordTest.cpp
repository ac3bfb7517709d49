// The records under the configuration: the static codec objects and their
// copies, the SIPAccount record (defaults, copying into a port record, the
// getters with rules of their own, the codec numbering of the keys) and the
// SRTP session counter that the record consults.
// Not here: filling the records from the store (LoadTest.cpp).
#include "SDPPayload.h"
#include "SIPAccount.h"
#include "SRTP.h"
#include "SRTPCount.h"
#include "TestRoot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The expected values stand in one row per codec, and each getter is checked against them for the
// static object that the row refers to.
TEST(SDPPayloadTest, StaticCodecTable) {
    struct Row {
        // Held by reference, so that the address taken below is that of the static object; a copy
        // in the row would make the pointer comparison with the lookup fail.
        SDPPayload const& object;
        SDPPayload::PAYLOAD_TYPE type;
        // -1 stands for a codec without a fixed number, which gets one only when a copy is made
        // for use; the other numbers are fixed, such as 0 for PCMU and 18 for G729.
        int number;
        char const* mime;
        SDPPayload::MEDIA_TYPE media;
        // Where the lengths are not 0, the packet is a whole number of frames, such as two of 10
        // in a packet of 20 for PCMU.
        int frame, packet;
    } rows[] = {
        {SDPPayload::PCMU, SDPPayload::PT_PCMU, 0, "PCMU", SDPPayload::MEDIA_AUDIO, 10, 20},
        {SDPPayload::GSM, SDPPayload::PT_GSM, 3, "GSM", SDPPayload::MEDIA_AUDIO, 20, 20},
        {SDPPayload::GSM_AMR, SDPPayload::PT_GSM_AMR, -1, "AMR", SDPPayload::MEDIA_AUDIO, 20, 20},
        {SDPPayload::GSM_EFR, SDPPayload::PT_GSM_EFR, -1, "GSM-EFR", SDPPayload::MEDIA_AUDIO, 20, 20},
        {SDPPayload::G723, SDPPayload::PT_G723, 4, "G723", SDPPayload::MEDIA_AUDIO, 30, 30},
        {SDPPayload::PCMA, SDPPayload::PT_PCMA, 8, "PCMA", SDPPayload::MEDIA_AUDIO, 10, 20},
        {SDPPayload::G722, SDPPayload::PT_G722, 9, "G722", SDPPayload::MEDIA_AUDIO, 10, 20},
        {SDPPayload::G722_1, SDPPayload::PT_G722_1, -1, "G7221", SDPPayload::MEDIA_AUDIO, 10, 20},
        {SDPPayload::G729, SDPPayload::PT_G729, 18, "G729", SDPPayload::MEDIA_AUDIO, 10, 20},
        {SDPPayload::G729D, SDPPayload::PT_G729D, -1, "G729D", SDPPayload::MEDIA_AUDIO, 10, 20},
        {SDPPayload::G729E, SDPPayload::PT_G729E, -1, "G729E", SDPPayload::MEDIA_AUDIO, 10, 20},
        {SDPPayload::H261, SDPPayload::PT_H261, 31, "H261", SDPPayload::MEDIA_VIDEO, 10, 10},
        {SDPPayload::H263, SDPPayload::PT_H263, 34, "H263", SDPPayload::MEDIA_VIDEO, 10, 10},
        {SDPPayload::G721, SDPPayload::PT_G721, 2, "G726-32", SDPPayload::MEDIA_AUDIO, 10, 20},
        {SDPPayload::G726_16, SDPPayload::PT_G726_16, -1, "AAL2-G726-16", SDPPayload::MEDIA_AUDIO, 10, 20},
        {SDPPayload::G726_24, SDPPayload::PT_G726_24, -1, "AAL2-G726-24", SDPPayload::MEDIA_AUDIO, 10, 20},
        {SDPPayload::G726_32, SDPPayload::PT_G726_32, -1, "AAL2-G726-32", SDPPayload::MEDIA_AUDIO, 10, 20},
        {SDPPayload::G726_40, SDPPayload::PT_G726_40, -1, "AAL2-G726-40", SDPPayload::MEDIA_AUDIO, 10, 20},
        {SDPPayload::ILBC, SDPPayload::PT_ILBC, -1, "iLBC", SDPPayload::MEDIA_AUDIO, 20, 20},
        {SDPPayload::H264, SDPPayload::PT_H264, -1, "H264", SDPPayload::MEDIA_VIDEO, 0, 0},
        {SDPPayload::T38, SDPPayload::PT_T38, -1, "t38", SDPPayload::MEDIA_IMAGE, 30, 30},
        {SDPPayload::TEL_EVENT, SDPPayload::PT_TEL_EVENT, -1, "telephone-event", SDPPayload::MEDIA_AUDIO, 0, 0},
        {SDPPayload::COMFORT_NOISE, SDPPayload::PT_COMFORT_NOISE, 13, "CN", SDPPayload::MEDIA_AUDIO, 0, 0},
        {SDPPayload::G726_32_IETF, SDPPayload::PT_G726_32_IETF, -1, "G726-32", SDPPayload::MEDIA_AUDIO, 10, 20},
    };
    for (auto const& r : rows) {
        // G721 and G726_32_IETF share the text "G726-32", so the trace alone does not tell these
        // two rows apart; the expected type does.
        SCOPED_TRACE(r.mime);
        EXPECT_EQ(r.type, r.object.getType());
        EXPECT_EQ(r.number, r.object.getPayloadType());
        EXPECT_STREQ(r.mime, r.object.getMime());
        EXPECT_EQ(r.media, r.object.getMediaType());
        EXPECT_EQ(r.frame, r.object.getFrameLength());
        EXPECT_EQ(r.packet, r.object.getPacketLength());
        // Mode and annex flags start out the same in every static object, so they have no column
        // in the table.
        EXPECT_EQ(0, r.object.getMode());
        EXPECT_TRUE(r.object.getAnnexa());
        EXPECT_TRUE(r.object.getAnnexb());
        // Lookup by type gives the object itself, except for G726_32_IETF.
        if (r.type != SDPPayload::PT_G726_32_IETF) {
            EXPECT_EQ(&r.object, SDPPayload::getSDPPayload(r.type));
        }
    }
}

// The lookup does not return null for an unknown type: it gives the PCMU object, so its result can
// be used without a check.
TEST(SDPPayloadTest, LookupFallsBackToPCMU) {
    // The argument is a type and not a payload number: 8 is the payload number of PCMA, yet the
    // lookup of 8 gives PCMU.
    for (int v : {0, 8, 24, 25, 999, -1}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(&SDPPayload::PCMU,
                  SDPPayload::getSDPPayload(static_cast<SDPPayload::PAYLOAD_TYPE>(v)));
    }
    SDPPayload const* cn = SDPPayload::getSDPPayload(SDPPayload::PT_COMFORT_NOISE);
    EXPECT_EQ(&SDPPayload::COMFORT_NOISE, cn);
    EXPECT_EQ(13, cn->getPayloadType());
    EXPECT_STREQ("audio", SDPPayload::getMediaType(SDPPayload::MEDIA_AUDIO));
    EXPECT_STREQ("video", SDPPayload::getMediaType(SDPPayload::MEDIA_VIDEO));
    EXPECT_STREQ("image", SDPPayload::getMediaType(SDPPayload::MEDIA_IMAGE));
    // A media value outside the three named ones falls back to "audio".
    EXPECT_STREQ("audio", SDPPayload::getMediaType(static_cast<SDPPayload::MEDIA_TYPE>(5)));
}

// The copying constructor uses its second argument only when the source has no number yet (-1).
// PCMA with 101 stays 8, while iLBC with 97 becomes 97.
TEST(SDPPayloadTest, CopiesTakeTheNumberOnlyForDynamicCodecs) {
    EXPECT_EQ(8, SDPPayload(SDPPayload::PCMA, 101).getPayloadType());
    EXPECT_EQ(97, SDPPayload(SDPPayload::ILBC, 97).getPayloadType());
    // A dynamic codec copied with -1 stays without a number.
    EXPECT_EQ(-1, SDPPayload(SDPPayload::TEL_EVENT, -1).getPayloadType());
    EXPECT_EQ(13, SDPPayload(SDPPayload::COMFORT_NOISE, -1).getPayloadType());

    // Mode, annex B and packet length are moved away from the static values (0, true, 20), so that
    // a copied setting differs from one that was merely initialised again.
    SDPPayload ilbc(SDPPayload::ILBC, 97);
    ilbc.setMode(30);
    ilbc.setAnnexb(false);
    ilbc.setPacketLength(60);
    // The source already has 97 from its own construction, so it counts as numbered and the 120 is
    // ignored.
    SDPPayload copy(ilbc, 120);
    EXPECT_EQ(30, copy.getMode());
    EXPECT_FALSE(copy.getAnnexb());
    EXPECT_TRUE(copy.getAnnexa());
    EXPECT_EQ(60, copy.getPacketLength());
    EXPECT_EQ(97, copy.getPayloadType()) << "the source's own number is kept";
    EXPECT_STREQ("iLBC", copy.getMime());
    EXPECT_EQ(0, SDPPayload::ILBC.getMode()) << "the static object is unchanged";
}

// These values hold for a record that nothing has been loaded into. Other tests here build on
// them, for instance on the order of the codec slots and of the DTMF methods.
TEST(SIPAccountTest, RecordDefaults) {
    SIPAccount a;
    EXPECT_EQ(-1, a.getId());
    EXPECT_EQ(-1, a.getProfileId());
    EXPECT_FALSE(a.getEnabled());
    // A text that was not set is a null pointer and not an empty string.
    EXPECT_EQ(nullptr, a.getServerHost());
    EXPECT_EQ(5060, a.getServerPort());
    EXPECT_EQ(5060, a.getSipPort());
    EXPECT_EQ(8004, a.getRtpPort());
    EXPECT_EQ(20, a.getKeepAliveInterval());
    EXPECT_TRUE(a.getEnableRegistration());
    EXPECT_TRUE(a.getReferUseContact());
    EXPECT_EQ(3600, a.getRegistrationInterval());
    EXPECT_EQ(30, a.getRegistrationRetryWaitTime());
    EXPECT_EQ(500, a.getT1());
    EXPECT_EQ(4000, a.getT2());
    EXPECT_EQ(20, a.getPTime());
    EXPECT_TRUE(a.getEnableVAD());
    EXPECT_TRUE(a.getDisableCWCID());
    EXPECT_TRUE(a.getG723LoRate());
    EXPECT_TRUE(a.getILBCLoRate());
    EXPECT_EQ(SIPAccount::IN_AUDIO, a.getDTMFPriority(0));
    EXPECT_EQ(SIPAccount::RFC_2833, a.getDTMFPriority(1));
    EXPECT_EQ(SIPAccount::SIP_INFO, a.getDTMFPriority(2));
    // The order is the preference order of a fresh record; slot 0 also answers for indexes out of
    // range, as the next test shows.
    SDPPayload::PAYLOAD_TYPE slots[] = {
        SDPPayload::PT_PCMU,    SDPPayload::PT_PCMA, SDPPayload::PT_G723,    SDPPayload::PT_G729,
        SDPPayload::PT_G726_32, SDPPayload::PT_ILBC, SDPPayload::PT_G726_40, SDPPayload::PT_G729E,
        SDPPayload::PT_G726_16, SDPPayload::PT_G726_24};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(slots[i], a.getVocoder(i)) << i;
    EXPECT_EQ(25, a.getMap2FxoVlqPort());
    EXPECT_TRUE(a.getEnableFxsPort());
    EXPECT_EQ(1, a.getMWIType());
    EXPECT_EQ(180, a.getSessionExpire());
    EXPECT_EQ(90, a.getMinSe());
    EXPECT_EQ(1, a.getUasDefaultRefreshParty());
    EXPECT_EQ(SIPAccount::SF_STANDARD, a.getSpecialFeature());
}

TEST(SIPAccountTest, GettersWithRulesOfTheirOwn) {
    SIPAccount a;
    // Slots run from 0 to 9. Any index outside, here 10 and -1, gives slot 0 instead of reading
    // past the array.
    EXPECT_EQ(a.getVocoder(0), a.getVocoder(10));
    EXPECT_EQ(a.getVocoder(0), a.getVocoder(-1));
    EXPECT_EQ(SDPPayload::PT_G726_24, a.getVocoder(9));
    // The setter without an index writes slot 0, so the answer for the out-of-range index 42
    // changes with it.
    a.setVocoder(SDPPayload::PT_G729);
    EXPECT_EQ(SDPPayload::PT_G729, a.getVocoder(0));
    EXPECT_EQ(SDPPayload::PT_G729, a.getVocoder(42));

    // The same rule with three slots: 3 and -1 both give the first priority.
    EXPECT_EQ(a.getDTMFPriority(0), a.getDTMFPriority(3));
    EXPECT_EQ(a.getDTMFPriority(0), a.getDTMFPriority(-1));
    EXPECT_STREQ("IN_AUDIO", a.getDTMFPriorityString(0));
    EXPECT_STREQ("RFC_2833", a.getDTMFPriorityString(1));
    EXPECT_STREQ("SIP_INFO", a.getDTMFPriorityString(2));

    // The numbers offered for codecs without a fixed one; -1 means that the record has none to
    // give. PT_G726_32_IETF is the odd case, as it gets 2, the fixed number of the G721 object.
    struct Dyn {
        SDPPayload::PAYLOAD_TYPE codec;
        int number;
    } dyn[] = {{SDPPayload::PT_PCMU, -1},        {SDPPayload::PT_G729, -1},
               {SDPPayload::PT_G729E, 102},      {SDPPayload::PT_ILBC, 97},
               {SDPPayload::PT_G726_16, 98},     {SDPPayload::PT_G726_24, 99},
               {SDPPayload::PT_G726_32, 100},    {SDPPayload::PT_G726_40, 103},
               {SDPPayload::PT_TEL_EVENT, 101},  {SDPPayload::PT_G726_32_IETF, 2},
               {SDPPayload::PT_COMFORT_NOISE, -1}};
    for (auto const& d : dyn)
        EXPECT_EQ(d.number, a.getDynamicPayloadType(d.codec)) << d.codec;

    a.setOffhookAutoDial("911");
    EXPECT_STREQ("911", a.getOffhookAutoDial());
    // Setting an empty text clears the field, so a caller needs only the null check to learn
    // whether a number is configured.
    a.setOffhookAutoDial("");
    EXPECT_EQ(nullptr, a.getOffhookAutoDial());
    a.setMap2FxoVlqIP("192.0.2.1");
    EXPECT_STREQ("192.0.2.1", a.getMap2FxoVlqIP());
    // Null is accepted by the setter and clears the field as well.
    a.setMap2FxoVlqIP(nullptr);
    EXPECT_EQ(nullptr, a.getMap2FxoVlqIP());

    // Empty and null input both give null, which is how the setters above come to store no text.
    EXPECT_EQ(nullptr, SIPAccount::copyStr(""));
    EXPECT_EQ(nullptr, SIPAccount::copyStr(nullptr));
    // The copy comes from new[] and belongs to the caller, hence the array form of unique_ptr.
    std::unique_ptr<char[]> c(SIPAccount::copyStr("x"));
    EXPECT_STREQ("x", c.get());
}

// Two overloads translate between the number in the keys and the codec type. This numbering is
// separate from the dynamic payload types: iLBC is 98 here but 97 in getDynamicPayloadType().
TEST(SIPAccountTest, CodecNumberingOfTheKeys) {
    struct Row {
        int number;
        SDPPayload::PAYLOAD_TYPE codec;
    } rows[] = {{0, SDPPayload::PT_PCMU},       {2, SDPPayload::PT_G721},
                {4, SDPPayload::PT_G723},       {8, SDPPayload::PT_PCMA},
                {18, SDPPayload::PT_G729},      {98, SDPPayload::PT_ILBC},
                {99, SDPPayload::PT_G729E},     {100, SDPPayload::PT_G726_16},
                {102, SDPPayload::PT_G726_24},  {103, SDPPayload::PT_G726_40},
                {104, SDPPayload::PT_G726_32}};
    for (auto const& r : rows) {
        SCOPED_TRACE(r.number);
        // H264 has no number in the keys, so finding it afterwards would show that the output was
        // not written.
        SDPPayload::PAYLOAD_TYPE codec = SDPPayload::PT_H264;
        EXPECT_TRUE(SIPAccount::mapVocoderType(r.number, codec));
        EXPECT_EQ(r.codec, codec);
        // The way back must give the same number, so a new codec has to be entered in both
        // directions.
        EXPECT_EQ(r.number, SIPAccount::mapVocoderType(r.codec));
    }
    // For an unknown number the function returns false and leaves the output as it was, so a
    // caller can preset its own default.
    for (int n : {1, 5, 9, 97, 101, 105, -1}) {
        SDPPayload::PAYLOAD_TYPE codec = SDPPayload::PT_H264;
        EXPECT_FALSE(SIPAccount::mapVocoderType(n, codec)) << n;
        EXPECT_EQ(SDPPayload::PT_H264, codec);
    }
    // A codec without a number of its own maps to 0, which is also the number of PCMU; the result
    // 0 therefore does not prove that the codec was PCMU.
    EXPECT_EQ(0, SIPAccount::mapVocoderType(SDPPayload::PT_G722));
    EXPECT_EQ(0, SIPAccount::mapVocoderType(SDPPayload::PT_G726_32_IETF));
}

// A record made from another (operator=) equals it field for field, with
// its texts as new copies; what it held before is gone. The port's own
// fields and empty texts: LoadTest.PortRecordIsItsProfileFieldByField.
TEST(SIPAccountTest, OperatorAssignCopiesTheWholeRecord)
{
    SIPAccount profile;
    profile.setEnabled(true);
    profile.setOffhookAutoDial("123");
    profile.setMap2FxoVlqIP("192.0.2.2");
    profile.setSrtpMode(SIPAccount::SRTP_OPTIONAL);
    profile.setSendCallerId(false);
    profile.setDisableCallWaiting(true);
    profile.setVocoder(SDPPayload::PT_G729E);
    // Each setter above moved one field off its default. Without this check, the empty difference
    // after the assignment could also mean that the two records had been equal all along.
    ASSERT_EQ(7u, profile.differingFields(SIPAccount()).size());

    // The target starts with a text and a mode of its own, so the assignment has to replace values
    // and not just fill empty ones.
    SIPAccount port;
    port.setOffhookAutoDial("old");
    port.setSrtpMode(SIPAccount::SRTP_FORCED);
    port = profile;
    EXPECT_EQ(std::vector<char const*>{}, port.differingFields(profile));
    // This compares addresses, not contents: a shared pointer would leave one record with a
    // dangling text once the other changes or goes away.
    EXPECT_NE(profile.getOffhookAutoDial(), port.getOffhookAutoDial()) << "a copy of its own";
    EXPECT_NE(profile.getMap2FxoVlqIP(), port.getMap2FxoVlqIP());

    // An assignment that released its old texts before copying would read freed memory here, as
    // source and target are the same object.
    SIPAccount& self = port;
    port = self;  // a record assigned to itself keeps its texts
    EXPECT_EQ(std::vector<char const*>{}, port.differingFields(profile));
    EXPECT_STREQ("123", port.getOffhookAutoDial());
}

// The comparison reports each field by name, texts by their content.
TEST(SIPAccountTest, DifferingFieldsByName)
{
    SIPAccount a;
    SIPAccount b;
    a.setOffhookAutoDial("911");
    b.setOffhookAutoDial("911");
    EXPECT_EQ(std::vector<char const*>{}, a.differingFields(b)) << "equal texts in two places";
    b.setOffhookAutoDial("912");
    b.setSendCallerId(false);
    // The names are turned into std::string so that they compare by content; vectors of char
    // const* would compare addresses, which only works for the empty lists used elsewhere.
    std::vector<std::string> names;
    for (char const* n : a.differingFields(b))
        names.push_back(n);
    // The dial text was changed first but is reported second, so the order comes from the record
    // and not from the calls.
    EXPECT_EQ((std::vector<std::string>{"sendCallerId", "offhookAutoDial"}), names) << "in declared order";
    // The second difference is still sendCallerId, set above.
    b.setOffhookAutoDial(nullptr);
    EXPECT_EQ(2u, a.differingFields(b).size()) << "a text against none";
}

// Each SRTPCount object holds one session for as long as it lives, and the record's SRTP getters
// answer according to the mode and the number of sessions.
TEST(SRTPCounterTest, AtMostFourSessions) {
    SRTP* srtp = SRTP::getInstance();
    EXPECT_EQ(srtp, SRTP::getInstance());
    // The counter is shared by the whole process, so a session left over from elsewhere would
    // shift the limit checked below.
    ASSERT_EQ(0, srtp->getCount());
    srtp->decreaseCount();
    EXPECT_EQ(0, srtp->getCount()) << "never below 0";

    SIPAccount optional, forced;
    optional.setSrtpMode(SIPAccount::SRTP_OPTIONAL);
    forced.setSrtpMode(SIPAccount::SRTP_FORCED);
    SIPAccount off;

    std::vector<std::unique_ptr<SRTPCount>> holders;
    // With three sessions there is still room for one more.
    for (int i = 0; i < 3; ++i)
        holders.emplace_back(new SRTPCount());
    EXPECT_TRUE(srtp->srtpAvailable());
    EXPECT_TRUE(optional.getSrtpEnabled());
    EXPECT_TRUE(forced.getSrtpForced());
    // An optional record is enabled but not forced, and one without SRTP stays disabled even while
    // sessions are free.
    EXPECT_FALSE(optional.getSrtpForced());
    EXPECT_FALSE(off.getSrtpEnabled());

    // Taken before the fourth session, so that only lines written from here on are searched.
    size_t offset = qvtest::logSize();
    // The fourth session uses up the limit. From now on even a forced record reports neither
    // enabled nor forced, so the getters tell what can be done now and not what is configured.
    holders.emplace_back(new SRTPCount());
    EXPECT_FALSE(srtp->srtpAvailable());
    EXPECT_FALSE(optional.getSrtpEnabled());
    EXPECT_FALSE(forced.getSrtpForced());
    EXPECT_FALSE(off.isSrtpAvailable());
    bool logged = false;
    // The search covers both the creation of the fourth holder and the queries after it, whichever
    // of them writes the line.
    for (auto const& line : qvtest::logLinesSince(offset))
        logged = logged || qvtest::logMessage(line) == "[0.0.0.0] SRTP has too many active sessions: 4";
    EXPECT_TRUE(logged);

    // Giving back one session, from 4 to 3, is enough to make SRTP available again.
    holders.pop_back();
    EXPECT_TRUE(srtp->srtpAvailable());
    // Destroying the holders returns their sessions, which leaves the shared counter at 0 for
    // later tests.
    holders.clear();
    EXPECT_EQ(0, srtp->getCount());
}

}  // namespace
