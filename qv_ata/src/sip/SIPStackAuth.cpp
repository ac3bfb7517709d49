// SIPStack: digest authentication (RFC 2617 as used by SIP, RFC 3261 section
// 22). Answers the WWW-Authenticate and Proxy-Authenticate challenges of the
// account's servers, keeps the last REGISTER challenge for pre-emptive
// credentials, and checks the answers to the gateway's own challenges.
//
// The gateway's own nonce is "<seconds>.<16 random hex>.<hex HMAC-SHA256 of
// the two parts before it>" under a secret drawn once per process: a peer
// can read its time but cannot make one up, every challenge gets its own
// nonce, and authenticate() accepts each nonce once only.
//
// Locks: authMutex guards registerChallenge, lastNonce, nonceCount and
// usedNonces. It is taken under the stack lock (the stack thread saves
// challenges in its callbacks) and never the other way round.
#include "SIPStack.h"

#include "Lock.h"
#include "MD5Auth.h"
#include "SIPRequest.h"
#include "SIPTransaction.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// Seconds for which the gateway's own nonce is accepted after it was made.
const long NONCE_LIFETIME = 30;
// Hexadecimal characters of the nonce's random part and of its HMAC-SHA256.
const size_t NONCE_SALT_HEX = 16;
const size_t NONCE_MAC_HEX = 64;
// Decimal digits of the nonce's time (enough for any time_t we make, and
// small enough that adding the lifetime cannot overflow).
const size_t NONCE_TIME_DIGITS_MAX = 18;

// The text without one pair of surrounding double quotes.
std::string unquote(char const* text)
{
    if (text == nullptr)
        return std::string();
    size_t n = strlen(text);
    if (n >= 2 && text[0] == '"' && text[n - 1] == '"')
        return std::string(text + 1, n - 2);
    return std::string(text);
}

bool isTrue(char const* text)
{
    return text != nullptr && (strcasecmp(text, "true") == 0 || strcasecmp(text, "\"true\"") == 0);
}

char* dup(char const* text)
{
    return osip_strdup(text);
}

char* quoted(char const* text)
{
    size_t n = strlen(text) + 3;
    auto* out = static_cast<char*>(osip_malloc(n));
    if (out != nullptr)
        snprintf(out, n, "\"%s\"", text);
    return out;
}

// The per-process secret of the gateway's own nonces.
struct NonceSecret {
    unsigned char key[32];
    NonceSecret() { qv_random_bytes(key, sizeof(key)); }
};

NonceSecret const& nonceSecret()
{
    static NonceSecret secret;  // initialised once, thread-safe
    return secret;
}

void toHex(unsigned char const* data, size_t length, char* out)
{
    static const char c_hex[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = c_hex[data[i] >> 4];
        out[2 * i + 1] = c_hex[data[i] & 0x0f];
    }
    out[2 * length] = '\0';
}

bool isLowerHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Hexadecimal HMAC-SHA256 of the signed text (time and random part):
// NONCE_MAC_HEX characters and a NUL.
bool nonceMac(char const* signedText, size_t length, char out[NONCE_MAC_HEX + 1])
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    NonceSecret const& secret = nonceSecret();
    if (HMAC(EVP_sha256(), secret.key, sizeof(secret.key), reinterpret_cast<unsigned char const*>(signedText),
             length, mac, &macLength) == nullptr ||
        macLength * 2 != NONCE_MAC_HEX)
        return false;
    toHex(mac, macLength, out);
    return true;
}

// Reads a nonce made by makeNonce: true with its time when the text has the
// form and its HMAC is ours.
bool readOwnNonce(std::string const& nonce, long long& seconds)
{
    size_t digits = 0;
    while (digits < nonce.size() && nonce[digits] >= '0' && nonce[digits] <= '9')
        ++digits;
    size_t signedLength = digits + 1 + NONCE_SALT_HEX;
    if (digits == 0 || digits > NONCE_TIME_DIGITS_MAX || nonce.size() != signedLength + 1 + NONCE_MAC_HEX ||
        nonce[digits] != '.' || nonce[signedLength] != '.')
        return false;
    for (size_t i = digits + 1; i < signedLength; ++i) {
        if (!isLowerHex(nonce[i]))
            return false;
    }
    char expected[NONCE_MAC_HEX + 1];
    if (!nonceMac(nonce.data(), signedLength, expected))
        return false;
    if (CRYPTO_memcmp(expected, nonce.data() + signedLength + 1, NONCE_MAC_HEX) != 0)
        return false;
    long long value = 0;
    for (size_t i = 0; i < digits; ++i)
        value = value * 10 + (nonce[i] - '0');
    seconds = value;
    return true;
}

