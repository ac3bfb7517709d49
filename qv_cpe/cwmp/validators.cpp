/*
 * Checks parameter values against a rule before they are accepted; 0 means valid and other results
 * mean rejected, with codes that differ by validator. The validators share one signature, and the
 * rule word is read by each in its own way: as a maximum length, as a pointer to rule text, or not
 * at all. Rule texts are parsed again on each call, so they must outlive their use. The ascii
 * validator turns its rule into a character table and scans with it, and the int and uint
 * validators share number_validator. Confidential values are kept out of the debug lines.
 */
#include "validators.h"

#include "mem.h"
#include "patterns.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <strings.h>

namespace cwmp {

namespace {

const char* rule_text(uintptr_t rule) { return reinterpret_cast<const char*>(rule); }

// The value for a debug line: kept out when it belongs to a confidential
// parameter.
const char* loggable(const char* text) { return pattern_validating_confidential() ? "(hidden)" : text; }

// ---- scan conversions of the ascii validator --------------------------------

// One conversion of the forms "%[set]", "%[^set]" and "%s", with an
// optional width: the set as a 256-entry table.
struct scan_conversion {
    // Indexed by the character as unsigned char, since a plain char may be negative. Entry 0 stays
    // false so that a scan stops at the terminator.
    bool member[256];
    size_t width;        // 0: no limit
    bool skip_blanks;    // %s skips leading white space
};

// On false, conv may be only partly filled and must not be used. "%32[A-Z0-9]" gives width 32 and
// a table of 36 characters.
bool parse_conversion(const char* rule, scan_conversion& conv)
{
    if (!rule || rule[0] != '%')
        return false;
    const char* at = rule + 1;
    conv.width = 0;
    while (*at >= '0' && *at <= '9') {
        conv.width = conv.width * 10 + static_cast<size_t>(*at - '0');
        // Checked after each digit, so a long width cannot overflow. A width of 0 ends up meaning
        // no limit.
        if (conv.width > 65535)
            return false;
        ++at;
    }
    if (*at == 's' && at[1] == 0) {
        for (int c = 0; c < 256; ++c)
            conv.member[c] = c != 0 && !isspace(c);
        conv.skip_blanks = true;
        return true;
    }
    if (*at != '[')
        return false;
    ++at;
    bool negate = false;
    if (*at == '^') {
        negate = true;
        ++at;
    }
    bool in[256] = {};
    // A ']' right after the opening bracket (or after '^') is a member.
    const char* start = at;
    for (; *at && (*at != ']' || at == start); ++at) {
        unsigned char c = static_cast<unsigned char>(*at);
        // A '-' forms a range only between two characters; just before the closing bracket it is a
        // member, so "[a-]" holds 'a' and '-'. A descending range adds nothing.
        if (at[1] == '-' && at[2] && at[2] != ']') {
            unsigned char to = static_cast<unsigned char>(at[2]);
            // x is wider than a char on purpose: an unsigned char could never pass an upper end of
            // 255 and the loop would not finish.
            for (unsigned x = c; x <= to; ++x)
                in[x] = true;
            at += 2;
        } else {
            in[c] = true;
        }
    }
    // The bracket must close and end the rule; text after the conversion makes the whole rule
    // invalid.
    if (*at != ']' || at[1] != 0)
        return false;
    // The comparison inverts the table when the set is negated.
    for (int c = 0; c < 256; ++c)
        conv.member[c] = c != 0 && (in[c] != negate);
    conv.skip_blanks = false;
    return true;
}

// Signed or unsigned 32-bit decimal number at the start of text (no sign
// for unsigned); false when there is none or it does not fit. *end is set
// past it.
bool read_rule_number(const char* text, bool is_signed, int64_t& out, const char** end)
{
    const char* at = text;
    bool negative = false;
    if (is_signed && (*at == '-' || *at == '+')) {
        negative = *at == '-';
        ++at;
    }
    if (!isdigit(static_cast<unsigned char>(*at)))
        return false;
    int64_t n = 0;
    // The negative limit is one larger, so -2147483648 is readable. Testing after each digit also
    // keeps n far inside 64 bits.
    int64_t limit = is_signed ? (negative ? 2147483648LL : 2147483647LL) : 4294967295LL;
    for (; isdigit(static_cast<unsigned char>(*at)); ++at) {
        n = n * 10 + (*at - '0');
        if (n > limit)
            return false;
    }
    out = negative ? -n : n;
    *end = at;
    return true;
}

// The int and uint validators.
int number_validator(const char* value, uintptr_t rule, bool is_signed)
{
    if (!value)
        return -1;
    int64_t min = 0, max = 0;
    // How many limits the rule supplied: "1:10" gives 2, "5" or "5:" gives 1 (a minimum only), and
    // a rule that does not start with a number gives 0, leaving just the 32-bit range.
    int bounds = 0;
    if (const char* r = rule_text(rule)) {
        const char* end = nullptr;
        if (read_rule_number(r, is_signed, min, &end)) {
            bounds = 1;
            if (*end == ':' && read_rule_number(end + 1, is_signed, max, &end))
                bounds = 2;
        }
    }
    const char* at = value;
    bool negative = false;
    // Unlike in the rule text, a leading '+' is not skipped here and fails as a non-digit.
    if (is_signed && *at == '-') {
        negative = true;
        ++at;
    }
    int64_t limit = is_signed ? (negative ? 2147483648LL : 2147483647LL) : 4294967295LL;
    int64_t n = 0;
    for (; *at; ++at) {
        if (*at < '0' || *at > '9')
            return -1;
        n = n * 10 + (*at - '0');
        if (n > limit)
            return -1;
    }
    if (negative)
        n = -n;
    // Below the minimum is -1, the same as malformed text; above the maximum is -2.
    if (bounds >= 1 && n < min)
        return -1;
    if (bounds == 2 && n > max)
        return -2;
    return 0;
}

bool is_hex(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }

} // namespace

int __cwmp_string_validator(cwmp_engine*, const char* value, uintptr_t rule)
{
    int result = -1;
    if (value) {
        size_t max = static_cast<size_t>(rule);
        // Looks at no more than max + 1 bytes, enough to tell that a value is too long without
        // walking all of it.
        size_t length = strnlen(value, max + 1);
        // A value that is too long returns its first excess character as the code, which cannot be
        // 0: with rule 4, "abcde" gives 101, the code of 'e'.
        result = length > max ? static_cast<unsigned char>(value[max]) : 0;
    }
    CWMP_DEBUG("Validator result: %d", result);
    return result;
}

int __cwmp_ascii_validator(cwmp_engine*, const char* value, uintptr_t rule)
{
    const char* r = rule_text(rule);
    if (!value || !r)
        return -1;
    CWMP_DEBUG("value is %s", loggable(value));
    CWMP_DEBUG("rule is %s", r);
    scan_conversion conv;
    if (!parse_conversion(r, conv))
        return -1;
    const char* at = value;
    // Skipped blanks move begin away from value, and the final test then rejects the value, so
    // "%s" does not admit leading white space.
    if (conv.skip_blanks)
        while (isspace(static_cast<unsigned char>(*at)))
            ++at;
    const char* begin = at;
    // Reaching the width stops the scan with text left over, so "%3[a-z]" refuses "abcd" at the
    // 'd'.
    while (*at && conv.member[static_cast<unsigned char>(*at)] &&
           (conv.width == 0 || static_cast<size_t>(at - begin) < conv.width))
        ++at;
    if (pattern_validating_confidential())
        CWMP_DEBUG("buf is %s", "(hidden)");
    else
        CWMP_DEBUG("buf is %.*s", static_cast<int>(at - begin), begin);
    // The value must be read whole (the empty value is, trivially).
    return *at == 0 && begin == value ? 0 : -1;
}

// No syntax check is made: any text passes, the empty one included.
int __cwmp_url_validator(cwmp_engine*, const char* value, uintptr_t) { return value ? 0 : -1; }

int __cwmp_int_validator(cwmp_engine*, const char* value, uintptr_t rule)
{
    return number_validator(value, rule, true);
}

int __cwmp_uint_validator(cwmp_engine*, const char* value, uintptr_t rule)
{
    return number_validator(value, rule, false);
}

int __cwmp_ip_validator(cwmp_engine*, const char* value, uintptr_t)
{
    if (!value)
        return -9;
    int dots = 0;
    int digits = 0;
    int number = 0;
    for (const char* at = value; *at; ++at) {
        if (*at == '.') {
            if (digits == 0)
                return -2;
            if (++dots > 3)
                return -3;
            digits = 0;
            number = 0;
        } else if (*at >= '0' && *at <= '9') {
            number = number * 10 + (*at - '0');
            ++digits;
            // Tested after each digit, so number cannot overflow however long the group is.
            // Leading zeros are allowed: "001" counts as 1.
            if (number > 255)
                return -1;
        } else {
            return -4;
        }
    }
    // The loop checks a group only at its dot, so the last one is checked here: "1.2.3." gives -5,
    // as does the empty text, while "1.2.3" gives -6.
    if (digits == 0)
        return -5;
    if (dots < 3)
        return -6;
    return 0;
}

int __cwmp_bool_validator(cwmp_engine*, const char* value, uintptr_t)
{
    if (!value)
        return -1;
    // The words match in any letter case. Other text gives 1 rather than -1, so callers must test
    // for non-zero, not for a negative result.
    if (!strcasecmp(value, "true") || !strcasecmp(value, "false") || !strcmp(value, "1") || !strcmp(value, "0"))
        return 0;
    return 1;
}

int __cwmp_mac_validator(cwmp_engine*, const char* value, uintptr_t)
{
    if (!value)
        return -9;
    size_t p = 0;
    for (; value[p]; ++p) {
        if (value[p] == ':') {
            // Counted from 0, colons belong at 2, 5, 8, 11 and 14, where p % 3 is 2.
            if (p % 3 != 2)
                return -1;
        } else if (!is_hex(value[p])) {
            return -2;
        }
    }
    // 17 is six pairs of digits plus five colons.
    return p == 17 ? 0 : -3;
}

// Walks the rule once, with pos counting the characters of value matched in the current item and
// spoiled marking an item that already differs. With rule "Up,Down" and value "Down", 'U' spoils
// the first item, the comma resets, and four matches reach the end with 0.
int __cwmp_strenum_validator(cwmp_engine*, const char* value, uintptr_t rule)
{
    const char* r = rule_text(rule);
    if (!value || !r)
        return -9;
    size_t pos = 0;
    bool spoiled = false;
    for (; *r; ++r) {
        // Compared before the separator test, so an item containing a blank can match: "No Key" is
        // found in "None,No Key".
        if (!spoiled && value[pos] && *r == value[pos]) {
            ++pos;
            continue;
        }
        if (*r == ',' || *r == ' ') {
            // The item ended; it counts only if value ended too, so "Downs" does not pass as
            // "Down".
            if (!spoiled && value[pos] == 0)
                return 0;
            pos = 0;
            spoiled = false;
            continue;
        }
        spoiled = true;
    }
    // The last item has no separator behind it, so the same test is made once more here.
    return !spoiled && value[pos] == 0 ? 0 : -1;
}

} // namespace cwmp
