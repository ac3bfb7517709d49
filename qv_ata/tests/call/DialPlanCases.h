// Dial-plan cases shared by the unit tests (DialPlanTest.cpp) and the tests
// of the dialplan command (DialPlanToolTest.cpp): every row runs both ways.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qvtest {

char const* const DEFAULT_PLAN = "{ x+ | *x+ | *xx*x+ }";
char const* const EXAMPLE_PLAN = "{ ^1900x. | 1[2-9]xx[2-9]xxxxxx | L2:<9=>xxxxxxx | <00=\\+>x.T }";

// Expected output: the text, or NOT_WRITTEN when the caller's buffer must
// stay untouched.
struct Output {
    Output(char const* t) : written(t != nullptr), text(t ? t : "") {}
    Output(std::string t) : written(true), text(std::move(t)) {}
    bool written;
    std::string text;
};
char const* const NOT_WRITTEN = nullptr;

struct MatchCase {
    char const* plan;
    bool poundEnds;  // '#' ends dialling
    int port;        // port index 0-15
    int fxoPort;     // paired FXO gateway port, 0 for none
    std::string digits;
    int result;
    Output output;
    int line;
};

inline std::string repeat(char const* s, int n)
{
    std::string r;
    for (int i = 0; i < n; i++)
        r += s;
    return r;
}

// Plans built from long texts are kept alive here for the char const* rows.
inline std::string const& longReplacementPlan(int length)
{
    static std::string plans[100];
    std::string& p = plans[length];
    if (p.empty())
        p = "{ <1=" + repeat("2", length) + "> }";
    return p;
}

inline std::string const& mixedPlan(int zeros)
{
    static std::string plans[100];
    std::string& p = plans[zeros];
    if (p.empty())
        p = "{ <1=" + repeat("0", zeros) + ">x. | x. }";
    return p;
}

inline std::vector<MatchCase> matchCases()
{
    static std::string const digits79 = repeat("5", 79);
    static std::string const digits80 = repeat("5", 80);
    return {
        // {x}: one digit exactly.
        {"{x}", false, 0, 0, "1", 1, "1", 0},
        {"{x}", false, 0, 0, "12", 16, NOT_WRITTEN, 0},
        {"{x}", true, 0, 0, "1", 1, "1", 0},
        // Default plan with '#' ending dialling.
        {DEFAULT_PLAN, true, 0, 0, "456", 4, "456", 0},
        {DEFAULT_PLAN, true, 0, 0, "456#", 1, "456", 0},
        {DEFAULT_PLAN, true, 0, 0, "*", 8, NOT_WRITTEN, 0},
        {DEFAULT_PLAN, true, 0, 0, "#", 16, NOT_WRITTEN, 0},
        {DEFAULT_PLAN, true, 0, 0, "*12*34", 4, "*12*34", 0},
        {DEFAULT_PLAN, false, 0, 0, "456#", 16, NOT_WRITTEN, 0},
        {DEFAULT_PLAN, false, 0, 0, "456", 4, "456", 0},
        // The worked example: prohibitive, fixed length, substitutions, route line.
        {EXAMPLE_PLAN, false, 0, 0, "1", 8, NOT_WRITTEN, 0},
        {EXAMPLE_PLAN, false, 0, 0, "19005", 2, NOT_WRITTEN, 0},
        {EXAMPLE_PLAN, false, 0, 0, "12125550100", 1, "12125550100", 0},
        {EXAMPLE_PLAN, false, 0, 0, "9555", 8, NOT_WRITTEN, 0},
        {EXAMPLE_PLAN, false, 0, 0, "95550100", 1, "5550100", 2},
        {EXAMPLE_PLAN, false, 0, 0, "0", 8, NOT_WRITTEN, 0},
        {EXAMPLE_PLAN, false, 0, 0, "0049", 4, "+49", 0},
        {EXAMPLE_PLAN, false, 0, 0, "121255501001", 16, NOT_WRITTEN, 0},
        // Substitutions without an end anchor.
        {"{<1=01>}", false, 0, 0, "1", 1, "01", 0},
        {"{<1=01>}", false, 0, 0, "12", 16, NOT_WRITTEN, 0},
        {"{ xxx<=1> }", false, 0, 0, "456", 8, NOT_WRITTEN, 0},
        {"{ xxx<=1> }", false, 0, 0, "4567", 16, NOT_WRITTEN, 0},
        {"{ xxx<=1> }", true, 0, 0, "456#", 1, "4561", 0},
        {"{x<=>x}", false, 0, 0, "12", 1, "12", 0},
        // Rule order: the first deciding rule wins; earlier partials stay.
        {"{ 12 | L3:12 }", false, 0, 0, "12", 1, "12", 0},
        {"{ 12 | ^12 }", false, 0, 0, "12", 1, "12", 0},
        {"{ 1234 | ^12 }", false, 0, 0, "12", 10, NOT_WRITTEN, 0},
        {"{ 1234 | 12 }", false, 0, 0, "12", 9, "12", 0},
        {"{L:x}", false, 0, 0, "5", 1, "5", 1},
        {"{L8:x}", false, 0, 0, "5", 1, "5", 8},
        {"{L4:x.}", false, 0, 0, "55", 4, "55", 4},
        // Port placeholder: '1' + port index, or the paired FXO port on a complete match.
        {"{ <*8=$P>xx }", false, 2, 0, "*812", 1, "312", 0},
        {"{ <*8=$p>xx }", false, 8, 0, "*812", 1, "912", 0},
        {"{ <*8=$P>xx }", false, 2, 5, "*812", 1, "512", 0},
        {"{ <*8=$P>x. }", false, 2, 5, "*812", 4, "312", 0},
        {"{ <*8=$P>xx }", false, 12, 3, "*812", 1, "312", 0},
        // Ports 9-15 have no single digit: the rule fails, the next one is tried.
        {"{ <*8=$P>xx }", false, 9, 0, "*812", 16, NOT_WRITTEN, 0},
        {"{ <*8=$P>xx }", false, 15, 0, "*812", 16, NOT_WRITTEN, 0},
        {"{ <*8=$P>xx | *x+ }", false, 12, 0, "*812", 4, "*812", 0},
        {"{ <*8=$P>x. }", false, 10, 5, "*812", 16, NOT_WRITTEN, 0},
        {"{ 12 }", false, 15, 0, "12", 1, "12", 0},
        // The output holds 79 characters; more fails the rule.
        {"{x.}", false, 0, 0, digits79, 4, digits79, 0},
        {"{x.}", false, 0, 0, digits80, 16, NOT_WRITTEN, 0},
        {longReplacementPlan(79).c_str(), false, 0, 0, "1", 1, repeat("2", 79), 0},
        {longReplacementPlan(80).c_str(), false, 0, 0, "1", 16, NOT_WRITTEN, 0},
        // Replacement and copied digits together: 70 + 9 fit, 71 + 9 do not.
        {mixedPlan(70).c_str(), false, 0, 0, "1234567891", 4, repeat("0", 70) + "234567891", 0},
        {mixedPlan(71).c_str(), false, 0, 0, "1234567891", 4, "1234567891", 0},
    };
}

