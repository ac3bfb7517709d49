/*
 * Turns a line's or the device's data into RADIUS requests and verifies what servers send back.
 * prepareReq builds the attribute list once, then packs it into the caller's buffer, either under
 * a fresh identifier and authenticator or as a repeat of the last ones. Both stay in the object,
 * because recvResponse needs them to check the answer against the latest packing. Requests that
 * come from a server are handled by two separate checks, which need no pending request and verify
 * a digest made with a zero authenticator.
 */
#include "RadiusPacket.h"

#include "ConfigManager.h"
#include "NetworkMonitor.h"
#include "RadiusLines.h"
#include "SIPAccount.h"
#include "STUN.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Incremental MD5 through OpenSSL's digest interface.
class Md5 {
public:
    // ok carries the first failure through all later steps, so callers test just the result of
    // final. The context belongs to this object, which is why copying is ruled out.
    Md5() : ctx(EVP_MD_CTX_new()), ok(ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1) {}
    ~Md5() { EVP_MD_CTX_free(ctx); }
    Md5(Md5 const&) = delete;
    Md5& operator=(Md5 const&) = delete;

    void update(void const* data, size_t length)
    {
        if (ok && length > 0)
            ok = EVP_DigestUpdate(ctx, data, length) == 1;
    }
    // False when any step failed; out is then zeroed.
    bool final(unsigned char* out)
    {
        unsigned int n = 0;
        if (ok)
            ok = EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == RadiusPacket::AUTH_VECTOR_LENGTH;
        if (!ok)
            memset(out, 0, RadiusPacket::AUTH_VECTOR_LENGTH);
        return ok;
    }

private:
    // Must stay declared before ok: members are initialized in declaration order, and the
    // initializer of ok reads ctx.
    EVP_MD_CTX* ctx;
    bool ok;
};

// Lets configuration texts that are null go to strlen, snprintf and avpairAdd as empty strings.
char const* orEmpty(char const* text)
{
    return text != nullptr ? text : "";
}

// Reads the packet's own length, high byte first: 1 and 44 give 300. At least four bytes must be
// present, so callers test the received size first.
int lengthField(unsigned char const* packet)
{
    return (packet[2] << 8) | packet[3];
}

void setLengthField(pw_auth_hdr* packet, int length)
{
    packet->length[0] = static_cast<unsigned char>(length >> 8);
    packet->length[1] = static_cast<unsigned char>(length);
}

unsigned char* attributesOf(pw_auth_hdr* packet)
{
    return reinterpret_cast<unsigned char*>(packet) + RadiusPacket::HEADER_SIZE;
}

void putBig32(unsigned char* out, uint32_t v)
{
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
}

// The address the requests name as the NAS: the public address STUN
// learnt, or the WAN address while STUN knows none (no STUN server, or no
// answer yet), as a 32-bit number (most significant byte first on the
// wire).
uint32_t nasAddress()
{
    unsigned short const* ip = STUN::getInstance()->getPublicIP();
    NetworkMonitor::Halves wan = NetworkMonitor::getInstance()->getMyWANIPAddr();
    if (ip[0] == 0 && ip[1] == 0)
        ip = wan.half;
    return (uint32_t(ip[0]) << 16) | ip[1];
}

// MD5 over the packet with a zero authenticator, followed by the secret
// (accounting requests, RFC 2866; server requests).
bool zeroVectorDigest(unsigned char const* packet, int length, char const* secret, unsigned char* out)
{
    // Hashing zeros in place of the packet's authenticator field leaves the packet itself
    // unchanged. The first four bytes are code, identifier and length, so the length must be in
    // place before this is called, and it must not be below HEADER_SIZE.
    static const unsigned char zero[RadiusPacket::AUTH_VECTOR_LENGTH] = {};
    Md5 md5;
    md5.update(packet, 4);
    md5.update(zero, sizeof zero);
    md5.update(packet + RadiusPacket::HEADER_SIZE, static_cast<size_t>(length - RadiusPacket::HEADER_SIZE));
    md5.update(secret, strlen(secret));
    return md5.final(out);
}

} // namespace

