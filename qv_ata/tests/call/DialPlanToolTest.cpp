// The dialplan command: the shared case table run through the program as an
// operator would, its input forms and exit codes, and the log lines that
// loading and matching write (read from the log of a root of the test's own).
#include "DialPlanCases.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// Starts the dialplan program as child processes and judges it by exit status, standard output,
// standard error and log file. The fixture gives each test a temporary directory that holds the
// redirected streams and the program's root. Argument lists go through runAll, which starts all of
// them before waiting for any; result lines are then taken apart and compared with the case
// tables. Where many runs share a root, a single run must come first to create it. The environment
// is needed because the children get an edited copy of it.
extern char** environ;

using namespace qvtest;

namespace {

struct ToolRun {
    // Keeps -1 as well when the program could not be started, so neither case can pass for an
    // expected exit code.
    int status = -1;  // exit status, -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// A file that cannot be opened yields an empty string, not an error, so a log that was never
// written reads as "".
std::string readFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class DialPlanToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into its argument, which therefore has to be a writable
        // array.
        char tmpl[] = "/tmp/qv-dialplan-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Runs the command with args; its log root is the test's directory.
    ToolRun run(std::vector<std::string> const& args, std::string const& stdinText = "")
    {
        return runAll({args}, stdinText).front();
    }

