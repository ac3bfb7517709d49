#include "SIPParser.h"

#include <cstring>
#include <mutex>
#include <strings.h>
#include <vector>

namespace {

char const c_infoUri[] = "<http://127.0.0.1>";

struct Edit {
    size_t begin; // replaced range of the received text
    size_t end;
    std::string text;
};

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool nameIs(char const* name, size_t length, char const* expected)
{
    return strlen(expected) == length && strncasecmp(name, expected, length) == 0;
}

// True when the element has a '<' and a '>' after it: the library's own
// form with a URI in angle brackets.
bool hasBracketedUri(std::string const& element)
{
    size_t lt = element.find('<');
    return lt != std::string::npos && element.find('>', lt + 1) != std::string::npos;
}

// The element as the library accepts it: parameters behind the stand-in URI.
std::string withStandInUri(std::string const& element)
{
    std::string value(c_infoUri);
    if (element.empty() || element[0] != ';')
        value += ';';
    value += element;
    return value;
}

bool libraryAccepts(std::string const& value)
{
    osip_call_info_t* header = nullptr;
    if (osip_call_info_init(&header) != OSIP_SUCCESS)
        return false;
    bool ok = osip_call_info_parse(header, value.c_str()) == OSIP_SUCCESS;
    osip_call_info_free(header);
    return ok;
}

// Splits a header value at the commas that are outside double quotes and
// angle brackets; the elements come back without surrounding white space and
// with folded line ends turned into blanks.
std::vector<std::string> splitElements(char const* value, size_t length)
{
    std::vector<std::string> elements;
    std::string current;
    bool quoted = false;
    int angle = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = value[i];
        if (quoted) {
            if (c == '\\' && i + 1 < length) {
                current += c;
                c = value[++i];
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == '<') {
            ++angle;
        } else if (c == '>' && angle > 0) {
            --angle;
        } else if (c == ',' && angle == 0) {
            elements.push_back(current);
            current.clear();
            continue;
        }
        current += (c == '\r' || c == '\n') ? ' ' : c;
    }
    elements.push_back(current);
    for (std::string& e : elements) {
        size_t b = 0;
        while (b < e.size() && isBlank(e[b]))
            ++b;
        size_t n = e.size();
        while (n > b && isBlank(e[n - 1]))
            --n;
        e = e.substr(b, n - b);
    }
    return elements;
}

// The rewritten value of a Call-Info, Alert-Info or Error-Info header, or
// false when every element is already in the library's form (or could not
// be mended).
bool rewriteInfoValue(char const* value, size_t length, std::string& out)
{
    // The common case, one value with its URI in brackets, needs no split.
    char const* lt = static_cast<char const*>(memchr(value, '<', length));
    if (lt != nullptr && memchr(value, ',', length) == nullptr &&
        memchr(lt, '>', length - static_cast<size_t>(lt - value)) != nullptr)
        return false;
    std::vector<std::string> elements = splitElements(value, length);
    bool changed = false;
    for (std::string& e : elements) {
        if (e.empty() || hasBracketedUri(e))
            continue;
        std::string candidate = withStandInUri(e);
        // A value whose parameters the library cannot read stays as it was;
        // the library then drops it as before.
        if (!libraryAccepts(candidate))
            continue;
        e = candidate;
        changed = true;
    }
    if (!changed)
        return false;
    out = " ";
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += elements[i];
    }
    return true;
}

// Position right after "<tel:" + one character in a To value, where the "x"
// goes, or 0 when the value is not such a URI.
size_t oneCharTelInsert(char const* text, size_t valueBegin, size_t valueEnd)
{
    char const* lt = static_cast<char const*>(memchr(text + valueBegin, '<', valueEnd - valueBegin));
    if (lt == nullptr)
        return 0;
    size_t at = static_cast<size_t>(lt - text);
    if (at + 7 > valueEnd || strncasecmp(lt + 1, "tel:", 4) != 0)
        return 0;
    char c = lt[5];
    if (c == '>' || isBlank(c) || c == '\0' || lt[6] != '>')
        return 0;
    return at + 6;
}

// End of the header section: the first empty line (or the whole text).
size_t headerEnd(char const* text, size_t length)
{
    for (size_t i = 0; i + 1 < length; ++i) {
        if (text[i] != '\n')
            continue;
        if (text[i + 1] == '\n')
            return i + 1;
        if (text[i + 1] == '\r' && i + 2 < length && text[i + 2] == '\n')
            return i + 1;
    }
    return length;
}

