// The end state of `scripts/run` as one sequence of steps, shared by the
// test on the host's loopback and the test in a network namespace of its
// own: two phones of the running gateway call each other through the run's
// SIP server.
//
// Phone 1 dials 1002; the INVITE carries the ten Allow values; phone 2
// rings with the caller's number; its off-hook connects the call; the
// chip's coders exchange RTP both ways for 5 s (chip counts and the packets
// on lo); a digit pressed on phone 1 leaves its coder as RFC 2833 events
// with the payload type the answer agreed; phone 2's hang-up sends BYE and
// gives phone 1 the busy tone; once both are on hook every line is idle and
// no call is left. A number nobody has ends in the server's 404 and the
// reorder tone.
//
// Header-only; test code (GoogleTest). Call as
//   ASSERT_NO_FATAL_FAILURE(qvtest::twoPhonesCallEachOther(gw));
#pragma once

#include "GatewayRun.h"
#include "Tone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace qvtest {

// An RTP packet read back from a capture's UDP payload (hex text).
struct RtpSeen {
    bool valid = false;
    int payloadType = -1;
    bool marker = false;
    unsigned timestamp = 0;
    std::vector<unsigned char> payload;
};

inline RtpSeen parseRtpHex(std::string const& hex)
{
    std::vector<unsigned char> bytes;
    std::string digits;
    for (char c : hex) {
        if (isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    RtpSeen r;
    if (bytes.size() < 12 || (bytes[0] >> 6) != 2)
        return r;
    size_t header = 12 + 4 * (bytes[0] & 0x0f);
    if (bytes.size() < header)
        return r;
    r.valid = true;
    r.marker = (bytes[1] & 0x80) != 0;
    r.payloadType = bytes[1] & 0x7f;
    r.timestamp = (static_cast<unsigned>(bytes[4]) << 24) | (static_cast<unsigned>(bytes[5]) << 16) |
                  (static_cast<unsigned>(bytes[6]) << 8) | bytes[7];
    r.payload.assign(bytes.begin() + static_cast<long>(header), bytes.end());
    return r;
}

// The payload type an SDP body maps to telephone-event (-1 when none).
inline int telephoneEventPt(std::string const& sdpAttributes)
{
    size_t at = sdpAttributes.find(" telephone-event/");
    if (at == std::string::npos)
        return -1;
    size_t map = sdpAttributes.rfind("rtpmap:", at);
    return map == std::string::npos ? -1 : atoi(sdpAttributes.c_str() + map + 7);
}

// With rfc2833, the accounts prefer RFC 2833 for DTMF (key 850 "101" before
// the start) and the digit pressed in the call is checked on the wire.
inline void twoPhonesCallEachOther(GatewayRun& gw, bool rfc2833)
{
    // The SIP of the call as the server sees it.
    LoCapture sip;
    ASSERT_TRUE(sip.start(makeRootDir("sip-capture"), "udp port " + std::to_string(gw.serverPort)))
        << "tshark on lo did not start";

    // Phone 1 lifts and hears dial tone; it dials phone 2's number.
    ASSERT_TRUE(phoneDoes(1, {"offhook"}));
    EXPECT_TRUE(gw.waitFor([] { return showPhone(1).toneId == Tone::ID_DIAL; })) << showPhone(1).text;
    ASSERT_TRUE(phoneDoes(1, {"dial", "1002#"}));

    // Phone 2 rings with the caller's number.
    EXPECT_TRUE(gw.waitFor([] { return showPhone(2).ringing; })) << showPhone(2).text;
    PhoneView ringing = showPhone(2);
    ASSERT_FALSE(ringing.callerIds.empty()) << ringing.text;
    EXPECT_EQ("1001", ringing.callerIds.back().number);
    EXPECT_EQ("Ring", storeValue(hookKey(1)));
    EXPECT_EQ(Tone::ID_RING_BACK, showPhone(1).toneId) << showPhone(1).text;

    // Phone 2 answers: the call is up and RTP flows coder to coder both ways.
    ASSERT_TRUE(phoneDoes(2, {"offhook"}));
    EXPECT_TRUE(gw.waitFor([] {
        return storeValue(hookKey(0)) == "In Use" && storeValue(hookKey(1)) == "In Use";
    })) << storeValue(hookKey(0)) << " / " << storeValue(hookKey(1));
    EXPECT_FALSE(showPhone(2).ringing);
    ASSERT_TRUE(gw.waitFor([] { return showCoder(0).farPort > 0 && showCoder(1).farPort > 0; }))
        << showCoder(0).text << showCoder(1).text;
    CoderView first[2] = {showCoder(0), showCoder(1)};
    LoCapture rtp;
    ASSERT_TRUE(rtp.start(makeRootDir("rtp-capture"), "udp port " + std::to_string(first[0].farPort) +
                                                          " or udp port " + std::to_string(first[1].farPort)));
    first[0] = showCoder(0);
    first[1] = showCoder(1);
    // 5 s of media at 20 ms: 250 packets each way.
    EXPECT_TRUE(gw.waitFor([&] {
        CoderView now[2] = {showCoder(0), showCoder(1)};
        for (int c = 0; c < 2; ++c) {
            if (now[c].sent < first[c].sent + 250 || now[c].received < first[c].received + 250)
                return false;
        }
        return true;
    })) << showCoder(0).text << showCoder(1).text;

    // A digit pressed on phone 1 in the call leaves coder 0 as RFC 2833
    // events towards coder 1.
    if (rfc2833) {
        ASSERT_TRUE(phoneDoes(1, {"dial", "5"}));
        EXPECT_TRUE(gw.waitFor([] { return showCoder(0).text.find("rfc2833 sent: event 5 ") != std::string::npos; }))
            << showCoder(0).text;
        EXPECT_TRUE(gw.waitFor([&] { return showCoder(0).events >= 3; }, 5000)) << showCoder(0).text;
    }
    ASSERT_TRUE(rtp.stop()) << "the capture did not catch up with lo";

    std::string towards1 = std::to_string(first[0].farPort);
    std::string towards0 = std::to_string(first[1].farPort);
    std::vector<std::string> to1 = rtp.fields("udp.dstport==" + towards1, {"udp.payload"});
    std::vector<std::string> to0 = rtp.fields("udp.dstport==" + towards0, {"udp.payload"});
    EXPECT_GE(to1.size(), 250u) << "packets from coder 0 on lo";
    EXPECT_GE(to0.size(), 250u) << "packets from coder 1 on lo";

    // The payload type the answer agreed for telephone-event, and the
    // events of the digit with it.
    ASSERT_TRUE(sip.stop()) << "the capture did not catch up with lo";
    std::vector<std::string> answers =
        sip.fields("sip.Status-Code==200 && sip.CSeq.method==\"INVITE\" && sdp", {"sdp.media_attr"}, gw.serverPort);
    ASSERT_FALSE(answers.empty()) << "no 200 with SDP to the INVITE on lo";
    int agreed = telephoneEventPt(" " + answers.front());
    if (rfc2833) {
        EXPECT_NE(-1, agreed) << answers.front();
        EXPECT_EQ(agreed, first[0].eventPt) << first[0].text;
        int events = 0;
        bool ended = false;
        for (auto const& line : to1) {
            RtpSeen p = parseRtpHex(line);
            if (!p.valid || p.payloadType != agreed || p.payload.size() < 4)
                continue;
            ++events;
            EXPECT_EQ(5, p.payload[0]) << "the event of digit 5";
            ended = ended || (p.payload[1] & 0x80) != 0;
        }
        EXPECT_GE(events, 3) << "RFC 2833 packets with payload type " << agreed << " from coder 0";
        EXPECT_TRUE(ended) << "an end-of-event packet";
    }

    // The INVITE lists the ten methods, INFO among them, in its Allow
    // headers (one header per value as libosip2 writes them).
    std::vector<std::string> invites =
        sip.fields("sip.Method==\"INVITE\" && udp.dstport==" + std::to_string(gw.serverPort), {"sip.Allow"},
                   gw.serverPort);
    ASSERT_FALSE(invites.empty());
    EXPECT_EQ("INVITE,ACK,OPTIONS,CANCEL,BYE,SUBSCRIBE,NOTIFY,INFO,REFER,UPDATE", invites.front());

    // Phone 2 hangs up: phone 1 hears the busy tone.
    ASSERT_TRUE(phoneDoes(2, {"onhook"}));
    EXPECT_TRUE(gw.waitFor([] { return showPhone(1).toneId == Tone::ID_BUSY; })) << showPhone(1).text;
    ASSERT_TRUE(phoneDoes(1, {"onhook"}));
    EXPECT_TRUE(gw.waitFor([] {
        return storeValue(hookKey(0)) == "On Hook" && storeValue(hookKey(1)) == "On Hook" &&
               storeValue(":cur_call_cnt") == "0";
    })) << storeValue(hookKey(0)) << " / " << storeValue(hookKey(1)) << " / " << storeValue(":cur_call_cnt");
    EXPECT_FALSE(registrarLog(gw.serverDir(), "qv-recv INVITE").empty()) << "the INVITE went through the server";
    EXPECT_FALSE(registrarLog(gw.serverDir(), "qv-recv BYE").empty()) << "phone 2's hang-up sent BYE";

    // A number nobody has: the server's 404 gives the reorder tone.
    ASSERT_TRUE(phoneDoes(1, {"offhook"}));
    EXPECT_TRUE(gw.waitFor([] { return showPhone(1).toneId == Tone::ID_DIAL; })) << showPhone(1).text;
    ASSERT_TRUE(phoneDoes(1, {"dial", "1099#"}));
    EXPECT_TRUE(gw.waitFor([] { return showPhone(1).toneId == Tone::ID_REORDER; })) << showPhone(1).text;
    ASSERT_TRUE(phoneDoes(1, {"onhook"}));
    EXPECT_TRUE(gw.waitFor([] { return storeValue(":cur_call_cnt") == "0"; }));
}

} // namespace qvtest
