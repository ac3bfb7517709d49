// A network namespace of the test's own ("<prefix><pid>", made with
// `ip netns`), entered by the calling thread so that its sockets and the
// programs it starts stay inside; left and deleted at the end. Namespaces
// with the same prefix left behind by a killed run (their pid gone) are
// deleted first. Needs root and `ip`.
#pragma once

#include "Process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace qvtest {

const char* const kIpProgram = "/usr/sbin/ip";

class TestNetns {
public:
    explicit TestNetns(std::string prefix) : prefix_(std::move(prefix)) {}
    ~TestNetns()
    {
        leave();
        remove();
    }
    TestNetns(const TestNetns&) = delete;
    TestNetns& operator=(const TestNetns&) = delete;

    const std::string& name() const { return name_; }

    // `ip netns add`: 0 on success (ip's status otherwise).
    int add()
    {
        removeStale();
        name_ = prefix_ + std::to_string(getpid());
        int rc = ipCommand({"netns", "add", name_});
        created_ = rc == 0;
        return rc;
    }
    // `ip -n <name> args...`.
    int ip(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"-n", name_});
        return ipCommand(args);
    }
    // The calling thread into the namespace: true on success.
    bool enter()
    {
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home_ < 0)
            return false;
        int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        entered_ = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        return entered_;
    }
    // Back to the namespace the thread came from.
    void leave()
    {
        if (entered_)
            setns(home_, CLONE_NEWNET);
        entered_ = false;
        if (home_ >= 0)
            close(home_);
        home_ = -1;
    }
    void remove()
    {
        if (created_)
            ipCommand({"netns", "del", name_});
        created_ = false;
    }

    static int ipCommand(std::vector<std::string> args)
    {
        args.insert(args.begin(), kIpProgram);
        return runProgram(args);
    }

private:
    void removeStale() const
    {
        DIR* d = opendir("/run/netns");
        if (!d)
            return;
        std::vector<std::string> stale;
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind(prefix_, 0) != 0)
                continue;
            pid_t owner = atoi(name.c_str() + prefix_.size());
            if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH)
                stale.push_back(name);
        }
        closedir(d);
        for (const auto& name : stale)
            ipCommand({"netns", "del", name});
    }

    std::string prefix_;
    std::string name_;
    bool created_ = false;
    bool entered_ = false;
    int home_ = -1;
};

} // namespace qvtest
