// SIPStack: the builders of out-of-dialog requests (the common skeleton, the
// INVITE through the proxy, the direct IP call INVITE, REGISTER,
// un-REGISTER and the message-summary SUBSCRIBE), the routing step for the
// outbound proxy, and small text helpers of the stack.
//
// Threads: the builders run on signalling threads while the stack thread
// runs. The Call-ID counter, the three CSeq counters and the kept REGISTER
// Call-ID, REGISTER From tag and SUBSCRIBE Call-ID are read and changed only
// under the stack lock (held for those few statements), so two requests
// built at once never share a Call-ID or CSeq and never see a half-made
// kept value. The outbound proxy route is read under the connection lock,
// which guards its replacement.
#include "SIPStack.h"

#include "ConfigManager.h"
#include "DNS.h"
#include "Lock.h"
#include "SIPRequest.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// Builds outgoing SIP requests as oSIP messages wrapped in SIPRequest, and holds the routing,
// contact, text and sender-matching helpers around them. Each builder starts from createRequest,
// which supplies Call-ID, CSeq, Via and the common headers, then adds To, From, Contact and its
// own headers. Proxy-bound requests pass through addRecordRoute once To is set, because the
// Request-URI may be copied from it. A builder that fails midway releases the half-made message
// and returns null. The sender checks compare a packet's source with the configured servers and
// with what the resolver has found.
std::string format(char const* pattern, ...) __attribute__((format(printf, 1, 2)));

// Formats into a fixed buffer, so a result longer than 1023 characters is cut there.
std::string format(char const* pattern, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, pattern);
    vsnprintf(buffer, sizeof(buffer), pattern, args);
    va_end(args);
    return std::string(buffer);
}

// Common failure exit of the builders: it releases the oSIP message, then the wrapper, and returns
// null so that a builder can leave with one statement.
SIPRequest* discard(SIPMessage* request)
{
    request->freeMessage();
    delete request;
    return nullptr;
}

// Success from oSIP is not enough by itself; the header must really exist, because the routing
// step copies its URL.
bool setTo(osip_message_t* m, char const* text)
{
    return text != nullptr && osip_message_set_to(m, text) == OSIP_SUCCESS && m->to != nullptr;
}

// From of the text with the display name (when given) and tag (owned by
// osip afterwards). False when oSIP refuses the text.
bool setFrom(osip_message_t* m, char const* text, char const* displayName, char* tag)
{
    // The tag is released on failure too, so the caller gives it up in either case and must not
    // free it afterwards.
    if (osip_message_set_from(m, text) != OSIP_SUCCESS || m->from == nullptr) {
        osip_free(tag);
        return false;
    }
    if (displayName != nullptr && displayName[0] != '\0') {
        // The name parsed from the text is released before it is replaced, otherwise it would
        // leak.
        osip_free(m->from->displayname);
        m->from->displayname = osip_strdup(displayName);
    }
    if (tag != nullptr)
        osip_from_set_tag(m->from, tag);
    return true;
}

// "<tel:X>": a one-character tel number that oSIP does not take as a To.
bool setSingleCharacterTelTo(osip_message_t* m, char const* text)
{
    // Seven characters are the five of "<tel:", the single character and the closing bracket, so
    // in "<tel:9>" the 9 sits at index 5.
    if (strlen(text) != 7 || strncmp(text, "<tel:", 5) != 0)
        return false;
    osip_to_t* to = nullptr;
    osip_uri_t* uri = nullptr;
    if (osip_to_init(&to) != OSIP_SUCCESS)
        return false;
    if (osip_uri_init(&uri) != OSIP_SUCCESS) {
        osip_to_free(to);
        return false;
    }
    osip_uri_set_scheme(uri, osip_strdup("tel"));
    // The character is stored as the URI's host, with no user part: "<tel:9>" gives scheme tel and
    // host 9.
    char host[2] = {text[5], '\0'};
    osip_uri_set_host(uri, osip_strdup(host));
    osip_to_set_url(to, uri);
    m->to = to;
    return true;
}

// Replaces the Request-URI.
void setRequestUri(osip_message_t* m, osip_uri_t* uri)
{
    // The message takes ownership of uri. A null, as from a failed parse or clone, leaves the
    // present Request-URI in place.
    if (uri == nullptr)
        return;
    if (m->req_uri != nullptr)
        osip_uri_free(m->req_uri);
    m->req_uri = uri;
}

