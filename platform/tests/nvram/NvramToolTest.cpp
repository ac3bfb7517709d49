// tools/nvram round trips (run as a separate program with QV_ROOT set) with
// show's escaping of control characters, every failure saying why (refused
// keys and values, a full or damaged store, an unusable, absent or unset
// root; reads never creating a root), the tool and the library sharing one
// store, and a program that uses the store from a static constructor before
// main.
#include "NvramTestSupport.h"
#include "nvram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>

using namespace qvtest;

namespace {

// The status is that of waitChild: the exit status, 128 plus the signal number (139 for signal
// 11), or 127 when the program could not be started. It stays -1 when the pipes cannot be made.
struct ToolRun {
    int rc = -1;
    std::string out;
    std::string err;
};

// Runs program with args (fork/exec, no shell), in the current environment
// or, when env is given, in exactly that one ("NAME=value" texts).
ToolRun runProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>* env = nullptr)
{
    ToolRun r;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return r;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // Standard output and error become the write ends of the two pipes. The original
        // descriptors are then closed, so the program holds each write end only as 1 or 2 and its
        // exit ends both streams.
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        close(out[1]);
        close(err[1]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // A null env and an empty one differ: null passes on this process's environment, while an
        // empty vector starts the program with no variables at all.
        if (env) {
            std::vector<char*> envp;
            for (const std::string& e : *env)
                envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            execve(program.c_str(), argv.data(), envp.data());
        } else {
            execv(program.c_str(), argv.data());
        }
        // Reached only when exec failed. _exit leaves at once, so the forked copy of the test
        // program neither goes on with the tests nor runs exit handlers.
        _exit(127);
    }
    // The parent must give up its own write ends, or read would never return 0 and the loop below
    // would not end.
    close(out[1]);
    close(err[1]);
    // Both pipes are watched together. Reading one to its end first could hang: the program might
    // block on the other, full pipe while the parent waits for it.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A closed stream has fd -1, which poll ignores. POLLHUP counts as readable because a
            // pipe closed with nothing left in it may report only that, and the read is what finds
            // the end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                // The length comes from read, as buf has no terminator; output longer than 4096
                // bytes arrives over several passes.
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // End of file and real errors both retire the stream; an interrupted read leaves
                // it open for the next pass.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Reaped only after both streams have ended, since a program blocked on a full pipe would
    // never exit.
    r.rc = waitChild(pid);
    return r;
}

// Without env the tool inherits the QV_ROOT that inFreshRoot set, and so works on the same store
// as the calling test.
ToolRun tool(const std::vector<std::string>& args, const std::vector<std::string>* env = nullptr)
{
    return runProgram(NVRAM_TOOL, args, env);
}

