/*
 * Builds, parses, renders and negotiates SDP session descriptions on top of libosip2's
 * sdp_message_t. An SDP object owns one description, made either by init for a local description
 * or by parsing a SIP message body; media lines are then appended to it and getString renders the
 * result. For an answer, negotiate combines the peer's and the local media into a new SDPMedia,
 * and addMedia with the offer writes it in the offer's line order. Objects are reference counted,
 * and release drops a reference under a mutex that can be replaced for the whole process.
 */
#include "SDP.h"

#include "Base64.h"
#include "Lock.h"
#include "PMutex.h"
#include "dbgstream.h"

#include <sys/time.h>
#include <ctime>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <vector>
#include <strings.h>

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>

namespace {

// libosip2's SDP builders keep the texts they are handed (the description
// frees them) only when they succeed; these adapters copy the texts with the
// library's allocator, free them again on failure and turn the library's
// 0-on-success into true.

char* text(char const* fmt, ...) __attribute__((format(printf, 1, 2)));
// The result is a copy the caller owns, or null when the allocation fails. Anything past 127
// characters is cut, so only short values belong here.
char* text(char const* fmt, ...)
{
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return osip_strdup(buf);
}

void freeText(char* p)
{
    osip_free(p);
}

// Takes over value whether it succeeds or not, so a caller can pass the result of text() directly
// and must not touch it afterwards. A null value writes a bare attribute such as a=sendrecv.
bool addAttribute(sdp_message_t* sdp, int pos, char const* field, char* value)
{
    char* f = osip_strdup(field);
    if (!f || sdp_message_a_attribute_add(sdp, pos, f, value) != 0) {
        freeText(f);
        freeText(value);
        return false;
    }
    return true;
}

// For texts the caller keeps, such as literals: it copies the value and lets the owning overload
// do the rest. The null check after the copy keeps a failed allocation from being written as an
// attribute without a value.
bool addAttribute(sdp_message_t* sdp, int pos, char const* field, char const* value)
{
    char* v = value ? osip_strdup(value) : nullptr;
    if (value && !v)
        return false;
    return addAttribute(sdp, pos, field, v);
}

// Owns number in the same way, and a null from a failed allocation counts as a failure. The
// library takes the format as text, so addImage can pass a name here.
bool addPayloadNumber(sdp_message_t* sdp, int pos, char* number)
{
    if (!number || sdp_message_m_payload_add(sdp, pos, number) != 0) {
        freeText(number);
        return false;
    }
    return true;
}

// Appends an m= line; its index, or -1.
int addMediaLine(sdp_message_t* sdp, char const* media, char* port, char const* proto)
{
    char* m = osip_strdup(media);
    char* p = osip_strdup(proto);
    // port is owned by this function and is freed on failure too. The null after it is the
    // optional port count of the m= line.
    if (!m || !port || !p || sdp_message_m_media_add(sdp, m, port, nullptr, p) != 0) {
        freeText(m);
        freeText(port);
        freeText(p);
        return -1;
    }
    // The library appends, so the new line is the last one. The index holds only until a line is
    // moved or inserted before it.
    return osip_list_size(&sdp->m_medias) - 1;
}

// sdp_message_parse reads past the end of its text when the text ends with an
// m= line that has no formats and a lone CR or LF (it skips two characters
// for the line end). Received bodies are therefore parsed from a copy with
// spare NULs behind the text, which end any such read inside the copy.
bool parseBody(sdp_message_t* sdp, char const* body)
{
    const size_t SPARE = 4;
    size_t n = strlen(body);
    std::vector<char> copy(n + SPARE, '\0');
    memcpy(copy.data(), body, n);
    return sdp_message_parse(sdp, copy.data()) == 0;
}

bool hasSuite(SDPMedia const* media)
{
    return media->getSrtpCryptoSuite(0) != CRYPTO_SUITE_NONE ||
           media->getSrtpCryptoSuite(1) != CRYPTO_SUITE_NONE;
}

// Indexed like the media's SRTP slots: slot 0 is the 80-bit tag suite and slot 1 the 32-bit one.
// The leading number is the crypto attribute's tag.
char const* const CRYPTO_LINE[2] = {
    "1 AES_CM_128_HMAC_SHA1_80 inline:%s",
    "2 AES_CM_128_HMAC_SHA1_32 inline:%s",
};

} // namespace

