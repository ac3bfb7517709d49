/*
 * Parses a tone description with one method per grammar rule and builds a chip tone record from
 * it. loadTone() runs a Reader over the text; its rule methods advance one shared position and
 * fill a Reading, where a repeated frequency overwrites the earlier one while on/off pairs
 * accumulate. Only when the whole text has been accepted are the values limited, turned into steps
 * and copied to the caller's record.
 */
#include "ToneDescription.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

// Largest value a number of the language reads as: numbers saturate here
// instead of wrapping, and are limited afterwards where the record asks.
const uint64_t NUMBER_MAX = 0xffffffffu;
const uint32_t FREQUENCY_MAX = 4000;
const int64_t LEVEL_MIN = -300;
const int64_t LEVEL_MAX = 0;
const uint32_t STEADY_TONE_MS = 32000;
const int PAIRS = 3;

// What one text says; reset for every text.
struct Reading {
    // Index 0 is f1 and index 1 is f2; a second frequency left at 0 counts as absent.
    uint64_t frequency[2] = {0, 0};
    int64_t level[2] = {0, 0};
    uint64_t on[PAIRS] = {0, 0, 0};
    uint64_t off[PAIRS] = {0, 0, 0};
    int pairs = 0;
    int64_t plain = -1000; // a lone number or yes/no word; read, never used
};

// Reads the grammar over the text with its spaces taken out. Every rule is
// a loop or a fixed sequence, so reading needs no stack beyond these frames.
class Reader {
public:
    explicit Reader(char const* text)
    {
        // Read as unsigned because plain char may be signed: a byte of 128 or above would then be
        // negative and pass the < 0x80 test.
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p && *p < 0x80; ++p) {
            if (*p != ' ')
                chars.push_back(static_cast<char>(*p));
        }
    }

    bool read(Reading& out)
    {
        // An empty text, or one of spaces only, is invalid. Each accepted segment consumes at
        // least its ';', so the loop below always advances.
        if (atEnd())
            return false;
        while (!atEnd()) {
            if (!segment(out))
                return false;
        }
        return true;
    }