// Returns a URI the caller owns, or null when the text does not parse; the half-filled URI is
// freed here.
osip_uri_t* parseUri(std::string const& text)
{
    osip_uri_t* uri = nullptr;
    if (osip_uri_init(&uri) != OSIP_SUCCESS)
        return nullptr;
    if (osip_uri_parse(uri, text.c_str()) != OSIP_SUCCESS) {
        osip_uri_free(uri);
        return nullptr;
    }
    return uri;
}

// A deep copy is needed because the message frees its Request-URI, while the source still belongs
// to the To header or the proxy route.
osip_uri_t* cloneUri(osip_uri_t const* uri)
{
    osip_uri_t* copy = nullptr;
    if (uri == nullptr || osip_uri_clone(uri, &copy) != OSIP_SUCCESS)
        return nullptr;
    return copy;
}

// Gives 0 to 15 for a hex digit in either case and -1 for anything else, so 'b' and 'B' both give
// 11. decodeURI uses the -1 to spot a broken escape.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

char const* const c_accept = "application/sdp, application/dtmf-relay";
char const* const c_accept111 = "application/sdp, application/dtmf-relay, application/sscc";

} // namespace

// Makes the skeleton shared by the builders, leaving To, From, Contact and Request-URI to them.
// REGISTER and SUBSCRIBE reuse a kept Call-ID, while other methods get a fresh one. The caller
// owns the result.
SIPMessage* SIPStack::createRequest(METHOD method)
{
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != OSIP_SUCCESS)
        return nullptr;
    char const* methodText = getMethodString(method);
    osip_message_set_method(m, osip_strdup(methodText));
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    // Status code 0 marks the message as a request; addRecordRoute tests for it when it looks for
    // a REGISTER.
    osip_message_set_status_code(m, 0);
    osip_message_set_reason_phrase(m, nullptr);
    // The wrapper holds the message from here on, so later failures go through discard instead of
    // freeing m directly.
    auto* request = new SIPRequest(m);

    unsigned int random = SIPMessage::randomNumber();
    std::string callIdNumber;
    std::string callIdHost;
    unsigned int cseq = 0;
    {
        // Counters and kept values are copied to locals inside this block, so the headers can be
        // built after the lock is released.
        Lock guard(stackMutex);
        char* kept = method == METHOD_REGISTER ? registerCallId : method == METHOD_SUBSCRIBE ? mwiSubscribeCallId : nullptr;
        if (kept != nullptr) {
            // Made once and then reused, so a refresh carries the same Call-ID as the request
            // before it. Such a Call-ID has no host part, since callIdHost stays empty.
            if (kept[0] == '\0')
                snprintf(kept, sizeof(registerCallId), "%u-%u-%u", random, static_cast<unsigned>(localPort.load()),
                         callIdCount++);
            callIdNumber = kept;
        } else {
            callIdNumber = format("%u-%u-%u", random, static_cast<unsigned>(localPort.load()), callIdCount++);
            // The host part hides the address: every digit becomes a letter.
            callIdHost = host;
            for (char& c : callIdHost) {
                if (c >= '0' && c <= '9')
                    c = static_cast<char>('A' + (c - '0'));
            }
        }
        // REGISTER numbers rise by one. The other two counters rise by ten, so if requestCSeq
        // stands at 20, this request takes 20 and the next takes 30.
        if (method == METHOD_REGISTER) {
            cseq = registerCSeq;
            registerCSeq += 1;
        } else if (method == METHOD_SUBSCRIBE) {
            cseq = subscribeCSeq;
            subscribeCSeq += 10;
        } else {
            cseq = requestCSeq;
            requestCSeq += 10;
        }
    }

    osip_call_id_t* callId = nullptr;
    if (osip_call_id_init(&callId) != OSIP_SUCCESS)
        return discard(request);
    // oSIP keeps the pointers it is given and frees them with the message, so each text is handed
    // over as an osip_strdup copy.
    osip_call_id_set_number(callId, osip_strdup(callIdNumber.c_str()));
    if (!callIdHost.empty())
        osip_call_id_set_host(callId, osip_strdup(callIdHost.c_str()));
    m->call_id = callId;

    osip_cseq_t* cseqHeader = nullptr;
    if (osip_cseq_init(&cseqHeader) != OSIP_SUCCESS)
        return discard(request);
    osip_cseq_set_number(cseqHeader, osip_strdup(format("%d", static_cast<int>(cseq)).c_str()));
    osip_cseq_set_method(cseqHeader, osip_strdup(methodText));
    m->cseq = cseqHeader;

    osip_message_set_header(m, "Max-Forwards", "70");

    // The z9hG4bK prefix is the fixed start of an RFC 3261 branch, and the random number after it
    // tells transactions apart. The rport parameter asks the peer to answer to the port the
    // request really came from.
    std::string via = format("SIP/2.0/%s %s:%u;branch=z9hG4bK%u;rport", getSIPTransport(), host,
                             static_cast<unsigned>(port), SIPMessage::randomNumber());
    // On stream transports, alias offers this connection for requests coming back the other way.
    if (transport == TRANSPORT_TCP || transport == TRANSPORT_TLS)
        via += ";alias";
    if (osip_message_set_via(m, via.c_str()) != OSIP_SUCCESS)
        return discard(request);

    if (proxyRequire[0] != '\0')
        osip_message_set_header(m, "Proxy-Require", proxyRequire);
    request->addAllowHeader();
    request->addUAHeader();
    return request;
}