// In a multipart body, a part with more than one Content-Type (libosip2
// takes every part header whose name begins with "content-type" for one)
// makes the library lose (leak) all but the last. The earlier ones are renamed in
// place to a header it keeps as an unknown part header, so the lengths stay
// and the library reads the part as it did.
void renameRepeatedPartContentTypes(char const* text, size_t bodyBegin, size_t length,
                                    std::vector<Edit>& edits)
{
    static char const c_name[] = "Content-Type";
    static char const c_renamed[] = "X-Content-Ty";
    const size_t nameLength = sizeof(c_name) - 1;
    bool inPartHeaders = false;
    std::vector<size_t> found;
    auto flush = [&] {
        for (size_t i = 0; i + 1 < found.size(); ++i)
            edits.push_back({found[i], found[i] + nameLength, c_renamed});
        found.clear();
    };
    size_t pos = bodyBegin;
    while (pos < length) {
        char const* lf = static_cast<char const*>(memchr(text + pos, '\n', length - pos));
        size_t lineEnd = lf != nullptr ? static_cast<size_t>(lf - text) : length;
        size_t n = lineEnd - pos;
        if (n > 0 && text[lineEnd - 1] == '\r')
            --n;
        if (n >= 2 && text[pos] == '-' && text[pos + 1] == '-') {
            flush();
            inPartHeaders = true;
        } else if (inPartHeaders && n == 0) {
            flush();
            inPartHeaders = false;
        } else if (inPartHeaders && n > nameLength && strncasecmp(text + pos, c_name, nameLength) == 0 &&
                   memchr(text + pos, ':', n) != nullptr) {
            // The library takes any part header whose name begins with
            // "content-type" for one.
            found.push_back(pos);
        }
        pos = lineEnd + 1;
    }
    flush();
}

bool isMultipart(char const* value, size_t length)
{
    while (length > 0 && isBlank(*value)) {
        ++value;
        --length;
    }
    return length >= 10 && strncasecmp(value, "multipart/", 10) == 0;
}

// Puts the To URI back to its one received character after the parse.
void restoreTelUri(osip_message_t* message)
{
    if (message == nullptr || message->to == nullptr || message->to->url == nullptr)
        return;
    char* s = message->to->url->string;
    if (s != nullptr && s[0] != '\0' && s[1] == 'x' && s[2] == '\0') {
        s[1] = '\0';
        osip_message_force_update(message);
    }
}

} // namespace

void SIPParser::init()
{
    static std::once_flag once;
    std::call_once(once, [] { parser_init(); });
}

bool SIPParser::prepare(char const* text, size_t length, std::string& out, bool& telFixed)
{
    telFixed = false;
    if (text == nullptr || length == 0)
        return false;
    // The library passes over line ends before the start line.
    size_t start = 0;
    while (start < length && (text[start] == '\r' || text[start] == '\n'))
        ++start;
    size_t end = start + headerEnd(text + start, length - start);
    char const* firstLf = static_cast<char const*>(memchr(text + start, '\n', end - start));
    if (firstLf == nullptr)
        return false;

    std::vector<Edit> edits;
    bool toSeen = false;
    bool multipart = false;
    size_t pos = static_cast<size_t>(firstLf - text) + 1;
    while (pos < end) {
        // One header: its first line and any folded continuation lines.
        size_t lineBegin = pos;
        size_t valueEnd = lineBegin;
        for (;;) {
            char const* lf = static_cast<char const*>(memchr(text + valueEnd, '\n', end - valueEnd));
            valueEnd = lf != nullptr ? static_cast<size_t>(lf - text) : end;
            if (lf == nullptr || valueEnd + 1 >= end || (text[valueEnd + 1] != ' ' && text[valueEnd + 1] != '\t'))
                break;
            ++valueEnd;
        }
        pos = valueEnd + 1;
        if (valueEnd > lineBegin && text[valueEnd - 1] == '\r')
            --valueEnd;

        char const* colon = static_cast<char const*>(memchr(text + lineBegin, ':', valueEnd - lineBegin));
        if (colon == nullptr)
            continue;
        size_t nameLength = static_cast<size_t>(colon - text) - lineBegin;
        while (nameLength > 0 && (text[lineBegin + nameLength - 1] == ' ' || text[lineBegin + nameLength - 1] == '\t'))
            --nameLength;
        char const* name = text + lineBegin;
        size_t valueBegin = static_cast<size_t>(colon - text) + 1;

        if (!toSeen && (nameIs(name, nameLength, "To") || nameIs(name, nameLength, "t"))) {
            toSeen = true;
            size_t insert = oneCharTelInsert(text, valueBegin, valueEnd);
            if (insert != 0) {
                edits.push_back({insert, insert, "x"});
                telFixed = true;
            }
        } else if (nameIs(name, nameLength, "Content-Type") || nameIs(name, nameLength, "c")) {
            multipart = multipart || isMultipart(text + valueBegin, valueEnd - valueBegin);
        } else if (nameIs(name, nameLength, "Call-Info") || nameIs(name, nameLength, "Alert-Info") ||
                   nameIs(name, nameLength, "Error-Info")) {
            std::string value;
            if (rewriteInfoValue(text + valueBegin, valueEnd - valueBegin, value))
                edits.push_back({valueBegin, valueEnd, value});
        }
    }
    if (multipart && end < length)
        renameRepeatedPartContentTypes(text, end, length, edits);
    if (edits.empty())
        return false;

    out.clear();
    out.reserve(length + 32 * edits.size());
    size_t copied = 0;
    for (Edit const& e : edits) {
        out.append(text + copied, e.begin - copied);
        out += e.text;
        copied = e.end;
    }
    out.append(text + copied, length - copied);
    return true;
}

