/*
 * Starts programs with posix_spawn and reaps them. Both public functions go through spawn(), which
 * places the program under the root and sets the child's streams, directory, session and signals.
 * After that cpe_spawn_wait waits itself, while cpe_spawn_detached leaves the waiting to a thread
 * and returns at once.
 */
#include "cpe_spawn.h"

#include "qv_root.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace cpe {

namespace {

pid_t spawn(const char* program, const char* const argv[], const std::string* cwd, bool detached)
{
    std::string path = qv_path(program);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    if (cwd)
        posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    // Blocked and ignored signals survive an exec, so the child gets an empty mask and default
    // actions; otherwise a SIGTERM the agent blocks would stay blocked in it.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (detached)
        flags |= POSIX_SPAWN_SETSID;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

int wait_for(pid_t pid)
{
    int status = 0;
    // An interrupted wait is repeated; other errors, and a child ended by a signal, give -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int cpe_spawn_wait(const char* program, const char* const argv[], const char* cwd)
{
    std::string dir;
    if (cwd) {
        dir = qv_path(cwd);
        // The added "/." makes dir itself a parent directory, so it is created too.
        qv_make_parent_dirs(dir + "/.");
    }
    pid_t pid = spawn(program, argv, cwd ? &dir : nullptr, false);
    return pid > 0 ? wait_for(pid) : -1;
}

pid_t cpe_spawn_detached(const char* program, const char* const argv[])
{
    std::string dir = qv_root();
    pid_t pid = spawn(program, argv, &dir, true);
    if (pid > 0)
        std::thread([pid] { wait_for(pid); }).detach();
    return pid;
}

} // namespace cpe
