// Test helpers of the network monitor tests: the stand-in DHCP client (the
// recorder of the network events on the bus: NetTestSupport.h). (The private dbus-daemon
// and dbus-monitor are in the test support library, DBusPeer.h.)
// Header-only; test code.
#pragma once

#include "ChildProcess.h"
#include "NetTestSupport.h"
#include "DBusPeer.h"
#include "Event.h"
#include "EventListener.h"
#include "EventManager.h"
#include "Poll.h"
#include "Process.h"
#include "SystemEvents.h"
#include "TestRoot.h"
#include "qv_root.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qvtest {

// The stand-in DHCP client (built as "udhcpc"): writes its pid file and
// logs each SIGUSR1 it receives.
class DhcpClientStandin {
public:
    bool start(std::string const& pidFile, std::string const& logFile)
    {
        pidFile_ = pidFile;
        renewLog_ = logFile;
        remove(pidFile.c_str());
        qv_make_parent_dirs(pidFile);
        if (!child_.start({QV_UDHCPC_STANDIN, pidFile, logFile}, logFile + ".out"))
            return false;
        return eventually([&] { return !readFile(pidFile).empty(); }, 30000, 20);
    }
    // Number of renew requests received.
    int renewals() const
    {
        std::string s = readFile(renewLog_);
        int n = 0;
        for (size_t p = s.find("USR1"); p != std::string::npos; p = s.find("USR1", p + 1))
            ++n;
        return n;
    }
    // Waits up to ms for at least n renewals; the count then.
    int waitRenewals(int n, int ms) const
    {
        eventually([&] { return renewals() >= n; }, ms, 20);
        return renewals();
    }
    // Ends the client; every renew request sent to it before is logged then,
    // so renewals() afterwards is final.
    void stop() { child_.stop(); }
    pid_t pid() const { return child_.pid(); }

private:
    ChildProcess child_;
    std::string pidFile_;
    std::string renewLog_;
};

} // namespace qvtest
