// The audio media of a port's offers from its account's codec settings
// (slot order, repeats, G721, comfort noise, packet times, forced codecs,
// telephone-event) and the SRTP result of a call settled through call
// control's side of the lines.
#include "ConfigManager.h"
#include "IdleLines.h"
#include "OsipInclude.h"
#include "RTP.h"
#include "SDP.h"
#include "SDPMedia.h"
#include "SipSigControl.h"
#include "nvram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

// Profile 0's eight codec slots (keys 57-62, 46, 98) as stored payload
// numbers: PCMU 0, G721 2, G723 4, PCMA 8, G729 18, iLBC 98, G729E 99,
// G726-40 103, G726-32 104.
Keys slots(std::vector<int> const& numbers)
{
    static char const* const keys[] = {"57", "58", "59", "60", "61", "62", "46", "98"};
    Keys out;
    // Slot i takes the key at position i, so the caller's order is the offer's order. A list
    // shorter than eight leaves the remaining slots unset, and the second bound keeps a longer one
    // from reading past the key table.
    for (size_t i = 0; i < numbers.size() && i < 8; ++i)
        out.push_back({keys[i], std::to_string(numbers[i])});
    return out;
}

// The left side is taken by value and grown, so a row can add keys to a shared list without
// changing it. Order matters: create() writes the pairs in sequence, so a key given twice ends
// with the value from the right side.
Keys operator+(Keys a, Keys const& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What call control keeps of a call's SRTP, as the lines interface sees it.
class RecordedLines : public qvtest::IdleLines {
public:
    void setSrtpStatusAndKey(int port, int channel, int status, char const* key) override
    {
        ++stores;
        // The key is copied as exactly 30 raw bytes, because it may hold zero bytes that would end
        // a C string early. A non-null key must therefore be at least 30 bytes long.
        srtp[{port, channel}] = {status, key != nullptr ? std::string(key, 30) : std::string()};
    }
    // A line never stored reads as status 0, since the map lookup creates a zeroed entry for it.
    int getSrtpStatus(int port, int channel) override { return srtp[{port, channel}].first; }
    char const* getSrtpKey(int port, int channel) override
    {
        // The returned pointer belongs to the map entry and holds only until that line's next
        // store. An empty key reads as null.
        auto& s = srtp[{port, channel}];
        return s.second.empty() ? nullptr : s.second.c_str();
    }
    std::map<std::pair<int, int>, std::pair<int, std::string>> srtp;
    // Counts the stores, so a test can show that a refused call wrote nothing, even where the
    // values alone would not tell.
    int stores = 0;
};

class MediaOffer : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The lines object is a local of the test body and is already destroyed here, so the
        // pointer to it goes before the control is deleted.
        SipSigControl::setCallLines(nullptr);
        SipSigControl::deleteInstance();
        ConfigManager::deleteInstance();
        for (auto const& k : written)
            nvram_unset(k.c_str());
    }

    // Rebuilds the control on a store holding these keys, ending the previous control; pointers
    // from an earlier call are dead afterwards. The store is written and committed before the
    // configuration loads, and the configuration loads before the new control is fetched.
    SipSigControl* create(Keys const& keys)
    {
        SipSigControl::deleteInstance();
        // Without this a row would inherit the last one's settings: "G723 forced, 3 frames" sets
        // only key 37 and would otherwise keep the codec slots of the row before.
        for (auto const& k : written)
            nvram_unset(k.c_str());
        written.clear();
        nvram_set("78", "1");
        for (auto const& k : keys) {
            nvram_set(k.first.c_str(), k.second.c_str());
            written.push_back(k.first);
        }
        nvram_commit();
        ConfigManager::deleteInstance();
        ConfigManager::getInstance()->load();
        return SipSigControl::getInstance();
    }

    std::vector<std::string> written;
};

std::vector<int> typesOf(SDPMedia* media)
{
    std::vector<int> out;
    for (int i = 0; i < media->getNumOfCodecs(false); ++i)
        out.push_back(media->getCodec(i)->getType());
    return out;
}

// The media written as an offer.
std::string textOf(SDPMedia* media)
{
    // The media stays the caller's: the test goes on reading its codecs after the SDP is released,
    // and deletes it itself.
    SDP* sdp = SDP::create("127.0.0.1", "1004", 8006, 8000);
    sdp->addMedia(media);
    char* text = sdp->getString();
    std::string out = text != nullptr ? text : "";
    osip_free(text);
    SDP::release(sdp);
    return out;
}

