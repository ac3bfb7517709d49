// Test helper of the voice device tests: knowing that another thread of the
// test waits for a lock the test holds, without sleeping a fixed time. A
// thread that waits for a mutex sleeps in the kernel in a futex wait, which
// /proc shows as the system call it is in.
#pragma once

#include "Poll.h"

#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace qvtest {

// The calling thread's id, as /proc/self/task names it.
inline pid_t threadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// True once thread tid sleeps in a futex wait (a lock or a condition);
// false after about ms milliseconds.
inline bool waitUntilBlocked(pid_t tid, int ms = 5000)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    return eventually(
        [&] {
            std::ifstream f(path);
            long nr = -1;
            return f >> nr && nr == SYS_futex;
        },
        ms, 1);
}

} // namespace qvtest