// The steps share one store and each is a new process, so their order matters: a later step sees
// what earlier ones left. Setting :100 hides the value of 100, for example, and unsetting :100
// brings "hello world" back.
TEST(NvramTool, RoundTrips)
{
    struct Step {
        std::vector<std::string> args;
        int rc;
        std::string out;
        std::string err; // what standard error says ("" for nothing)
    };
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----";
    // get prints the value with its real line feeds, while show writes each as a backslash and an
    // n, keeping one entry to a line.
    const std::string pemShown = "-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----";
    // One byte over the limit of 65536; the key below is likewise one over 255.
    const std::string tooLong(65537, 'v');
    const std::string tooLongKey(256, 'k');
    // Status 1 with nothing on standard error means the key is absent, 1 with a message means the
    // store refused the request, and 2 means wrong usage.
    const Step steps[] = {
        {{"get", "100"}, 1, "", ""},
        {{"set", "100", "hello world"}, 0, "", ""},
        {{"get", "100"}, 0, "hello world\n", ""},
        {{"set", ":100", "run-time"}, 0, "", ""},
        {{"get", "100"}, 0, "run-time\n", ""},
        {{"get", ":100"}, 0, "run-time\n", ""},
        {{"unset", ":100"}, 0, "", ""},
        {{"get", "100"}, 0, "hello world\n", ""},
        {{"set", "cert", pem}, 0, "", ""},
        {{"get", "cert"}, 0, pem + "\n", ""},
        {{"set", "empty", ""}, 0, "", ""},
        {{"get", "empty"}, 0, "\n", ""},
        {{"set", ":4901", "On Hook"}, 0, "", ""},
        {{"set", "ctl", "a\tb\\c\rd\x01"}, 0, "", ""},
        {{"show"},
         0,
         "100=hello world\n:4901=On Hook\ncert=" + pemShown + "\nctl=a\\tb\\\\c\\rd\\x01\nempty=\n",
         ""},
        {{"unset", "ctl"}, 0, "", ""},
        {{"commit"}, 0, "", ""},
        {{"unset", "empty"}, 0, "", ""},
        {{"get", "empty"}, 1, "", ""},
        // What the store refuses, and why.
        {{"set", "a=b", "x"}, 1, "", "nvram: set a=b: the key holds '='\n"},
        {{"set", "a\nb", "x"}, 1, "", "nvram: set a\\nb: the key holds a line feed\n"},
        {{"set", "a\rb", "x"}, 1, "", "nvram: set a\\rb: the key holds a carriage return\n"},
        {{"set", tooLongKey, "x"}, 1, "", "nvram: set " + tooLongKey + ": the key is longer than 255 bytes\n"},
        {{"set", "big", tooLong}, 1, "", "nvram: set big: the value is longer than 65536 bytes\n"},
        {{"get", "a=b"}, 1, "", "nvram: get a=b: the key holds '='\n"},
        {{"unset", ""}, 1, "", "nvram: unset : the key is empty\n"},
        {{"set", "100"}, 2, "", "usage: nvram get KEY | set KEY VALUE | unset KEY | commit | show\n"},
        {{"get"}, 2, "", "usage: nvram get KEY | set KEY VALUE | unset KEY | commit | show\n"},
        {{"frobnicate", "x"}, 2, "", "usage: nvram get KEY | set KEY VALUE | unset KEY | commit | show\n"},
        {{}, 2, "", "usage: nvram get KEY | set KEY VALUE | unset KEY | commit | show\n"},
    };
    inFreshRoot([&](const std::string& root) {
        for (const Step& s : steps) {
            std::string name;
            for (const auto& a : s.args)
                name += a + " ";
            SCOPED_TRACE("nvram " + name);
            ToolRun r = tool(s.args);
            EXPECT_EQ(r.rc, s.rc) << r.err;
            EXPECT_EQ(r.out, s.out);
            EXPECT_EQ(r.err, s.err);
        }
        // The file holds what the single commit step wrote. Key :4901 was set before that commit
        // and must still be missing from it, as keys with a colon are not saved.
        std::string file = readText(root + "/etc/nvram/nvram.dat");
        EXPECT_NE(file.find("100=hello world\n"), std::string::npos) << file;
        EXPECT_NE(file.find("cert=-----BEGIN CERTIFICATE-----\\nMIIB\\n"), std::string::npos) << file;
        EXPECT_EQ(file.find("4901"), std::string::npos) << file;
        // The commit was made by the tool's process but is counted here, so the count is shared
        // between processes. Plain sets, unsets and refused requests do not raise it.
        EXPECT_EQ(nvram_commit_count(), 1u);
    });
}

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Each failure in a root of its own: what is prepared, the run, what
// standard error says (every text given must be in it) and the status.
TEST(NvramTool, FailuresSayWhy)
{
    struct Case {
        const char* name;
        // Prepares the root; returns QV_ROOT for the run ("" for none).
        std::function<std::string(const std::string& root)> prepare;
        std::vector<std::string> args;
        int rc;
        std::vector<std::string> err;
    };
    // Below the 65536 limit, so a refusal of this value is about room in the store and not about
    // its length.
    const std::string big(60000, 'b');
    auto unset = [](const std::string&) { return std::string(); };
    auto absent = [](const std::string& root) { return root + "/absent"; };
    // A regular file stands where the root folder should be, so paths below it fail with "Not a
    // directory".
    auto file = [](const std::string& root) {
        writeText(root + "/file", "not a folder\n");
        return root + "/file";
    };
    auto torn = [](const std::string& root) {
        writeText(root + "/etc/nvram/nvram.dat", "#qvnvram 1 5\n100=half\n"); // no end line
        return root;
    };
    // Fills the store from the test process through the library, stopping at the first refused
    // set; the bound of 1000 keeps the loop finite. The tool then tries a value of the same length
    // under a new key.
    auto full = [&big](const std::string& root) {
        for (int i = 0; i < 1000 && nvram_set(("big" + std::to_string(i)).c_str(), big.c_str()) == 0; ++i) {
        }
        return root;
    };
    const std::string unsetText = "nvram: QV_ROOT is not set: it names the simulation root that holds the store\n";
    // A missing QV_ROOT gives status 2, like wrong usage; the other failures give 1. Messages
    // naming the root are matched in pieces because its temporary path differs on each run.
    const Case cases[] = {
        {"no QV_ROOT, get", unset, {"get", "100"}, 2, {unsetText}},
        {"no QV_ROOT, show", unset, {"show"}, 2, {unsetText}},
        {"no QV_ROOT, set", unset, {"set", "100", "x"}, 2, {unsetText}},
        {"absent root, get", absent, {"get", "100"}, 1, {"nvram: get 100: the simulation root ", "/absent does not exist\n"}},
        {"absent root, show", absent, {"show"}, 1, {"nvram: show: the simulation root ", "/absent does not exist\n"}},
        {"unusable root, set", file, {"set", "100", "x"}, 1,
         {"nvram: set 100: the store under the simulation root ", "/file cannot be used: ", "Not a directory"}},
        {"unusable root, get", file, {"get", "100"}, 1, {"nvram: get 100: ", "cannot be used"}},
        {"unusable root, show", file, {"show"}, 1, {"nvram: show: ", "cannot be used"}},
        {"unusable root, commit", file, {"commit"}, 1, {"nvram: commit: ", "cannot be used"}},
        {"damaged store file", torn, {"get", "100"}, 1,
         {"nvram: get 100: store file ", "/etc/nvram/nvram.dat is damaged (", "moved to ", "nvram.dat.bad"}},
        {"full store", full, {"set", "more", big}, 1, {"nvram: set more: the store is full: no room for key more\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inFreshRoot([&](const std::string& root) {
            ASSERT_EQ(chdir(root.c_str()), 0); // where a default root would go
            std::string qvRoot = c.prepare(root);
            // The tool gets exactly this environment. Inheriting would pass on the QV_ROOT that
            // inFreshRoot set, and the cases without one could not be tested.
            std::vector<std::string> env;
            if (!qvRoot.empty())
                env.push_back("QV_ROOT=" + qvRoot);
            ToolRun r = tool(c.args, &env);
            EXPECT_EQ(r.rc, c.rc) << r.err;
            EXPECT_EQ(r.out, "");
            for (const std::string& text : c.err)
                EXPECT_NE(r.err.find(text), std::string::npos) << text << " in\n" << r.err;
            // One line feed means the whole reason fits on one line, with no second message after
            // it.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_FALSE(exists(root + "/.qvroot")) << "no root of its own";
            EXPECT_FALSE(exists(root + "/absent")) << "reads never create the root";
        });
    }
}

