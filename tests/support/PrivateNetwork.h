// A network namespace of the process's own, made with unshare(CLONE_NEWNET)
// by the thread that builds the object, with loopback up and the given
// addresses on it. Every thread started after it lives in the namespace, so
// a test makes it before main, while the process has one thread. Needs root
// and `ip`.
#pragma once

#include "Process.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvtest {

struct PrivateNetwork {
    // addresses: "a.b.c.d/len" each, added to lo.
    explicit PrivateNetwork(std::initializer_list<const char*> addresses)
    {
        if (unshare(CLONE_NEWNET) != 0) {
            error = std::string("unshare(CLONE_NEWNET): ") + strerror(errno) + " (the test needs root)";
            return;
        }
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq ifr {};
        strcpy(ifr.ifr_name, "lo");
        bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
        if (s >= 0)
            close(s);
        if (!up) {
            error = "cannot bring lo up";
            return;
        }
        for (const char* a : addresses) {
            if (runProgramQuietly({"/usr/sbin/ip", "addr", "add", a, "dev", "lo"}) != 0) {
                error = std::string("ip addr add ") + a + " failed";
                return;
            }
        }
        ok = true;
    }
    bool ok = false;
    std::string error;
};

} // namespace qvtest