// Builds the INVITE that goes through the account's proxy. Anonymous calls change the From, the
// display name in Contact and the Privacy header. Returns null if To or From cannot be set.
SIPRequest* SIPStack::createInviteRequest(char const* to, bool anonymous)
{
    if (to == nullptr)
        return nullptr;
    auto* request = static_cast<SIPRequest*>(createRequest(METHOD_INVITE));
    if (request == nullptr)
        return nullptr;
    osip_message_t* m = request->getMessage();
    // The one-character form is tried only after oSIP has refused the text; if both fail there is
    // no callee and the request is dropped.
    if (!setTo(m, to) && !setSingleCharacterTelTo(m, to))
        return discard(request);

    // Built for anonymous calls too, because the identity header below still uses it. With user
    // 100 and proxy pbx it is <sip:100@pbx>, or <sip:100@pbx;user=phone> in the phone-number mode.
    // In the other modes an empty user leaves <sip:pbx>.
    std::string accountUri;
    if (useTelUri == SIPAccount::URI_SIP_USER_PHONE)
        accountUri = format("<sip:%s@%s;user=phone>", userId, proxyUrl);
    else if (userId[0] != '\0')
        accountUri = format("<sip:%s@%s>", userId, proxyUrl);
    else
        accountUri = format("<sip:%s>", proxyUrl);

    bool fromSet = anonymous ? setFrom(m, "<sip:anonymous@anonymous.invalid>", "\"Anonymous\"", SIPMessage::random_str())
                             : setFrom(m, accountUri.c_str(), name, SIPMessage::random_str());
    if (!fromSet)
        return discard(request);

    // Has to follow the To header, since without a strict outbound proxy the Request-URI is a copy
    // of the To URL.
    addRecordRoute(m, to);

    std::string contactText = std::string(anonymous ? "\"Anonymous\"" : name) + contact;
    osip_message_set_contact(m, contactText.c_str());

    // Privacy "id" asks the network to withhold the asserted identity from the callee, which is
    // why that header can still name the real account in an anonymous call.
    osip_message_set_header(m, "Privacy", anonymous ? "id" : "none");
    if (specialFeature != SIPAccount::SF_108)
        request->addPAIHeader(accountUri.c_str(), name);
    osip_message_set_header(m, "Accept", specialFeature == SIPAccount::SF_111 ? c_accept111 : c_accept);
    request->addSupportedHeader(enable100rel, compactHeader);
    if (enable100rel)
        osip_message_set_allow(m, "PRACK");
    return request;
}

