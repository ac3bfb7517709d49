// Helpers of the store tests: every test runs in a child process of its own
// with QV_ROOT set to a fresh temporary folder (the root is fixed for the
// life of a process), and may start more processes inside it.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qvtest {

// A temporary folder removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qvnvram.XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (mkdtemp(buf.data()))
            path_ = buf.data();
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Starts fn in a child process; the child ends with 0 when fn returned and
// recorded no test failure (its failures are printed by the child itself).
inline pid_t startChild(const std::function<void()>& fn)
{
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        fn();
        fflush(stdout);
        fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    return pid;
}

// Waits for a child; its exit status, or 128 + signal.
inline int waitChild(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Runs fn in a child process and fails the test when the child failed.
inline void inChild(const std::function<void()>& fn)
{
    pid_t pid = startChild(fn);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitChild(pid), 0) << "a child process failed (its messages are above)";
}

inline std::string readText(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Writes a file, making its folders.
inline void writeText(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// Runs fn in a child process whose root is a fresh temporary folder.
inline void inFreshRoot(const std::function<void(const std::string& root)>& fn)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    inChild([&] {
        setenv("QV_ROOT", dir.path().c_str(), 1);
        fn(dir.path());
    });
}

} // namespace qvtest
