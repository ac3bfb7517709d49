// dialplan: try a dial plan before provisioning it.
//
// Loads a plan text the way qv_ata does at start and matches each digit
// string given after it, printing per string the result bits, the digits that
// would be sent and the route line. A plan that does not load prints the
// parser's error and exits with status 1; a usage error exits with status 2.
#include "DialPlan.h"
#include "dbgstream.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <iostream>
#include <iterator>
#include <fstream>
#include <string>

namespace {

// Stays 0 unless -x stores a number from 1 to 8 here; pairedFxoPort is its only reader.
int g_fxoPort = 0;

// The lookup main registers with DialPlan. It ignores its argument, so the one -x value answers
// for whichever port is asked about.
int pairedFxoPort(int)
{
    return g_fxoPort;
}

// The caller picks the stream: -h prints to stdout and exits 0, while a usage error prints to
// stderr and exits 2, which keeps the text out of piped results.
void usage(FILE* to)
{
    fprintf(to,
            "usage: dialplan [options] PLAN [DIGITS...]\n"
            "       dialplan [options] -f FILE [DIGITS...]\n"
            "Loads the dial plan PLAN (e.g. \"{ x+ | *x+ | *xx*x+ }\") and matches each DIGITS string.\n"
            "  -e, --pound-ends     '#' ends dialling (the profile's setting)\n"
            "  -p, --port N         port index 0-15 whose number fills '$P' (default 0)\n"
            "  -x, --fxo-port N     the port has a paired FXO gateway; '$P' of a complete\n"
            "                       match becomes N (1-8)\n"
            "  -f, --file FILE      read the plan text from FILE ('-' for standard input);\n"
            "                       one trailing line break is ignored\n"
            "  -v, --verbose        list the rules and their expressions\n"
            "  -l, --log            log as qv_ata does (syslog and the log under QV_ROOT)\n"
            "  -h, --help           this text\n"
            "Each DIGITS line reads: digits=\"...\" result=N (names) output=\"...\"|none line=N\n");
}

// Accepts a decimal number within min..max with nothing after it, and writes value only on
// success, so a caller's default survives a failure. For 0-15, "7" gives 7, while "16", "7a" and
// "" are refused.
bool readNumber(char const* text, int min, int max, int& value)
{
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success; a stale error would make the
    // test below refuse a good number.
    errno = 0;
    long v = strtol(text, &end, 10);
    // The range is checked while v is still a long, so the later cast to int cannot cut off high
    // bits.
    if (errno || end == text || *end || v < min || v > max)
        return false;
    value = (int)v;
    return true;
}

// Fails only when a named file cannot be opened. main then prints strerror(errno), so nothing that
// changes errno may come between the failed open and that message. Empty input succeeds with an
// empty text.
bool readPlanFile(char const* name, std::string& text)
{
    if (strcmp(name, "-") == 0) {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(name, std::ios::binary);
        if (!in)
            return false;
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The line feed must go before the carriage return: "x+\r\n" becomes "x+" in two steps. Only
    // one break is dropped, so "x+\n\n" keeps one "\n".
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    return true;
}

// Result bits can be combined, so each one set adds its name in table order: complete with
// repetitive gives "complete,repetitive". Without a listed bit the string is empty, and the number
// main prints beside it still shows the value.
std::string resultNames(int result)
{
    static struct {
        int bit;
        char const* name;
    } const names[] = {
        {DialPlan::RESULT_COMPLETE, "complete"},     {DialPlan::RESULT_BLOCKED, "blocked"},
        {DialPlan::RESULT_REPETITIVE, "repetitive"}, {DialPlan::RESULT_PARTIAL, "partial"},
        {DialPlan::RESULT_NONE, "none"},
    };
    std::string s;
    for (auto const& n : names) {
        if (result & n.bit) {
            if (!s.empty())
                s += ',';
            s += n.name;
        }
    }
    return s;
}

void listRules(DialPlan const& plan)
{
    printf("rules=%d callFeatureFlag=0x%x\n", plan.getRuleCount(), plan.getCallFeatureFlag());
    for (int i = 0; i < plan.getRuleCount(); i++) {
        // getRule counts from 0, while the printed rule numbers start at 1.
        DialPlanSeg const* seg = plan.getRule(i);
        printf("rule %d:%s%s line=%d\n", i + 1, seg->isProhibitive() ? " prohibitive" : "",
               seg->isRepetitive() ? " repetitive" : "", seg->getCallRouteLine());
        for (int j = 0; j < seg->getExprCount(); j++) {
            if (seg->getExprType(j) == DialPlanSeg::EXPR_SUBSTITUTION)
                printf("  substitute \"%s\" by \"%s\"\n", seg->getPatternText(j), seg->getReplacement(j));
            else
                printf("  pattern \"%s\"\n", seg->getPatternText(j));
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    bool poundEnds = false;
    bool verbose = false;
    bool log = false;
    int port = 0;
    char const* file = nullptr;

    static option const longOptions[] = {
        {"pound-ends", no_argument, nullptr, 'e'}, {"port", required_argument, nullptr, 'p'},
        {"fxo-port", required_argument, nullptr, 'x'}, {"file", required_argument, nullptr, 'f'},
        {"verbose", no_argument, nullptr, 'v'},    {"log", no_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},       {nullptr, 0, nullptr, 0},
    };
    // An int, because a char that is unsigned on some platforms would never equal the -1 that ends
    // the loop.
    int c;
    // '+': options end at the plan, so digit strings such as "-1" are not options.
    while ((c = getopt_long(argc, argv, "+ep:x:f:vlh", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'e': poundEnds = true; break;
        case 'p':
            if (!readNumber(optarg, 0, 15, port)) {
                fprintf(stderr, "dialplan: port must be 0-15\n");
                return 2;
            }
            break;
        case 'x':
            if (!readNumber(optarg, 1, 8, g_fxoPort)) {
                fprintf(stderr, "dialplan: FXO port must be 1-8\n");
                return 2;
            }
            break;
        case 'f': file = optarg; break;
        case 'v': verbose = true; break;
        case 'l': log = true; break;
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 2;
        }
    }

    std::string text;
    // With -f, the first remaining argument is already a digit string; without it, that argument
    // is the plan.
    if (file) {
        if (!readPlanFile(file, text)) {
            fprintf(stderr, "dialplan: cannot read %s: %s\n", file, strerror(errno));
            return 2;
        }
    } else if (optind < argc) {
        // Stepping optind past the plan makes the matching loop below start at the first digit
        // string.
        text = argv[optind++];
    } else {
        usage(stderr);
        return 2;
    }

    // A trial run leaves no trace in the logs unless asked to.
    dbg.setLogLevel(log ? INFO : LOG_LEVEL_NONE);
    // Registered before loading and matching, so the lookup is in place whenever the plan asks;
    // without -x it answers 0.
    DialPlan::setPairedFxoLookup(pairedFxoPort);

    DialPlan plan;
    // One byte more than the text, so that memcpy brings the terminating zero along.
    plan.planText = new char[text.size() + 1];
    memcpy(plan.planText, text.c_str(), text.size() + 1);
    if (!plan.load(poundEnds)) {
        fprintf(stderr, "dialplan: plan does not load: %s\n", plan.getLoadError().c_str());
        return 1;
    }
    if (verbose)
        listRules(plan);

    for (int i = optind; i < argc; i++) {
        char out[DialPlanSeg::OUTPUT_SIZE];
        // Reset for each string, so a route line from the previous match cannot show up in this
        // one's output.
        int line = 0;
        int result = plan.dialPlanEngine(argv[i], (int)strlen(argv[i]), poundEnds, out, port, &line);
        // out is read only for complete or repetitive results. Otherwise the word none is printed
        // without quotes, which tells it apart from dialled output.
        bool written = result & (DialPlan::RESULT_COMPLETE | DialPlan::RESULT_REPETITIVE);
        printf("digits=\"%s\" result=%d (%s) output=%s%s%s line=%d\n", argv[i], result, resultNames(result).c_str(),
               written ? "\"" : "", written ? out : "none", written ? "\"" : "", line);
    }
    // Strings that match no rule do not change the exit status; scripts must read the printed
    // result.
    return 0;
}
