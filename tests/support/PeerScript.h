// Test fixtures' handle on a real peer started through scripts/peers/<name>
// (dnsmasq, stund, tlsserver): "start DIR args..." prints the port chosen,
// "stop DIR" stops the process by the pid the script recorded.
//
//   PeerScript dns("dnsmasq", dir + "/dns");
//   ASSERT_TRUE(dns.start({"--local=/qv.test/", ...})) << dns.error();
//   ... dns.port() ...
//   (the destructor stops it)
//
// The test process becomes a child subreaper, so the peer (orphaned when the
// script ends) is reaped here after it stopped and leaves no zombie.
// Header-only (on qv_test_support); test code.
#pragma once

#include "Poll.h"
#include "Process.h"
#include "TestRoot.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef QV_SOURCE_DIR
#error "QV_SOURCE_DIR must be defined (qv_test_support does)"
#endif

namespace qvtest {

class PeerScript {
public:
    PeerScript(std::string name, std::string dir) : name_(std::move(name)), dir_(std::move(dir)) {}
    ~PeerScript() { stop(); }
    PeerScript(const PeerScript&) = delete;
    PeerScript& operator=(const PeerScript&) = delete;

    static std::string scriptPath(const std::string& name)
    {
        const char* src = getenv("QV_SOURCE_DIR");
        return std::string(src != nullptr && *src != '\0' ? src : QV_SOURCE_DIR) + "/scripts/peers/" +
               name;
    }

    // Runs the script with argv; stdout goes to out. Returns its exit status
    // (-1 when it could not run).
    static int run(const std::vector<std::string>& argv, std::string& out)
    {
        out.clear();
        int fds[2];
        if (pipe(fds) != 0) {
            return -1;
        }
        pid_t pid = fork();
        if (pid < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return -1;
        }
        if (pid == 0) {
            dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            execProgram(argv);
        }
        ::close(fds[1]);
        char buf[256];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
            }
        }
        ::close(fds[0]);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // "start DIR args..."; false (with error()) when the peer did not start.
    bool start(const std::vector<std::string>& args = {})
    {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        std::vector<std::string> argv = {scriptPath(name_), "start", dir_};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        int rc = run(argv, out);
        port_ = atoi(out.c_str());
        if (rc != 0 || port_ <= 0) {
            error_ = name_ + " did not start (exit " + std::to_string(rc) + "), see " + dir_;
            port_ = 0;
            return false;
        }
        pid_ = readPid();
        started_ = true;
        return true;
    }

    // Any other command of the script ("certs DIR" of tlsserver).
    bool command(const std::string& cmd, const std::vector<std::string>& args = {})
    {
        std::vector<std::string> argv = {scriptPath(name_), cmd, dir_};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        int rc = run(argv, out);
        if (rc != 0) {
            error_ = name_ + " " + cmd + " failed (exit " + std::to_string(rc) + ")";
        }
        return rc == 0;
    }

    void stop()
    {
        if (!started_) {
            return;
        }
        started_ = false;
        std::string out;
        run({scriptPath(name_), "stop", dir_}, out);
        if (pid_ > 0) {
            // Reap the stopped peer (we are its subreaper); never block long.
            eventually(
                [this] {
                    pid_t r = waitpid(pid_, nullptr, WNOHANG);
                    return r == pid_ || (r < 0 && errno == ECHILD);
                },
                5000, 100);
            pid_ = 0;
        }
    }

    int port() const { return port_; }
    const std::string& dir() const { return dir_; }
    const std::string& error() const { return error_; }

private:
    pid_t readPid() const
    {
        FILE* f = fopen((dir_ + "/" + name_ + ".pid").c_str(), "r");
        int pid = 0;
        if (f != nullptr) {
            if (fscanf(f, "%d", &pid) != 1) {
                pid = 0;
            }
            fclose(f);
        }
        return pid;
    }

    std::string name_;
    std::string dir_;
    std::string error_;
    int port_ = 0;
    pid_t pid_ = 0;
    bool started_ = false;
};

// kamailio for the whole test process: user alice, password secret, realm
// test.local, and the extra arguments; started on the first get() (later
// calls get the same one), stopped when the process ends (the test process
// is its subreaper). With withTls, its TLS port is read and the test CA
// becomes the CA file the stacks' TLS contexts read under the simulation
// root; started is false unless both worked.
class ProcessKamailio {
public:
    static ProcessKamailio& get(std::vector<std::string> const& extra = {}, bool withTls = false)
    {
        static ProcessKamailio* instance = new ProcessKamailio(extra, withTls);
        return *instance;
    }
    bool ok() const { return started; }
    std::string const& error() const { return peer->error(); }
    int port() const { return peer->port(); }
    int tlsPort() const { return tls; }
    std::string address() const { return "127.0.0.1:" + std::to_string(peer->port()); }
    std::string log() const { return readFile(dir + "/kamailio.log"); }
    std::string const& directory() const { return dir; }
    void stop() { peer->stop(); }

private:
    ProcessKamailio(std::vector<std::string> const& extra, bool withTls)
    {
        dir = makeRootDir("kamailio");
        peer = std::make_unique<PeerScript>("kamailio", dir);
        std::vector<std::string> args = {"--user", "alice", "--password", "secret", "--realm", "test.local"};
        args.insert(args.end(), extra.begin(), extra.end());
        started = peer->start(args);
        if (started && withTls) {
            tls = atoi(readFile(dir + "/kamailio.tlsport").c_str());
            writeRootFile("/etc/ssl/certs/ca-certificates.crt", readFile(dir + "/ca.crt"));
            started = tls > 0;
        }
        atexit([] { get().stop(); });
    }
    std::unique_ptr<PeerScript> peer;
    std::string dir;
    int tls = 0;
    bool started = false;
};

} // namespace qvtest