// ---- creation -------------------------------------------------------------

SDP::SDP()
    : description(nullptr), ptime(0), disableRFC2833(false), refCount(1),
      srtpStatus(SDPMedia::SRTP_STATUS_NONE)
{
}

SDP::SDP(char const* address, char const* user, int sessionId, int version) : SDP()
{
    init(address, address, user, sessionId, version);
}

SDP::SDP(char const* originAddress, char const* connectionAddress, char const* user, int sessionId,
         int version)
    : SDP()
{
    init(originAddress, connectionAddress, user, sessionId, version);
}

SDP::~SDP()
{
    // Frees the texts handed to the description as well, which is why the builders must not free
    // them after a success.
    if (description)
        sdp_message_free(description);
}

SDP* SDP::create(char const* address, char const* user, int sessionId, int version)
{
    return new SDP(address, user, sessionId, version);
}

SDP* SDP::create(char const* originAddress, char const* connectionAddress, char const* user,
                 int sessionId, int version)
{
    return new SDP(originAddress, connectionAddress, user, sessionId, version);
}

void SDP::init(char const* originAddress, char const* connectionAddress, char const* user,
               int sessionId, int version)
{
    // Dropping the old description and resetting the fields lets init run again on a used object.
    if (description) {
        sdp_message_free(description);
        description = nullptr;
    }
    encType.reset();
    disableRFC2833 = false;
    ptime = 0;
    if (sdp_message_init(&description) != 0) {
        // A null description marks the object as unusable; addMedia and getString test for it and
        // fail instead of crashing.
        description = nullptr;
        return;
    }
    // The setters store what they are given (null for a missing address);
    // a description with a missing part then fails to render.
    sdp_message_v_version_set(description, osip_strdup("0"));
    // SDP does not allow an empty user name in the o= line, and "-" is its form for having none.
    sdp_message_o_origin_set(description, osip_strdup(user && *user ? user : "-"),
                             text("%d", sessionId), text("%d", version), osip_strdup("IN"),
                             osip_strdup("IP4"), osip_strdup(originAddress));
    sdp_message_s_name_set(description, osip_strdup("SIP Call"));
    char* nettype = osip_strdup("IN");
    char* addrtype = osip_strdup("IP4");
    char* addr = osip_strdup(connectionAddress);
    // Position -1 puts the c= line at session level, so it applies to the media lines, which get
    // none of their own here. On failure the three texts are still ours to free.
    if (sdp_message_c_connection_add(description, -1, nettype, addrtype, addr, nullptr, nullptr) != 0) {
        freeText(nettype);
        freeText(addrtype);
        freeText(addr);
    }
    // A start and stop of 0 describe a session without time bounds.
    char* start = osip_strdup("0");
    char* stop = osip_strdup("0");
    if (sdp_message_t_time_descr_add(description, start, stop) != 0) {
        freeText(start);
        freeText(stop);
    }
}

// Returns a new object with one reference, or null. The type check applies only to a message
// without a MIME-Version header; with one, the content type is not looked at and the bodies are
// simply tried in turn. The first body that parses wins, so an unparsable part ahead of the SDP
// does no harm.
SDP* SDP::create(osip_message* message)
{
    if (!message)
        return nullptr;
    osip_content_type_t* type = message->content_type;
    if (!message->mime_version && !type)
        return nullptr;
    if (!message->mime_version) {
        if (!type->type || !type->subtype || !*type->type || !*type->subtype) {
            QV_LOG(ERROR, "SDP::create: empty or null MIME type");
            return nullptr;
        }
        if (strcasecmp(type->type, "application") != 0 || strcasecmp(type->subtype, "sdp") != 0) {
            QV_LOG(ERROR, "SDP::create: invalid content type " << type->type << "/" << type->subtype);
            return nullptr;
        }
    }
    for (int i = 0; i < osip_list_size(&message->bodies); i++) {
        auto* body = static_cast<osip_body_t*>(osip_list_get(&message->bodies, i));
        if (!body || !body->body)
            continue;
        // A fresh object for each try, so nothing from a half-parsed body remains in the next one.
        SDP* sdp = new SDP();
        if (sdp_message_init(&sdp->description) != 0) {
            sdp->description = nullptr;
            delete sdp;
            break;
        }
        if (parseBody(sdp->description, body->body))
            return sdp;
        delete sdp;
    }
    QV_LOG(ERROR, "SDP::create: failed to parse SDP");
    return nullptr;
}

