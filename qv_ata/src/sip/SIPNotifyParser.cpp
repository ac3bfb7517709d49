#include "SIPNotifyParser.h"

#include "SIPParser.h"

#include "SIPSimpleMessageSummary.h"

#include "dbgstream.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// A count as the summary writes it: decimal digits after optional blanks.
// False when there are no digits or the number does not fit an int.
bool readCount(char const*& p, int& value)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p < '0' || *p > '9')
        return false;
    long long v = 0;
    bool fits = true;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > INT_MAX) {
            fits = false;
            v = INT_MAX;
        }
    }
    value = static_cast<int>(v);
    return fits;
}

// What may follow the counts: the end of the line or of the text, blanks, or
// the urgent counts in parentheses.
bool countsEnd(char c)
{
    return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '(';
}

// The summary of the text, or none with the reason when it cannot be read. A
// summary that is there but unreadable must not be taken as "no messages":
// the lamp would go off on garbage.
SIPSimpleMessageSummary* summaryOf(char const* text, char const*& reason)
{
    bool waiting = false;
    int newCount = 0;
    int oldCount = 0;

    char const* name = "Messages-Waiting:";
    char const* p = SIPNotifyParser::stristr(text, name);
    if (p == nullptr) {
        name = "Message-Waiting:";
        p = SIPNotifyParser::stristr(text, name);
    }
    if (p == nullptr) {
        reason = "no Messages-Waiting line";
        return nullptr;
    }
    p += strlen(name);
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (strncasecmp(p, "yes", 3) == 0) {
        waiting = true;
    } else if (strncasecmp(p, "no", 2) != 0) {
        reason = "Messages-Waiting neither yes nor no";
        return nullptr;
    }

    name = "Voice-Message:";
    p = SIPNotifyParser::stristr(text, name);
    if (p == nullptr) {
        name = "Voicemail:";
        p = SIPNotifyParser::stristr(text, name);
    }
    if (p != nullptr) {
        p += strlen(name);
        int n = 0;
        if (!readCount(p, n)) {
            reason = "new count missing, not a number or too large";
            return nullptr;
        }
        newCount = n;
        if (*p == '/') {
            if (!readCount(++p, n)) {
                reason = "old count missing, not a number or too large";
                return nullptr;
            }
            oldCount = n;
        }
        if (!countsEnd(*p)) {
            reason = "counts followed by other text";
            return nullptr;
        }
    }

    if (waiting && newCount == 0)
        newCount = 1;
    else if (!waiting && newCount > 0)
        waiting = true;
    return new SIPSimpleMessageSummary(waiting, newCount, oldCount);
}

} // namespace

SIPNotifyParser::SIPNotifyParser() {}

SIPNotifyParser::~SIPNotifyParser() {}

SIPSimpleMessageSummary* SIPNotifyParser::parse(osip_message_t* message) const
{
    if (message == nullptr)
        return nullptr;
    osip_content_type_t const* ct = message->content_type;
    if (ct == nullptr || ct->type == nullptr || ct->subtype == nullptr ||
        strcasecmp(ct->type, "application") != 0 ||
        strcasecmp(ct->subtype, "simple-message-summary") != 0)
        return nullptr;
    return parseSimpleMessageSummary(message);
}

SIPSimpleMessageSummary* SIPNotifyParser::parseSimpleMessageSummary(osip_message_t* message) const
{
    if (message == nullptr)
        return nullptr;
    int n = osip_list_size(&message->bodies);
    for (int i = 0; i < n; ++i) {
        std::string bounded;
        if (!SIPParser::bodyText(static_cast<osip_body_t*>(osip_list_get(&message->bodies, i)), bounded))
            continue;
        char const* reason = "";
        SIPSimpleMessageSummary* summary = summaryOf(bounded.c_str(), reason);
        if (summary == nullptr)
            QV_LOG(WARNING, "SIPNotifyParser::parse: Unreadable message summary (" << reason
                                                                                  << "), message counts kept");
        return summary;
    }
    return nullptr;
}

char const* SIPNotifyParser::stristr(char const* text, char const* pattern)
{
    if (text == nullptr)
        return nullptr;
    if (pattern == nullptr || *pattern == '\0')
        return text;
    for (; *text != '\0'; ++text) {
        size_t i = 0;
        while (pattern[i] != '\0' &&
               toupper(static_cast<unsigned char>(text[i])) ==
                   toupper(static_cast<unsigned char>(pattern[i])))
            ++i;
        if (pattern[i] == '\0')
            return text;
    }
    return nullptr;
}
