// Value texts and conversions of the engine.
// Covers: parseint, parseip, base64 and hex writing, the three dateTime
// writers (UTC, UTC with microseconds, local time with offset, in zones set
// through TZ) and the dateTime reader with offsets, fractions, compact forms
// and local time; bad input (empty, overlong, non-numeric, out of range, a
// field outside its calendar range) for every converter. The by-node-id
// access is covered with the engine tests.
#include "cwmp/utils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

using namespace cwmp;

namespace {

// Sets TZ for one scope and restores the previous zone.
class ZoneScope {
public:
    explicit ZoneScope(const char* tz)
    {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ZoneScope()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

} // namespace

TEST(ValueTexts, ParseInt)
{
    const std::string many_digits(5000, '9');
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"42abc", 42}, {"-5", 0}, {"", 0}, {"abc", 0}, {" 5", 0}, {"007", 7},
        {"2147483647", INT_MAX}, {"4294967296", 0}, // wraps, no failure result
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseint(c.text), c.expected);
    }
    EXPECT_EQ(parseint(nullptr), 0);
    parseint(many_digits.c_str()); // no crash, any value
}

TEST(ValueTexts, ParseIp)
{
    struct Case {
        const char* text;
        uint8_t expected[4];
    } cases[] = {
        {"192.168.1.300", {192, 168, 1, 44}},
        {"10.0.0.1", {10, 0, 0, 1}},
        {"10.0.0", {10, 0, 0, 0}},
        {"", {0, 0, 0, 0}},
        {"no digits", {0, 0, 0, 0}},
        {"a1b2c3d4e5", {1, 2, 3, 4}},
        {"999999999999999999999.1.1.1", {255, 1, 1, 1}},
        {"1.2.3.4.5.6", {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[4] = {9, 9, 9, 9};
        parseip(c.text, out);
        EXPECT_EQ(0, memcmp(out, c.expected, 4));
    }
    uint8_t out[4] = {9, 9, 9, 9};
    parseip(nullptr, out);
    EXPECT_EQ(out[0] | out[1] | out[2] | out[3], 0);
}

TEST(ValueTexts, Base64AndHex)
{
    struct Case {
        std::string bytes;
        const char* base64;
        const char* hex;
    } cases[] = {
        {"abc", "YWJj", "616263"},
        {"ab", "YWI=", "6162"},
        {"a", "YQ==", "61"},
        {"", "", ""},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "416c616464696e3a6f70656e20736573616d65"},
        {std::string("\x00\xAB", 2), "AKs=", "00ab"},
        {"\xff\xfe\xfd", "//79", "fffefd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base64);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(c.bytes.data());
        // Exactly the documented sizes: ASan catches a write past them.
        std::string b64(4 * ((c.bytes.size() + 2) / 3) + 1, '#');
        EXPECT_STREQ(s2base64(b, &b64[0], c.bytes.size()), c.base64);
        std::string hex(2 * c.bytes.size() + 1, '#');
        EXPECT_STREQ(s2hex(b, &hex[0], c.bytes.size()), c.hex);
    }
    char out[8] = "xx";
    EXPECT_STREQ(s2hex(nullptr, out, 5), "");
    EXPECT_EQ(s2hex(reinterpret_cast<const uint8_t*>("a"), nullptr, 1), nullptr);
}

TEST(ValueTexts, StrDup)
{
    EXPECT_EQ(SYS_STRDUP(nullptr), nullptr);
    char* copy = SYS_STRDUP("text");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "text");
    free(copy);
}

TEST(ValueTexts, FormatUtc)
{
    char out[32];
    EXPECT_STREQ(format_utc(0, out, sizeof out), "1970-01-01T00:00:00Z");
    EXPECT_STREQ(format_utc(1272708000, out, sizeof out), "2010-05-01T10:00:00Z");
    EXPECT_STREQ(format_micro_utc(0, 250, out, sizeof out), "1970-01-01T00:00:00.000250");
    EXPECT_STREQ(format_micro_utc(0, 0, out, sizeof out), "1970-01-01T00:00:00Z");
    EXPECT_STREQ(format_micro_utc(0, -3, out, sizeof out), "1970-01-01T00:00:00Z");
    EXPECT_STREQ(format_micro_utc(1272708000, 999999, out, sizeof out), "2010-05-01T10:00:00.999999");
    // A time that cannot be converted.
    EXPECT_STREQ(format_utc(static_cast<time_t>(LLONG_MAX), out, sizeof out), "0001-01-01T00:00:00Z");
    // A small area gets a cut text, never an overrun.
    char small[11];
    EXPECT_STREQ(format_utc(0, small, sizeof small), "1970-01-01");
    EXPECT_STREQ(format_micro_utc(0, 250, small, sizeof small), "1970-01-01");
    EXPECT_STREQ(format_localtime(0, small, sizeof small), "1970-01-01");
}

TEST(ValueTexts, FormatLocalTimeInZones)
{
    struct Case {
        const char* tz;
        time_t t;
        const char* expected;
    } cases[] = {
        {"<+0530>-5:30", 0, "1970-01-01T05:30:00+05:30"},
        {"UTC0", 0, "1970-01-01T00:00:00+00:00"},
        {"<-0330>3:30", 1272708000, "2010-05-01T06:30:00-03:30"},
        {"<-0030>0:30", 0, "1969-12-31T23:30:00-00:30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        ZoneScope zone(c.tz);
        char out[32];
        EXPECT_STREQ(format_localtime(c.t, out, sizeof out), c.expected);
    }
}

TEST(ValueTexts, ReadDateTime)
{
    const std::string long_zone = "2010-05-01T10:00:00" + std::string(2000, 'Z');
    const std::string long_digits(4000, '7');
    struct Case {
        std::string text;
        int rc;
        uint32_t t;
    } cases[] = {
        {"2010-05-01T10:00:00Z", 0, 1272708000},
        {"2010-05-01T12:00:00+02:00", 0, 1272708000},
        {"2010-05-01T00:30:00+01:00", 0, 1272670200},
        {"2010-05-01T10:00:00.5Z", 0, 1272708000},
        {"2010-05-01T12:00:00.123456+02:00", 0, 1272708000},
        {"0001-01-01T00:00:00Z", 0, 0},
        {"20100501T100000Z", 0, 1272708000},
        {"20100501T10:00:00Z", 0, 1272708000},
        {"20100501T120000+0200", 0, 1272708000},
        {"2010-05-01T12:00:00+0200", 0, 1272708000},
        {"2010-05-01T05:00:00-05:00", 0, 1272708000},
        {"2010-05-01T09:30:00-00:30", 0, 1272708000},
        {"2010-05-01T10:00:00anything", 0, 1272708000}, // any other zone text is UTC
        {long_zone, 0, 1272708000},
        {"2106-02-07T06:28:15Z", 0, 4294967295u},
        {"2012-02-29T00:00:00Z", 0, 1330473600},  // a leap day
        {"2000-02-29T00:00:00Z", 0, 951782400},   // every 400 years a leap year
        {"2010-12-31T23:59:59Z", 0, 1293839999},  // the last second of a year
        {"20101231T235959Z", 0, 1293839999},
        // Fields outside their ranges name no time: nothing rolls over.
        {"2010-13-01T00:00:00Z", -1, 0},
        {"2010-00-10T00:00:00Z", -1, 0},
        {"2010-04-31T00:00:00Z", -1, 0},
        {"2010-02-29T00:00:00Z", -1, 0},
        {"1900-02-29T00:00:00Z", -1, 0},
        {"2010-05-00T00:00:00Z", -1, 0},
        {"2010-05-01T24:00:00Z", -1, 0},
        {"2010-05-01T10:60:00Z", -1, 0},
        {"2010-05-01T10:00:60Z", -1, 0},
        {"2010-05-01T-1:00:00Z", -1, 0},
        {"20101301T000000Z", -1, 0},
        {"20100501T250000", -1, 0},
        // Unreadable or not representable.
        {"2010-05-01", -1, 0},
        {"20100501T050000-0500", -1, 0}, // a compact text with a negative zone reads as dashed and fails
        {"", -1, 0},
        {"not a date", -1, 0},
        {"1969-12-31T23:59:59Z", -1, 0},
        {"2106-02-07T06:28:16Z", -1, 0},
        {"99999999999-01-01T00:00:00Z", -1, 0},
        {"2010-05-01T10:00:00+", 0, 1272708000},
        {"2010-05-01T10:00:00+9999999999999999999", -1, 0},
        {long_digits, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        uint32_t t = 12345;
        EXPECT_EQ(s2dateTime(c.text.c_str(), &t), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(t, c.t);
        }
    }
    uint32_t t = 12345;
    EXPECT_EQ(s2dateTime(nullptr, &t), 0);
    EXPECT_EQ(t, 12345u);
}

TEST(ValueTexts, ReadLocalDateTimeAndRoundTrip)
{
    ZoneScope zone("<+0530>-5:30");
    uint32_t t = 1;
    ASSERT_EQ(s2dateTime("1970-01-01T05:30:00", &t), 0);
    EXPECT_EQ(t, 0u);
    ASSERT_EQ(s2dateTime("20100501T153000", &t), 0);
    EXPECT_EQ(t, 1272708000u);
    // Every written form reads back as the same time.
    char out[32];
    for (time_t v : {time_t(0), time_t(1272708000), time_t(2000000000)}) {
        SCOPED_TRACE(v);
        ASSERT_EQ(s2dateTime(format_localtime(v, out, sizeof out), &t), 0);
        EXPECT_EQ(t, static_cast<uint32_t>(v));
        ASSERT_EQ(s2dateTime(format_utc(v, out, sizeof out), &t), 0);
        EXPECT_EQ(t, static_cast<uint32_t>(v));
        // The fraction without a zone reads as local time (5:30 ahead, so the
        // epoch itself reads as a time before 1970).
        int rc = s2dateTime(format_micro_utc(v, 42, out, sizeof out), &t);
        if (v >= 19800) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(t, static_cast<uint32_t>(v - 19800));
        } else {
            EXPECT_EQ(rc, -1);
        }
    }
}
