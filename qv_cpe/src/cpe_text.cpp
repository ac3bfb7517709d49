/*
 * Counts, cuts and replaces inside fixed buffers and walks through blank-separated words. The
 * writers that can shorten a result share copy_cut, and both replace functions find their own hit
 * and leave the rebuilding to replace_at.
 */
#include "cpe_text.h"

#include "cwmp/mem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cpe {

namespace {

constexpr size_t kWorkCopy = 256;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A size of 0 writes nothing, not even the NUL. The length comes from the caller, so text need not
// be terminated at that point.
void copy_cut(char* out, size_t size, const char* text, size_t length)
{
    if (size == 0)
        return;
    if (length > size - 1)
        length = size - 1;
    memcpy(out, text, length);
    out[length] = 0;
}

// Replaces what at hit (inside text) by with, through a working copy.
int replace_at(char* text, size_t size, const char* hit, const char* what, const char* with)
{
    // The result is built apart because with may be longer than what and the tail would be
    // overwritten while it is read. Results over 255 characters are cut here even when size is
    // larger.
    char work[kWorkCopy];
    size_t head = static_cast<size_t>(hit - text);
    // For "a,b,c" with "b" replaced by "xy", head is 2 and the parts are "a,", "xy" and ",c",
    // giving "a,xy,c".
    int n = snprintf(work, sizeof work, "%.*s%s%s", static_cast<int>(head), text, with, hit + strlen(what));
    if (n < 0)
        return -1;
    copy_cut(text, size, work, strlen(work));
    return 0;
}

} // namespace

int chrcount(const char* text, char c)
{
    if (!text)
        return -1;
    int n = 0;
    for (; *text; ++text)
        n += *text == c;
    return n;
}

int strchrcount(const char* text, char c)
{
    if (!text)
        return -1;
    int n = 0;
    for (; *text && *text != '<'; ++text)
        n += *text == c;
    return n;
}

int strleft(const char* text, char c, char* out, size_t size)
{
    if (!text || !out)
        return -1;
    const char* at = strchr(text, c);
    if (!at)
        return -1;
    copy_cut(out, size, text, static_cast<size_t>(at - text));
    return 0;
}

int strreplace(char* text, size_t size, const char* what, const char* with)
{
    if (!text || !what || !with || !*what)
        return -1;
    const char* hit = strstr(text, what);
    if (!hit)
        return -1;
    return replace_at(text, size, hit, what, with);
}

int indexreplace(char* text, size_t size, const char* what, const char* with)
{
    if (!text || !what || !with || !*what)
        return -1;
    // In "12,2" the search for "2" passes over the hit after '1' and takes the one after ','.
    for (const char* hit = strstr(text, what); hit; hit = strstr(hit + 1, what)) {
        if (hit == text || hit[-1] == ',')
            return replace_at(text, size, hit, what, with);
    }
    return -1;
}

char* str_dup(const char* text) { return text ? strdup(text) : nullptr; }

char* itoa(int value, char* out)
{
    if (!out)
        return nullptr;
    // The longest text, "-2147483648", has 11 characters and a NUL.
    snprintf(out, 12, "%d", value);
    return out;
}

int clean_buffer(int* array, int count)
{
    if (!array)
        return 0;
    for (int i = 0; i < count; ++i)
        array[i] = -1;
    return 1;
}

int get_one_value(const char** cursor, char* out, size_t size)
{
    if (!out) {
        CWMP_WARNING("value is NULL");
        return 1;
    }
    // A null cursor reads as empty text: out becomes "" and the result is still 0. A cursor
    // standing on a blank also gives "", then moves past the blanks.
    const char* at = cursor && *cursor ? *cursor : "";
    const char* end = at;
    while (*end && !is_blank(*end))
        ++end;
    copy_cut(out, size, at, static_cast<size_t>(end - at));
    while (is_blank(*end))
        ++end;
    if (cursor && *cursor)
        *cursor = end;
    return 0;
}

void skip_one_value(const char** cursor)
{
    if (!cursor || !*cursor)
        return;
    const char* at = *cursor;
    while (*at && !is_blank(*at))
        ++at;
    while (is_blank(*at))
        ++at;
    *cursor = at;
}

int close_dir(DIR* directory)
{
    if (!directory)
        return 1;
    closedir(directory);
    return 0;
}

} // namespace cpe