// Builds an INVITE sent straight to an address, without proxy routing: the Request-URI comes from
// target and no Route is added. The ip array supplies this side's own address for From and
// Contact.
SIPRequest* SIPStack::createInviteRequest(unsigned short const* ip, char const* target)
{
    if (ip == nullptr || target == nullptr)
        return nullptr;
    auto* request = static_cast<SIPRequest*>(createRequest(METHOD_INVITE));
    if (request == nullptr)
        return nullptr;
    osip_message_t* m = request->getMessage();
    std::string toText = format("<sip:%s>", target);
    osip_uri_t* requestUri = parseUri(format("sip:%s", target));
    // The parsed URI does not belong to the message yet, so discard would not release it and it is
    // freed here first.
    if (!setTo(m, toText.c_str()) || requestUri == nullptr) {
        if (requestUri != nullptr)
            osip_uri_free(requestUri);
        return discard(request);
    }
    setRequestUri(m, requestUri);

    // Each element holds two octets, high byte first: 0xC0A8 and 0x0105 give 192.168.1.5.
    std::string own = format("%u.%u.%u.%u", ip[0] >> 8, ip[0] & 0xffu, ip[1] >> 8, ip[1] & 0xffu);
    unsigned int local = localPort.load();
    // A stack without a user id still needs a user part in From, so IPCall stands in. Contact uses
    // IPCall in both cases.
    std::string fromText = userId[0] != '\0' ? format("<sip:%s@%s:%u>", userId, own.c_str(), local)
                                             : format("<sip:IPCall@%s:%u>", own.c_str(), local);
    if (!setFrom(m, fromText.c_str(), name, SIPMessage::random_str()))
        return discard(request);
    osip_message_set_contact(m, format("<sip:IPCall@%s:%u>", own.c_str(), local).c_str());
    osip_message_set_header(m, "Accept", specialFeature == SIPAccount::SF_111 ? c_accept111 : c_accept);
    request->addSupportedHeader(enable100rel, compactHeader);
    if (enable100rel)
        osip_message_set_allow(m, "PRACK");
    return request;
}

// Shared start of registering and unregistering. To and From name the same account, and the kept
// From tag, with the kept Call-ID and rising CSeq, lets the registrar see these requests as one
// series.
SIPRequest* SIPStack::createRegisterBase(char const* displayName)
{
    auto* request = static_cast<SIPRequest*>(createRequest(METHOD_REGISTER));
    if (request == nullptr)
        return nullptr;
    osip_message_t* m = request->getMessage();
    // SF_114 drops user=phone for registration only; the INVITE and SUBSCRIBE builders do not make
    // this exception.
    bool userPhone = useTelUri == SIPAccount::URI_SIP_USER_PHONE && specialFeature != SIPAccount::SF_114;
    std::string account = format(userPhone ? "<sip:%s@%s;user=phone>" : "<sip:%s@%s>", userId, proxyUrl);
    if (!setTo(m, account.c_str()))
        return discard(request);

    std::string tag;
    {
        Lock guard(stackMutex);
        // The tag is made on first use and then kept. If no random text could be had, the field
        // stays empty and the next REGISTER tries again.
        if (registerFromTag[0] == '\0') {
            char* made = SIPMessage::random_str();
            snprintf(registerFromTag, sizeof(registerFromTag), "%s", made != nullptr ? made : "");
            osip_free(made);
        }
        tag = registerFromTag;
    }
    // A copy is passed because the message will own and free its tag, while the kept one must live
    // on.
    if (!setFrom(m, account.c_str(), displayName, osip_strdup(tag.c_str())))
        return discard(request);

    // For a REGISTER this sets the Request-URI to the proxy itself, without the user part.
    addRecordRoute(m, account.c_str());
    return request;
}

// Registers the contact for the given number of seconds. When an earlier challenge is kept, the
// credentials go along at once, which can save a round of refusal and retry.
SIPRequest* SIPStack::createRegisterRequest(int expires)
{
    SIPRequest* request = createRegisterBase(name);
    if (request == nullptr)
        return nullptr;
    osip_message_t* m = request->getMessage();

    // With an instance id, Contact carries it as an extra parameter and path support is announced;
    // "k" is the compact name of Supported.
    if (instanceId[0] != '\0') {
        osip_message_set_contact(m, format("%s;%s", contact, instanceId).c_str());
        osip_message_set_header(m, compactHeader ? "k" : "Supported", "path");
    } else {
        osip_message_set_contact(m, contact);
    }
    osip_message_set_header(m, "Expires", format("%d", expires).c_str());

    // Pre-emptive credentials from the last challenge; the lock keeps the
    // challenge whole while it is answered.
    Lock guard(authMutex);
    if (registerChallenge != nullptr)
        addAuthInfo(m, registerChallenge);
    return request;
}