TEST_F(MediaOffer, CodecsOfTheAccount)
{
    const int N = SipSigControl::NO_FORCED_CODEC;
    // These are the codec types getType() returns, a different numbering from the stored slot
    // numbers. PCMA is stored as 8 but has type 5, and 18 is G729 in a slot but G726-40 as a type.
    enum { U = 0, A = 5, G723 = 4, G729 = 9, G729E = 11, G726_32 = 17, G726_40 = 18, ILBC = 19, TE = 22, CN = 23,
           IETF = 24 };
    std::vector<int> eight = {0, 8, 4, 18, 104, 98, 103, 99};
    // None of the three priorities is 101, the number for RFC 2833, so no telephone-event is
    // expected.
    Keys noRfc2833 = {{"850", "100"}, {"851", "102"}, {"852", "100"}};
    // The packet time depends on more than the frame count in key 37: six frames give 40 ms when
    // PCMU is merely first, but 60 ms when it is forced. For forced G723, three frames give 30 ms
    // and two give 60 ms.
    struct Row {
        char const* name;
        Keys keys;
        int forced;
        std::vector<int> types;
        int ptime;
    } const rows[] = {
        {"eight codecs, 2 frames, VAD off", slots(eight) + Keys{{"37", "2"}, {"50", "0"}}, N,
         {U, A, G723, G729, G726_32, ILBC, G726_40, G729E, TE}, 20},
        {"VAD on: comfort noise after PCMU", slots(eight) + Keys{{"37", "2"}, {"50", "1"}}, N,
         {U, CN, A, G723, G729, G726_32, ILBC, G726_40, G729E, TE}, 20},
        {"G729 first, VAD on: no comfort noise", slots({18, 8, 0, 0, 0, 0, 0, 0}) + Keys{{"50", "1"}}, N,
         {G729, A, U, TE}, 20},
        {"G723 first: its own packet time", slots({4, 0, 0, 0, 0, 0, 0, 0}) + Keys{{"37", "2"}}, N,
         {G723, U, TE}, 30},
        {"repeats listed once", slots({0, 8, 0, 8, 0, 8, 0, 8}), N, {U, A, TE}, 20},
        {"G721 twice: one G726-32", slots({2, 0, 2, 0, 0, 0, 0, 0}), N, {IETF, U, TE}, 20},
        {"6 frames, PCMU first", slots({0, 8, 0, 0, 0, 0, 0, 0}) + Keys{{"37", "6"}}, N, {U, A, TE}, 40},
        {"6 frames, PCMU forced", slots({0, 8, 0, 0, 0, 0, 0, 0}) + Keys{{"37", "6"}}, U, {U, TE}, 60},
        {"G723 forced, 3 frames", Keys{{"37", "3"}}, G723, {G723, TE}, 30},
        {"G723 forced, 2 frames", Keys{{"37", "2"}}, G723, {G723, TE}, 60},
        {"G721 forced", Keys{{"37", "2"}}, 14, {IETF, TE}, 20},
        {"no RFC 2833 priority", slots({0, 8, 0, 0, 0, 0, 0, 0}) + noRfc2833, N, {U, A}, 20},
    };
    Keys rfc2833 = {{"850", "100"}, {"851", "101"}, {"852", "102"}};
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        // The expected types choose the DTMF keys: a row listing TE gets priorities that include
        // 101, while a row without it must bring its own.
        bool withEvents = std::find(r.types.begin(), r.types.end(), TE) != r.types.end();
        SipSigControl* control = create(withEvents ? r.keys + rfc2833 : r.keys);
        SDPMedia* media = control->createSDPMedia(3, 40000, SDPMedia::MODE_SENDRECV, r.forced);
        ASSERT_NE(nullptr, media);
        EXPECT_EQ(r.types, typesOf(media));
        std::string text = textOf(media);
        EXPECT_NE(std::string::npos, text.find("a=ptime:" + std::to_string(r.ptime) + "\r\n")) << text;
        EXPECT_NE(std::string::npos, text.find("m=audio 40000 RTP/AVP ")) << text;
        for (int i = 0; i < media->getNumOfCodecs(false); ++i) {
            SDPPayload* p = media->getCodec(i);
            int type = p->getType();
            if (type == ILBC) {
                EXPECT_EQ(20, p->getMode());
            } else if (type == G729) {
                // The expectation is read from the row's name, so the words "VAD on" in it are
                // part of the test data and must agree with key 50.
                EXPECT_EQ(std::string(r.name).find("VAD on") != std::string::npos, p->getAnnexb());
            } else if (type == IETF) {
                EXPECT_EQ(2, p->getPayloadType());
            } else if (type == TE) {
                EXPECT_EQ(101, p->getPayloadType());
            }
        }
        delete media;
    }
}