// Removes and frees every entry of a list of Authorization or
// Proxy-Authorization headers.
void clearAuthorizations(osip_list_t* list)
{
    while (!osip_list_eol(list, 0)) {
        auto* a = static_cast<osip_authorization_t*>(osip_list_get(list, 0));
        osip_list_remove(list, 0);
        osip_authorization_free(a);
    }
}

bool acceptedAlgorithm(char const* algorithm)
{
    for (char const* ok : {"MD5", "\"MD5\"", "MD5-sess", "\"MD5-sess\""}) {
        if (strcasecmp(algorithm, ok) == 0)
            return true;
    }
    return false;
}

} // namespace

void SIPStack::saveRegisterChallenge(osip_message_t* response)
{
    // Only a challenge to one of our REGISTERs is kept.
    if (response == nullptr || (response->status_code != 401 && response->status_code != 407) ||
        response->cseq == nullptr || response->cseq->method == nullptr ||
        strcasecmp(response->cseq->method, "REGISTER") != 0)
        return;
    osip_message_t* copy = nullptr;
    if (osip_message_clone(response, &copy) != OSIP_SUCCESS || copy == nullptr)
        return;
    // A stale mark belongs to the moment it was sent; pre-emptive answers
    // built from the copy later must not restart the nonce count.
    for (int i = 0;; ++i) {
        osip_www_authenticate_t* www = nullptr;
        osip_proxy_authenticate_t* proxyAuth = nullptr;
        osip_message_get_www_authenticate(copy, i, &www);
        osip_message_get_proxy_authenticate(copy, i, &proxyAuth);
        if (www == nullptr && proxyAuth == nullptr)
            break;
        for (osip_www_authenticate_t* c : {www, proxyAuth}) {
            if (c != nullptr && isTrue(c->stale)) {
                osip_free(c->stale);
                c->stale = nullptr;
            }
        }
    }
    osip_message_force_update(copy);
    Lock guard(authMutex);
    if (registerChallenge != nullptr)
        osip_message_free(registerChallenge);
    registerChallenge = copy;
}

bool SIPStack::addAuthInfo(osip_message_t* request, osip_message_t* response)
{
    if (request == nullptr || response == nullptr)
        return false;
    osip_www_authenticate_t* www = nullptr;
    osip_proxy_authenticate_t* proxyAuth = nullptr;
    osip_message_get_www_authenticate(response, 0, &www);
    osip_message_get_proxy_authenticate(response, 0, &proxyAuth);
    if (www == nullptr && proxyAuth == nullptr)
        return false;

    // One lock over the whole answer: the nonce and its count move together
    // and no other answer takes the same count.
    Lock guard(authMutex);
    if (www != nullptr)
        clearAuthorizations(&request->authorizations);
    if (proxyAuth != nullptr)
        clearAuthorizations(&request->proxy_authorizations);
    osip_message_force_update(request);

    for (int i = 0;; ++i) {
        www = nullptr;
        proxyAuth = nullptr;
        osip_message_get_www_authenticate(response, i, &www);
        osip_message_get_proxy_authenticate(response, i, &proxyAuth);
        if (www == nullptr && proxyAuth == nullptr)
            break;
        for (int kind = 0; kind < 2; ++kind) {
            osip_www_authenticate_t* challenge = kind == 0 ? www : proxyAuth;
            if (challenge == nullptr)
                continue;
            char const* nonce = challenge->nonce != nullptr ? challenge->nonce : "\"\"";
            if (isTrue(challenge->stale)) {
                nonceCount = 1;
            } else if (lastNonce == nullptr || strcmp(lastNonce, nonce) != 0) {
                osip_free(lastNonce);
                lastNonce = dup(nonce);
                nonceCount = 1;
            }
            osip_authorization_t* answer = nullptr;
            bool built = kind == 0 ? createAuthorizationHeader(request, challenge, &answer)
                                   : createProxyAuthorizationHeader(request, challenge, &answer);
            if (built && answer != nullptr) {
                osip_list_add(kind == 0 ? &request->authorizations : &request->proxy_authorizations, answer,
                              -1);
                osip_message_force_update(request);
            }
        }
    }
    return true;
}

