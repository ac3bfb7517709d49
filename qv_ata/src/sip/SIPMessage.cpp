/*
 * Wraps a libosip2 message by pointer: the add methods extend it with headers or a body, and the
 * others search it, render it or release it. Destroying the wrapper leaves the message alone; only
 * freeMessage releases it, so whoever owns the message must arrange that or free it elsewhere. The
 * searches by name look at the generic header list, while Allow, Content-Type and Content-Length
 * are reached through their own libosip2 fields. The static file helpers that walk the list expect
 * a message, so callers test for null first.
 */
#include "SIPMessage.h"

#include "ConfigManager.h"
#include "SDP.h"
#include "qv_root.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Methods announced in Allow. A peer that reads the list as getSessionTimer does learns from
// "UPDATE" that a session can be refreshed with that method.
char const* const c_allow[] = {"INVITE", "ACK",    "OPTIONS", "CANCEL", "BYE",
                               "SUBSCRIBE", "NOTIFY", "INFO",   "REFER",  "UPDATE"};

// True when the header is named `name` or, for a header that has one, its
// compact form (RFC 3261 7.3.3); libosip2 keeps compact names as received.
bool isNamed(osip_header_t const* h, char const* name, char const* compact)
{
    if (h == nullptr || h->hname == nullptr)
        return false;
    return strcasecmp(h->hname, name) == 0 ||
           (compact != nullptr && strcasecmp(h->hname, compact) == 0);
}

// The first header of that name that has a value, or none.
char const* firstValue(osip_message_t const* m, char const* name, char const* compact)
{
    int n = osip_list_size(&m->headers);
    for (int i = 0; i < n; ++i) {
        auto* h = static_cast<osip_header_t*>(osip_list_get(&m->headers, i));
        if (isNamed(h, name, compact) && h->hvalue != nullptr)
            return h->hvalue;
    }
    return nullptr;
}

// True when at least one header of that name contains the text. All of them are searched because
// an option list may be spread over several headers. The match is a plain substring with exact
// case.
bool anyValueContains(osip_message_t const* m, char const* name, char const* compact,
                      char const* text)
{
    int n = osip_list_size(&m->headers);
    for (int i = 0; i < n; ++i) {
        auto* h = static_cast<osip_header_t*>(osip_list_get(&m->headers, i));
        if (isNamed(h, name, compact) && h->hvalue != nullptr && strstr(h->hvalue, text))
            return true;
    }
    return false;
}

// The leading decimal number of a header value (blanks skipped first); 0
// when there is none, INT_MAX when it does not fit.
int leadingNumber(char const* text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    long long v = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        v = v * 10 + (*text - '0');
        // Testing after each digit keeps v small enough for the next multiplication in long long.
        // "1800;refresher=uac" stops at the semicolon and gives 1800.
        if (v > INT_MAX)
            return INT_MAX;
    }
    return static_cast<int>(v);
}

} // namespace

SIPMessage::SIPMessage() : message(nullptr) {}

SIPMessage::SIPMessage(osip_message_t* m) : message(m) {}

// Does not free the message. A wrapper can therefore sit on the stack around a message that
// belongs to an event, as in SIPDialog::handlePRack.
SIPMessage::~SIPMessage() {}

// pos is an index into the whole generic header list, not a count of headers with this name: the
// search starts there and takes the first match. Compact names are not matched. The returned text
// belongs to the message and ends with it.
char const* SIPMessage::getHeader(char const* name, int pos) const
{
    if (message == nullptr || name == nullptr || pos < 0)
        return nullptr;
    int n = osip_list_size(&message->headers);
    for (int i = pos; i < n; ++i) {
        auto* h = static_cast<osip_header_t*>(osip_list_get(&message->headers, i));
        if (isNamed(h, name, nullptr))
            return h->hvalue;
    }
    return nullptr;
}

int SIPMessage::addHeader(char const* name, char const* value)
{
    // Without a message this returns 0, the same value as OSIP_SUCCESS, so the result does not
    // tell the two apart. Each call appends; an earlier header of the same name stays.
    if (message == nullptr)
        return 0;
    return osip_message_set_header(message, name, value);
}

void SIPMessage::addPAIHeader(char const* uri, char const* displayName)
{
    char value[256];
    if (uri == nullptr)
        uri = "";
    if (displayName != nullptr && displayName[0] != '\0') {
        // A display name that already starts with a quote is taken as it is, so it is not quoted
        // twice. An empty name leaves the URI alone as the value. snprintf cuts the result at 255
        // characters.
        if (displayName[0] == '"')
            snprintf(value, sizeof(value), "%s %s", displayName, uri);
        else
            snprintf(value, sizeof(value), "\"%s\" %s", displayName, uri);
    } else {
        snprintf(value, sizeof(value), "%s", uri);
    }
    addHeader("P-Asserted-Identity", value);
}

void SIPMessage::addMinSe(int seconds)
{
    char value[64];
    snprintf(value, sizeof(value), "%d", seconds);
    addHeader("Min-SE", value);
}

void SIPMessage::addSessionExpires(int seconds)
{
    char value[64];
    snprintf(value, sizeof(value), "%d", seconds);
    addHeader("Session-Expires", value);
}

// "uac" and "uas" name roles in the current transaction, not in the dialog.
// SIPDialog::createRequestOf uses this form when our side, the sender of that request, refreshes.
void SIPMessage::addSessionExpiresUac(int seconds)
{
    char value[64];
    snprintf(value, sizeof(value), "%d;refresher=uac", seconds);
    addHeader("Session-Expires", value);
}

void SIPMessage::addSessionExpiresUas(int seconds)
{
    char value[64];
    snprintf(value, sizeof(value), "%d;refresher=uas", seconds);
    addHeader("Session-Expires", value);
}

