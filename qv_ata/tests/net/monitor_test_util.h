// Test helpers of the network monitor and D-Bus tests: a recorder of the
// network events on the bus, the stand-in DHCP client, a private
// dbus-daemon (scripts/peers/dbus) and a dbus-monitor watching it.
// Header-only; test code.
#pragma once

#include "ChildProcess.h"
#include "Event.h"
#include "EventListener.h"
#include "EventManager.h"
#include "PeerScript.h"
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

inline void sleepMs(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// "LEVEL: text" of a log file line, without the version in brackets that
// starts each message.
inline std::string logText(std::string const& line)
{
    std::string message = logMessage(line);
    if (!message.empty() && message[0] == '[') {
        size_t e = message.find("] ");
        if (e != std::string::npos)
            message = message.substr(e + 2);
    }
    return logLevel(line) + ": " + message;
}

// Number of log lines since offset whose text contains what.
inline int logCount(size_t offset, std::string const& what)
{
    int n = 0;
    for (auto const& l : logLinesSince(offset))
        n += logText(l).find(what) != std::string::npos;
    return n;
}

inline std::string readFile(std::string const& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Records the types (and public addresses) of the events dispatched.
class EventRecorder : public EventListener {
public:
    EventRecorder() : EventListener("MonitorTest") { EventManager::getInstance()->registerEventListener(this); }
    ~EventRecorder() override { EventManager::getInstance()->unregisterEventListener(this); }

    void processEvent(Event const* e) override
    {
        types.push_back(e->getType());
        if (e->getType() == Event::NET_PUBLIC_IP_CHANGE) {
            auto const* ev = static_cast<EventPublicIPChange const*>(e);
            addresses.push_back((unsigned(ev->getAddress(0)) << 16) | ev->getAddress(1));
        }
    }
    // Dispatches what is queued; never waits when nothing is.
    void drain()
    {
        while (EventManager::getInstance()->pending() > 0)
            EventManager::getInstance()->run();
    }
    int count(Event::EventType t)
    {
        drain();
        int n = 0;
        for (auto x : types)
            n += x == t;
        return n;
    }
    void clear()
    {
        drain();
        types.clear();
        addresses.clear();
    }

    std::vector<Event::EventType> types;
    std::vector<unsigned> addresses;
};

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
        for (int i = 0; i < 250; ++i) {
            if (!readFile(pidFile).empty())
                return true;
            sleepMs(20);
        }
        return false;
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
        for (int waited = 0; renewals() < n && waited < ms; waited += 20)
            sleepMs(20);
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

// A private dbus-daemon started through scripts/peers/dbus.
class DBusPeer {
public:
    explicit DBusPeer(std::string dir) : dir_(std::move(dir)) {}
    ~DBusPeer() { stop(); }

    bool start()
    {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        std::string out;
        int rc = PeerScript::run({PeerScript::scriptPath("dbus"), "start", dir_}, out);
        address_ = out.substr(0, out.find('\n'));
        if (rc != 0 || address_.rfind("unix:", 0) != 0)
            return false;
        pid_ = atoi(readFile(dir_ + "/dbus.pid").c_str());
        return true;
    }
    void stop()
    {
        if (pid_ <= 0)
            return;
        std::string out;
        PeerScript::run({PeerScript::scriptPath("dbus"), "stop", dir_}, out);
        for (int i = 0; i < 50; ++i) {
            pid_t r = waitpid(pid_, nullptr, WNOHANG);
            if (r == pid_ || (r < 0 && errno == ECHILD))
                break;
            sleepMs(100);
        }
        pid_ = 0;
    }
    std::string const& address() const { return address_; }

private:
    std::string dir_;
    std::string address_;
    pid_t pid_ = 0;
};

// dbus-monitor watching the signals of qv_ata's interface on a bus.
class DBusWatch {
public:
    bool start(std::string const& address, std::string const& outFile)
    {
        out_ = outFile;
        if (!child_.start({"/usr/bin/dbus-monitor", "--address", address,
                           "type='signal',interface='com.quorvantel.dbus.signal'"},
                          outFile))
            return false;
        // It reports losing its own name once it has become a monitor.
        for (int i = 0; i < 250; ++i) {
            if (readFile(out_).find("member=NameLost") != std::string::npos)
                return true;
            sleepMs(20);
        }
        return false;
    }
    // (member, string argument) of every signal of the interface seen.
    std::vector<std::pair<std::string, std::string>> signals() const
    {
        std::vector<std::pair<std::string, std::string>> out;
        std::istringstream in(readFile(out_));
        std::string line;
        std::string member;
        while (std::getline(in, line)) {
            static const std::string key = "interface=com.quorvantel.dbus.signal; member=";
            size_t m = line.find(key);
            if (m != std::string::npos) {
                member = line.substr(m + key.size());
                continue;
            }
            size_t s = line.find("string \"");
            if (!member.empty() && s != std::string::npos) {
                std::string arg = line.substr(s + 8);
                if (!arg.empty() && arg.back() == '"')
                    arg.pop_back();
                out.emplace_back(member, arg);
                member.clear();
            }
        }
        return out;
    }
    bool waitFor(std::string const& member, std::string const& arg, int ms) const
    {
        for (int waited = 0; waited < ms; waited += 20) {
            for (auto const& s : signals()) {
                if (s.first == member && s.second == arg)
                    return true;
            }
            sleepMs(20);
        }
        return false;
    }
    void stop() { child_.stop(); }

private:
    ChildProcess child_;
    std::string out_;
};

// Runs a program (argv[0] a path) and waits for it; its exit status, or -1.
// With uid set, the child first drops to that user and group.
inline int runProgram(std::vector<std::string> const& argv, uid_t uid = 0, gid_t gid = 0)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (uid != 0) {
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                _exit(126);
        }
        std::vector<char*> args;
        for (auto const& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace qvtest