// retry 0 and built false make the first prepareReq build the list and pack a new request; lastCmd
// gets its real value when the list is built.
RadiusPacket::RadiusPacket(int port_, int channel_, int time_)
    : port(port_),
      channel(channel_),
      requestList(nullptr),
      replyList(nullptr),
      code(0),
      identifier(0),
      requestAuth(),
      timeout(0),
      retry(0),
      time(time_),
      lastCmd(AUTH),
      lastEvent(Event::PHONE_ON_HOOK),
      serverRetry(0),
      callStart(0),
      server(0),
      built(false)
{
}

RadiusPacket::~RadiusPacket()
{
    // The packet owns both lists, so no pair may be used after it is gone.
    avpairFree(requestList);
    avpairFree(replyList);
    OPENSSL_cleanse(requestAuth, sizeof requestAuth);
}

// Hashes a and then b as one message, so the caller need not join them in a buffer first.
void RadiusPacket::md5Calc(unsigned char* out, void const* a, unsigned aLength, void const* b, unsigned bLength)
{
    Md5 md5;
    md5.update(a, aLength);
    md5.update(b, bLength);
    md5.final(out);
}

unsigned char RadiusPacket::genRandom8()
{
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1)
        qv_random_bytes(&byte, 1);
    return byte;
}

bool RadiusPacket::buildRequestList(RadiusCmd cmd)
{
    ConfigManager* config = ConfigManager::getInstance();
    // Without an account, which includes the device's own request at DEVICE_PORT, the list
    // describes the device instead of a user: versions, MAC address and the users of the ports.
    SIPAccount* account = port < DEVICE_PORT ? config->getSIPAccountByPort(port) : nullptr;
    RadiusLines* lines = RadiusLines::get();

    auto addInt = [this](int number, uint32_t value, int vendor) {
        return avpairAdd(&requestList, number, &value, 4, vendor) != nullptr;
    };
    auto addText = [this](int number, char const* text, int vendor) {
        return avpairAdd(&requestList, number, orEmpty(text), -1, vendor) != nullptr;
    };

    if (!addText(32, config->getProductModel(), RADIUS_VENDOR) || !addInt(62, PORT_COUNT, RADIUS_VENDOR))
        return false;
    if (account != nullptr) {
        if (!addInt(5, static_cast<uint32_t>(port), RADIUS_VENDOR) ||
            !addText(PW_USER_NAME, account->getAuthId(), 0))
            return false;
        if (cmd == AUTH && !addText(PW_PASSWORD, account->getPassword(), 0))
            return false;
    } else {
        char text[150];
        snprintf(text, sizeof text, "Program:%s Bootloader:%s Core:%s Base:%s", orEmpty(config->getProgVersion()),
                 orEmpty(config->getBootVersion()), orEmpty(config->getCoreVersion()),
                 orEmpty(config->getBaseVersion()));
        // text holds at most 149 characters, as snprintf cuts longer output, so it stays within
        // the 253 that a pair can store.
        if (!addText(33, text, RADIUS_VENDOR))
            return false;
        unsigned char const* mac = NetworkMonitor::getInstance()->getMyWANMacAddr();
        snprintf(text, sizeof text, "DEVICE:%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                 mac[5]);
        if (!addText(34, text, RADIUS_VENDOR))
            return false;
        for (int p = 0; p < ConfigManager::PORTS; ++p) {
            SIPAccount* a = config->getSIPAccountByPort(p);
            // Ports are counted from 1 in this text: port 0 with the user alice gives "1:alice",
            // and a port without an account gives "1:".
            snprintf(text, sizeof text, "%d:%s", p + 1, a != nullptr ? orEmpty(a->getAuthId()) : "");
            if (!addText(1, text, RADIUS_VENDOR))
                return false;
        }
    }
    if (!addInt(PW_NAS_IP_ADDRESS, nasAddress(), 0))
        return false;
    if (cmd == ACCT_START || cmd == ACCT_STOP) {
        if (!addInt(PW_ACCT_STATUS_TYPE, static_cast<uint32_t>(cmd), 0))
            return false;
        // A stop with time 0 carries no numbers but still gets its session time of 0 below.
        if (!(cmd == ACCT_STOP && time == 0)) {
            std::string number;
            char const* userId = account != nullptr ? account->getUserId() : nullptr;
            bool caller = lines != nullptr && lines->getIsCaller(port, channel);
            if (lines != nullptr)
                lines->getLastNumber(caller ? RadiusLines::DIALLED : RadiusLines::RECEIVED, port, number);
            // The roles swap with the direction: on an outgoing call the called party is the
            // dialled number and the calling party the account's user, on an incoming one the
            // reverse. If no number is known, the attribute is sent empty.
            char const* called = caller ? number.c_str() : orEmpty(userId);
            char const* calling = caller ? orEmpty(userId) : number.c_str();
            if (!addText(PW_CALLED_STATION_ID, called, 0) || !addText(PW_CALLING_STATION_ID, calling, 0))
                return false;
        }
        if (cmd == ACCT_STOP && !addInt(PW_ACCT_SESSION_TIME, static_cast<uint32_t>(time), 0))
            return false;
    }
    // Set last, so prepareReq reuses a list only after it was completed.
    built = true;
    lastCmd = cmd;
    return true;
}

int RadiusPacket::prepareReq(char* buffer, RadiusCmd cmd, char const* secret)
{
    secret = orEmpty(secret);
    if (!built && !buildRequestList(cmd))
        return -1;
    // The delay is replaced, not added, so a repeated start carries a single one with the present
    // value of time.
    if (cmd == ACCT_START) {
        avpairDelete(&requestList, PW_ACCT_DELAY_TIME, 0);
        uint32_t delay = static_cast<uint32_t>(time);
        if (avpairAdd(&requestList, PW_ACCT_DELAY_TIME, &delay, 4, 0) == nullptr)
            return -1;
    }
    // retry is only read here; counting it up is left to the caller.
    if (retry == 0) {
        code = cmd == AUTH ? ACCESS_REQUEST : ACCOUNTING_REQUEST;
        return packNew(buffer, secret);
    }
    // A start may carry a new delay, and its authenticator is a digest over the contents. It is
    // therefore packed anew with a new identifier, and answers to the earlier transmission no
    // longer match.
    if (lastCmd == ACCT_START)
        return packNew(buffer, secret);
    // The other requests keep identifier and authenticator, so an answer to an earlier
    // transmission still matches.
    return packAgain(buffer, secret);
}

int RadiusPacket::packNew(char* buffer, char const* secret)
{
    pw_auth_hdr* packet = reinterpret_cast<pw_auth_hdr*>(buffer);
    identifier = genRandom8();
    packet->code = code;
    packet->id = identifier;
    if (code == ACCESS_REQUEST) {
        // Chosen before packing: the password hiding uses it.
        if (RAND_bytes(requestAuth, AUTH_VECTOR_LENGTH) != 1)
            return -1;
        memcpy(packet->vector, requestAuth, AUTH_VECTOR_LENGTH);
    } else {
        memset(packet->vector, 0, AUTH_VECTOR_LENGTH);
    }
    // buffer must hold BUFFER_SIZE bytes; the header's share is taken off because packList counts
    // attributes alone.
    int n = packList(requestList, secret, packet, BUFFER_SIZE - HEADER_SIZE);
    if (n < 0)
        return -1;
    int length = HEADER_SIZE + n;
    setLengthField(packet, length);
    if (code != ACCESS_REQUEST) {
        // Runs after the length is written, since the digest covers it. The result is kept in
        // requestAuth as well, because the server's answer is hashed over it.
        if (!zeroVectorDigest(reinterpret_cast<unsigned char*>(buffer), length, secret, requestAuth))
            return -1;
        memcpy(packet->vector, requestAuth, AUTH_VECTOR_LENGTH);
    }
    return length;
}

int RadiusPacket::packAgain(char* buffer, char const* secret)
{
    pw_auth_hdr* packet = reinterpret_cast<pw_auth_hdr*>(buffer);
    packet->code = code;
    packet->id = identifier;
    memcpy(packet->vector, requestAuth, AUTH_VECTOR_LENGTH);
    int n = packList(requestList, secret, packet, BUFFER_SIZE - HEADER_SIZE);
    if (n < 0)
        return -1;
    setLengthField(packet, HEADER_SIZE + n);
    return HEADER_SIZE + n;
}

// The packet's authenticator must be filled in before the call, as password hiding reads it.
// Returns the attribute bytes without the header, 0 for an empty list, or -1 when an attribute
// does not fit.
int RadiusPacket::packList(value_pair const* list, char const* secret, pw_auth_hdr* packet, int capacity)
{
    secret = orEmpty(secret);
    unsigned char* start = attributesOf(packet);
    unsigned char* out = start;
    for (value_pair const* vp = list; vp != nullptr; vp = vp->next) {
        int number = vp->attribute & 0xff;
        int vendor = (vp->attribute >> 16) & 0xffff;
        bool password = vendor == 0 && (vp->attribute & 0xffff) == PW_PASSWORD;

        // Size of the value as written. A hidden password is cut to
        // MAX_PASSWORD and padded with zero bytes to whole 16-byte blocks
        // (an empty one to one block).
        int plain = static_cast<int>(vp->value) > MAX_PASSWORD ? MAX_PASSWORD : static_cast<int>(vp->value);
        int valueLength;
        if (password) {
            // Rounds up to whole blocks: 20 characters give (20 + 15) / 16 * 16 = 32 bytes, and 16
            // stay 16.
            valueLength = plain == 0 ? 16 : (plain + 15) / 16 * 16;
        } else if (vp->type == PW_TYPE_STRING) {
            valueLength = static_cast<int>(vp->value);
        } else {
            valueLength = 4;
        }
        int attrLength = valueLength + 2;
        // A vendor attribute is wrapped in six more bytes: type, length and the four of the vendor
        // number. With the limit of 255 below, a vendor string can have 247 bytes, a standard one
        // 253.
        int total = vendor != 0 ? attrLength + 6 : attrLength;
        if (total > 255 || (out - start) + total > capacity)
            return -1;

        if (vendor != 0) {
            *out++ = PW_VENDOR_SPECIFIC;
            *out++ = static_cast<unsigned char>(total);
            putBig32(out, static_cast<uint32_t>(vendor));
            out += 4;
        }
        *out++ = static_cast<unsigned char>(number);
        *out++ = static_cast<unsigned char>(attrLength);
        if (password) {
            // RFC 2865 5.2: c(i) = p(i) xor MD5(secret + c(i-1)), c(0) = the
            // request authenticator.
            unsigned char const* previous = packet->vector;
            for (int block = 0; block < valueLength; block += 16) {
                unsigned char hash[AUTH_VECTOR_LENGTH];
                md5Calc(hash, secret, static_cast<unsigned>(strlen(secret)), previous, AUTH_VECTOR_LENGTH);
                for (int i = 0; i < 16; ++i) {
                    int at = block + i;
                    unsigned char p = at < plain ? static_cast<unsigned char>(vp->text[at]) : 0;
                    out[at] = p ^ hash[i];
                }
                // The next block is chained to the hidden bytes just written, not to the plain
                // ones. out must therefore stay at the start of the value until the loop is done.
                previous = out + block;
                OPENSSL_cleanse(hash, sizeof hash);
            }
        } else if (vp->type == PW_TYPE_STRING) {
            memcpy(out, vp->text, static_cast<size_t>(valueLength));
        } else {
            putBig32(out, vp->value);
        }
        out += valueLength;
    }
    return static_cast<int>(out - start);
}

int RadiusPacket::checkReply(pw_auth_hdr const* reply, int bufferSize, char const* secret,
                             unsigned char const* requestAuth, unsigned char identifier)
{
    secret = orEmpty(secret);
    unsigned char const* bytes = reinterpret_cast<unsigned char const*>(reply);
    int length = lengthField(bytes);
    if (length < HEADER_SIZE || length > MAX_LENGTH) {
        QV_LOG(DEBUG, "Received Radius response with invalid length");
        return -2;
    }
    // The reply and the secret are hashed one after the other, so nothing
    // is appended to the reply in its buffer; the reply itself must lie in
    // it.
    if (bufferSize < length) {
        QV_LOG(DEBUG, "No enough buffer space to verify Radius response");
        return -2;
    }
    // Compared before any hashing, so an answer to another request is turned away cheaply.
    if (reply->id != identifier) {
        QV_LOG(DEBUG, "Received non-matching ID in Radius response");
        return -2;
    }
    // Hashes the reply as if its authenticator field held that of the request, which ties the
    // answer to this very request and to the shared secret.
    unsigned char digest[AUTH_VECTOR_LENGTH];
    Md5 md5;
    md5.update(bytes, 4);
    md5.update(requestAuth, AUTH_VECTOR_LENGTH);
    md5.update(bytes + HEADER_SIZE, static_cast<size_t>(length - HEADER_SIZE));
    md5.update(secret, strlen(secret));
    if (!md5.final(digest) || CRYPTO_memcmp(digest, reply->vector, AUTH_VECTOR_LENGTH) != 0) {
        QV_LOG(DEBUG, "Received invalid digest in Radius response");
        return -2;
    }
    return 0;
}

int RadiusPacket::recvResponse(void const* reply, int received, char const* secret)
{
    unsigned char const* bytes = static_cast<unsigned char const*>(reply);
    // The size test comes first so that the length bytes are read only when they were received.
    // Extra bytes behind the stated length are tolerated.
    if (received < HEADER_SIZE || received < lengthField(bytes))
        return RESULT_SHORT;
    pw_auth_hdr const* header = static_cast<pw_auth_hdr const*>(reply);
    int result = checkReply(header, received, secret, requestAuth, identifier);
    int length = lengthField(bytes);
    if (length > HEADER_SIZE) {
        avpairFree(replyList);
        replyList = avpairGen(nullptr, bytes + HEADER_SIZE, length - HEADER_SIZE, 0);
    }
    if (result != 0)
        return RESULT_INVALID;
    // A reply that passed the check but has another code, such as an Access-Challenge, counts as
    // invalid.
    switch (header->code) {
    case ACCESS_ACCEPT:
    case ACCOUNTING_RESPONSE:
        return RESULT_ACCEPTED;
    case ACCESS_REJECT:
        return RESULT_REJECTED;
    default:
        return RESULT_INVALID;
    }
}

RadiusPacket::ServerCheck RadiusPacket::checkUpdate(unsigned char const* packet, int n, char const* secret)
{
    // An update request is a bare header, so its stated length must be exactly HEADER_SIZE.
    if (packet == nullptr || n < HEADER_SIZE || lengthField(packet) != HEADER_SIZE)
        return SERVER_REQUEST_BAD_LENGTH;
    unsigned char digest[AUTH_VECTOR_LENGTH];
    if (!zeroVectorDigest(packet, HEADER_SIZE, orEmpty(secret), digest) ||
        CRYPTO_memcmp(digest, packet + 4, AUTH_VECTOR_LENGTH) != 0)
        return SERVER_REQUEST_BAD_DIGEST;
    return SERVER_REQUEST_VALID;
}

RadiusPacket::ServerCheck RadiusPacket::checkCutLine(unsigned char const* packet, int n, char const* secret,
                                                     int& port)
{
    // DEVICE_PORT stays as the answer when the request names no usable port, also on the failing
    // returns.
    port = DEVICE_PORT;
    if (packet == nullptr || n < HEADER_SIZE)
        return SERVER_REQUEST_BAD_LENGTH;
    int length = lengthField(packet);
    if (length < HEADER_SIZE || length > n)
        return SERVER_REQUEST_BAD_LENGTH;
    unsigned char digest[AUTH_VECTOR_LENGTH];
    if (!zeroVectorDigest(packet, length, orEmpty(secret), digest) ||
        CRYPTO_memcmp(digest, packet + 4, AUTH_VECTOR_LENGTH) != 0)
        return SERVER_REQUEST_BAD_DIGEST;
    // Only the first attribute is examined, and only after the digest matched. The bytes 28, 6, 0,
    // 0, 0, 3 name port 3; a value of DEVICE_PORT or more leaves port unchanged while the request
    // still counts as valid.
    unsigned char const* attr = packet + HEADER_SIZE;
    if (length >= HEADER_SIZE + 6 && attr[0] == PW_IDLE_TIMEOUT && attr[1] == 6) {
        uint32_t value = (uint32_t(attr[2]) << 24) | (uint32_t(attr[3]) << 16) | (uint32_t(attr[4]) << 8) | attr[5];
        if (value < static_cast<uint32_t>(DEVICE_PORT))
            port = static_cast<int>(value);
    }
    return SERVER_REQUEST_VALID;
}