namespace {

// Builds one answer to a challenge; the caller holds the stack's authMutex
// and passes its nonce count (advanced here when the answer uses qop).
bool buildAnswer(osip_message_t* request, osip_www_authenticate_t* challenge, bool authIntCaseSensitive,
                 char const* user, char const* password, unsigned int& nonceCount, osip_authorization_t** out)
{
    if (out == nullptr)
        return false;
    *out = nullptr;
    if (request == nullptr || request->req_uri == nullptr)
        return false;
    char* digestUri = nullptr;
    if (osip_uri_to_str(request->req_uri, &digestUri) != OSIP_SUCCESS || digestUri == nullptr)
        return false;
    std::string uri(digestUri);
    osip_free(digestUri);

    if (challenge == nullptr || challenge->auth_type == nullptr || strcasecmp(challenge->auth_type, "Digest") != 0 ||
        challenge->realm == nullptr)
        return false;
    char const* nonce = challenge->nonce != nullptr ? challenge->nonce : "\"\"";
    char const* algorithmText = challenge->algorithm != nullptr ? challenge->algorithm : "MD5";
    if (!acceptedAlgorithm(algorithmText))
        return false;
    std::string algorithm = unquote(algorithmText);

    // qop: "auth-int" only when it is the one option offered.
    char const* qop = nullptr;
    if (challenge->qop_options != nullptr && strlen(challenge->qop_options) > 3) {
        std::string options = unquote(challenge->qop_options);
        bool authInt = authIntCaseSensitive ? options == "auth-int" : strcasecmp(options.c_str(), "auth-int") == 0;
        qop = authInt ? "auth-int" : "auth";
    }
    char nc[9] = "";
    char cnonce[9] = "";
    if (qop != nullptr) {
        snprintf(nc, sizeof(nc), "%08x", nonceCount);
        ++nonceCount;
        MD5Auth::newCnonce(cnonce);
    }

    std::string realm = unquote(challenge->realm);
    std::string nonceValue = unquote(nonce);
    MD5Auth digest(user, password);
    char ha1[MD5Auth::HASH_HEX_LEN + 1];
    char hEntity[MD5Auth::HASH_HEX_LEN + 1] = "";
    char response[MD5Auth::HASH_HEX_LEN + 1];
    digest.digestCalcHA1(algorithm.c_str(), realm.c_str(), nonceValue.c_str(), qop != nullptr ? cnonce : nullptr,
                         ha1);
    if (qop != nullptr && strcmp(qop, "auth-int") == 0) {
        osip_body_t* body = nullptr;
        char* bodyText = nullptr;
        size_t bodyLength = 0;
        osip_message_get_body(request, 0, &body);
        if (body != nullptr && osip_body_to_str(body, &bodyText, &bodyLength) == OSIP_SUCCESS && bodyText != nullptr)
            digest.digestCalcHEntity(reinterpret_cast<unsigned char const*>(bodyText),
                                     static_cast<unsigned int>(bodyLength), hEntity);
        else
            digest.digestCalcHEntity(nullptr, 0, hEntity);
        osip_free(bodyText);
    }
    char const* method = request->sip_method != nullptr ? request->sip_method : "";
    digest.digestCalcResponse(ha1, nonceValue.c_str(), qop != nullptr ? nc : nullptr,
                              qop != nullptr ? cnonce : nullptr, qop, method, uri.c_str(), hEntity, response);

    osip_authorization_t* answer = nullptr;
    if (osip_authorization_init(&answer) != OSIP_SUCCESS)
        return false;
    answer->auth_type = dup("Digest");
    answer->realm = dup(challenge->realm);
    answer->nonce = dup(nonce);
    if (challenge->opaque != nullptr)
        answer->opaque = dup(challenge->opaque);
    answer->username = quoted(user);
    answer->uri = quoted(uri.c_str());
    answer->algorithm = dup(algorithm.c_str());
    if (qop != nullptr) {
        answer->message_qop = dup(qop);
        answer->nonce_count = dup(nc);
        answer->cnonce = quoted(cnonce);
    }
    answer->response = quoted(response);
    OPENSSL_cleanse(ha1, sizeof(ha1));
    OPENSSL_cleanse(response, sizeof(response));
    *out = answer;
    return true;
}

} // namespace

bool SIPStack::createAuthorizationHeader(osip_message_t* request, osip_www_authenticate_t* challenge,
                                         osip_authorization_t** out)
{
    Lock guard(authMutex);
    return buildAnswer(request, challenge, true, authId[0] != '\0' ? authId : userId, password, nonceCount, out);
}

bool SIPStack::createProxyAuthorizationHeader(osip_message_t* request, osip_proxy_authenticate_t* challenge,
                                              osip_proxy_authorization_t** out)
{
    Lock guard(authMutex);
    return buildAnswer(request, challenge, false, authId[0] != '\0' ? authId : userId, password, nonceCount, out);
}

