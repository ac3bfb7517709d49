/*
 * Converts texts to numbers, bytes and epoch seconds and back, and reads or sets parameters by
 * node id. The conversions write into the caller's buffers and keep no state between calls;
 * SYS_STRDUP is the one that allocates. The dateTime formatters share date_part and fall back to
 * the NEVER text when a time has no calendar form. s2dateTime goes the other way: it splits the
 * text into fields, checks their ranges, converts them and then corrects for the zone. The by-id
 * calls resolve the id to a node, flatten its name and pass both to the ordinary parameter call.
 */
#include "utils.h"

#include "cwmp.h"
#include "guards.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace cwmp {

// Unsigned arithmetic keeps the wrap on long input defined, where a signed int would overflow:
// "4294967297" gives 1.
int parseint(const char* text)
{
    if (!text)
        return 0;
    unsigned int n = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p)
        n = n * 10u + static_cast<unsigned int>(*p - '0');
    return static_cast<int>(n);
}

void parseip(const char* text, uint8_t out[4])
{
    // Clearing first lets the early returns below leave the missing runs at 0: "10.1" gives 10, 1,
    // 0, 0.
    memset(out, 0, 4);
    if (!text)
        return;
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        while (*p && !(*p >= '0' && *p <= '9'))
            ++p;
        if (!*p)
            return;
        unsigned int v = 0;
        // Masking after each digit equals taking the whole number modulo 256, and v cannot
        // overflow on a long run: "300" goes 3, 30, 300 & 255 = 44.
        for (; *p >= '0' && *p <= '9'; ++p)
            v = (v * 10u + static_cast<unsigned int>(*p - '0')) & 0xFFu;
        out[i] = static_cast<uint8_t>(v);
    }
}

