/*
 * Turns one line of a parsed libosip2 description into a codec list with direction, packet time,
 * SRTP keys and T.38 values, and answers questions about that media. createSDPMedia picks the
 * line, gathers the session-level defaults and hands over to parseImage or parseAudio. Codecs
 * mostly arrive through addPayload, which also settles the negotiated codec that getPTime and
 * compare work with. getEncType and getCodec may append PCMU to the list, so these lookups can
 * change the media. The host text and the parsed pointers stay owned by the description, which has
 * to outlive the media.
 */
#include "SDPMedia.h"

#include "Base64.h"
#include "SDP.h"
#include "dbgstream.h"
#include "Utils.h"

#include <sys/time.h>
#include <ctime>
#include <cstdlib>
#include <cctype>
#include <climits>
#include <cstring>
#include <strings.h>

#include <osipparser2/sdp_message.h>

namespace {

const int MAX_PTIME = 60;

// Numbers as descriptions write them. Every reader here accepts leading
// blanks and clamps what does not fit, so no text can overflow a field.

// A decimal value as atoi reads it (trailing text ignored, no digits 0),
// clamped to [0, INT_MAX].
int readDecimal(char const* text)
{
    if (!text)
        return 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    // strtol itself saturates on overflow, so a huge number arrives here as LONG_MAX and ends up
    // as INT_MAX. A negative value counts as 0.
    if (end == text || v < 0)
        return 0;
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// A token that is a decimal number and nothing else (a payload format or a
// port); false for anything else.
bool readStrictDecimal(char const* text, long& value)
{
    // strtol would skip a leading blank or accept a sign; testing the first character for a digit
    // refuses both. An empty string fails here too.
    if (!text || !isdigit(static_cast<unsigned char>(*text)))
        return false;
    char* end = nullptr;
    value = strtol(text, &end, 10);
    return *end == '\0';
}

// "<number> <rest>" as rtpmap and fmtp values begin: a number in decimal,
// hexadecimal or octal form, then blanks. rest points behind the blanks.
bool readFormatNumber(char const* text, long& number, char const*& rest)
{
    if (!text)
        return false;
    char* end = nullptr;
    // Base 0 lets the prefix choose the notation: "96", "0x60" and "0140" all give 96.
    number = strtol(text, &end, 0);
    if (end == text)
        return false;
    while (isspace(static_cast<unsigned char>(*end)))
        end++;
    rest = end;
    return true;
}

// The encoding name of an rtpmap value's rest ("name/clock...") equals name,
// ignoring case.
bool encodingIs(char const* rest, size_t nameLength, char const* name)
{
    // The name ends at the slash, not at a terminator, so the lengths have to agree as well.
    // Without that test "G729" would match the start of "G729E".
    return strlen(name) == nameLength && strncasecmp(rest, name, nameLength) == 0;
}

// Telephone events and comfort noise stand in the codec list but carry no voice, so a list of
// these alone does not count as having a voice codec.
bool isEvent(SDPPayload const* p)
{
    return p->getType() == SDPPayload::PT_TEL_EVENT || p->getType() == SDPPayload::PT_COMFORT_NOISE;
}

// The static codec objects that static payload numbers name.
SDPPayload const* staticCodec(long number)
{
    // The returned objects are shared and constant; parseAudio copies them before changing a mode
    // or an annex flag. Number 31 is missing because parseAudio handles it itself.
    switch (number) {
    case 0: return &SDPPayload::PCMU;
    case 2: return &SDPPayload::G721;
    case 3: return &SDPPayload::GSM;
    case 4: return &SDPPayload::G723;
    case 8: return &SDPPayload::PCMA;
    case 9: return &SDPPayload::G722;
    case 13: return &SDPPayload::COMFORT_NOISE;
    case 18: return &SDPPayload::G729;
    case 34: return &SDPPayload::H263;
    default: return nullptr;
    }
}

char const* const T38_NAMES[SDPMedia::T38_ATTR_COUNT] = {
    "T38FaxVersion", "T38MaxBitRate", "T38FaxRateManagement",
    "T38FaxMaxBuffer", "T38FaxMaxDatagram", "T38FaxUdpEC",
};
// Runs parallel to T38_NAMES: entry 1 is the bit rate 14400, entry 3 the buffer 400, entry 4 the
// datagram size 280. Entries 2 and 5 are codes that parseImage translates from the attribute text.
const int T38_DEFAULTS[SDPMedia::T38_ATTR_COUNT] = {0, 14400, 0, 400, 280, 0};

// Indexed by the MODE value, so the order of the texts has to follow the enum.
char const* const MODE_TEXT[] = {"sendrecv", "sendonly", "recvonly", "inactive"};

// The direction an attribute names; false for any other attribute.
bool directionAttribute(char const* field, SDPMedia::MODE& mode)
{
    for (int m = SDPMedia::MODE_SENDRECV; m <= SDPMedia::MODE_INACTIVE; m++) {
        if (strcmp(field, MODE_TEXT[m]) == 0) {
            mode = static_cast<SDPMedia::MODE>(m);
            return true;
        }
    }
    return false;
}

// A plain cast would wrap 70000 to 4464; here it becomes 65535. Only the upper end is tested, so
// the caller must pass a value that is not negative, as readDecimal guarantees.
unsigned short clampShort(int v)
{
    return v > USHRT_MAX ? USHRT_MAX : static_cast<unsigned short>(v);
}

} // namespace

// Only the host pointer is stored, not the text. The T.38 names start as null pointers, which lets
// setT38Attr and the destructor delete them without a test.
SDPMedia::SDPMedia(SDPPayload::MEDIA_TYPE type, char const* host, unsigned short port,
                   unsigned short ptime, MODE mode)
    : mediaType(type), parsedMedia(nullptr), parsedDescription(nullptr), host(host), port(port),
      ptime(ptime), disableRFC2833(false), silenceSuppOff(false), mode(mode), t38Attr(),
      t38AttrMime(), cryptoSuite{CRYPTO_SUITE_NONE, CRYPTO_SUITE_NONE},
      srtpStatus(SRTP_STATUS_NONE), switchToFax(false), xmodem(false)
{
}

SDPMedia::SDPMedia(SDPPayload::MEDIA_TYPE type) : SDPMedia(type, nullptr, 0, 20, MODE_SENDRECV) {}

SDPMedia::~SDPMedia()
{
    for (auto& key : srtpKey) {
        if (key)
            memset(key.get(), 0, SRTP_KEY_LENGTH);
    }
    for (char*& name : t38AttrMime) {
        delete[] name;
        name = nullptr;
    }
}

// ---- codecs ---------------------------------------------------------------

void SDPMedia::addPayload(SDPPayload* payload)
{
    if (!payload)
        return;
    // The negotiated codec is a separate copy, so a later change to the list entry does not reach
    // it. setEncType refuses frame length 0, so an entry of that kind at the front leaves the
    // choice open for the next codec added.
    if (!encType)
        setEncType(payload);
    payloads.emplace_back(payload);
}

bool SDPMedia::setEncType(SDPPayload const* payload)
{
    if (!payload || payload->getFrameLength() == 0)
        return false;
    // The new copy is complete before reset deletes the old one, so payload may point to the
    // current negotiated codec itself.
    encType.reset(new SDPPayload(*payload));
    return true;
}

// Goes past addPayload on purpose of the effect: the codec joins the list but encType stays unset,
// so a codec added later can still become the negotiated one.
void SDPMedia::appendPCMU()
{
    payloads.emplace_back(new SDPPayload(SDPPayload::PCMU, 0));
}

bool SDPMedia::hasVoiceCodec() const
{
    for (auto const& p : payloads) {
        if (!isEvent(p.get()))
            return true;
    }
    return false;
}

// The result belongs to this media: it is either the encType copy, which the next setEncType
// deletes, or an entry of the list. Entries keep their address when the list grows, because the
// vector holds pointers.
SDPPayload* SDPMedia::getEncType()
{
    if (encType)
        return encType.get();
    if (payloads.empty())
        appendPCMU();
    // Reached when no codec was taken as negotiated. Entries that parseAudio appended without
    // negotiating them, H261 and G726-32, can be returned from here if their frame length is above
    // 0.
    for (auto const& p : payloads) {
        if (p->getFrameLength() > 0)
            return p.get();
    }
    QV_LOG(ERROR, "SDPMedia::getEncType, only tel event in the payload list");
    appendPCMU();
    return payloads.back().get();
}

SDPPayload* SDPMedia::getCodec(int i)
{
    // True for an empty list as well as for one with events only. The added PCMU goes to the end,
    // so with a single telephone-event it takes index 1 and the list length rises from 1 to 2; a
    // count taken before this call is then out of date.
    if (!hasVoiceCodec()) {
        addPayload(new SDPPayload(SDPPayload::PCMU, 0));
        return payloads.back().get();
    }
    // The negative test has to come first, since the cast would turn -1 into a very large index.
    if (i < 0 || static_cast<size_t>(i) >= payloads.size())
        return nullptr;
    return payloads[i].get();
}

int SDPMedia::getNumOfCodecs(bool withoutEvents) const
{
    int n = 0;
    for (auto const& p : payloads) {
        if (!withoutEvents || !isEvent(p.get()))
            n++;
    }
    return n;
}

bool SDPMedia::contains(SDPPayload::PAYLOAD_TYPE type) const
{
    for (auto const& p : payloads) {
        if (p->getType() == type)
            return true;
    }
    return false;
}

int SDPMedia::getTelEventDynamicPayload() const
{
    for (auto const& p : payloads) {
        if (p->getType() == SDPPayload::PT_TEL_EVENT)
            return p->getPayloadType();
    }
    return -1;
}

// ---- packet time and direction --------------------------------------------

int SDPMedia::getPTime()
{
    SDPPayload* c = getEncType();
    // 0 stands for no stated packet time, as parseImage sets it. A value above 60 is not used
    // either; both fall back to the codec's own packet length.
    if (ptime == 0 || ptime > MAX_PTIME)
        return c->getPacketLength();
    if (c->getType() == SDPPayload::PT_ILBC)
        return c->getMode();
    int frame = c->getFrameLength();
    // getEncType never yields a codec of frame length 0; the test keeps a
    // hand-made codec from dividing by zero.
    if (frame <= 0 || ptime % frame > 10 || ptime < frame)
        return c->getPacketLength();
    return ptime;
}

char const* SDPMedia::getModeText() const
{
    if (mode >= MODE_SENDRECV && mode <= MODE_INACTIVE)
        return MODE_TEXT[mode];
    return MODE_TEXT[MODE_SENDRECV];
}

bool SDPMedia::canReceive() const
{
    // The mode is seen from the described side: its sendonly means that it transmits and this end
    // receives.
    return mode == MODE_SENDRECV || mode == MODE_SENDONLY;
}

bool SDPMedia::canSend() const
{
    return mode != MODE_SENDONLY && mode != MODE_INACTIVE && port != 0 && host &&
           strcmp(host, "0.0.0.0") != 0;
}

// ---- SRTP -----------------------------------------------------------------

void SDPMedia::setSrtpKey(srtp_crypto_suite_t suite0, char const* key0, srtp_crypto_suite_t suite1,
                          char const* key1)
{
    // Both suites are replaced on every call, while a null key keeps the earlier bytes. A stored
    // key therefore means something only together with the suite of its line.
    cryptoSuite[0] = suite0;
    cryptoSuite[1] = suite1;
    char const* keys[2] = {key0, key1};
    for (int i = 0; i < 2; i++) {
        if (!keys[i])
            continue;
        if (!srtpKey[i])
            srtpKey[i].reset(new char[SRTP_KEY_LENGTH]);
        // The key is binary and may contain zero bytes, so a fixed 30 bytes are copied; the
        // caller's buffer must hold at least that many.
        memcpy(srtpKey[i].get(), keys[i], SRTP_KEY_LENGTH);
    }
}

srtp_crypto_suite_t SDPMedia::getSrtpCryptoSuite(int line) const
{
    return line == 0 || line == 1 ? cryptoSuite[line] : CRYPTO_SUITE_NONE;
}

char const* SDPMedia::getSrtpKey(int line) const
{
    return line == 0 || line == 1 ? srtpKey[line].get() : nullptr;
}

void SDPMedia::setSrtpStatus()
{
    if (cryptoSuite[0] == AES_CM_128_HMAC_SHA1_80)
        srtpStatus = SRTP_STATUS_AES_80;
    else if (cryptoSuite[1] == AES_CM_128_HMAC_SHA1_32)
        srtpStatus = SRTP_STATUS_AES_32;
    else
        srtpStatus = SRTP_STATUS_NONE;
}

void SDPMedia::setSrtpStatus(SDPMedia* other) const
{
    if (!other)
        return;
    if (cryptoSuite[0] == AES_CM_128_HMAC_SHA1_80) {
        other->srtpStatus = other->cryptoSuite[0] == AES_CM_128_HMAC_SHA1_80 ? SRTP_STATUS_AES_80
                                                                             : SRTP_STATUS_NO_MATCH;
    } else if (cryptoSuite[1] == AES_CM_128_HMAC_SHA1_32) {
        other->srtpStatus = other->cryptoSuite[1] == AES_CM_128_HMAC_SHA1_32 ? SRTP_STATUS_AES_32
                                                                             : SRTP_STATUS_NO_MATCH;
    } else if (cryptoSuite[0] == CRYPTO_SUITE_NONE) {
        other->srtpStatus = other->cryptoSuite[0] != CRYPTO_SUITE_NONE ? SRTP_STATUS_NO_MATCH
                                                                       : SRTP_STATUS_NONE;
    } else if (cryptoSuite[1] == CRYPTO_SUITE_NONE) {
        other->srtpStatus = other->cryptoSuite[1] != CRYPTO_SUITE_NONE ? SRTP_STATUS_NO_MATCH
                                                                       : SRTP_STATUS_NONE;
    }
}

// ---- T.38 -----------------------------------------------------------------

char const* SDPMedia::defaultT38AttrName(int index)
{
    return index >= 0 && index < T38_ATTR_COUNT ? T38_NAMES[index] : nullptr;
}

void SDPMedia::initT38Attr()
{
    for (int i = 0; i < T38_ATTR_COUNT; i++)
        setT38Attr(i, T38_DEFAULTS[i], T38_NAMES[i]);
}

bool SDPMedia::setT38Attr(int index, int value, char const* name)
{
    if (index < 0 || index >= T38_ATTR_COUNT)
        return false;
    // Index 1 is the bit rate: a requested 33600 is stored as 14400, while a lower rate such as
    // 9600 stays as it is.
    if (index == 1 && value > T38_MAX_BIT_RATE)
        value = T38_MAX_BIT_RATE;
    t38Attr[index] = value;
    return setT38Attr(index, name);
}

bool SDPMedia::setT38Attr(int index, char const* name)
{
    if (index < 0 || index >= T38_ATTR_COUNT)
        return false;
    char* copy = nullptr;
    // The copy is taken before the old text is freed, so name may be the very text stored at this
    // index.
    safe_strcpy(copy, name);
    delete[] t38AttrMime[index];
    t38AttrMime[index] = copy;
    return true;
}

int SDPMedia::getT38Attr(int index) const
{
    return index >= 0 && index < T38_ATTR_COUNT ? t38Attr[index] : 0;
}

char const* SDPMedia::getT38AttrMime(int index) const
{
    return index >= 0 && index < T38_ATTR_COUNT ? t38AttrMime[index] : nullptr;
}

// ---- comparison -----------------------------------------------------------

bool SDPMedia::compare(SDPMedia* other)
{
    if (!other)
        return false;

    // SRTP is compared before everything else, so other gets its status even when a later test on
    // address, port or codec returns false.
    if (cryptoSuite[0] == AES_CM_128_HMAC_SHA1_80) {
        if (other->cryptoSuite[0] != AES_CM_128_HMAC_SHA1_80) {
            other->srtpStatus = SRTP_STATUS_NO_MATCH;
            return false;
        }
        other->srtpStatus = SRTP_STATUS_AES_80;
    } else if (cryptoSuite[1] == AES_CM_128_HMAC_SHA1_32) {
        if (other->cryptoSuite[1] != AES_CM_128_HMAC_SHA1_32) {
            other->srtpStatus = SRTP_STATUS_NO_MATCH;
            return false;
        }
        other->srtpStatus = SRTP_STATUS_AES_32;
    } else if (cryptoSuite[0] == CRYPTO_SUITE_NONE) {
        if (other->cryptoSuite[0] != CRYPTO_SUITE_NONE) {
            other->srtpStatus = SRTP_STATUS_NO_MATCH;
            return false;
        }
        other->srtpStatus = SRTP_STATUS_NONE;
    } else if (cryptoSuite[1] == CRYPTO_SUITE_NONE) {
        if (other->cryptoSuite[1] != CRYPTO_SUITE_NONE) {
            other->srtpStatus = SRTP_STATUS_NO_MATCH;
            return false;
        }
        other->srtpStatus = SRTP_STATUS_NONE;
    }

    // After this test the two hosts are both null or both set, which makes the strcmp below valid.
    if ((host == nullptr) != (other->host == nullptr))
        return false;
    if (host && strcmp(host, other->host) != 0)
        return false;
    if (port != other->port || mode != other->mode)
        return false;
    // The other side contributes its effective packet time from getPTime, this side the stored
    // field. The call may also append PCMU to the other media's list.
    if (other->getPTime() != ptime)
        return false;
    // This side gets no fallback: without a negotiated codec of its own it never compares equal.
    // Only the codec type counts, not the payload number.
    if (!encType || other->getEncType()->getType() != encType->getType())
        return false;

    // Telephone events must be present on both sides or on neither. When both have them the
    // payload numbers must agree too, so a change from 101 to 96 counts as a different media.
    bool mine = contains(SDPPayload::PT_TEL_EVENT);
    if (mine != other->contains(SDPPayload::PT_TEL_EVENT))
        return false;
    return !mine || getTelEventDynamicPayload() == other->getTelEventDynamicPayload();
}

// ---- parser ---------------------------------------------------------------

SDPMedia* SDPMedia::createSDPMedia(SDP* sdp, SDPPayload::MEDIA_TYPE type)
{
    sdp_message_t* description = sdp ? sdp->getSDP() : nullptr;
    if (!description)
        return nullptr;

    // Session-level direction and packet time are gathered first, because they are only defaults
    // for the audio line. If an attribute is repeated, the last one holds.
    MODE sessionMode = MODE_SENDRECV;
    bool hasSessionPTime = false;
    unsigned short sessionPTime = 0;
    for (int i = 0; i < osip_list_size(&description->a_attributes); i++) {
        auto* a = static_cast<sdp_attribute_t*>(osip_list_get(&description->a_attributes, i));
        if (!a || !a->a_att_field)
            continue;
        if (directionAttribute(a->a_att_field, sessionMode))
            continue;
        if (strcmp(a->a_att_field, "ptime") == 0 && a->a_att_value) {
            sessionPTime = clampShort(readDecimal(a->a_att_value));
            hasSessionPTime = true;
        }
    }

    char const* token = SDPPayload::getMediaType(type);
    for (int i = 0; i < osip_list_size(&description->m_medias); i++) {
        auto* m = static_cast<sdp_media_t*>(osip_list_get(&description->m_medias, i));
        if (!m || !m->m_media || strcasecmp(m->m_media, token) != 0)
            continue;
        // A connection line inside the media section takes precedence over the one of the session.
        auto* c = static_cast<sdp_connection_t*>(osip_list_get(&m->c_connections, 0));
        if (!c)
            c = description->c_connection;
        long port = 0;
        // Port 0 marks a refused line. Such a line is skipped rather than ending the search, so a
        // later usable line of the same type is still found. "65536" is rejected here instead of
        // wrapping to 0 in the cast.
        if (!c || !c->c_addr || !readStrictDecimal(m->m_port, port) || port <= 0 || port > USHRT_MAX)
            continue;

        // Packet time 20 and sendrecv are starting values. parseAudio replaces both, parseImage
        // replaces only the packet time, and a video line keeps them with an empty codec list.
        SDPMedia* media = new SDPMedia(type, c->c_addr, static_cast<unsigned short>(port), 20,
                                       MODE_SENDRECV);
        media->parsedMedia = m;
        media->parsedDescription = description;
        if (type == SDPPayload::MEDIA_IMAGE)
            media->parseImage();
        else if (type == SDPPayload::MEDIA_AUDIO)
            media->parseAudio(sessionPTime, hasSessionPTime, sessionMode);
        return media;
    }
    return nullptr;
}

void SDPMedia::parseImage()
{
    // An image line names its format by a word instead of an RTP payload number, hence -1.
    addPayload(new SDPPayload(SDPPayload::T38, -1));
    ptime = 0;
    // The defaults go in before the attributes are read, so whatever the peer leaves out or words
    // in an unknown way keeps its default.
    initT38Attr();
    for (int i = 0; i < osip_list_size(&parsedMedia->a_attributes); i++) {
        auto* a = static_cast<sdp_attribute_t*>(osip_list_get(&parsedMedia->a_attributes, i));
        if (!a || !a->a_att_field)
            continue;
        char const* f = a->a_att_field;
        char const* v = a->a_att_value;
        if (strcasecmp(f, "T38FaxVersion") == 0) {
            // Only version 0 is spoken, whatever the peer states.
            t38Attr[0] = 0;
        } else if (!v) {
            // The version is handled above because its value is not read; the attributes below all
            // need a value.
            continue;
        } else if (strcasecmp(f, "T38MaxBitRate") == 0) {
            // Goes through setT38Attr for the cap on the bit rate; the other values are written
            // directly and keep the names set by initT38Attr.
            setT38Attr(1, readDecimal(v), T38_NAMES[1]);
        } else if (strcasecmp(f, "T38FaxRateManagement") == 0) {
            if (strcasecmp(v, "transferredTCF") == 0)
                t38Attr[2] = 0;
            else if (strcasecmp(v, "localTCF") == 0)
                t38Attr[2] = 1;
        } else if (strcasecmp(f, "T38FaxMaxBuffer") == 0) {
            t38Attr[3] = readDecimal(v);
        } else if (strcasecmp(f, "T38FaxMaxDatagram") == 0) {
            t38Attr[4] = readDecimal(v);
        } else if (strcasecmp(f, "T38FaxUdpEC") == 0) {
            if (strcasecmp(v, "t38UDPRedundancy") == 0)
                t38Attr[5] = 0;
            else if (strcasecmp(v, "t38UDPFEC") == 0)
                t38Attr[5] = 1;
        }
    }
}

// The codec list is built first, in the order of the media line, with each number resolved through
// its rtpmap and then tuned by fmtp. The remaining attributes come afterwards, because the default
// packet time and the fax marker both depend on the finished list.
void SDPMedia::parseAudio(unsigned short sessionPTime, bool hasSessionPTime, MODE sessionMode)
{
    osip_list_t* attributes = &parsedMedia->a_attributes;
    long ilbcNumber = -1;
    bool telEventTaken = false;

    for (int i = 0; i < osip_list_size(&parsedMedia->m_payloads); i++) {
        long number = 0;
        if (!readStrictDecimal(static_cast<char const*>(osip_list_get(&parsedMedia->m_payloads, i)),
                               number))
            continue;

        SDPPayload* copy = nullptr;
        bool straight = false;  // appended without becoming the negotiated codec
        // 96 to 127 is the dynamic range, where a number means nothing without its rtpmap. Numbers
        // outside it have a fixed meaning, so 8 is PCMA even if no rtpmap is given; one that
        // staticCodec does not know is dropped.
        if (number < 96 || number > 127) {
            if (number == 31) {
                copy = new SDPPayload(SDPPayload::H261, 31);
                straight = true;
            } else if (SDPPayload const* codec = staticCodec(number)) {
                copy = new SDPPayload(*codec, static_cast<int>(number));
            }
        } else {
            // The search stops at the first rtpmap that yields a codec. A dynamic number without a
            // recognised one leaves copy null and is skipped.
            for (int k = 0; k < osip_list_size(attributes) && !copy && !straight; k++) {
                auto* a = static_cast<sdp_attribute_t*>(osip_list_get(attributes, k));
                long mapped = 0;
                char const* rest = nullptr;
                if (!a || !a->a_att_field || strcmp(a->a_att_field, "rtpmap") != 0 ||
                    !readFormatNumber(a->a_att_value, mapped, rest) || mapped != number)
                    continue;
                char const* slash = strchr(rest, '/');
                if (!slash)
                    continue;
                // For "96 iLBC/8000" rest points to "iLBC/8000" and len is 4, so the clock rate
                // plays no part in the match.
                size_t len = static_cast<size_t>(slash - rest);
                int pt = static_cast<int>(number);
                if (encodingIs(rest, len, "AAL2-G726-16")) {
                    copy = new SDPPayload(SDPPayload::G726_16, pt);
                } else if (encodingIs(rest, len, "AAL2-G726-24")) {
                    copy = new SDPPayload(SDPPayload::G726_24, pt);
                } else if (encodingIs(rest, len, "AAL2-G726-32")) {
                    copy = new SDPPayload(SDPPayload::G726_32, pt);
                } else if (encodingIs(rest, len, "AAL2-G726-40")) {
                    copy = new SDPPayload(SDPPayload::G726_40, pt);
                } else if (encodingIs(rest, len, "G729E")) {
                    copy = new SDPPayload(SDPPayload::G729E, pt);
                } else if (encodingIs(rest, len, "iLBC")) {
                    // Only the first iLBC number is taken, and it is remembered so that the fmtp
                    // pass can find its mode. The frame mode is 30 until an fmtp says otherwise.
                    if (ilbcNumber < 0) {
                        ilbcNumber = number;
                        copy = new SDPPayload(SDPPayload::ILBC, pt);
                        copy->setMode(30);
                    }
                } else if (encodingIs(rest, len, "G726-32")) {
                    // This name stands for a different bit packing than AAL2-G726-32, so the two
                    // map to separate codecs.
                    copy = new SDPPayload(SDPPayload::G726_32_IETF, pt);
                    straight = true;
                } else if (encodingIs(rest, len, "H264")) {
                    copy = new SDPPayload(SDPPayload::H264, pt);
                } else if (encodingIs(rest, len, "telephone-event")) {
                    // A second telephone-event number is dropped, which leaves one for
                    // getTelEventDynamicPayload to report.
                    if (!telEventTaken) {
                        telEventTaken = true;
                        copy = new SDPPayload(SDPPayload::TEL_EVENT, pt);
                    }
                } else if (encodingIs(rest, len, "t38")) {
                    copy = new SDPPayload(SDPPayload::T38, pt);
                }
            }
        }
        if (!copy)
            continue;

        for (int k = 0; k < osip_list_size(attributes); k++) {
            auto* a = static_cast<sdp_attribute_t*>(osip_list_get(attributes, k));
            long target = 0;
            char const* params = nullptr;
            if (!a || !a->a_att_field || strcmp(a->a_att_field, "fmtp") != 0 ||
                !readFormatNumber(a->a_att_value, target, params))
                continue;
            if (copy->getType() == SDPPayload::PT_ILBC && target == ilbcNumber) {
                // The whole parameter text has to match. "mode=20" switches to 20, but the same
                // text followed by another parameter changes nothing.
                if (strcmp(params, "mode=30") == 0)
                    copy->setMode(30);
                else if (strcmp(params, "mode=20") == 0)
                    copy->setMode(20);
            } else if (copy->getType() == SDPPayload::PT_G723 && target == 4) {
                if (strcmp(params, "annexa=no") == 0)
                    copy->setAnnexa(false);
            } else if (copy->getType() == SDPPayload::PT_G729 && target == 18) {
                if (strcmp(params, "annexb=no") == 0)
                    copy->setAnnexb(false);
            }
        }

        if (straight)
            payloads.emplace_back(copy);
        else
            addPayload(copy);
    }

    // With no session value the packet length of the first usable codec serves as default. If the
    // list has no such codec, getEncType appends PCMU here, and the fax test below then sees it.
    ptime = hasSessionPTime ? sessionPTime : clampShort(getEncType()->getPacketLength());
    mode = sessionMode;

    bool cryptoTaken = false;
    for (int k = 0; k < osip_list_size(attributes); k++) {
        auto* a = static_cast<sdp_attribute_t*>(osip_list_get(attributes, k));
        if (!a || !a->a_att_field)
            continue;
        char const* f = a->a_att_field;
        char const* v = a->a_att_value;
        // Writes straight into mode, so a direction on the media line overrides the session's: a
        // session sendrecv with a media sendonly ends as sendonly.
        if (directionAttribute(f, mode))
            continue;
        if (strcmp(f, "ptime") == 0) {
            // Text without digits gives 0, which getPTime treats as not stated.
            if (v)
                ptime = clampShort(readDecimal(v));
        } else if (strcmp(f, "silenceSupp") == 0) {
            // Only the beginning is compared, because the value goes on with further fields, as in
            // "off - - - -".
            if (v && strncmp(v, "off", 3) == 0)
                silenceSuppOff = true;
        } else if (strcmp(f, "X-modem") == 0) {
            xmodem = true;
        } else if (strcmp(f, "crypto") == 0) {
            // cryptoTaken stays false when a line is malformed or names another suite, so the next
            // crypto line gets its turn.
            if (v && !cryptoTaken)
                parseCrypto(v, cryptoTaken);
        } else if (strcmp(f, "X-fax") == 0 || strcmp(f, "fax") == 0) {
            // The fax marker has no effect while PCMU or PCMA is in the list. Once switchToFax is
            // set, SDP::getSupportedMedia looks for an image line instead.
            if (!contains(SDPPayload::PT_PCMU) && !contains(SDPPayload::PT_PCMA))
                switchToFax = true;
        }
    }
}

// "<tag> <suite> inline:<40 base64 characters>[|lifetime][|mki]". The first
// line with a known suite is taken; its tag is not kept.
void SDPMedia::parseCrypto(char const* value, bool& taken)
{
    const size_t MAX_SUITE = 29;
    const size_t MAX_KEY_PARAM = 79;
    const size_t PREFIX = 7;  // "inline:", not compared
    const size_t KEY_CHARS = 40;

    char const* p = value;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    char* end = nullptr;
    strtol(p, &end, 10);
    // The tag must have digits and be followed by a blank; "1AES_CM_128_HMAC_SHA1_80" is refused.
    if (end == p || !isspace(static_cast<unsigned char>(*end)))
        return;
    p = end;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    char const* suite = p;
    while (*p && !isspace(static_cast<unsigned char>(*p)))
        p++;
    size_t suiteLength = static_cast<size_t>(p - suite);
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    char const* keyParam = p;
    while (*p && !isspace(static_cast<unsigned char>(*p)))
        p++;
    size_t keyLength = static_cast<size_t>(p - keyParam);
    if (suiteLength == 0 || suiteLength > MAX_SUITE || keyLength == 0 || keyLength > MAX_KEY_PARAM)
        return;

    srtp_crypto_suite_t which = CRYPTO_SUITE_NONE;
    if (suiteLength == 23 && strncmp(suite, "AES_CM_128_HMAC_SHA1_80", 23) == 0)
        which = AES_CM_128_HMAC_SHA1_80;
    else if (suiteLength == 23 && strncmp(suite, "AES_CM_128_HMAC_SHA1_32", 23) == 0)
        which = AES_CM_128_HMAC_SHA1_32;
    else
        return;

    // A key parameter shorter than prefix and 40 characters gives a key whose
    // missing bytes are 0: the line is taken, but the key will not verify.
    char key[SRTP_KEY_LENGTH] = {};
    // The lengths are unsigned, so subtracting the prefix from a shorter parameter would wrap to a
    // huge count.
    size_t available = keyLength > PREFIX ? keyLength - PREFIX : 0;
    // 40 base64 characters decode to exactly 30 bytes, the size of key, so the cap keeps the
    // decoder inside the buffer. A parameter of 52 characters, prefix, key and "|2^20", leaves 45
    // after the prefix, of which 40 are decoded.
    size_t chars = available < KEY_CHARS ? available : KEY_CHARS;
    if (chars > 0)
        decode_base64(static_cast<unsigned>(chars), keyParam + PREFIX, key);

    // The suite decides the slot, not the position of the line in the description: AES_80 goes to
    // slot 0 and AES_32 to slot 1, where the status and compare functions look for them. The
    // unused slot is set to no suite.
    if (which == AES_CM_128_HMAC_SHA1_80)
        setSrtpKey(AES_CM_128_HMAC_SHA1_80, key, CRYPTO_SUITE_NONE, nullptr);
    else
        setSrtpKey(CRYPTO_SUITE_NONE, nullptr, AES_CM_128_HMAC_SHA1_32, key);
    memset(key, 0, sizeof key);
    taken = true;
}
