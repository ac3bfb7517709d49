// A private dbus-daemon started through scripts/peers/dbus, and dbus-monitor
// watching the signals of qv_ata's interface on it. Header-only; test code.
#pragma once

#include "ChildProcess.h"
#include "PeerScript.h"
#include "Poll.h"
#include "Process.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <utility>
#include <vector>

namespace qvtest {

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
        eventually(
            [&] {
                pid_t r = waitpid(pid_, nullptr, WNOHANG);
                return r == pid_ || (r < 0 && errno == ECHILD);
            },
            5000, 100);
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
        return eventually([&] { return readFile(out_).find("member=NameLost") != std::string::npos; }, 5000,
                          20);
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
    // Waits up to ms until such a signal was seen.
    bool waitFor(std::string const& member, std::string const& arg, int ms) const
    {
        return eventually(
            [&] {
                for (auto const& s : signals()) {
                    if (s.first == member && s.second == arg)
                        return true;
                }
                return false;
            },
            ms, 20);
    }
    void stop() { child_.stop(); }

private:
    ChildProcess child_;
    std::string out_;
};

} // namespace qvtest
