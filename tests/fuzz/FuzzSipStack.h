// Set-up shared by the fuzz targets that drive a running SIP stack: a
// network namespace of the process's own (so that no answer the data may
// address leaves it), libosip2's trace lines sent nowhere (a fuzzer feeds
// garbage without end), and a UDP stack on 127.0.0.1 with short timers, so
// that transactions end and are collected quickly.
//
//   extern "C" int LLVMFuzzerInitialize(int*, char***)
//   {
//       qvtest::enterPrivateNetwork("fuzz_x");
//       g_stack = qvtest::newFuzzStack("fuzz_x");
//       ... further settings ...
//       g_stack->start(PThread::PRIORITY_NORMAL);
//   }
//
// Header-only; test code.
#pragma once

#include "SIPStack.h"

#include <osipparser2/osip_port.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvtest {

// Moves the process into a new network namespace and brings its lo up;
// aborts, naming the target, when that is not allowed (it needs root).
inline void enterPrivateNetwork(char const* target)
{
    if (unshare(CLONE_NEWNET) != 0) {
        fprintf(stderr, "%s: unshare(CLONE_NEWNET) failed: %s (run as root)\n", target, strerror(errno));
        abort();
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP;
        ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    close(fd);
}

inline void silentOsipTrace(char const*, int, osip_trace_level_t, char const*, va_list) {}

// A UDP stack of account 0, initialised (aborts when it does not start),
// with libosip2's trace lines silenced, T1 10 ms, T2 40 ms and the host
// 127.0.0.1; not started yet. At exit, before the log stream and the other
// statics are destroyed, the stack is shut down and its thread waited for
// (up to 20 s, a loaded machine; longer fails loudly): a replay that ends
// while the thread still logs would use a destroyed stream.
inline SIPStack* newFuzzStack(char const* target)
{
    static SIPStack* atExit = nullptr;
    SIPStack* stack = new SIPStack(0);
    atExit = stack;
    atexit([] {
        atExit->shutdown();
        for (int i = 0; i < 2000 && PThread::getThreadCount() > 0; ++i)
            usleep(10000);
        if (PThread::getThreadCount() > 0) {
            fprintf(stderr, "the SIP stack's thread did not end\n");
            _exit(1);
        }
    });
    stack->setSIPTransport(TRANSPORT_UDP);
    if (!stack->init()) {
        fprintf(stderr, "%s: the stack does not start\n", target);
        abort();
    }
    // The stack's init sent libosip2's trace lines to the log.
    osip_trace_initialize_func(TRACE_LEVEL0, silentOsipTrace);
    stack->setT1(10);
    stack->setT2(40);
    stack->setHost("127.0.0.1");
    return stack;
}

} // namespace qvtest