// The library reads 210 before the tool changes it, so the later reads show that another process's
// change reaches a program already using the store. Unsetting 210 leaves the run-time "Yes" in
// place; only unsetting :210 as well makes the key absent.
TEST(NvramTool, SharesTheStoreWithRunningPrograms)
{
    inFreshRoot([](const std::string&) {
        ASSERT_EQ(nvram_set("210", "No"), 0);
        ASSERT_STREQ(nvram_get("210"), "No");
        ToolRun r = tool({"get", "210"});
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, "No\n");
        EXPECT_EQ(tool({"set", ":210", "Yes"}).rc, 0);
        EXPECT_STREQ(nvram_get("210"), "Yes");
        EXPECT_EQ(tool({"unset", "210"}).rc, 0);
        EXPECT_STREQ(nvram_get("210"), "Yes");
        EXPECT_EQ(tool({"unset", ":210"}).rc, 0);
        EXPECT_EQ(nvram_get("210"), nullptr);
    });
}

TEST(NvramTool, StoreUsableFromStaticConstructors)
{
    inFreshRoot([](const std::string&) {
        ToolRun r = runProgram(NVRAM_PROBE, {});
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out, "<none> 0 yes\n");
        ASSERT_EQ(tool({"set", ":syslog_id", "qv_ata"}).rc, 0);
        r = runProgram(NVRAM_PROBE, {});
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out, "qv_ata 0 yes\n");
    });
}

} // namespace