// ---- building and rendering -----------------------------------------------

bool SDP::addMedia(SDPMedia* media, int position)
{
    if (!media || !description)
        return false;
    bool written;
    switch (media->getEncType()->getMediaType()) {
    case SDPPayload::MEDIA_AUDIO:
        written = addAudio(media);
        break;
    case SDPPayload::MEDIA_IMAGE:
        written = addImage(media);
        break;
    default:
        return false;
    }
    // The line was written last; it moves to its position (a position past
    // the lines there are leaves it last).
    int last = osip_list_size(&description->m_medias) - 1;
    if (written && position >= 0 && position < last) {
        void* line = osip_list_get(&description->m_medias, last);
        osip_list_remove(&description->m_medias, last);
        osip_list_add(&description->m_medias, line, position);
    }
    return written;
}

bool SDP::addAudio(SDPMedia* media)
{
    // One suite in either slot is enough to announce the secure profile RTP/SAVP.
    int pos = addMediaLine(description, "audio", text("%u", media->getPort()),
                           hasSuite(media) ? "RTP/SAVP" : "RTP/AVP");
    if (pos < 0)
        return false;

    // The cast selects the overload that takes ownership; a bare nullptr would fit both and not
    // compile.
    addAttribute(description, pos, media->getModeText(), static_cast<char*>(nullptr));

    // A list of nothing but events gets its PCMU entry first.
    if (media->getNumOfCodecs(true) == 0 && media->getNumOfCodecs(false) > 0)
        media->getCodec(0);
    // Counted after the call above, which may have lengthened the list.
    int count = media->getNumOfCodecs(false);
    for (int i = 0; i < count; i++) {
        SDPPayload* c = media->getCodec(i);
        unsigned number = static_cast<unsigned>(c->getPayloadType());
        addPayloadNumber(description, pos, text("%u", number));
        // The clock rate is fixed at 8000, so payload 0 named PCMU gives "0 PCMU/8000".
        addAttribute(description, pos, "rtpmap", text("%u %s/8000", number, c->getMime()));
        switch (c->getType()) {
        case SDPPayload::PT_ILBC:
            // iLBC has frames of 20 and 30 ms only; any mode other than 30 is written as 20.
            addAttribute(description, pos, "fmtp",
                         text("%u mode=%d", number, c->getMode() == 30 ? 30 : 20));
            break;
        case SDPPayload::PT_G729:
            // Annex B counts as enabled when the parameter is absent, so only its refusal has to
            // be written.
            if (!c->getAnnexb())
                addAttribute(description, pos, "fmtp", text("%u annexb=no", number));
            break;
        case SDPPayload::PT_TEL_EVENT:
            addAttribute(description, pos, "fmtp", text("%u 0-16,32-36,54", number));
            break;
        default:
            break;
        }
        // ptime belongs to the media line and not to a codec, so it is written once, with the
        // first entry.
        if (i == 0)
            addAttribute(description, pos, "ptime",
                         text("%u", static_cast<unsigned>(media->getPTime())));
    }

    if (media->getSilenceSuppOff())
        addAttribute(description, pos, "silenceSupp", "off - - - -");
    if (media->getXmodem())
        addAttribute(description, pos, "X-modem", static_cast<char*>(nullptr));

    for (int line = 0; line < 2; line++) {
        char const* key = media->getSrtpKey(line);
        if (media->getSrtpCryptoSuite(line) == CRYPTO_SUITE_NONE || !key)
            continue;
        // Base64 turns 3 bytes into 4 characters, so a 30-byte key takes 40, and the zero fill
        // leaves the text terminated for the %s in CRYPTO_LINE.
        char b64[44] = {};
        encode_base64(SDPMedia::SRTP_KEY_LENGTH, reinterpret_cast<unsigned char const*>(key), b64);
        addAttribute(description, pos, "crypto", text(CRYPTO_LINE[line], b64));
        memset(b64, 0, sizeof b64);
    }
    return true;
}