// A Contact of "*" with Expires 0 asks the registrar to drop all bindings of the account,
// including those made by other devices. No display name is set, and no credentials are added in
// advance.
SIPRequest* SIPStack::createUnRegisterRequest()
{
    SIPRequest* request = createRegisterBase(nullptr);
    if (request == nullptr)
        return nullptr;
    osip_message_t* m = request->getMessage();
    osip_message_set_contact(m, "*");
    osip_message_set_header(m, "Expires", "0");
    return request;
}

// Subscribes the account to its own message summary, so To and From are equal. createRequest
// supplies the kept Call-ID by which findMWISubscriberDialog later finds the dialog; the From tag
// is new each time.
SIPRequest* SIPStack::createMWISubscribeRequest(int expires)
{
    auto* request = static_cast<SIPRequest*>(createRequest(METHOD_SUBSCRIBE));
    if (request == nullptr)
        return nullptr;
    osip_message_t* m = request->getMessage();
    bool userPhone = useTelUri == SIPAccount::URI_SIP_USER_PHONE;
    std::string account = format(userPhone ? "<sip:%s@%s;user=phone>" : "<sip:%s@%s>", userId, proxyUrl);
    if (!setTo(m, account.c_str()))
        return discard(request);
    if (!setFrom(m, account.c_str(), nullptr, SIPMessage::random_str()))
        return discard(request);
    addRecordRoute(m, account.c_str());
    osip_message_set_contact(m, contact);
    osip_message_set_header(m, "Expires", format("%d", expires).c_str());
    request->addSupportedHeader(enable100rel, compactHeader);
    // "o" is the compact name of the Event header.
    osip_message_set_header(m, compactHeader ? "o" : "Event", "message-summary");
    osip_message_set_header(m, "Accept", "application/simple-message-summary");
    return request;
}

// Sets the Request-URI and then the Route. With a loose outbound proxy (lr in its URL), the
// Request-URI stays the To URL and the proxy becomes the Route. With a strict one, the proxy's URL
// becomes the Request-URI and routeText the Route. A REGISTER always aims at proxyText, whichever
// kind of proxy is used. Without an outbound proxy, no Route is added.
void SIPStack::addRecordRoute(osip_message_t* message, char const* routeText, char const* proxyText,
                              osip_from_t* outboundProxy)
{
    if (message == nullptr)
        return;
    bool isRegister = message->status_code == 0 && message->sip_method != nullptr &&
                      strcmp(message->sip_method, "REGISTER") == 0;
    bool loose = false;
    if (outboundProxy != nullptr && outboundProxy->url != nullptr) {
        osip_uri_param_t* lr = nullptr;
        char lrName[] = "lr";
        loose = osip_uri_uparam_get_byname(outboundProxy->url, lrName, &lr) == OSIP_SUCCESS && lr != nullptr;
    }

    osip_uri_t* target = nullptr;
    if (isRegister)
        target = parseUri(format("sip:%s", proxyText != nullptr ? proxyText : ""));
    else if (outboundProxy != nullptr && !loose)
        target = cloneUri(outboundProxy->url);
    else if (message->to != nullptr)
        target = cloneUri(message->to->url);
    // The target is a new object in each branch, so the message can own it without touching the To
    // header or the proxy.
    setRequestUri(message, target);

    if (outboundProxy == nullptr)
        return;
    if (loose) {
        osip_route_t* route = nullptr;
        // The route gets its own copy because the message frees it. Position 0 puts it ahead of
        // routes already present, so the outbound proxy is the first hop.
        if (osip_from_clone(outboundProxy, &route) == OSIP_SUCCESS && route != nullptr)
            osip_list_add(&message->routes, route, 0);
    } else if (routeText != nullptr) {
        osip_message_set_route(message, routeText);
    }
}

// Supplies the stack's own proxy and outbound proxy, and holds the lock for the whole step because
// the route object is read and cloned in it.
void SIPStack::addRecordRoute(osip_message_t* message, char const* routeText)
{
    // The outbound proxy route is replaced under the connection lock.
    Lock guard(connectionMutex);
    addRecordRoute(message, routeText, proxyUrl, obp);
}

