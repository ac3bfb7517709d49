// The coder configuration of an RTP stream as the simulated chip receives
// it: payload tables, the telephone-event number and its conflict rule, the
// G726-32 list rule, iLBC and G.723.1 codes, the DTMF modes, packet time
// codes and the voice activity rule. The media carry no far end (address
// 0.0.0.0), so the coder is configured and stays idle: no stream, no NAT
// rule, no echo canceller.
#include "DeviceFixture.h"
#include "SDPMedia.h"
#include "SDPPayload.h"
#include "VineticCoderConfig.h"

#include <memory>

namespace {

using qvtest::DeviceTest;
using qvtest::logged;

// One entry of an offered codec list. The defaults let a plain codec be written as
// {&SDPPayload::PCMU, 0}; a case that turns the annexes off has to spell out the mode as well, as
// in {&SDPPayload::G729, 18, 0, false}.
struct Codec {
    SDPPayload const* codec;
    int number;
    int mode = 0;        // iLBC frame mode
    bool annex = true;   // annex A / B
};

// Builds the media with the payloads in list order. `negotiated` is a zero-based position in that
// list; the default -1 matches no position, so setEncType() is not called and the cases then
// expect the coder of the first codec listed.
std::unique_ptr<SDPMedia> media(std::initializer_list<Codec> codecs, int negotiated = -1)
{
    auto m = std::make_unique<SDPMedia>(SDPPayload::MEDIA_AUDIO, "0.0.0.0", 0, 20, SDPMedia::MODE_SENDRECV);
    int i = 0;
    for (const Codec& c : codecs) {
        // Each entry gets its own copy under its own number, so the mode and annex settings below
        // do not change the shared SDPPayload constants for later cases.
        auto* p = new SDPPayload(*c.codec, c.number);
        p->setMode(c.mode);
        p->setAnnexa(c.annex);
        p->setAnnexb(c.annex);
        m->addPayload(p);
        // The media is given the very object that is in its list, not a second copy of it.
        if (i == negotiated)
            m->setEncType(p);
        ++i;
    }
    return m;
}

class VineticCoderConfig : public DeviceTest {
protected:
    // The requests of one configuration, by name, without device and channel.
    std::map<std::string, std::string> configure(SDPMedia* m, SIPAccount::DTMF_METHOD dtmf, bool vad = true)
    {
        // start() and earlier calls have already filled the trace, so the length is taken before
        // startRTP() to pick out just the requests of this call.
        size_t from = sim.startupTrace().size();
        // The in-audio flag is derived from the method, so the two arguments cannot contradict
        // each other.
        device->startRTP(1, 0, m, vad, dtmf == SIPAccount::IN_AUDIO, dtmf, false, false, -1);
        std::map<std::string, std::string> out;
        auto t = sim.startupTrace();
        for (size_t i = from; i < t.size(); ++i) {
            // The first word is the key, and the value starts after " ch 1 ", which is 6
            // characters long. A line without that text is kept whole. If a request is sent twice,
            // the later one replaces the earlier.
            std::string name = t[i].substr(0, t[i].find(' '));
            size_t fields = t[i].find(" ch 1 ");
            out[name] = fields == std::string::npos ? t[i] : t[i].substr(fields + 6);
        }
        return out;
    }
};

TEST_F(VineticCoderConfig, EdgeCasesAsTheChipSeesThem)
{
    start();
    // Entries are coder code and payload number: 14:2 puts coder 14 at payload 2. These stay in
    // the table whatever the media lists, unless a listed codec brings its own number, as 14:101
    // and 14:96 do below.
    const std::string statics = "1:4 2:4 7:18 9:8 14:2";
    struct Case {
        const char* what;
        std::unique_ptr<SDPMedia> m;
        SIPAccount::DTMF_METHOD dtmf;
        std::string payload; // enc entries (the dec entries are the same)
        std::string rtp;     // mode, option and event numbers
        std::string enc;
        const char* log;     // a trace line, or null
    };
    // The cases run in order on one device with no stop between them, so they also check that
    // nothing carries over: after 14:101 the next case expects 14:2 again, and after iLBC the
    // entries 17:97 and 18:97 must be gone.
    Case cases[] = {
        {"PCMU and telephone-event 101, RFC 2833", media({{&SDPPayload::PCMU, 0}, {&SDPPayload::TEL_EVENT, 101}}),
         SIPAccount::RFC_2833, statics, "mode 2 option 3 event 101/101", "coder 8 ptime 6 packing 0",
         "Vinetic::startRTP, DTMF RFC2833 only for port 1:0"},
        {"AAL2-G726-32 at 101 without telephone-event: the event number moves to 104",
         media({{&SDPPayload::G726_32, 101}}), SIPAccount::RFC_2833, "1:4 2:4 7:18 9:8 14:101",
         "mode 2 option 3 event 104/104", "coder 14 ptime 6 packing 1",
         "Vinetic::startRTP, Setting pt_event to 104 to prevent conflict"},
        {"no conflict: the default stays", media({{&SDPPayload::PCMU, 0}}), SIPAccount::RFC_2833, statics,
         "mode 2 option 3 event 101/101", "coder 8 ptime 6 packing 0", "Vinetic::startRTP, Leaving pt_event as default"},
        {"G726-32 list, the one at 96 negotiated",
         media({{&SDPPayload::G721, 2}, {&SDPPayload::G726_32_IETF, 96}, {&SDPPayload::PCMU, 0}}, 1),
         SIPAccount::IN_AUDIO, "1:4 2:4 7:18 9:8 14:96", "mode 1 option 3 event 101/101", "coder 14 ptime 6",
         "Vinetic::startRTP, DTMF In Audio only for port 1:0"},
        {"G726-32 list, PCMU negotiated",
         media({{&SDPPayload::G721, 2}, {&SDPPayload::G726_32_IETF, 96}, {&SDPPayload::PCMU, 0}}, 2),
         SIPAccount::IN_AUDIO, statics, "mode 1 option 3 event 101/101", "coder 8 ptime 6 packing 0", nullptr},
        {"iLBC 30 ms", media({{&SDPPayload::ILBC, 97, 30}}), SIPAccount::RFC_2833, statics + " 17:97 18:97",
         "mode 2 option 3 event 101/101", "coder 17 ptime 7 packing 0", nullptr},
        {"iLBC 20 ms", media({{&SDPPayload::ILBC, 97, 20}}), SIPAccount::RFC_2833, statics + " 17:97 18:97",
         "mode 2 option 3 event 101/101", "coder 18 ptime 6 packing 0", nullptr},
        {"G.723.1 without the low-rate flag", media({{&SDPPayload::G723, 4}}), SIPAccount::RFC_2833, statics,
         "mode 2 option 3 event 101/101", "coder 1 ptime 7 packing 0", nullptr},
        {"SIP INFO: mode 4, the coder code as event number", media({{&SDPPayload::PCMU, 0}}), SIPAccount::SIP_INFO,
         statics, "mode 4 option 3 event 8/8", "coder 8 ptime 6 packing 0",
         "Vinetic::startRTP, DTMF digit report only for port 1:0"},
        {"G.729E and G726-16/24/40 numbers", media({{&SDPPayload::G729E, 102}, {&SDPPayload::G726_16, 98},
                                                    {&SDPPayload::G726_24, 99}, {&SDPPayload::G726_40, 103}}),
         SIPAccount::RFC_2833, "1:4 2:4 7:18 9:8 12:98 13:99 14:2 15:103 16:102", "mode 2 option 3 event 101/101",
         "coder 16 ptime 6 packing 0", nullptr},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t from = qvtest::logSize();
        auto r = configure(c.m.get(), c.dtmf);
        // Position 0 and the closing " ->" make this an exact match of both lists, so an extra or
        // missing entry fails. The checks below only look for a part of the text.
        EXPECT_EQ(0u, r["payload_table_set"].find("enc " + c.payload + " dec " + c.payload + " ->"))
            << r["payload_table_set"];
        EXPECT_NE(std::string::npos, r["rtp_cfg_set"].find(c.rtp)) << r["rtp_cfg_set"];
        EXPECT_NE(std::string::npos, r["enc_cfg_set"].find(c.enc)) << r["enc_cfg_set"];
        // Character 5 of "mode 2 option ..." is the mode digit, and dtmf_tx_set must carry the
        // same value. This works for one-digit modes only.
        EXPECT_NE(std::string::npos, r["dtmf_tx_set"].find("value " + c.rtp.substr(5, 1))) << r["dtmf_tx_set"];
        if (c.log) {
            EXPECT_TRUE(logged(from, c.log, "DEBUG")) << c.log;
        }
        // No far end: configured, idle, untouched otherwise.
        for (const char* none : {"enc_start", "dec_start", "lec_set", "coder_addr_set", "srtp_cfg_set"})
            EXPECT_EQ(0u, r.count(none)) << none;
        EXPECT_TRUE(logged(from, "Vinetic::startRTP, RTP started on 1:0", "DEBUG"));
    }
    size_t from = qvtest::logSize();
    // After all those configurations the port must still count as inactive, so the stop returns
    // early.
    device->stopRTP(1, 0, false);
    EXPECT_TRUE(logged(from, "Vinetic::stopRTP, Port 1:0 not active, returning", "DEBUG"));
}

TEST_F(VineticCoderConfig, VoiceActivityRule)
{
    start();
    // VAD is sent as 1 only if it is asked for and the codec side allows it: the annex for G.729
    // and G.723.1, a comfort noise payload in the list for PCMU.
    struct Case {
        const char* what;
        std::unique_ptr<SDPMedia> m;
        bool vad;
        const char* sent;
    } cases[] = {
        {"G.729 without annex B", media({{&SDPPayload::G729, 18, 0, false}}), true, "value 0"},
        {"G.729 with annex B", media({{&SDPPayload::G729, 18, 0, true}}), true, "value 1"},
        {"G.723.1 without annex A", media({{&SDPPayload::G723, 4, 0, false}}), true, "value 0"},
        {"PCMU with comfort noise", media({{&SDPPayload::PCMU, 0}, {&SDPPayload::COMFORT_NOISE, 13}}), true,
         "value 1"},
        {"PCMU with comfort noise, VAD not asked", media({{&SDPPayload::PCMU, 0}, {&SDPPayload::COMFORT_NOISE, 13}}),
         false, "value 0"},
        {"PCMU without comfort noise", media({{&SDPPayload::PCMU, 0}}), true, "value 0"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = configure(c.m.get(), SIPAccount::RFC_2833, c.vad);
        EXPECT_NE(std::string::npos, r["vad_set"].find(c.sent)) << r["vad_set"];
    }
}

TEST_F(VineticCoderConfig, LowRateG723AndPacketTimes)
{
    // Set before start() so that the device comes up with it. The same G.723.1 media gives coder 1
    // in the edge cases above and coder 2 here.
    ASSERT_EQ(0, nvram_set("49", "1")); // profile 0: G.723.1 at 5.3 kbit/s
    start();
    // The temporary media lives until the end of this statement, which covers the whole
    // configure() call.
    auto r = configure(media({{&SDPPayload::G723, 4}}).get(), SIPAccount::RFC_2833);
    EXPECT_NE(std::string::npos, r["enc_cfg_set"].find("coder 2 ptime 7")) << r["enc_cfg_set"];

    // The two arrays are paired by position. Only exact times have a code: 20 ms gives 6 and 30 ms
    // gives 7, while 25 ms is not rounded to either and gives 0, as do 0 and 1000.
    const int ms[] = {5, 10, 11, 15, 20, 25, 30, 40, 50, 60, 0, 1000};
    const uint32_t code[] = {2, 4, 5, 0, 6, 0, 7, 8, 9, 10, 0, 0};
    for (size_t i = 0; i < sizeof ms / sizeof ms[0]; ++i)
        EXPECT_EQ(code[i], vinetic::packetTimeCode(ms[i])) << ms[i] << " ms";
}

} // namespace