void SIPStack::makeNonce(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return;
    unsigned char salt[NONCE_SALT_HEX / 2];
    qv_random_bytes(salt, sizeof(salt));
    char saltHex[NONCE_SALT_HEX + 1];
    toHex(salt, sizeof(salt), saltHex);
    char signedText[64];
    int n = snprintf(signedText, sizeof(signedText), "%lld.%s", static_cast<long long>(qv_time()), saltHex);
    char mac[NONCE_MAC_HEX + 1];
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(signedText) ||
        !nonceMac(signedText, static_cast<size_t>(n), mac)) {
        buffer[0] = '\0';
        return;
    }
    snprintf(buffer, size, "%s.%s", signedText, mac);
}

bool SIPStack::authenticate(osip_message_t* request)
{
    if (request == nullptr)
        return false;
    osip_authorization_t* answer = nullptr;
    osip_message_get_authorization(request, 0, &answer);
    if (answer == nullptr)
        return false;
    if (answer->nonce == nullptr || answer->cnonce == nullptr || answer->nonce_count == nullptr ||
        answer->uri == nullptr || answer->response == nullptr || answer->realm == nullptr)
        return false;
    // Without a password anybody could answer: the device-control requests
    // are refused then.
    if (password[0] == '\0') {
        QV_LOG(WARNING, "SIPStack::authenticate: no password set for the account, request refused");
        return false;
    }
    std::string nonce = unquote(answer->nonce);
    long long made = 0;
    if (!readOwnNonce(nonce, made)) {
        QV_LOG(INFO, "SIPStack::authenticate: nonce not issued by this gateway");
        return false;
    }
    long long now = static_cast<long long>(qv_time());
    if (made > now || !(now < made + NONCE_LIFETIME)) {
        QV_LOG(INFO, "SIPStack::authenticate: nonce expired or not yet valid");
        return false;
    }

    std::string cnonce = unquote(answer->cnonce);
    std::string nc = unquote(answer->nonce_count);
    std::string uri = unquote(answer->uri);
    std::string realm = unquote(answer->realm);
    std::string received = unquote(answer->response);
    char const* method = request->sip_method != nullptr ? request->sip_method : "";

    MD5Auth digest(authId, password);
    char ha1[MD5Auth::HASH_HEX_LEN + 1];
    char hEntity[MD5Auth::HASH_HEX_LEN + 1] = "";
    char expected[MD5Auth::HASH_HEX_LEN + 1];
    digest.digestCalcHA1("MD5", realm.c_str(), nonce.c_str(), cnonce.c_str(), ha1);
    digest.digestCalcResponse(ha1, nonce.c_str(), nc.c_str(), cnonce.c_str(), "auth", method, uri.c_str(), hEntity,
                              expected);
    bool match = received.size() == MD5Auth::HASH_HEX_LEN &&
                 CRYPTO_memcmp(expected, received.data(), MD5Auth::HASH_HEX_LEN) == 0;
    OPENSSL_cleanse(ha1, sizeof(ha1));
    OPENSSL_cleanse(expected, sizeof(expected));
    if (!match) {
        QV_LOG(INFO, "SIPStack::authenticate: credentials do not match");
        return false;
    }

    // Single use: a nonce that already let one request through lets no
    // other through. Entries past the nonce lifetime can go.
    Lock guard(authMutex);
    for (auto it = usedNonces.begin(); it != usedNonces.end();) {
        if (now - it->first >= NONCE_LIFETIME)
            it = usedNonces.erase(it);
        else
            ++it;
    }
    for (auto const& used : usedNonces) {
        if (used.second == nonce) {
            QV_LOG(INFO, "SIPStack::authenticate: nonce already used");
            return false;
        }
    }
    usedNonces.emplace_back(static_cast<long>(made), nonce);
    return true;
}

bool SIPStack::authenticate(SIPRequest* request)
{
    return request != nullptr && authenticate(request->getMessage());
}

namespace {

std::string dottedAddress(unsigned int address)
{
    char text[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

} // namespace

bool SIPStack::acceptsChallenge(SIPTransaction* transaction, osip_message_t* challenge)
{
    if (transaction == nullptr || challenge == nullptr)
        return false;
    unsigned int address = transaction->getSourceIP();
    unsigned short from = transaction->getSourcePort();
    bool trusted = isFromAccountServer(address, from) ||
                   (transaction->getRedirectedByServer() && address != 0 && address == transaction->getTargetIP());
    if (!trusted) {
        QV_LOG(INFO, "SIPStack(" << stackNumber << ")::acceptsChallenge: Challenge from " << dottedAddress(address)
                                 << ":" << from << " is not from a server of the account, not answered");
        return false;
    }
    // The account's servers may each challenge in a realm of their own (a
    // proxy often has another than the registrar): the sender decides.
    return true;
}