    // Runs the command once per argument list, all at the same time. The
    // big tables skip the leak check at exit of each run, which costs more
    // than the run itself; the unit tests check the same code for leaks.
    std::vector<ToolRun> runAll(std::vector<std::vector<std::string>> const& argLists,
                                std::string const& stdinText = "", bool leakCheck = true)
    {
        std::string inPath = dir + "/stdin";
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before a child opens the file. Every child opens it separately and reads from the start.
        std::ofstream(inPath, std::ios::binary) << stdinText;

        std::vector<std::string> envStore;
        std::string asan = "ASAN_OPTIONS=";
        for (char** e = environ; *e; e++) {
            // Options already set are kept and extended: "ASAN_OPTIONS=a=1" becomes
            // "ASAN_OPTIONS=a=1:detect_leaks=0" when the leak check is off. An inherited QV_ROOT
            // is dropped, so that the test's own root is the only one passed on.
            if (strncmp(*e, "ASAN_OPTIONS=", 13) == 0)
                asan = std::string(*e) + ":";
            else if (strncmp(*e, "QV_ROOT=", 8) != 0)
                envStore.push_back(*e);
        }
        envStore.push_back("QV_ROOT=" + dir + "/root");
        if (!leakCheck)
            asan += "detect_leaks=0";
        if (asan != "ASAN_OPTIONS=")
            envStore.push_back(asan);
        // These pointers refer to the strings in envStore, which must not change from here until
        // the last child is started. The list ends with a null pointer, as posix_spawn requires.
        std::vector<char*> env;
        for (auto& e : envStore)
            env.push_back(&e[0]);
        env.push_back(nullptr);

        std::vector<ToolRun> runs(argLists.size());
        std::vector<pid_t> pids(argLists.size(), -1);
        for (size_t i = 0; i < argLists.size(); i++) {
            std::string outPath = dir + "/stdout." + std::to_string(i);
            std::string errPath = dir + "/stderr." + std::to_string(i);
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            // The redirections take effect in the child only. Output goes to files rather than
            // pipes, so no child can block on a full pipe while an earlier one is being waited
            // for.
            posix_spawn_file_actions_addopen(&fa, 0, inPath.c_str(), O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            std::vector<std::string> argStore = {DIALPLAN_TOOL};
            argStore.insert(argStore.end(), argLists[i].begin(), argLists[i].end());
            std::vector<char*> argv;
            for (auto& a : argStore)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            // posix_spawn returns the error number itself. After a failure the pid is not usable,
            // so it is set back to -1 and the waiting loop passes over it.
            int rc = posix_spawn(&pids[i], DIALPLAN_TOOL, &fa, nullptr, argv.data(), env.data());
            posix_spawn_file_actions_destroy(&fa);
            EXPECT_EQ(0, rc) << "cannot start " << DIALPLAN_TOOL;
            if (rc != 0)
                pids[i] = -1;
        }
        for (size_t i = 0; i < argLists.size(); i++) {
            if (pids[i] < 0)
                continue;
            int st = 0;
            waitpid(pids[i], &st, 0);
            // A child ended by a signal has no exit code and is reported as -1. The output files
            // are read only after the wait, when the child can no longer add to them.
            runs[i].status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            runs[i].out = readFile(dir + "/stdout." + std::to_string(i));
            runs[i].err = readFile(dir + "/stderr." + std::to_string(i));
        }
        return runs;
    }

    std::string log() { return readFile(dir + "/root/var/log/messages"); }

    std::string dir;
};

// One result line: digits="D" result=N (names) output="O"|none line=L
struct ResultLine {
    std::string digits;
    int result = -1;
    bool written = false;
    std::string output;
    int line = -1;
};

// Splits a line such as digits="456#" result=1 (complete) output="456" line=0, and returns false
// if a field is missing, out of order or not followed by a newline. The later fields are searched
// from the end, since the digits are echoed as given.
bool parseResultLine(std::string const& text, ResultLine& r)
{
    size_t a = text.find("digits=\"");
    size_t b = text.rfind("\" result=");
    size_t o = text.rfind(" output=");
    size_t l = text.rfind(" line=");
    if (a != 0 || b == std::string::npos || o == std::string::npos || l == std::string::npos || o < b || l < o ||
        text.back() != '\n')
        return false;
    // Each offset is the length of the marker before the value: 8 for the digits, 9 for the
    // result. In the example the second marker is at 12, so 12 - 8 = 4 characters, "456#", are
    // taken. atoi stops at the blank before the name in brackets.
    r.digits = text.substr(8, b - 8);
    r.result = atoi(text.c_str() + b + 9);
    std::string out = text.substr(o + 8, l - o - 8);
    // Without quotes, none means that nothing was written; an empty output would appear as two
    // quotes.
    r.written = out != "none";
    if (r.written) {
        if (out.size() < 2 || out.front() != '"' || out.back() != '"')
            return false;
        r.output = out.substr(1, out.size() - 2);
    }
    r.line = atoi(text.c_str() + l + 6);
    return true;
}

std::vector<std::string> optionsOf(bool poundEnds, int port, int fxoPort)
{
    std::vector<std::string> a;
    if (poundEnds)
        a.push_back("-e");
    a.push_back("--port");
    a.push_back(std::to_string(port));
    // Port 0 stands for no paired port in the tables, so the option is left out.
    if (fxoPort) {
        a.push_back("--fxo-port");
        a.push_back(std::to_string(fxoPort));
    }
    return a;
}

TEST_F(DialPlanToolTest, MatchTable)
{
    // Rows with the same plan and settings go to one run, one line per digit string.
    auto cases = matchCases();
    std::vector<std::pair<size_t, size_t>> groups;
    std::vector<std::vector<std::string>> argLists;
    for (size_t first = 0; first < cases.size();) {
        MatchCase const& c = cases[first];
        size_t end = first + 1;
        // Only neighbouring rows are joined, as half-open ranges of row indexes. The first two
        // rows share {x} and their settings and make one run with two digit strings; the third
        // differs in the '#' setting and starts another. Plans are compared by text, not by
        // pointer.
        while (end < cases.size() && std::string(cases[end].plan) == c.plan && cases[end].poundEnds == c.poundEnds &&
               cases[end].port == c.port && cases[end].fxoPort == c.fxoPort)
            end++;
        auto args = optionsOf(c.poundEnds, c.port, c.fxoPort);
        args.push_back(c.plan);
        for (size_t i = first; i < end; i++)
            args.push_back(cases[i].digits);
        groups.push_back({first, end});
        argLists.push_back(args);
        first = end;
    }
    run({"{x}"});  // the first run sets up the root; the others share it
    auto runs = runAll(argLists, "", false);
    for (size_t g = 0; g < groups.size(); g++) {
        MatchCase const& c = cases[groups[g].first];
        ToolRun const& r = runs[g];
        SCOPED_TRACE(std::string(c.plan) + (c.poundEnds ? " #e" : "") + " port " + std::to_string(c.port) + " fxo " +
                     std::to_string(c.fxoPort));
        ASSERT_EQ(0, r.status) << r.err;
        std::istringstream lines(r.out);
        for (size_t i = groups[g].first; i < groups[g].second; i++) {
            MatchCase const& e = cases[i];
            SCOPED_TRACE("digits " + e.digits);
            std::string text;
            ASSERT_TRUE(std::getline(lines, text)) << r.out;
            ResultLine got;
            // getline removes the newline that the parser insists on, so it is put back.
            ASSERT_TRUE(parseResultLine(text + "\n", got)) << text;
            EXPECT_EQ(e.digits, got.digits);
            EXPECT_EQ(e.result, got.result);
            EXPECT_EQ(e.output.written, got.written);
            EXPECT_EQ(e.output.text, got.output);
            EXPECT_EQ(e.line, got.line);
        }
        std::string extra;
        // A line left over would mean that the program printed more results than it was given
        // digit strings.
        EXPECT_FALSE(std::getline(lines, extra)) << extra;
    }
}

TEST_F(DialPlanToolTest, LoadTable)
{
    auto cases = loadCases();
    std::vector<std::vector<std::string>> argLists;
    for (auto const& c : cases) {
        std::vector<std::string> args;
        if (c.poundEnds)
            args.push_back("-e");
        args.push_back("-v");
        args.push_back(c.plan);
        argLists.push_back(args);
    }
    run({"{x}"});  // the first run sets up the root; the others share it
    auto runs = runAll(argLists, "", false);
    for (size_t i = 0; i < cases.size(); i++) {
        LoadCase const& c = cases[i];
        ToolRun const& r = runs[i];
        SCOPED_TRACE(std::string(c.plan) + (c.poundEnds ? " #e" : ""));
        if (!c.loads) {
            EXPECT_EQ(1, r.status);
            // The message must be at position 0, so nothing may be printed to standard error ahead
            // of it.
            EXPECT_EQ(0u, r.err.find("dialplan: plan does not load: ")) << r.err;
            EXPECT_EQ("", r.out);
            continue;
        }
        ASSERT_EQ(0, r.status) << r.err;
        int rules = -1;
        unsigned int flag = 0;
        // Both numbers have to be read, hence 2. For the plan with *7x the line is rules=2
        // callFeatureFlag=0x7f000.
        ASSERT_EQ(2, sscanf(r.out.c_str(), "rules=%d callFeatureFlag=0x%x\n", &rules, &flag)) << r.out;
        EXPECT_EQ(c.rules, rules);
        EXPECT_EQ(c.callFeatureFlag, flag);
    }
}

TEST_F(DialPlanToolTest, PlanFromFileOrStandardInput)
{
    std::string file = dir + "/plan.txt";
    std::ofstream(file) << "{ L3:<9=>xxx | x+ }\n";
    ToolRun r = run({"-f", file, "9123"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("digits=\"9123\" result=1 (complete) output=\"123\" line=3\n", r.out);

    // The name "-" selects standard input, and a closing "\r\n" counts as one line break. The lone
    // "#" leaves no digits to match and gives 16.
    r = run({"-e", "-f", "-", "456#", "#"}, "{ x+ | *x+ | *xx*x+ }\r\n");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("digits=\"456#\" result=1 (complete) output=\"456\" line=0\n"
              "digits=\"#\" result=16 (none) output=none line=0\n",
              r.out);

    // Only one line break is forgiven: the plan itself must be one line.
    std::ofstream(file) << "{ x+ |\n *x+ }\n";
    r = run({"-f", file});
    EXPECT_EQ(1, r.status);
    // The line break inside the plan is its seventh character, so the reported offset is 6.
    EXPECT_NE(std::string::npos, r.err.find("syntax error at offset 6")) << r.err;

    r = run({"-f", dir + "/missing"});
    // An unreadable plan file gives exit code 2, like wrong usage, while a plan that was read but
    // does not load gives 1.
    EXPECT_EQ(2, r.status);
}

TEST_F(DialPlanToolTest, UsageErrors)
{
    std::vector<std::vector<std::string>> const bad = {
        {}, {"--port", "16", "{x}"}, {"--port", "x", "{x}"}, {"--fxo-port", "9", "{x}"}, {"--bogus", "{x}"}};
    run({"{x}"});
    auto runs = runAll(bad);
    for (size_t i = 0; i < bad.size(); i++) {
        EXPECT_EQ(2, runs[i].status) << (bad[i].empty() ? "" : bad[i][0]);
        EXPECT_EQ("", runs[i].out);
    }
    // Digit strings that look like options are digits once the plan is given.
    ToolRun r = run({"{ x. }", "-1"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("digits=\"-1\" result=16 (none) output=none line=0\n", r.out);
}

TEST_F(DialPlanToolTest, LogLinesOfLoadingAndMatching)
{
    struct {
        // In the last row, port 9 would turn '1' + 9 into ':', which is not a digit, hence the
        // message. The row {x}1 shows that the flag line is logged even when a plan fails to load.
        std::vector<std::string> args;
        std::vector<std::pair<std::string, int>> lines;  // text and how often it appears
    } const cases[] = {
        {{"{1<=>1<=>1<=>1<=>1<=>}"}, {{"DialPlanSeg::setPattern: seg exceeds MAX_EXPR", 1}}},
        {{"{" + repeat("<1=2>", 10) + "}"}, {{"DialPlanSeg::setPattern: seg exceeds MAX_EXPR", 1}}},
        {{"{ *7x | x. }"},
         {{"DialPlan: callFeatureFlag = 0x7f000", 1},
          {"DialPlanSeg::compileRule: DialPlan compile \\*7[0-9]$", 1},
          {"DialPlanSeg::compileRule: DialPlan compile [0-9]+$", 1}}},
        {{"-e", "{ x+ }"}, {{"DialPlanSeg::compileRule: DialPlan compile [0-9]+[#]*$", 1}}},
        {{"{ x | . }"},
         {{"DialPlanSeg::compileRule: DialPlan compile +$", 1},
          {"DialPlanSeg::compileRule: DialPlan compile failed: nothing to repeat", 1},
          {"DialPlan: callFeatureFlag", 1}}},
        {{"{x}1"}, {{"DialPlan: callFeatureFlag = 0x0", 1}}},
        {{"{x.}", repeat("5", 80)}, {{"DialPlanSeg::match: output exceeds 79 characters", 1}}},
        {{"--port", "9", "{<*8=$P>xx}", "*812"},
         {{"DialPlan::dialPlanEngine: no single digit for the port placeholder of port 9", 1}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.back());
        // The log must hold the lines of this one run only, because the counts below are exact.
        std::filesystem::remove_all(dir + "/root");
        std::vector<std::string> args = {"--log"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The exit status is left unchecked on purpose, as some of these plans do not load.
        run(args);
        std::string text = log();
        for (auto const& l : c.lines) {
            size_t n = 0;
            for (size_t p = text.find(l.first); p != std::string::npos; p = text.find(l.first, p + 1))
                n++;
            EXPECT_EQ((size_t)l.second, n) << l.first << "\nlog:\n" << text;
        }
    }
}

TEST_F(DialPlanToolTest, TrialRunLogsNothingByDefault)
{
    ToolRun r = run({"{ x+ }", "1"});
    EXPECT_EQ(0, r.status);
    EXPECT_FALSE(std::filesystem::exists(dir + "/root/var/log/messages"));
}

}  // namespace