osip_event_t* SIPParser::parse(char const* text, size_t length)
{
    init();
    if (text == nullptr || length == 0)
        return nullptr;
    std::string repaired;
    bool telFixed = false;
    osip_event_t* event = prepare(text, length, repaired, telFixed)
                              ? osip_parse(repaired.data(), repaired.size())
                              : osip_parse(text, length);
    if (event == nullptr)
        return nullptr;
    if (event->sip == nullptr) {
        osip_event_free(event);
        return nullptr;
    }
    if (telFixed)
        restoreTelUri(event->sip);
    return event;
}

osip_message_t* SIPParser::parseMessage(char const* text, size_t length)
{
    init();
    if (text == nullptr || length == 0)
        return nullptr;
    std::string repaired;
    bool telFixed = false;
    bool changed = prepare(text, length, repaired, telFixed);
    osip_message_t* message = nullptr;
    if (osip_message_init(&message) != OSIP_SUCCESS)
        return nullptr;
    int rc = changed ? osip_message_parse(message, repaired.data(), repaired.size())
                     : osip_message_parse(message, text, length);
    if (rc != OSIP_SUCCESS) {
        osip_message_free(message);
        return nullptr;
    }
    if (telFixed)
        restoreTelUri(message);
    return message;
}

int SIPParser::parseCallInfo(osip_call_info_t* header, char const* value)
{
    if (header == nullptr || value == nullptr)
        return OSIP_BADPARAMETER;
    while (*value == ' ' || *value == '\t')
        ++value;
    std::string element(value);
    if (hasBracketedUri(element))
        return osip_call_info_parse(header, value);
    return osip_call_info_parse(header, withStandInUri(element).c_str());
}

int SIPParser::addInfoHeader(osip_message_t* message, INFO_HEADER which, char const* value)
{
    if (message == nullptr)
        return OSIP_BADPARAMETER;
    osip_call_info_t* header = nullptr;
    int rc = osip_call_info_init(&header);
    if (rc != OSIP_SUCCESS)
        return rc;
    rc = parseCallInfo(header, value);
    if (rc != OSIP_SUCCESS) {
        osip_call_info_free(header);
        return rc;
    }
    osip_list_t* list = which == INFO_ALERT   ? &message->alert_infos
                        : which == INFO_ERROR ? &message->error_infos
                                              : &message->call_infos;
    osip_list_add(list, header, -1);
    osip_message_force_update(message);
    return OSIP_SUCCESS;
}

bool SIPParser::bodyText(osip_body_t* body, std::string& out)
{
    char* text = nullptr;
    size_t length = 0;
    if (osip_body_to_str(body, &text, &length) != OSIP_SUCCESS || text == nullptr || length == 0) {
        osip_free(text);
        return false;
    }
    out.assign(text, length);
    osip_free(text);
    return true;
}
