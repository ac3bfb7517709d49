/*
 * Runs programs by fork and exec, waits for them to end, and reads and writes whole files. Both
 * run variants share one helper, whose child ends in execProgram; that never returns, so the child
 * cannot run on into the caller's code.
 */
#include "Process.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace qvtest {

void execProgram(std::vector<std::string> const& argv)
{
    std::vector<char*> args;
    for (auto const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (!argv.empty())
        execvp(args[0], args.data());
    // Reached when argv is empty or execvp failed; _exit skips the atexit handlers inherited from
    // the parent.
    _exit(127);
}

namespace {

int run(std::vector<std::string> const& argv, uid_t uid, gid_t gid, bool quiet)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (quiet) {
            int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
        }
        // uid 0 keeps the current user and ignores gid. Otherwise setuid comes last, since an
        // unprivileged user may not change groups.
        if (uid != 0) {
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                _exit(126);
        }
        execProgram(argv);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal gives -1, like a failed fork.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int runProgram(std::vector<std::string> const& argv, uid_t uid, gid_t gid)
{
    return run(argv, uid, gid, false);
}

int runProgramQuietly(std::vector<std::string> const& argv)
{
    return run(argv, 0, 0, true);
}

std::string readFile(std::string const& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    // A missing file gives an empty string, like an empty one.
    s << f.rdbuf();
    return s.str();
}

void writeFile(std::string const& path, std::string const& data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

std::map<std::string, std::string> readKeyValueFile(std::string const& path)
{
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        // Splits at the first '=': a=b=c stores b=c under a. A repeated key keeps its last value.
        values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

} // namespace qvtest
