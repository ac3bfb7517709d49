/*
 * Works out the display name and number of an incoming INVITE by trying its headers in a fixed
 * order and stopping at the first that yields an identity. The full overload clears both outputs,
 * then passes them to the header and From overloads, which fill them with fresh copies. A header
 * that yields nothing leaves the outputs untouched, so the next attempt starts clean. A true
 * result does not promise both texts: name or number can still be null.
 */
#include "CallerIdentity.h"

#include "SIPAccount.h"
#include "dbgstream.h"

#include <cstring>
#include <strings.h>

namespace {

char* displayNameOf(osip_from_t const* from)
{
    if (from->displayname == nullptr)
        return nullptr;
    return osip_strdup_without_quote(from->displayname);
}

// The first header of that name (without case) among those libosip2 keeps
// unparsed, or none.
osip_header_t* firstHeader(osip_message_t* message, char const* name)
{
    int n = osip_list_size(&message->headers);
    for (int i = 0; i < n; ++i) {
        auto* h = static_cast<osip_header_t*>(osip_list_get(&message->headers, i));
        if (h != nullptr && h->hname != nullptr && strcasecmp(h->hname, name) == 0)
            return h;
    }
    return nullptr;
}

// The first n characters of text as a new libosip2 text.
char* copyPrefix(char const* text, size_t n)
{
    auto* copy = static_cast<char*>(osip_malloc(n + 1));
    if (copy != nullptr) {
        memcpy(copy, text, n);
        copy[n] = '\0';
    }
    return copy;
}

} // namespace

bool CallerIdentity::parseCallerId(osip_message_t* message, int specialFeature, char*& name,
                                   char*& number)
{
    // The short form lets the asserted identity headers count, whatever the sender.
    return parseCallerId(message, specialFeature, true, name, number);
}

bool CallerIdentity::parseCallerId(osip_message_t* message, int specialFeature, bool assertedTrusted,
                                   char*& name, char*& number)
{
    // Old values are overwritten without being freed, so the caller must release earlier texts
    // before calling again.
    name = nullptr;
    number = nullptr;
    if (message == nullptr || !MSG_IS_REQUEST(message) || message->sip_method == nullptr ||
        strcmp(message->sip_method, "INVITE") != 0)
        return false;

    osip_header_t* privacy = firstHeader(message, "Privacy");
    if (privacy != nullptr && privacy->hvalue != nullptr && strcasecmp(privacy->hvalue, "id") == 0) {
        name = osip_strdup("Anonymous");
        number = osip_strdup("anonymous");
        return true;
    }
    if (specialFeature == SIPAccount::SF_114) {
        // The result of this call is ignored: with no From header both outputs stay null and the
        // answer is still true.
        parseCallerId(message->from, name, number);
        return true;
    }
    if (assertedTrusted && parseCallerId(firstHeader(message, "P-Asserted-Identity"), name, number))
        return true;
    if (assertedTrusted && parseCallerId(firstHeader(message, "Remote-Party-ID"), name, number))
        return true;
    return parseCallerId(message->from, name, number);
}

bool CallerIdentity::parseCallerId(osip_header_t* header, char*& name, char*& number)
{
    if (header == nullptr || header->hvalue == nullptr)
        return false;
    osip_from_t* id = nullptr;
    if (osip_from_init(&id) != OSIP_SUCCESS)
        return false;
    bool found = false;
    if (osip_from_parse(id, header->hvalue) == OSIP_SUCCESS && id->url != nullptr) {
        osip_uri_t const* uri = id->url;
        if (uri->username != nullptr) {
            name = displayNameOf(id);
            number = osip_strdup(uri->username);
            found = true;
        } else if (uri->scheme != nullptr && strncasecmp(uri->scheme, "tel", 3) == 0 &&
                   uri->string != nullptr) {
            name = displayNameOf(id);
            // For a non-SIP scheme libosip2 keeps everything after the colon in string. Parameters
            // are cut at the first semicolon: "12345;ext=7" gives a length of 5 and the number
            // "12345".
            number = copyPrefix(uri->string, strcspn(uri->string, ";"));
            found = true;
        }
    }
    // The outputs are separate copies, so they outlive the parsed header freed here.
    osip_from_free(id);
    return found;
}

bool CallerIdentity::parseCallerId(osip_from_t* from, char*& name, char*& number)
{
    if (from == nullptr)
        return false;
    name = displayNameOf(from);
    number = nullptr;
    osip_uri_t const* uri = from->url;
    // An empty user part counts as missing, so the number then comes from the URI text below.
    if (uri != nullptr && uri->username != nullptr && uri->username[0] != '\0') {
        number = osip_strdup(uri->username);
        return true;
    }

    char* text = nullptr;
    if (uri == nullptr || osip_uri_to_str(uri, &text) != OSIP_SUCCESS || text == nullptr) {
        osip_free(text);
        // The identity counts as found although number stays null; the name may still be set.
        return true;
    }
    QV_LOG(DEBUG, "SipTrans::parseCallerId, uri String = " << text);
    // The scheme's four characters are dropped, so "sip:host" gives "host"; a text with another
    // scheme is kept whole.
    if (strncmp(text, "sip:", 4) == 0)
        number = osip_strdup(text + 4);
    else if (strncmp(text, "tel:", 4) == 0)
        number = copyPrefix(text + 4, strcspn(text + 4, ";"));
    else
        number = osip_strdup(text);
    osip_free(text);
    return true;
}