bool SDP::addImage(SDPMedia* media)
{
    int pos = addMediaLine(description, "image", text("%u", media->getPort()), "udptl");
    if (pos < 0)
        return false;
    addPayloadNumber(description, pos, osip_strdup(media->getEncType()->getMime()));
    for (int i = 0; i < SDPMedia::T38_ATTR_COUNT; i++) {
        // A media without names (never given initT38Attr) is written with
        // the standard ones rather than with none.
        char const* name = media->getT38AttrMime(i);
        if (!name)
            name = SDPMedia::defaultT38AttrName(i);
        int v = media->getT38Attr(i);
        char* value;
        // Attributes 2 and 5 take a word instead of a number: at index 5, 0 gives t38UDPRedundancy
        // and anything else t38UDPFEC.
        if (i == 2)
            value = osip_strdup(v ? "localTCF" : "transferredTCF");
        else if (i == 5)
            value = osip_strdup(v ? "t38UDPFEC" : "t38UDPRedundancy");
        else
            value = text("%u", static_cast<unsigned>(v));
        addAttribute(description, pos, name, value);
    }
    return true;
}

// Writes the answer to an offer. An answer must have as many m= lines as the offer, in the same
// order, so lines of another kind are refused with port 0 instead of being left out. For an offer
// of audio and video and an audio media, the answer has the audio line followed by "m=video 0"
// with the offered formats. The position matches the offer's index only if this description has no
// media lines yet.
bool SDP::addMedia(SDPMedia* media, SDP* offer)
{
    if (!media || !offer || !offer->description || !description)
        return false;
    char const* token = SDPPayload::getMediaType(media->getMediaType());
    sdp_message_t* o = offer->description;
    bool written = true;
    for (int i = 0; i < osip_list_size(&o->m_medias); i++) {
        auto* line = static_cast<sdp_media_t*>(osip_list_get(&o->m_medias, i));
        if (!line || !line->m_media)
            continue;
        if (strcasecmp(line->m_media, token) == 0) {
            // The call stands on the left so that it runs even after an earlier line failed.
            written = addMedia(media, i) && written;
            continue;
        }
        int pos = addMediaLine(description, line->m_media, osip_strdup("0"),
                               line->m_proto ? line->m_proto : "");
        if (pos < 0) {
            written = false;
            continue;
        }
        // An m= line needs at least one format even when it is refused, so the offered ones are
        // repeated.
        for (int k = 0; k < osip_list_size(&line->m_payloads); k++)
            addPayloadNumber(description, pos,
                             osip_strdup(static_cast<char const*>(osip_list_get(&line->m_payloads, k))));
    }
    return written;
}

// The text comes from the library's allocator and belongs to the caller, who frees it with
// osip_free. Null when there is no description or it cannot be rendered.
char* SDP::getString()
{
    if (!description)
        return nullptr;
    char* out = nullptr;
    if (sdp_message_to_str(description, &out) != 0) {
        freeText(out);
        return nullptr;
    }
    return out;
}

// Keeps its own copy, so the caller's payload may go away. A null payload or one with frame length
// 0 leaves the earlier choice in place.
void SDP::setEncType(SDPPayload const* payload)
{
    if (!payload || payload->getFrameLength() == 0)
        return;
    encType.reset(new SDPPayload(*payload));
}

// ---- use ------------------------------------------------------------------

