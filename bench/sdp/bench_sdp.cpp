// Cost of the media description path of a call and of the host SRTP path.
//
// BM_BuildRenderOffer: a description with an SAVP audio line (PCMU, PCMA,
// G729, telephone-event, two crypto lines) built and rendered to text.
// BM_ParseNegotiateAnswer: a received answer parsed from a SIP message body,
// its media line taken and negotiated against the local offer.
// BM_SrtpProtectUnprotect: one RTP packet with 160 bytes of G.711 payload
// protected by one side and unprotected by the other, through the SRTP
// singleton as the RTP path does it. The "streams" counter divides the packet
// rate by the 50 packets per second a G.711 stream needs in each direction.
//
// Runs in the private root of qv_test_support.
#include "SDP.h"
#include "SDPMedia.h"
#include "SRTP.h"
#include "SRTPCall.h"
#include "SRTPTestUtil.h"
#include "dbgstream.h"

#include <sys/time.h>
#include <ctime>
#include <cstdlib>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

const char KEY0[SDPMedia::SRTP_KEY_LENGTH] = {1, 2, 3, 4, 5, 6, 7, 8};
const char KEY1[SDPMedia::SRTP_KEY_LENGTH] = {9, 10, 11, 12};

void fillLocal(SDPMedia& m)
{
    m.addPayload(new SDPPayload(SDPPayload::PCMU, 0));
    m.addPayload(new SDPPayload(SDPPayload::PCMA, 0));
    m.addPayload(new SDPPayload(SDPPayload::G729, 0));
    m.addPayload(new SDPPayload(SDPPayload::TEL_EVENT, 101));
    m.setSrtpKey(AES_CM_128_HMAC_SHA1_80, KEY0, AES_CM_128_HMAC_SHA1_32, KEY1);
}

void BM_BuildRenderOffer(benchmark::State& state)
{
    int version = 0;
    for (auto _ : state) {
        SDP* sdp = SDP::create("192.0.2.10", "alice", 1234, ++version);
        SDPMedia media(SDPPayload::MEDIA_AUDIO, "192.0.2.10", 4000, 20, SDPMedia::MODE_SENDRECV);
        fillLocal(media);
        sdp->addMedia(&media);
        char* text = sdp->getString();
        benchmark::DoNotOptimize(text);
        osip_free(text);
        SDP::release(sdp);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildRenderOffer);

const char ANSWER[] =
    "v=0\r\n"
    "o=bob 2890844527 2890844528 IN IP4 192.0.2.20\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.20\r\n"
    "t=0 0\r\n"
    "m=audio 5004 RTP/SAVP 18 101\r\n"
    "a=rtpmap:18 G729/8000\r\n"
    "a=fmtp:18 annexb=no\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:paWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWl\r\n";

void BM_ParseNegotiateAnswer(benchmark::State& state)
{
    osip_message_t* msg = nullptr;
    osip_message_init(&msg);
    osip_message_set_content_type(msg, "application/sdp");
    osip_message_set_body(msg, ANSWER, strlen(ANSWER));
    SDPMedia local(SDPPayload::MEDIA_AUDIO, "192.0.2.10", 4000, 20, SDPMedia::MODE_SENDRECV);
    fillLocal(local);
    for (auto _ : state) {
        SDP* sdp = SDP::create(msg);
        std::unique_ptr<SDPMedia> peer(sdp->getSupportedMedia());
        std::unique_ptr<SDPMedia> negotiated(SDP::negotiate(peer.get(), &local, false));
        benchmark::DoNotOptimize(negotiated.get());
        negotiated.reset();
        peer.reset();
        SDP::release(sdp);
    }
    osip_message_free(msg);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseNegotiateAnswer);

void BM_SrtpProtectUnprotect(benchmark::State& state)
{
    using namespace qvtest;
    int suite = static_cast<int>(state.range(0));
    auto a = key30(1), b = key30(101);
    std::unique_ptr<SRTPCall> sender = makeContext(suite, a, b);
    std::unique_ptr<SRTPCall> receiver = makeContext(suite, b, a);
    if (!sender || !receiver) {
        state.SkipWithError("no SRTP context");
        return;
    }
    SRTP* srtp = SRTP::getInstance();
    Packet p = makePacket(0, 0x11223344, 160);
    uint16_t seq = 0;
    for (auto _ : state) {
        // The sender refuses a sequence number it has sent: number each packet.
        ++seq;
        p.buf[2] = static_cast<unsigned char>(seq >> 8);
        p.buf[3] = static_cast<unsigned char>(seq);
        unsigned length = p.length;
        bool ok = srtp->srtpProtect(sender.get(), p.data(), &length) &&
                  srtp->srtpUnprotect(receiver.get(), p.data(), &length);
        if (!ok) {
            state.SkipWithError("protect/unprotect failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["streams"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / 50.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SrtpProtectUnprotect)
    ->Arg(SRTPCall::AES_CM_128_HMAC_SHA1_80)
    ->Arg(SRTPCall::AES_CM_128_HMAC_SHA1_32);

} // namespace

int main(int argc, char** argv)
{
    dbg.setLogLevel(LOG_LEVEL_NONE);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
