/*
 * Turns the text of an INFO body into a content object in two steps. The Content-Type picks a
 * reader function, then firstPart runs that reader over the body parts until one returns an
 * object. The readers are plain functions from text to object or null, so a new format needs one
 * reader and one branch in parse. Nothing is kept between calls.
 */
#include "SIPInfoParser.h"

#include "SIPParser.h"

#include "SIPCallWaitingCID.h"
#include "SIPDTMFRelay.h"
#include "SIPHookFlash.h"

#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// The duration reported for every relayed digit; a Duration line is not read.
const int c_dtmfDuration = 320;

char const* skipSpace(char const* p)
{
    // The cast matters: isspace is undefined for a negative char, which bytes above 127 can be.
    // The result may point at the terminator, so callers test the character before using it.
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

// "Signal" "=" with optional white space around, names without case; the
// position after the "=" and its white space, or none.
char const* signalValue(char const* text)
{
    char const* p = skipSpace(text);
    // Only the start of the text counts: "Signal = 5" leads to "5", while "Signals=5" fails at the
    // "=" test and a text that opens with another line gives none.
    if (strncasecmp(p, "Signal", 6) != 0)
        return nullptr;
    p = skipSpace(p + 6);
    if (*p != '=')
        return nullptr;
    return skipSpace(p + 1);
}

SIPInfoContent* dtmfOf(char const* text)
{
    char const* p = signalValue(text);
    if (p == nullptr)
        return nullptr;
    // The terminator is ruled out first because strchr would find it at the end of the set.
    // Letters match in upper case only.
    if (*p != '\0' && strchr("*#ABCD", *p) != nullptr)
        return new SIPDTMFRelay(*p, c_dtmfDuration);
    if (*p < '0' || *p > '9')
        return nullptr;
    // A number is an index into c_tones: "5" gives '5', "10" gives '*', "11" gives '#' and "15"
    // gives 'D'. "16" is refused inside the loop, which also keeps a long digit string from
    // overflowing.
    int tone = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        tone = tone * 10 + (*p - '0');
        if (tone > 15)
            return nullptr;
    }
    static char const c_tones[] = "0123456789*#ABCD";
    return new SIPDTMFRelay(c_tones[tone], c_dtmfDuration);
}

SIPInfoContent* hookFlashOf(char const* text)
{
    char const* p = signalValue(text);
    // A prefix test without case, so text after "hf" is ignored.
    if (p == nullptr || strncasecmp(p, "hf", 2) != 0)
        return nullptr;
    return new SIPHookFlash();
}

SIPInfoContent* callWaitingOf(char const* text)
{
    // Unlike signalValue, this finds the key anywhere in the text, but with exact case. The number
    // runs to the next white space; "digit=" with nothing behind it still yields a content, with
    // an empty number.
    char const* p = strstr(text, "digit=");
    if (p == nullptr)
        return nullptr;
    p += 6;
    char const* end = p;
    while (*end != '\0' && !isspace(static_cast<unsigned char>(*end)))
        ++end;
    std::string number(p, end);
    return new SIPCallWaitingCID(nullptr, number.c_str());
}

// Runs `read` on the text of each body part in order; the first content it
// yields.
SIPInfoContent* firstPart(osip_message_t* message, SIPInfoContent* (*read)(char const*))
{
    if (message == nullptr)
        return nullptr;
    int n = osip_list_size(&message->bodies);
    for (int i = 0; i < n; ++i) {
        std::string bounded;
        // A part without usable text is skipped, so it does not hide a later one that matches.
        if (!SIPParser::bodyText(static_cast<osip_body_t*>(osip_list_get(&message->bodies, i)), bounded))
            continue;
        SIPInfoContent* content = read(bounded.c_str());
        if (content != nullptr)
            return content;
    }
    return nullptr;
}

} // namespace

SIPInfoParser::SIPInfoParser() {}

SIPInfoParser::~SIPInfoParser() {}

SIPInfoContent* SIPInfoParser::parse(osip_message_t* message) const
{
    if (message == nullptr)
        return nullptr;
    osip_content_type_t const* ct = message->content_type;
    if (ct == nullptr || ct->type == nullptr || ct->subtype == nullptr ||
        strcasecmp(ct->type, "application") != 0)
        return nullptr;
    if (strcasecmp(ct->subtype, "dtmf-relay") == 0 ||
        strcasecmp(ct->subtype, "vnd.nortelnetworks.digits") == 0)
        return parseDTMFRelay(message);
    if (strcasecmp(ct->subtype, "hook-flash") == 0)
        return parseHookFlash(message);
    if (strcasecmp(ct->subtype, "sscc") == 0)
        return parseCWCID(message);
    return nullptr;
}

SIPInfoContent* SIPInfoParser::parseDTMFRelay(osip_message_t* message) const
{
    return firstPart(message, dtmfOf);
}

SIPInfoContent* SIPInfoParser::parseHookFlash(osip_message_t* message) const
{
    return firstPart(message, hookFlashOf);
}

SIPInfoContent* SIPInfoParser::parseCWCID(osip_message_t* message) const
{
    return firstPart(message, callWaitingOf);
}
