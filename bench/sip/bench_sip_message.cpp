// Cost of the message path of a received INVITE: libosip2's parse alone,
// the gateway's parse (with its repairs), and parse + wrap + header policy +
// render. Each benchmark reports messages per second (items_per_second); the
// wrapper should not cost more than the parse itself.
#include "CallerIdentity.h"
#include "SIPAccount.h"
#include "SIPParser.h"
#include "SIPRequest.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Builds the message text that the benchmarks below share: a header block, an empty line and the
// SDP body.
std::string typicalInvite()
{
    // The body comes first because its size goes into Content-Length below; edit these lines
    // freely, the header follows.
    std::string sdp = "v=0\r\n"
                      "o=- 3724120137 3724120137 IN IP4 192.0.2.10\r\n"
                      "s=-\r\n"
                      "c=IN IP4 192.0.2.10\r\n"
                      "t=0 0\r\n"
                      "m=audio 16384 RTP/AVP 0 8 18 101\r\n"
                      "a=rtpmap:0 PCMU/8000\r\n"
                      "a=rtpmap:8 PCMA/8000\r\n"
                      "a=rtpmap:18 G729/8000\r\n"
                      "a=fmtp:18 annexb=no\r\n"
                      "a=rtpmap:101 telephone-event/8000\r\n"
                      "a=fmtp:101 0-15\r\n"
                      "a=ptime:20\r\n"
                      "a=sendrecv\r\n";
    return "INVITE sip:5551234@192.0.2.20:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1733468912;rport\r\n"
           "Max-Forwards: 69\r\n"
           "Record-Route: <sip:192.0.2.1;lr>\r\n"
           "From: \"Front Desk\" <sip:100@example.com>;tag=2103871522\r\n"
           "To: <sip:5551234@example.com>\r\n"
           "Call-ID: 1826392716-5060-17@BJC.BGI.B.F\r\n"
           "CSeq: 102 INVITE\r\n"
           "Contact: <sip:100@192.0.2.10:5060>\r\n"
           "P-Asserted-Identity: \"Front Desk\" <sip:100@example.com>\r\n"
           "Allow: INVITE, ACK, OPTIONS, CANCEL, BYE, SUBSCRIBE, NOTIFY, INFO, REFER, UPDATE\r\n"
           "Supported: replaces, path, timer, eventlist\r\n"
           "Session-Expires: 1800;refresher=uac\r\n"
           "Min-SE: 90\r\n"
           "User-Agent: Example Phone 1.0\r\n"
           "Alert-Info: <http://127.0.0.1>;info=ring2\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// Baseline for BM_GatewayParse: the difference between the two is what the gateway adds to the
// library's parse.
void BM_LibraryParse(benchmark::State& state)
{
    // libosip2 needs its parser tables before the first parse. The set-up stands outside the loop,
    // so it is not timed, though it runs again whenever the benchmark library calls this function
    // with another iteration count.
    parser_init();
    std::string text = typicalInvite();
    for (auto _ : state) {
        // Each pass needs a new message, since parsing adds headers to the one it is given;
        // allocation and release are therefore part of the measured time.
        osip_message_t* m = nullptr;
        osip_message_init(&m);
        int rc = osip_message_parse(m, text.data(), text.size());
        benchmark::DoNotOptimize(rc);
        osip_message_free(m);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibraryParse);

void BM_LibraryParseRender(benchmark::State& state)
{
    parser_init();
    std::string text = typicalInvite();
    for (auto _ : state) {
        osip_message_t* m = nullptr;
        osip_message_init(&m);
        osip_message_parse(m, text.data(), text.size());
        // Marks the message as changed, so that osip_message_to_str builds the text from the
        // parsed headers instead of copying a stored rendering.
        osip_message_force_update(m);
        char* rendered = nullptr;
        size_t length = 0;
        osip_message_to_str(m, &rendered, &length);
        benchmark::DoNotOptimize(rendered);
        // The rendered text is a separate allocation from the library and is not released with the
        // message.
        osip_free(rendered);
        osip_message_free(m);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibraryParseRender);

void BM_GatewayParse(benchmark::State& state)
{
    std::string text = typicalInvite();
    for (auto _ : state) {
        osip_message_t* m = SIPParser::parseMessage(text.data(), text.size());
        benchmark::DoNotOptimize(m);
        osip_message_free(m);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GatewayParse);

// The timed loop covers the whole path, including the release of every result;
// BM_LibraryParseRender is the library-only counterpart.
void BM_ParseWrapPolicyRender(benchmark::State& state)
{
    std::string text = typicalInvite();
    for (auto _ : state) {
        osip_message_t* m = SIPParser::parseMessage(text.data(), text.size());
        SIPRequest request(m);
        std::unique_ptr<SessionTimerInfo> timer(request.getSessionTimer());
        // Both start null, which osip_free accepts, so an output left unset needs no special case.
        char* name = nullptr;
        char* number = nullptr;
        CallerIdentity::parseCallerId(m, SIPAccount::SF_STANDARD, name, number);
        osip_free(name);
        osip_free(number);
        benchmark::DoNotOptimize(request.getHeader("Min-SE"));
        // The header changes come before toString so that the rendered text includes them.
        request.addUAHeader("KB6XX", "2.1.7", false);
        request.addSupportedHeader(true, false);
        request.addAllowHeader();
        request.addSessionExpiresUas(1800);
        char* rendered = request.toString();
        benchmark::DoNotOptimize(rendered);
        osip_free(rendered);
        // Releases the message through the wrapper, in place of the osip_message_free(m) of the
        // other loops; doing both would free it twice.
        request.freeMessage();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseWrapPolicyRender);

} // namespace

// The generated main does no set-up of its own, so each benchmark prepares what it needs and can
// be run alone with a filter.
BENCHMARK_MAIN();