private:
    bool atEnd() const { return pos >= chars.size(); }
    // The constructor never stores a zero byte, so '\0' can only mean the end, and the rules fail
    // there without a test of their own.
    char peek() const { return atEnd() ? '\0' : chars[pos]; }
    bool take(char c)
    {
        if (peek() != c)
            return false;
        ++pos;
        return true;
    }
    // On a mismatch the letters already matched stay consumed. That is enough because the callers
    // then reject the whole text, so nothing is ever put back.
    bool takeAll(char const* word)
    {
        for (; *word; ++word) {
            if (!take(*word))
                return false;
        }
        return true;
    }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // segment := item-list ';'
    bool segment(Reading& out) { return itemList(out) && take(';'); }

    // item-list := (item | signed-number | yes-no) {',' item}
    bool itemList(Reading& out)
    {
        char c = peek();
        // A lone value is accepted only in first place: "5,f1=350;" is valid, "f1=350,5;" is not.
        if (isDigit(c) || c == '+' || c == '-') {
            if (!signedNumber(out.plain))
                return false;
        } else if (c == 'y' || c == 'Y' || c == 'n' || c == 'N') {
            if (!yesNo(out.plain))
                return false;
        } else if (!item(out)) {
            return false;
        }
        while (take(',')) {
            if (!item(out))
                return false;
        }
        return true;
    }

    // item := f-word '=' number ['@' signed-number] | c-word '=' pair-list
    bool item(Reading& out)
    {
        // One character of lookahead picks the spelling: after "freq" a 'u' commits to
        // "frequency", anything else must be the 1 or 2.
        if (take('f')) {
            // f1 | freq1 | frequency1, and the same with 2
            if (take('r') && !(takeAll("eq") && (peek() != 'u' || takeAll("uency"))))
                return false;
            int which;
            if (take('1'))
                which = 0;
            else if (take('2'))
                which = 1;
            else
                return false;
            uint64_t frequency;
            if (!take('=') || !number(frequency))
                return false;
            out.frequency[which] = frequency;
            // Without '@' the level keeps its earlier value, which is 0 unless the same frequency
            // was given a level before.
            if (take('@'))
                return signedNumber(out.level[which]);
            return true;
        }
        if (take('c')) {
            // c | cad | cadence
            if (take('a') && !(take('d') && (peek() != 'e' || takeAll("ence"))))
                return false;
            return take('=') && pairList(out);
        }
        return false;
    }

    // pair-list := pair {'-' pair}; pair := number '/' number
    bool pairList(Reading& out)
    {
        do {
            uint64_t on, off;
            if (!number(on) || !take('/') || !number(off))
                return false;
            // Further pairs must still be well formed but are dropped. The count runs on across
            // items, so "c=1/2,c=3/4;" fills the first two places.
            if (out.pairs < PAIRS) {
                out.on[out.pairs] = on;
                out.off[out.pairs] = off;
                ++out.pairs;
            }
        } while (take('-'));
        return true;
    }

    bool signedNumber(int64_t& value)
    {
        bool negative = false;
        if (take('-'))
            negative = true;
        else
            take('+');
        uint64_t n;
        if (!number(n))
            return false;
        // number() returns at most 4294967295, so neither the cast nor the negation can overflow
        // 64 bits.
        value = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
        return true;
    }

    bool number(uint64_t& value)
    {
        if (!isDigit(peek()))
            return false;
        uint64_t v = 0;
        while (isDigit(peek())) {
            uint64_t digit = static_cast<uint64_t>(chars[pos++] - '0');
            // The limit is tested before multiplying. With digit 5 it is (4294967295 - 5) / 10 =
            // 429496729: that v still gives exactly 4294967295, a larger one saturates. Once at
            // the maximum, v stays there whatever digits follow.
            v = v > (NUMBER_MAX - digit) / 10 ? NUMBER_MAX : v * 10 + digit;
        }
        value = v;
        return true;
    }

    // yes-no := y | Y | yes | YES | n | N | no | NO
    bool yesNo(int64_t& value)
    {
        // Words are all lower or all upper case: "Yes" reads as Y, and the 'e' left over then
        // fails the segment.
        if (take('y')) {
            value = 1;
            return peek() != 'e' || takeAll("es");
        }
        if (take('Y')) {
            value = 1;
            return peek() != 'E' || takeAll("ES");
        }
        if (take('n')) {
            value = 0;
            take('o');
            return true;
        }
        if (take('N')) {
            value = 0;
            take('O');
            return true;
        }
        return false;
    }

    std::string chars;
    size_t pos = 0;
};

// Works in tenths of a dB: with adjust 0, -13 dB gives -130, while +5 dB gives 50 and is cut to 0.
// The sum is done in 64 bits, so a saturated level cannot wrap before it is limited.
int32_t level(int adjust, int64_t dB)
{
    return static_cast<int32_t>(std::min(LEVEL_MAX, std::max(LEVEL_MIN, adjust + 10 * dB)));
}

} // namespace

bool loadTone(char const* text, qv_vc_tone* record, int adjust)
{
    if (!text || !record)
        return false;
    Reading in;
    if (!Reader(text).read(in))
        return false;

    // Zeroed first, so the steps and fields not set below are 0.
    qv_vc_tone r{};
    r.format = 1;
    for (int i = 0; i < 2; ++i) {
        r.freq[i] = static_cast<uint32_t>(std::min<uint64_t>(in.frequency[i], FREQUENCY_MAX));
        r.level[i] = level(adjust, in.level[i]);
    }
    // Bit 0 of a step's mask stands for the first frequency and bit 1 for the second; the off
    // steps use 0.
    uint32_t mask = r.freq[1] != 0 ? 3 : 1;
    if (in.on[0] != 0) {
        // Stops at the first pair with a zero time. "c=300/10000-300/10000-0/0;" fills four steps:
        // 300 on, 10000 off, and the same again.
        for (int i = 0; i < PAIRS && in.on[i] != 0 && in.off[i] != 0; ++i) {
            r.stepMs[2 * i] = static_cast<uint32_t>(in.on[i]);
            r.stepMask[2 * i] = mask;
            r.stepMs[2 * i + 1] = static_cast<uint32_t>(in.off[i]);
            r.stepMask[2 * i + 1] = 0;
        }
    } else {
        r.stepMs[0] = STEADY_TONE_MS;
        r.stepMask[0] = mask;
    }
    *record = r;
    return true;
}