char* s2base64(const uint8_t* bytes, char* out, size_t length)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (!out)
        return nullptr;
    char* o = out;
    size_t i = 0;
    for (; bytes && i + 3 <= length; i += 3) {
        uint32_t v = (static_cast<uint32_t>(bytes[i]) << 16) | (static_cast<uint32_t>(bytes[i + 1]) << 8) |
                     bytes[i + 2];
        *o++ = alphabet[(v >> 18) & 63];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = alphabet[(v >> 6) & 63];
        *o++ = alphabet[v & 63];
    }
    // Zero, one or two bytes remain. They fill the high end of the 24-bit group and '=' pads the
    // rest: the single byte 0x4D gives "TQ==".
    size_t left = bytes ? length - i : 0;
    if (left > 0) {
        uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
        if (left == 2)
            v |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        *o++ = alphabet[(v >> 18) & 63];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = left == 2 ? alphabet[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    *o = 0;
    return out;
}

char* s2hex(const uint8_t* bytes, char* out, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    if (!out)
        return nullptr;
    char* o = out;
    for (size_t i = 0; bytes && i < length; ++i) {
        *o++ = digits[bytes[i] >> 4];
        *o++ = digits[bytes[i] & 15];
    }
    *o = 0;
    return out;
}

char* SYS_STRDUP(const char* text)
{
    if (!text)
        return nullptr;
    size_t n = strlen(text) + 1;
    char* copy = static_cast<char*>(malloc(n));
    if (copy)
        memcpy(copy, text, n);
    return copy;
}

// ---- dateTime ---------------------------------------------------------------

namespace {

// Carries no zone, because the formatters append 'Z' or a fraction themselves.
const char NEVER[] = "0001-01-01T00:00:00";

// "%Y-%m-%dT%H:%M:%S" of tm into date; false when it does not fit.
bool date_part(const struct tm& tm, char* date, size_t size)
{
    return strftime(date, size, "%Y-%m-%dT%H:%M:%S", &tm) > 0;
}

// month must be 1 to 12, since it indexes the table; s2dateTime tests the month earlier in the
// same condition. 2000 is a leap year, 1900 is not.
int days_in_month(int year, int month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

} // namespace

char* format_localtime(time_t t, char* out, size_t size)
{
    if (!out || size == 0)
        return out;
    struct tm tm;
    char date[64];
    if (!localtime_r(&t, &tm) || !date_part(tm, date, sizeof date)) {
        snprintf(out, size, "%sZ", NEVER);
        return out;
    }
    long offset = tm.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    // Splitting the magnitude keeps a minus sign out of the hours and minutes: -12600 s gives '-',
    // 3 and 30, so "-03:30".
    long a = offset < 0 ? -offset : offset;
    snprintf(out, size, "%s%c%02ld:%02ld", date, sign, a / 3600, (a % 3600) / 60);
    return out;
}

char* format_utc(time_t t, char* out, size_t size)
{
    if (!out || size == 0)
        return out;
    struct tm tm;
    char date[64];
    if (!gmtime_r(&t, &tm) || !date_part(tm, date, sizeof date))
        snprintf(out, size, "%sZ", NEVER);
    else
        snprintf(out, size, "%sZ", date);
    return out;
}

char* format_micro_utc(time_t t, long usec, char* out, size_t size)
{
    if (usec <= 0)
        return format_utc(t, out, size);
    if (!out || size == 0)
        return out;
    struct tm tm;
    char date[64];
    // The zero padding carries the value of the fraction: 1500 microseconds must read ".001500".
    // usec has to stay below 1000000 to keep six digits.
    if (!gmtime_r(&t, &tm) || !date_part(tm, date, sizeof date))
        snprintf(out, size, "%s.%06ld", NEVER, usec);
    else
        snprintf(out, size, "%s.%06ld", date, usec);
    return out;
}

int s2dateTime(const char* text, uint32_t* out)
{
    if (!text)
        return 0;
    int year, month, day, hour, minute, second;
    // Stays empty when the text ends after the seconds, which later selects local time. The width
    // 31 in the formats leaves room for the terminator.
    char rest[32] = "";
    int n;
    if (strchr(text, '-'))
        n = sscanf(text, "%d-%d-%dT%d:%d:%d%31s", &year, &month, &day, &hour, &minute, &second, rest);
    else if (strchr(text, ':'))
        n = sscanf(text, "%4d%2d%2dT%d:%d:%d%31s", &year, &month, &day, &hour, &minute, &second, rest);
    else
        n = sscanf(text, "%4d%2d%2dT%2d%2d%2d%31s", &year, &month, &day, &hour, &minute, &second, rest);
    // Six fields are enough, because a text with neither fraction nor zone does not fill rest.
    if (n < 6)
        return -1;
    // The text the formatters write for an unconvertible time, "0001-01-01T00:00:00Z", therefore
    // reads back as 0.
    if (year == 1)
        year = 1970;
    // A field outside its calendar range names no time (a month 13 must not
    // roll over into the next year); a year far outside any clock is
    // unreadable too (this also keeps the time conversion in range).
    if (year < -1000000 || year > 1000000 || month < 1 || month > 12 || day < 1 ||
        day > days_in_month(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 59)
        return -1;

    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;

    const char* zone = rest;
    // The fraction is dropped, not rounded, which leaves zone at the 'Z', the sign or the end of
    // the text.
    if (*zone == '.') {
        ++zone;
        while (*zone >= '0' && *zone <= '9')
            ++zone;
    }

    long long result;
    if (!*zone) {
        // With -1 the C library works out whether daylight saving time applies on that date; 0
        // would force standard time.
        tm.tm_isdst = -1;
        time_t t = mktime(&tm);
        if (t == static_cast<time_t>(-1))
            return -1;
        result = t;
    } else {
        // The fields are first taken as UTC and a signed offset is subtracted afterwards:
        // 12:00:00-03:30 becomes 15:30:00 UTC. 'Z' needs no correction.
        time_t t = timegm(&tm);
        if (t == static_cast<time_t>(-1))
            return -1;
        result = t;
        if (zone[0] == '+' || zone[0] == '-') {
            long hours = 0;
            long minutes = 0;
            if (zone[1] && zone[2] && zone[3] == ':') {
                int h = 0, m = 0;
                sscanf(zone, "%d:%d", &h, &m);
                hours = h;
                // The minutes take the sign of the zone ("-00:30" included).
                minutes = (zone[0] == '-' && m > 0) ? -m : m;
            } else {
                // Division truncates toward zero and the remainder keeps the sign, so "-0330" is
                // read as -330 and gives -3 and -30.
                long v = strtol(zone, nullptr, 10);
                hours = v / 100;
                minutes = v % 100;
            }
            // strtol can return a huge number from the digits in rest; this bound keeps the
            // multiplication by 3600 from overflowing.
            if (hours > 1000000 || hours < -1000000)
                return -1;
            result -= static_cast<long long>(hours) * 3600 + static_cast<long long>(minutes) * 60;
        }
    }
    // *out is written only after this check, so a failed parse leaves the caller's value alone.
    // The last time that fits is 2106-02-07T06:28:15Z.
    if (result < 0 || result > static_cast<long long>(UINT32_MAX))
        return -1;
    *out = static_cast<uint32_t>(result);
    return 0;
}

// ---- by-id access -----------------------------------------------------------

int cwmp_gpv_byid(cwmp_engine* engine, uint16_t id, char* out, int size)
{
    pattern_node* node = pattern_find_byid(engine, id);
    if (!node || !out || size <= 0)
        return -1;
    char name[PATTERN_NAME_MAX + 1];
    pattern_flat(engine, node, name);
    CWMP_DEBUG("Flatted param %d -> %s", id, name);
    // The guard has to be a named local: it then lives until the handler's result has been
    // computed, so the capture covers the whole call.
    CaptureGuard capture(engine, out, size);
    return cwmp_get_parameter_value(engine, node, name);
}

// Returns the result of the set call, or -1 when no node has the id. The value goes on as it came,
// without a check here.
int cwmp_spv_byid(cwmp_engine* engine, uint16_t id, const char* value)
{
    pattern_node* node = pattern_find_byid(engine, id);
    if (!node)
        return -1;
    char name[PATTERN_NAME_MAX + 1];
    pattern_flat(engine, node, name);
    CWMP_DEBUG("Flatted param %d -> %s", id, name);
    return cwmp_set_parameter_value(engine, node, name, value);
}

} // namespace cwmp