// Writes the URI out as text for the overload above, then frees that text. When the URI is null or
// cannot be written, the message is left unchanged.
void SIPStack::addRecordRoute(osip_message_t* message, osip_uri_t* uri)
{
    char* text = nullptr;
    if (uri == nullptr || osip_uri_to_str(uri, &text) != OSIP_SUCCESS || text == nullptr)
        return;
    addRecordRoute(message, text);
    osip_free(text);
}

// Picks the Contact that names this stack's own host and port, as when a reply lists several
// bindings. Without a match the first Contact is returned, and null if there is none. The message
// keeps ownership.
osip_contact_t* SIPStack::getContact(osip_message_t* message)
{
    if (message == nullptr)
        return nullptr;
    osip_contact_t* first = nullptr;
    int n = osip_list_size(&message->contacts);
    for (int i = 0; i < n; ++i) {
        auto* c = static_cast<osip_contact_t*>(osip_list_get(&message->contacts, i));
        if (c == nullptr)
            continue;
        // Remembered before the URL check, so the fallback may be a Contact without a URL, such as
        // "*".
        if (first == nullptr)
            first = c;
        if (c->url == nullptr || c->url->host == nullptr)
            continue;
        unsigned long contactPort = 0;
        if (c->url->port != nullptr)
            contactPort = strtoul(c->url->port, nullptr, 10);
        // Checked before the comparison, so an oversized number is rejected instead of being
        // narrowed to a port that might match.
        if (contactPort > 0xffff)
            continue;
        // A missing port means the default of the transport, so over TLS a Contact without a port
        // matches only when this stack uses 5061.
        if (contactPort == 0)
            contactPort = transport == TRANSPORT_TLS ? 5061 : 5060;
        if (contactPort == port && strcmp(c->url->host, host) == 0)
            return c;
    }
    return first;
}

// Escapes each byte that is not an ASCII letter or digit, so "a b" becomes "a%20b" and even '-'
// and '.' are escaped. Null is taken as empty text. The caller frees the result with delete[].
char* SIPStack::encodeURI(char const* text)
{
    if (text == nullptr)
        text = "";
    size_t n = strlen(text);
    // Worst case, each byte turns into three characters, plus the terminator.
    char* out = new char[3 * n + 1];
    static const char c_hex[] = "0123456789ABCDEF";
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned, so that bytes from 0x80 up give a table index of 8 to 15 and not a negative
        // one.
        auto b = static_cast<unsigned char>(text[i]);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) {
            out[o++] = static_cast<char>(b);
        } else {
            out[o++] = '%';
            out[o++] = c_hex[b >> 4];
            out[o++] = c_hex[b & 0x0f];
        }
    }
    out[o] = '\0';
    return out;
}

// Reverses encodeURI: "a%20b" becomes "a b". An escape that is cut short or has a bad digit is
// copied as it stands, so "50%" stays "50%". The caller frees the result with delete[].
char* SIPStack::decodeURI(char const* text)
{
    if (text == nullptr)
        text = "";
    size_t n = strlen(text);
    char* out = new char[n + 1];
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        // The length test comes first, so both digits lie inside the text before they are read.
        if (text[i] == '%' && i + 2 < n && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out[o++] = static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out[o++] = text[i];
        }
    }
    out[o] = '\0';
    return out;
}

// Case-blind search that returns a pointer into text, not a copy. An empty or null pattern matches
// at the start, and null text gives null.
char const* SIPStack::stristr(char const* text, char const* pattern)
{
    if (text == nullptr)
        return nullptr;
    if (pattern == nullptr || pattern[0] == '\0')
        return text;
    size_t n = strlen(pattern);
    for (char const* p = text; *p != '\0'; ++p) {
        if (strncasecmp(p, pattern, n) == 0)
            return p;
    }
    return nullptr;
}

// Compares the host text and port with the main and failover server of each configured account,
// and leaves anything unmatched to the resolver's lookup, which also gets the address.
bool SIPStack::isMessegeFromAllowedProxy(char* hostText, unsigned int address, unsigned short fromPort)
{
    if (hostText == nullptr)
        return false;
    ConfigManager* cm = ConfigManager::getInstance();
    for (int i = 0; cm != nullptr && i < ConfigManager::PORTS; ++i) {
        SIPAccount* account = cm->getSIPAccountByIndex(i);
        if (account == nullptr)
            continue;
        char const* server = account->getServerHost();
        if (server != nullptr && server[0] != '\0' && strcmp(hostText, server) == 0 && fromPort == account->getServerPort())
            return true;
        char const* failover = account->getFailoverServerHost();
        if (failover != nullptr && failover[0] != '\0' && strcmp(hostText, failover) == 0 && fromPort == account->getFailoverServerPort())
            return true;
    }
    return DNS::getInstance()->lookupAddress(hostText, address, fromPort);
}

