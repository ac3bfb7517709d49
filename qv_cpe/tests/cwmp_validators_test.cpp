// Validators: every kind against the edge cases that decide acceptance,
// with the refusal codes callers may log; 32-bit overflow refused instead
// of wrapped; ascii rules read as scan sets (never as a format).
// Left out: the counter and fixed-count handlers (tested with the tree).
#include "cwmp/validators.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace cwmp;

namespace {

using validator_fn = int (*)(cwmp_engine*, const char*, uintptr_t);

struct Case {
    const char* value; // nullptr: no value
    int expected;
};

uintptr_t text(const char* rule) { return reinterpret_cast<uintptr_t>(rule); }

void run(validator_fn fn, uintptr_t rule, std::initializer_list<Case> cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? std::string("value '") + c.value + "'" : std::string("no value"));
        EXPECT_EQ(fn(nullptr, c.value, rule), c.expected);
    }
}

} // namespace

TEST(Validators, StringLength)
{
    run(__cwmp_string_validator, 0, {{"", 0}, {"a", 'a'}, {nullptr, -1}});
    run(__cwmp_string_validator, 3, {{"abc", 0}, {"abcd", 'd'}, {"ab", 0}, {"abc\xe9", 0xe9}});
}

TEST(Validators, AsciiScanSets)
{
    run(__cwmp_ascii_validator, text("%[0-9]"), {{"0123", 0}, {"12a", -1}, {"a12", -1}, {"", 0}, {nullptr, -1}});
    run(__cwmp_ascii_validator, text("%[^;]"), {{"any text", 0}, {"a;b", -1}});
    run(__cwmp_ascii_validator, text("%[]a-c]"), {{"]ab", 0}, {"abd", -1}});
    run(__cwmp_ascii_validator, text("%3[a-z]"), {{"abc", 0}, {"abcd", -1}});
    run(__cwmp_ascii_validator, text("%s"), {{"word", 0}, {"two words", -1}, {" lead", -1}});
    // Rules that are not one scan-set conversion accept nothing; a rule
    // never reaches a scanning function, so "%n" or "%d" cannot write.
    for (const char* rule : {"%d", "%n", "%s%s", "%[0-9", "[0-9]", "%", "%99999[a]"}) {
        SCOPED_TRACE(rule);
        EXPECT_EQ(__cwmp_ascii_validator(nullptr, "123", text(rule)), -1);
    }
    EXPECT_EQ(__cwmp_ascii_validator(nullptr, "1", 0), -1);
}

TEST(Validators, Url)
{
    run(__cwmp_url_validator, 0, {{"http://x", 0}, {"", 0}, {nullptr, -1}});
}

TEST(Validators, SignedRanges)
{
    run(__cwmp_int_validator, text("0:100"),
        {{"100", 0}, {"0", 0}, {"101", -2}, {"-1", -1}, {"1a", -1}, {"", 0}, {"-", 0}, {" 5", -1}, {nullptr, -1}});
    run(__cwmp_int_validator, text("-10"), {{"-10", 0}, {"-11", -1}, {"99999", 0}});
    run(__cwmp_int_validator, text(""), {{"-2147483648", 0}, {"2147483647", 0}});
    run(__cwmp_int_validator, 0, {{"42", 0}});
    // 32-bit overflow is refused, not wrapped into range.
    run(__cwmp_int_validator, text("0:100"), {{"4294967296", -1}, {"4294967350", -1}, {"99999999999999999999", -1}});
    run(__cwmp_int_validator, text(""), {{"2147483648", -1}, {"-2147483649", -1}});
    // Rule numbers past 32 bits count as no number.
    run(__cwmp_int_validator, text("0:99999999999"), {{"5", 0}, {"-5", -1}});
}

TEST(Validators, UnsignedRanges)
{
    run(__cwmp_uint_validator, text("0:100"), {{"100", 0}, {"101", -2}, {"-1", -1}, {"", 0}, {nullptr, -1}});
    run(__cwmp_uint_validator, text("1:4294967295"), {{"4294967295", 0}, {"4294967296", -1}, {"0", -1}});
    run(__cwmp_uint_validator, text("1"), {{"1", 0}, {"0", -1}});
    // A negative rule number is no unsigned number: no bound.
    run(__cwmp_uint_validator, text("-1:5"), {{"7", 0}});
    run(__cwmp_uint_validator, text(""), {{"18446744073709551617", -1}});
}

TEST(Validators, Addresses)
{
    run(__cwmp_ip_validator, 0,
        {{"192.168.0.1", 0},
         {"001.002.003.004", 0},
         {"1.2.3", -6},
         {"1.2.3.4.5", -3},
         {"1..2.3", -2},
         {".1.2.3", -2},
         {"1.2.3.", -5},
         {"", -5},
         {"256.1.1.1", -1},
         {"1.2.3.99999999999", -1},
         {"1.2.3.a", -4},
         {"1.2.3.4 ", -4},
         {nullptr, -9}});
}

TEST(Validators, Booleans)
{
    run(__cwmp_bool_validator, 0,
        {{"true", 0}, {"TRUE", 0}, {"False", 0}, {"1", 0}, {"0", 0}, {"yes", 1}, {"", 1}, {nullptr, -1}});
}

TEST(Validators, MacAddresses)
{
    run(__cwmp_mac_validator, 0,
        {{"00:1a:2B:3c:4D:5e", 0},
         {"00-11-22-33-44-55", -2},
         {"001122334455", -3},
         {"0:011:22:33:44:55", -1},
         {"00:11:22:33:44:5", -3},
         {"00:11:22:33:44:55:66", -3},
         {"00:11:22:33:44:5g", -2},
         {nullptr, -9}});
}

TEST(Validators, EnumeratedStrings)
{
    run(__cwmp_strenum_validator, text("UDP,TCP,TLS"),
        {{"TCP", 0}, {"UDP", 0}, {"TLS", 0}, {"tcp", -1}, {"TC", -1}, {"TCPX", -1}, {"", -1}, {nullptr, -9}});
    run(__cwmp_strenum_validator, text("Disabled Enabled"), {{"Enabled", 0}, {"Disabled", 0}, {"abled", -1}});
    // A spoiled item does not pass even when its later characters match.
    run(__cwmp_strenum_validator, text("TXCP"), {{"TCP", -1}});
    // A separator in the value is matched like any character first.
    run(__cwmp_strenum_validator, text("A,B,C"), {{"A,B", 0}});
    EXPECT_EQ(__cwmp_strenum_validator(nullptr, "x", 0), -9);
}