// SRTP as the calling side: an agreed suite stores the RTP object's key of
// that suite; none agreed stores "none" unless the account wants SRTP.
// As the answering side: a forcing account refuses an offer without an
// agreed suite (none offered, or no common one). Later offers repeat the
// agreed line only.
TEST_F(MediaOffer, SrtpOfACall)
{
    RecordedLines lines;
    SipSigControl::setCallLines(&lines);
    SipSigControl* control = create({});
    RTP rtp(3, 0);

    struct Caller {
        SDPMedia::SRTP_STATUS status;
        int keyIndex;  // -1: no key stored
    } const callers[] = {{SDPMedia::SRTP_STATUS_AES_80, 0}, {SDPMedia::SRTP_STATUS_AES_32, 1}};
    for (Caller const& c : callers) {
        SCOPED_TRACE(c.status);
        SDPMedia answer(SDPPayload::MEDIA_AUDIO);
        answer.setSrtpStatus(c.status);
        control->setSrtpStatusCaller(3, 0, nullptr, &answer, &rtp);
        EXPECT_EQ(c.status, lines.getSrtpStatus(3, 0));
        ASSERT_NE(nullptr, lines.getSrtpKey(3, 0));
        // Compared as raw bytes, and against the key of the agreed suite: index 0 for AES_80,
        // index 1 for AES_32.
        EXPECT_EQ(0, memcmp(rtp.getSrtpSenderKey(c.keyIndex), lines.getSrtpKey(3, 0), 30));

        SDPMedia later(SDPPayload::MEDIA_AUDIO);
        control->setSrtpKey(3, 0, &later);
        // Slot 0 carries the 80-bit suite and slot 1 the 32-bit one. After AES_32 was agreed, slot
        // 0 must be empty and slot 1 filled.
        EXPECT_EQ(c.status == SDPMedia::SRTP_STATUS_AES_80 ? AES_CM_128_HMAC_SHA1_80 : CRYPTO_SUITE_NONE,
                  later.getSrtpCryptoSuite(0));
        EXPECT_EQ(c.status == SDPMedia::SRTP_STATUS_AES_32 ? AES_CM_128_HMAC_SHA1_32 : CRYPTO_SUITE_NONE,
                  later.getSrtpCryptoSuite(1));
    }
    SDPMedia plain(SDPPayload::MEDIA_AUDIO);
    // The line still holds AES_32 from the loop's last pass, so the 0 checked next shows that the
    // old result was overwritten.
    control->setSrtpStatusCaller(3, 0, nullptr, &plain, &rtp);
    EXPECT_EQ(0, lines.getSrtpStatus(3, 0)) << "SRTP off: the call has none";
    SDPMedia later(SDPPayload::MEDIA_AUDIO);
    control->setSrtpKey(3, 0, &later);
    EXPECT_EQ(CRYPTO_SUITE_NONE, later.getSrtpCryptoSuite(0));
    EXPECT_EQ(CRYPTO_SUITE_NONE, later.getSrtpCryptoSuite(1));

    EXPECT_TRUE(SipSigControl::isSrtpConfigValid(nullptr, nullptr));

    // Forced SRTP on port 3's profile (key 183 = 2).
    control = create({{"183", "2"}});
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(3);
    ASSERT_TRUE(account->getSrtpForced());
    for (SDPMedia::SRTP_STATUS refused : {SDPMedia::SRTP_STATUS_NONE, SDPMedia::SRTP_STATUS_NO_MATCH}) {
        SCOPED_TRACE(refused);
        SDPMedia answer(SDPPayload::MEDIA_AUDIO);
        answer.setSrtpStatus(refused);
        // Counted before the call, so that a refusal is seen to leave the line's stored result
        // untouched.
        int before = lines.stores;
        EXPECT_FALSE(control->setSrtpStatusCallee(3, 1, nullptr, &answer, &rtp));
        EXPECT_EQ(before, lines.stores);
    }
    SDPMedia agreed(SDPPayload::MEDIA_AUDIO);
    agreed.setSrtpStatus(SDPMedia::SRTP_STATUS_AES_32);
    EXPECT_TRUE(control->setSrtpStatusCallee(3, 1, nullptr, &agreed, &rtp));
    EXPECT_EQ(SDPMedia::SRTP_STATUS_AES_32, lines.getSrtpStatus(3, 1));
    EXPECT_TRUE(SipSigControl::isSrtpConfigValid(nullptr, nullptr)) << "no account: always acceptable";
    EXPECT_FALSE(SipSigControl::isSrtpConfigValid(nullptr, account));

    // A caller's forced account whose answer agreed nothing keeps what was
    // stored (the call is then refused by isSrtpConfigValid).
    lines.srtp[{3, 0}] = {2, std::string(30, 'k')};
    // The same answer stored 0 earlier, when SRTP was not forced. Now the seeded status 2 has to
    // survive it.
    control->setSrtpStatusCaller(3, 0, nullptr, &plain, &rtp);
    EXPECT_EQ(2, lines.getSrtpStatus(3, 0));
}

} // namespace