struct LoadCase {
    char const* plan;
    bool poundEnds;
    bool loads;
    int rules;                     // counted rules when it loads
    unsigned int callFeatureFlag;  // when it loads
};

inline std::vector<LoadCase> loadCases()
{
    return {
        {"{x}", false, true, 1, 0},
        {"{ x }", false, true, 1, 0},
        {"{x}  ", false, true, 1, 0},
        {"{x}\xc3\xa9", false, true, 1, 0},  // a byte above 127 ends the text
        {"{ \\ +x | <1=$ P> }", false, true, 2, 0},
        {"{<=>}", false, true, 1, 0},
        {"{[x#*\\+1-3A-Dab]}", false, true, 1, 0},
        {"{xT}", false, true, 1, 0},
        {"{x}1", false, false, 0, 0},
        {"{}", false, false, 0, 0},
        {"{x||1}", false, false, 0, 0},
        {"{^L1:x}", false, false, 0, 0},
        {"{L9:x}", false, false, 0, 0},
        {"{L0:x}", false, false, 0, 0},
        {"{1<x=1>}", false, false, 0, 0},
        {"{[]}", false, false, 0, 0},
        {"{[1-2-3]}", false, false, 0, 0},
        {"{x TT}", false, false, 0, 0},
        {"{x\t}", false, false, 0, 0},
        {"{x}\n", false, false, 0, 0},
        {"{x\xc3}", false, false, 0, 0},
        {"{.}", false, false, 0, 0},
        {"{+}", false, false, 0, 0},
        {"{[9-1]}", false, false, 0, 0},
        {"{X}", false, false, 0, 0},
        {"{<1=$>}", false, false, 0, 0},
        {"{x^1}", false, false, 0, 0},
        {"x", false, false, 0, 0},
        {"", false, false, 0, 0},
        {"{L:x}", false, true, 1, 0},
        {"{L8:x}", false, true, 1, 0},
        // Star codes a plan takes over.
        {"{ *xx | x. }", false, true, 2, 0x7FFFFFF},
        {"{ *7x | x. }", false, true, 2, 0x7F000},
        {"{ *7x | x. }", true, true, 2, 0x7F000},
        {"{ *7xx | x. }", false, true, 2, 0x7F000},
        {"{ *7 | x. }", false, true, 2, 0},
        {"{ *78 | x. }", false, true, 2, 0x20000},
        {"{ x. | <*78=>x }", false, true, 2, 0x20000},
        {DEFAULT_PLAN, false, true, 3, 0},
        {DEFAULT_PLAN, true, true, 3, 0},
        {EXAMPLE_PLAN, false, true, 4, 0},
        // Ten expressions: nine are kept, the plan still loads.
        {"{1<=>1<=>1<=>1<=>1<=>}", false, true, 1, 0},
        {"{<1=1><1=1><1=1><1=1><1=1><1=1><1=1><1=1><1=1><1=1>}", false, true, 1, 0},
    };
}

// A rule whose element group is 145 + extra characters before its anchor.
inline std::string groupOfLength(int extraDigits)
{
    return "{" + repeat("x", 29) + repeat("1", extraDigits) + "}";
}

}  // namespace qvtest
