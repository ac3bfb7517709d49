#include "TestRoot.h"

#include "qv_root.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char g_root[4096];
pid_t g_owner = 0;

int removeEntry(char const* path, struct stat const*, int, struct FTW*)
{
    remove(path);
    return 0;
}

void removeRoot()
{
    if (getpid() != g_owner || g_root[0] == '\0')
        return;
    nftw(g_root, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Runs before the default-priority static constructors of the program
// (among them the log stream's, which reads the store under the root). A
// test program that a test starts again as a helper of its own, with
// QVTEST_SHARED_ROOT=1, uses the root it inherits and leaves it to its
// parent.
__attribute__((constructor(101))) void makeRoot()
{
    char const* shared = getenv("QVTEST_SHARED_ROOT");
    char const* inherited = getenv("QV_ROOT");
    if (shared && strcmp(shared, "1") == 0 && inherited && *inherited) {
        snprintf(g_root, sizeof g_root, "%s", inherited);
        return;
    }
    char const* tmp = getenv("TMPDIR");
    snprintf(g_root, sizeof g_root, "%s/qvtest-root-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(g_root)) {
        perror("mkdtemp");
        abort();
    }
    g_owner = getpid();
    setenv("QV_ROOT", g_root, 1);
    atexit(removeRoot);
}

} // namespace

// Named in the library's link options, so that the root above is part of
// every program that links the library.
extern "C" {
int qvtest_private_root = 1;
}

namespace qvtest {

std::string root()
{
    return g_root;
}

void writeRootFile(char const* devicePath, std::string const& content)
{
    std::string path = qv_path(devicePath);
    qv_make_parent_dirs(path);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

std::string makeRootDir(std::string const& name)
{
    std::string dir = root() + "/" + name;
    mkdir(dir.c_str(), 0755);
    return dir;
}

bool rootFileExists(char const* devicePath)
{
    struct stat st;
    return stat(qv_path(devicePath).c_str(), &st) == 0;
}

std::string readRootFile(char const* devicePath)
{
    std::ifstream f(qv_path(devicePath), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

size_t logSize()
{
    struct stat st;
    if (stat(qv_log_file().c_str(), &st) != 0)
        return 0;
    return static_cast<size_t>(st.st_size);
}

std::vector<std::string> logLinesSince(size_t offset)
{
    std::vector<std::string> lines;
    std::ifstream f(qv_log_file(), std::ios::binary);
    if (!f)
        return lines;
    f.seekg(static_cast<std::streamoff>(offset));
    std::string line;
    while (std::getline(f, line))
        lines.push_back(line);
    return lines;
}

std::string logMessage(std::string const& line)
{
    // "<time> <ident>[<pid>]: <LEVEL>: <message>"
    size_t p = line.find("]: ");
    if (p == std::string::npos)
        return std::string();
    p = line.find(": ", p + 3);
    return p == std::string::npos ? std::string() : line.substr(p + 2);
}

std::string logLevel(std::string const& line)
{
    size_t p = line.find("]: ");
    if (p == std::string::npos)
        return std::string();
    size_t e = line.find(": ", p + 3);
    return e == std::string::npos ? std::string() : line.substr(p + 3, e - p - 3);
}

std::string logText(std::string const& line)
{
    std::string message = logMessage(line);
    if (!message.empty() && message[0] == '[') {
        size_t e = message.find("] ");
        if (e != std::string::npos)
            message = message.substr(e + 2);
    }
    return logLevel(line) + ": " + message;
}

double logTime(std::string const& line)
{
    // "YYYY-mm-ddTHH:MM:SS.mmm " in local time.
    struct tm t;
    memset(&t, 0, sizeof t);
    char const* rest = strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &t);
    int ms = 0;
    if (rest == nullptr || sscanf(rest, ".%3d", &ms) != 1)
        return -1;
    t.tm_isdst = -1;
    time_t seconds = mktime(&t);
    if (seconds == static_cast<time_t>(-1))
        return -1;
    return static_cast<double>(seconds) + ms / 1000.0;
}

int logCount(size_t offset, std::string const& what)
{
    int n = 0;
    for (auto const& l : logLinesSince(offset))
        n += logText(l).find(what) != std::string::npos;
    return n;
}

} // namespace qvtest
