// Feeds arbitrary bytes as the body of a received SIP message to the session
// description parser, then walks everything a call does with the result: the
// media lines of each kind, the media in use, negotiation against a local
// offer with both SRTP suites (with and without first match), comparison, and
// the rendered answer, which must parse again. Odd-sized inputs carry a
// Mime-Version header (content type unexamined), even-sized ones
// application/sdp.
#include "SDP.h"
#include "SDPMedia.h"
#include "dbgstream.h"

#include <sys/time.h>
#include <ctime>
#include <cstdlib>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void fill(SDPMedia& local)
{
    static const char key0[SDPMedia::SRTP_KEY_LENGTH] = {1, 2, 3};
    static const char key1[SDPMedia::SRTP_KEY_LENGTH] = {4, 5, 6};
    local.addPayload(new SDPPayload(SDPPayload::PCMU, 0));
    local.addPayload(new SDPPayload(SDPPayload::G729, 0));
    local.addPayload(new SDPPayload(SDPPayload::G721, 0));
    local.addPayload(new SDPPayload(SDPPayload::ILBC, 97));
    local.addPayload(new SDPPayload(SDPPayload::TEL_EVENT, 101));
    local.setSrtpKey(AES_CM_128_HMAC_SHA1_80, key0, AES_CM_128_HMAC_SHA1_32, key1);
}

bool parses(char const* text)
{
    size_t n = strlen(text);
    std::vector<char> copy(n + 4, '\0');
    memcpy(copy.data(), text, n);
    sdp_message_t* m = nullptr;
    sdp_message_init(&m);
    bool ok = sdp_message_parse(m, copy.data()) == 0;
    sdp_message_free(m);
    return ok;
}

void exercise(SDP* sdp)
{
    if (char* text = sdp->getString())
        osip_free(text);
    for (auto type : {SDPPayload::MEDIA_AUDIO, SDPPayload::MEDIA_VIDEO, SDPPayload::MEDIA_IMAGE}) {
        std::unique_ptr<SDPMedia> media(SDPMedia::createSDPMedia(sdp, type));
        if (!media)
            continue;
        media->getPTime();
        for (int i = 0; i < media->getNumOfCodecs(false); i++)
            media->getCodec(i);
        media->setSrtpStatus();
    }
    std::unique_ptr<SDPMedia> peer(sdp->getSupportedMedia());
    for (bool firstMatch : {false, true}) {
        SDPMedia local(SDPPayload::MEDIA_AUDIO, "192.0.2.10", 4000, 20, SDPMedia::MODE_SENDRECV);
        fill(local);
        if (peer) {
            local.compare(peer.get());
            local.setSrtpStatus(peer.get());
        }
        std::unique_ptr<SDPMedia> answer(SDP::negotiate(peer.get(), &local, firstMatch));
        if (!answer)
            continue;
        SDP mine("192.0.2.10", "fuzz", 1, 1);
        mine.addMedia(answer.get(), sdp);
        char* text = mine.getString();
        if (!text || !parses(text))
            __builtin_trap();  // an answer we send must be a valid description
        osip_free(text);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        dbg.setLogLevel(LOG_LEVEL_NONE);
        return true;
    }();
    (void)ready;

    osip_message_t* msg = nullptr;
    if (osip_message_init(&msg) != 0)
        return 0;
    if (size & 1)
        osip_message_set_mime_version(msg, "1.0");
    else
        osip_message_set_content_type(msg, "application/sdp");
    if (size > 0)
        osip_message_set_body(msg, reinterpret_cast<char const*>(data), size);
    SDP* sdp = SDP::create(msg);
    if (sdp) {
        exercise(sdp);
        SDP::release(sdp);
    }
    osip_message_free(msg);
    return 0;
}