SDPMedia* SDP::getSupportedMedia()
{
    SDPMedia* audio = SDPMedia::createSDPMedia(this, SDPPayload::MEDIA_AUDIO);
    if (audio && audio->getPort() != 0 && !audio->getSwitchToFax())
        return audio;
    SDPMedia* image = SDPMedia::createSDPMedia(this, SDPPayload::MEDIA_IMAGE);
    if (image && image->getPort() != 0) {
        delete audio;
        return image;
    }
    delete image;
    return audio;
}

// Builds the answer to the peer's media as a new object the caller owns, or null for a missing
// side or a kind other than audio and image. Codecs come out in the peer's order. With firstMatch
// the answer holds one voice codec plus the matching events and comfort noise; without it, every
// match.
SDPMedia* SDP::negotiate(SDPMedia* peer, SDPMedia* local, bool firstMatch)
{
    if (!peer || !local)
        return nullptr;

    SDPPayload::MEDIA_TYPE kind = peer->getEncType()->getMediaType();
    if (kind == SDPPayload::MEDIA_IMAGE) {
        // For T.38 the answer has our address and port but repeats the peer's attribute values and
        // names.
        SDPMedia* answer = new SDPMedia(SDPPayload::MEDIA_IMAGE, local->getHost(), local->getPort(),
                                        0, SDPMedia::MODE_SENDRECV);
        answer->addPayload(new SDPPayload(SDPPayload::T38, -1));
        for (int i = 0; i < SDPMedia::T38_ATTR_COUNT; i++)
            answer->setT38Attr(i, peer->getT38Attr(i), peer->getT38AttrMime(i));
        return answer;
    }
    if (kind != SDPPayload::MEDIA_AUDIO)
        return nullptr;

    SDPMedia::MODE mode;
    // The direction is mirrored, since what the peer only sends we only receive; inactive stays
    // inactive.
    switch (peer->getMode()) {
    case SDPMedia::MODE_SENDONLY: mode = SDPMedia::MODE_RECVONLY; break;
    case SDPMedia::MODE_RECVONLY: mode = SDPMedia::MODE_SENDONLY; break;
    case SDPMedia::MODE_INACTIVE: mode = SDPMedia::MODE_INACTIVE; break;
    default: mode = SDPMedia::MODE_SENDRECV; break;
    }
    // A peer without a port or at 0.0.0.0 holds the call: we only listen.
    if (mode != SDPMedia::MODE_INACTIVE &&
        (peer->getPort() == 0 || (peer->getHost() && strcmp(peer->getHost(), "0.0.0.0") == 0)))
        mode = SDPMedia::MODE_RECVONLY;

    // Starts with the peer's packet time, which is corrected below if the codecs call for it.
    SDPMedia* answer = new SDPMedia(SDPPayload::MEDIA_AUDIO, local->getHost(), local->getPort(),
                                    static_cast<unsigned short>(peer->getPTime()), mode);

    bool voiceMatched = false;
    bool g726Matched = false;
    int peerCount = peer->getNumOfCodecs(false);
    int localCount = local->getNumOfCodecs(false);
    for (int i = 0; i < peerCount; i++) {
        SDPPayload* p = peer->getCodec(i);
        SDPPayload* match = nullptr;
        for (int k = 0; k < localCount && !match; k++) {
            SDPPayload* l = local->getCodec(k);
            // The two types count as one codec here. Once either has matched, both are passed
            // over, so a second such entry from the peer does not get into the answer.
            bool g726 = l->getType() == SDPPayload::PT_G721 || l->getType() == SDPPayload::PT_G726_32;
            if (g726 && g726Matched)
                continue;
            // Matched by name and not by number, because dynamic payload numbers may differ
            // between the two sides.
            if (strcasecmp(l->getMime(), p->getMime()) == 0)
                match = l;
        }
        if (!match)
            continue;
        if (match->getType() == SDPPayload::PT_G721 || match->getType() == SDPPayload::PT_G726_32)
            g726Matched = true;
        // Neither type carries voice, so a match does not use up firstMatch and does not prevent
        // the PCMU fallback.
        bool event = match->getType() == SDPPayload::PT_TEL_EVENT ||
                     match->getType() == SDPPayload::PT_COMFORT_NOISE;
        if (!(firstMatch && voiceMatched && !event)) {
            // Copied from the peer's entry so that the answer keeps the peer's payload number. If
            // the peer uses 97 for iLBC and we use 98, the answer says 97. Lengths are the smaller
            // of both sides, so 30 against 20 gives 20.
            SDPPayload* copy = new SDPPayload(*p);
            copy->setPacketLength(std::min(p->getPacketLength(), match->getPacketLength()));
            copy->setFrameLength(std::min(p->getFrameLength(), match->getFrameLength()));
            answer->addPayload(copy);
        }
        if (!event)
            voiceMatched = true;
    }
    if (!voiceMatched)
        answer->addPayload(new SDPPayload(SDPPayload::PCMU, 0));

    // The peer's packet time was meant for its first codec. If the answer starts with a codec of
    // another frame length, that time may not fit, and the packet length of the answer's first
    // codec replaces it.
    SDPPayload* peerFirst = peer->getCodec(0);
    SDPPayload* answerFirst = answer->getCodec(0);
    if (peerFirst && answerFirst && peerFirst->getFrameLength() != answerFirst->getFrameLength())
        answer->setPTime(static_cast<unsigned short>(answerFirst->getPacketLength()));

    if (peer->getSilenceSuppOff())
        answer->setSilenceSuppOff(true);
    if (peer->getXmodem())
        answer->setXmodem(true);

    // The 80-bit suite is preferred when both sides have it, then the 32-bit one. The answer gets
    // our own key, as each side announces the key it sends with, and only in the chosen slot, so
    // addAudio writes a single crypto line. If the peer offered suites but none is shared, the
    // status says so and no key is set.
    if (peer->getSrtpCryptoSuite(0) == AES_CM_128_HMAC_SHA1_80 &&
        local->getSrtpCryptoSuite(0) == AES_CM_128_HMAC_SHA1_80) {
        answer->setSrtpStatus(SDPMedia::SRTP_STATUS_AES_80);
        answer->setSrtpKey(AES_CM_128_HMAC_SHA1_80, local->getSrtpKey(0), CRYPTO_SUITE_NONE, nullptr);
    } else if (peer->getSrtpCryptoSuite(1) == AES_CM_128_HMAC_SHA1_32 &&
               local->getSrtpCryptoSuite(1) == AES_CM_128_HMAC_SHA1_32) {
        answer->setSrtpStatus(SDPMedia::SRTP_STATUS_AES_32);
        answer->setSrtpKey(CRYPTO_SUITE_NONE, nullptr, AES_CM_128_HMAC_SHA1_32, local->getSrtpKey(1));
    } else if (hasSuite(peer)) {
        answer->setSrtpStatus(SDPMedia::SRTP_STATUS_NO_MATCH);
    } else {
        answer->setSrtpStatus(SDPMedia::SRTP_STATUS_NONE);
    }
    return answer;
}

// ---- reference counting ---------------------------------------------------

namespace {

PMutex g_ownReleaseMutex;
// Points at the built-in mutex from the start, so release works without any set-up.
std::atomic<PMutex*> g_releaseMutex{&g_ownReleaseMutex};

} // namespace

// Null goes back to the built-in mutex. A release that has already loaded the old pointer goes on
// using it, so the replaced mutex has to outlive such calls, and releases under different mutexes
// do not exclude each other.
void SDP::setReleaseMutex(PMutex* mutex)
{
    g_releaseMutex.store(mutex != nullptr ? mutex : &g_ownReleaseMutex);
}

void SDP::release(SDP*& sdp)
{
    if (!sdp)
        return;
    {
        // The test and the decrement must be one step. With a count of 2, two unlocked releases
        // could both read 2 and both subtract, leaving 0 and an object nobody deletes. The
        // destructor runs while the mutex is held.
        Lock lock(*g_releaseMutex.load());
        if (sdp->refCount.load() == 1)
            delete sdp;
        else
            sdp->refCount.fetch_sub(1);
    }
    // Cleared whether or not the object was deleted, so a second release through the same pointer
    // does nothing.
    sdp = nullptr;
}