void SIPMessage::addSupportedHeader(bool with100rel, bool compact)
{
    // The two lists differ only in 100rel, which invites the peer to send provisional responses
    // that need a PRACK. "k" is the compact form of Supported, and anyValueContains accepts both.
    addHeader(compact ? "k" : "Supported",
              with100rel ? "replaces, path, timer, 100rel, eventlist"
                         : "replaces, path, timer, eventlist");
}

void SIPMessage::addAllowHeader()
{
    if (message == nullptr)
        return;
    // Each method becomes an entry of its own in the message's allows list.
    for (char const* method : c_allow)
        osip_message_set_allow(message, method);
}

void SIPMessage::addUAHeader()
{
    ConfigManager* cm = ConfigManager::getInstance();
    addUAHeader(cm->getProductModel(), cm->getProgVersion(), cm->isLocked());
}

void SIPMessage::addUAHeader(char const* model, char const* version, bool locked)
{
    char value[64];
    // Both formats take the same two arguments; the locked one only adds a "*" after the version.
    snprintf(value, sizeof(value), locked ? "Quorvantel %s %s*" : "Quorvantel %s %s",
             model != nullptr ? model : "", version != nullptr ? version : "");
    addHeader("User-Agent", value);
}

int SIPMessage::addContentType(SDP* sdp)
{
    if (message == nullptr)
        return 0;
    // getString hands over a text that must be released with osip_free. A null SDP takes the same
    // path as an empty one and ends as Content-Length "0".
    char* text = sdp != nullptr ? sdp->getString() : nullptr;
    int rc = addSdpText(text);
    osip_free(text);
    return rc;
}

int SIPMessage::addSdpText(char const* text)
{
    if (message == nullptr)
        return 0;
    // A builder may have set Content-Length "0" already; libosip2 refuses to
    // set a second one.
    osip_content_length_free(message->content_length);
    // Cleared at once, since the setter below would otherwise see the freed header as still
    // present.
    message->content_length = nullptr;
    size_t length = text != nullptr ? strlen(text) : 0;
    // An empty text adds no body and leaves the Content-Type as it was.
    if (length == 0)
        return osip_message_set_content_length(message, "0");

    int rc = osip_message_set_body(message, text, length);
    if (rc != OSIP_SUCCESS)
        return rc;
    char number[32];
    snprintf(number, sizeof(number), "%u", static_cast<unsigned int>(length));
    rc = osip_message_set_content_length(message, number);
    if (rc != OSIP_SUCCESS)
        return rc;
    // Replaces a type set earlier, for the same reason as the length above. It happens last, so a
    // failure in an earlier step leaves the old type in place.
    osip_content_type_free(message->content_type);
    message->content_type = nullptr;
    return osip_message_set_content_type(message, "application/sdp");
}

// Collects what the peer said about session timers into a new object that the caller deletes.
// Timer support, a timer requirement or a Min-SE makes the record worth returning; an Allow with
// UPDATE is noted but does not suffice alone.
SessionTimerInfo* SIPMessage::getSessionTimer() const
{
    if (message == nullptr)
        return nullptr;
    auto* info = new SessionTimerInfo();
    bool keep = false;

    if (anyValueContains(message, "Supported", "k", "timer")) {
        info->supportedTimer = 1;
        keep = true;
    }
    int n = osip_list_size(&message->allows);
    for (int i = 0; i < n; ++i) {
        auto* a = static_cast<osip_allow_t*>(osip_list_get(&message->allows, i));
        if (a != nullptr && a->value != nullptr && strstr(a->value, "UPDATE") != nullptr) {
            info->allowUpdate = 1;
            break;
        }
    }
    if (anyValueContains(message, "Require", nullptr, "timer")) {
        info->requireTimer = 1;
        keep = true;
    }
    if (char const* se = firstValue(message, "Session-Expires", "x")) {
        info->interval = leadingNumber(se);
        // "uac" and "uas" count only when the value also holds "refresher". "1800;refresher=uas"
        // gives interval 1800 and refresher 2; without the parameter the refresher keeps its
        // initial value.
        bool named = strstr(se, "refresher") != nullptr;
        if (named && strstr(se, "uac") != nullptr)
            info->refresher = 1;
        else if (named && strstr(se, "uas") != nullptr)
            info->refresher = 2;
    }
    if (char const* minSe = firstValue(message, "Min-SE", nullptr)) {
        info->minSe = leadingNumber(minSe);
        keep = true;
    }
    if (!keep) {
        delete info;
        return nullptr;
    }
    return info;
}

void SIPMessage::freeMessage()
{
    if (message == nullptr)
        return;
    osip_message_free(message);
    // Makes a second call harmless and lets the other methods see that there is no message.
    message = nullptr;
}

// The text is allocated by libosip2 and the caller releases it with osip_free; null means no
// message or a failed rendering.
char* SIPMessage::toString() const
{
    if (message == nullptr)
        return nullptr;
    char* text = nullptr;
    size_t length = 0;
    if (osip_message_to_str(message, &text, &length) != OSIP_SUCCESS) {
        osip_free(text);
        return nullptr;
    }
    return text;
}

// Fills all the bytes of the number, so zero is a possible result. SIPDialog uses it for the Via
// branch.
unsigned int SIPMessage::randomNumber()
{
    unsigned int n = 0;
    qv_random_bytes(&n, sizeof(n));
    return n;
}

char* SIPMessage::random_str()
{
    // Allocated with osip_malloc so that it can be given to libosip2 or released with osip_free. A
    // 32-bit number needs at most 10 digits, well within the 33 bytes.
    auto* text = static_cast<char*>(osip_malloc(33));
    if (text != nullptr)
        snprintf(text, 33, "%u", randomNumber());
    return text;
}