namespace {

// Holds its own copy of the host, so an entry stays good after the parsed URI is freed and the
// connection lock released.
struct ServerName {
    std::string host;
    unsigned short port;
};

// Host and port of a route's URI (port 5060 when it names none).
void addRouteServer(std::vector<ServerName>& out, osip_route_t const* route)
{
    // A route that is missing or names no host adds nothing to the list.
    if (route == nullptr || route->url == nullptr || route->url->host == nullptr)
        return;
    int port = route->url->port != nullptr ? atoi(route->url->port) : 5060;
    out.push_back({route->url->host, static_cast<unsigned short>(port)});
}

} // namespace

// Tells whether a packet's source is one of this account's servers. Candidates are gathered first,
// then each is compared as a literal address or through the resolver's cache. The address is in
// network byte order, as in s_addr, and the port is in host order.
bool SIPStack::isFromAccountServer(unsigned int address, unsigned short fromPort)
{
    // Zero stands for no address and must not match an empty cache entry.
    if (address == 0)
        return false;
    // The servers signalling control gave the stack (the account's proxy as
    // registrar address, proxy route and outbound proxy route), and the
    // account's configured proxy, outbound proxy and failover server.
    std::vector<ServerName> servers;
    {
        Lock guard(connectionMutex);  // guards the routes' replacement
        if (proxyUrl[0] != '\0') {
            osip_uri_t* uri = nullptr;
            // The scheme is put in front so that oSIP can split the text: "pbx:5070" gives host
            // pbx and port 5070, and "pbx" alone gives 5060.
            std::string text = std::string("sip:") + proxyUrl;
            if (osip_uri_init(&uri) == OSIP_SUCCESS && osip_uri_parse(uri, text.c_str()) == OSIP_SUCCESS &&
                uri->host != nullptr)
                servers.push_back({uri->host, static_cast<unsigned short>(uri->port != nullptr ? atoi(uri->port)
                                                                                                 : 5060)});
            // Parsing can fail after the URI was allocated, so it is freed on both outcomes.
            if (uri != nullptr)
                osip_uri_free(uri);
        }
        addRouteServer(servers, proxy);
        addRouteServer(servers, obp);
    }
    if (SIPAccount* account = getAccount()) {
        struct Configured {
            char const* host;
            unsigned short port;
        } const configured[] = {
            {account->getServerHost(), account->getServerPort()},
            {account->getOutboundProxyHost(), account->getOutboundProxyPort()},
            {account->getFailoverServerHost(), account->getFailoverServerPort()},
        };
        for (Configured const& c : configured) {
            // Unset servers are left out, so an empty host name never becomes a candidate.
            if (c.host != nullptr && c.host[0] != '\0')
                servers.push_back({c.host, c.port});
        }
    }
    DNS* dns = DNS::getInstance();
    for (ServerName const& server : servers) {
        in_addr given{};
        // A literal IPv4 address is settled here by address and port together; the cache is
        // searched only for names.
        if (inet_pton(AF_INET, server.host.c_str(), &given) == 1) {
            if (given.s_addr == address && server.port == fromPort)
                return true;
            continue;
        }
        // A name: the addresses the resolver found for it. SRV targets keep
        // their own ports; an address record serves the configured port.
        for (int i = 0; i < DNS::CACHE_SIZE; ++i) {
            DNSCacheEntry entry{};
            char name[256];
            // The name is copied into the local buffer, and the comparison below uses that copy.
            // Slots that give no entry or no name are passed over.
            if (!dns->getEntry(i, entry, name, sizeof(name)) || entry.name == nullptr)
                continue;
            if (strcasecmp(name, server.host.c_str()) != 0 || entry.ip != address)
                continue;
            // With a configured port of 5060, an entry carrying port 5080 accepts only 5080, while
            // an entry with port 0 accepts 5060.
            if (entry.port != 0 ? entry.port == fromPort : server.port == fromPort)
                return true;
        }
    }
    return false;
}
