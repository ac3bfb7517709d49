// The test ACS (qv_cpe/tests/acs/acs_server.py) seen from C++ tests and
// benchmarks: start it on 127.0.0.1 with a free port, read its record of
// every connection and request, stop it. Also a small JSON reader for that
// record and the test certificates.
//
// A server that cannot start says why on standard error and is not ok();
// tests assert ok() and so fail loudly (they never skip).
#pragma once

#include "Poll.h"
#include "Process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qvtest {

// ---- JSON ---------------------------------------------------------------

struct Json {
    enum Kind { NUL, BOOL, NUM, STR, ARR, OBJ } kind = NUL;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<Json> a;
    std::map<std::string, Json> o;

    const Json& operator[](const std::string& key) const
    {
        static const Json none;
        auto it = o.find(key);
        return it == o.end() ? none : it->second;
    }
    const Json& operator[](size_t i) const
    {
        static const Json none;
        return i < a.size() ? a[i] : none;
    }
    bool is_null() const { return kind == NUL; }
    int i() const { return static_cast<int>(n); }
    std::string str() const { return s; }

    static Json parse(const std::string& text)
    {
        size_t pos = 0;
        return parse_value(text, pos);
    }

private:
    static void ws(const std::string& t, size_t& p)
    {
        while (p < t.size() && (t[p] == ' ' || t[p] == '\n' || t[p] == '\r' || t[p] == '\t'))
            ++p;
    }
    static void put_utf8(std::string& out, unsigned cp)
    {
        // The record's texts are bytes decoded as latin-1: code points below
        // 256 stand for one byte each.
        if (cp < 0x100) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    static Json parse_value(const std::string& t, size_t& p)
    {
        Json v;
        ws(t, p);
        if (p >= t.size())
            return v;
        char c = t[p];
        if (c == '{') {
            v.kind = OBJ;
            ++p;
            ws(t, p);
            if (p < t.size() && t[p] == '}') {
                ++p;
                return v;
            }
            while (p < t.size()) {
                Json key = parse_value(t, p);
                ws(t, p);
                ++p; // ':'
                v.o[key.s] = parse_value(t, p);
                ws(t, p);
                if (p < t.size() && t[p++] == '}')
                    break;
            }
        } else if (c == '[') {
            v.kind = ARR;
            ++p;
            ws(t, p);
            if (p < t.size() && t[p] == ']') {
                ++p;
                return v;
            }
            while (p < t.size()) {
                v.a.push_back(parse_value(t, p));
                ws(t, p);
                if (p < t.size() && t[p++] == ']')
                    break;
            }
        } else if (c == '"') {
            v.kind = STR;
            ++p;
            while (p < t.size() && t[p] != '"') {
                if (t[p] == '\\' && p + 1 < t.size()) {
                    char e = t[++p];
                    switch (e) {
                    case 'n': v.s += '\n'; break;
                    case 'r': v.s += '\r'; break;
                    case 't': v.s += '\t'; break;
                    case 'b': v.s += '\b'; break;
                    case 'f': v.s += '\f'; break;
                    case 'u': {
                        unsigned cp = static_cast<unsigned>(std::stoul(t.substr(p + 1, 4), nullptr, 16));
                        p += 4;
                        put_utf8(v.s, cp);
                        break;
                    }
                    default: v.s += e; break;
                    }
                    ++p;
                } else {
                    v.s += t[p++];
                }
            }
            ++p;
        } else if (t.compare(p, 4, "true") == 0) {
            v.kind = BOOL;
            v.b = true;
            p += 4;
        } else if (t.compare(p, 5, "false") == 0) {
            v.kind = BOOL;
            p += 5;
        } else if (t.compare(p, 4, "null") == 0) {
            p += 4;
        } else {
            v.kind = NUM;
            size_t used = 0;
            v.n = std::stod(t.substr(p), &used);
            p += used;
        }
        return v;
    }
};

inline std::string quote(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x80) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// ---- paths and processes -----------------------------------------------

inline std::string source_dir()
{
    const char* env = getenv("QV_SOURCE_DIR");
    return env && *env ? env : QV_SOURCE_DIR;
}

inline std::string server_script() { return source_dir() + "/qv_cpe/tests/acs/acs_server.py"; }

inline std::string python()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Runs argv to its end; its exit status (-1 when it could not run).
inline int run(const std::vector<std::string>& argv, const std::string& log)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execProgram(argv);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Test CA and certificates (see make_certs in acs_server.py), made once in
// dir. False, with the reason on standard error, when openssl could not make
// them.
inline bool make_certs(const std::string& dir)
{
    if (access((dir + "/untrusted.pem").c_str(), R_OK) == 0)
        return true;
    int rc = run({python(), server_script(), "make-certs", dir}, dir + "/make-certs.log");
    if (rc != 0) {
        fprintf(stderr, "could not make the test certificates (exit %d): %s\n", rc,
                readFile(dir + "/make-certs.log").c_str());
        return false;
    }
    return true;
}

struct AcsOptions {
    std::string auth = "none"; // none, basic, digest
    std::string user = "cpe";
    std::string password;
    std::string realm = "QV ACS";
    std::string cookie;   // NAME=VALUE set on the first answer
    std::string tls_cert; // PEM files; empty = plain HTTP
    std::string tls_key;
    std::string script = "{}"; // JSON: {"answers": [...], "default": {...}}
    std::string schema_dir;    // validate POST bodies against the CWMP schema
    std::string cwmp;          // JSON of the CWMP side (--cwmp); empty: off
};

class AcsServer {
public:
    // dir: a private directory for its files (script, record, log).
    AcsServer(const std::string& dir, const AcsOptions& opt) : dir_(dir), tls_(!opt.tls_cert.empty())
    {
        static int serial = 0;
        tag_ = dir + "/acs" + std::to_string(++serial);
        writeFile(tag_ + ".script.json", opt.script);
        std::vector<std::string> argv = {python(),         server_script(), "serve",         "--port-file",
                                         tag_ + ".port",   "--record",      tag_ + ".jsonl", "--script",
                                         tag_ + ".script.json", "--auth", opt.auth,      "--user",
                                         opt.user,         "--password",    opt.password,    "--realm",
                                         opt.realm};
        if (!opt.cookie.empty()) {
            argv.push_back("--cookie");
            argv.push_back(opt.cookie);
        }
        if (!opt.tls_cert.empty()) {
            argv.insert(argv.end(), {"--tls-cert", opt.tls_cert, "--tls-key", opt.tls_key});
        }
        if (!opt.schema_dir.empty()) {
            argv.push_back("--schema-dir");
            argv.push_back(opt.schema_dir);
        }
        if (!opt.cwmp.empty()) {
            writeFile(tag_ + ".cwmp.json", opt.cwmp);
            argv.push_back("--cwmp");
            argv.push_back(tag_ + ".cwmp.json");
        }
        pid_ = fork();
        if (pid_ == 0) {
            // The server ends with the test process, even one that crashed.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int fd = open((tag_ + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execProgram(argv);
        }
        eventually(
            [&] {
                std::string p = readFile(tag_ + ".port");
                if (!p.empty()) {
                    port_ = atoi(p.c_str());
                    return true;
                }
                int status;
                if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_)
                    pid_ = -1;
                return pid_ == -1;
            },
            20000, 20);
        if (port_ <= 0) {
            fprintf(stderr, "the test ACS did not start: %s\n", readFile(tag_ + ".log").c_str());
            stop();
        }
    }
    ~AcsServer() { stop(); }
    AcsServer(const AcsServer&) = delete;
    AcsServer& operator=(const AcsServer&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string url(const std::string& path = "/acs", const std::string& host = "127.0.0.1") const
    {
        return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
    }

    // Every record entry so far.
    std::vector<Json> records() const
    {
        std::vector<Json> out;
        std::istringstream in(readFile(tag_ + ".jsonl"));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty())
                out.push_back(Json::parse(line));
        return out;
    }
    // The request entries only.
    std::vector<Json> requests() const
    {
        std::vector<Json> out;
        for (auto& e : records())
            if (e["event"].s == "request")
                out.push_back(e);
        return out;
    }
    // Waits (generously) until n requests were recorded.
    std::vector<Json> wait_requests(size_t n) const
    {
        std::vector<Json> r;
        eventually([&] { return (r = requests()).size() >= n; }, 20000);
        return r;
    }

    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        if (eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5000, 20)) {
            pid_ = -1;
            return;
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    std::string dir_;
    std::string tag_;
    pid_t pid_ = -1;
    int port_ = 0;
    bool tls_ = false;
};

// The value of a header in a recorded request ("" when absent; the first
// one when repeated).
inline std::string header(const Json& request, const std::string& name)
{
    for (auto& h : request["headers"].a)
        if (strcasecmp(h[0].s.c_str(), name.c_str()) == 0)
            return h[1].s;
    return "";
}

inline bool has_header(const Json& request, const std::string& name)
{
    for (auto& h : request["headers"].a)
        if (strcasecmp(h[0].s.c_str(), name.c_str()) == 0)
            return true;
    return false;
}

// ---- readers of the recorded CWMP messages ------------------------------

// The Broadband Forum CWMP schema folder of the outside test data.
inline std::string schema_dir()
{
    const char* env = getenv("QV_TEST_DATA");
    return std::string(env && *env ? env : QV_TEST_DATA) + "/cwmp-schema";
}

inline bool have_schema()
{
    struct stat st;
    return stat((schema_dir() + "/cwmp-1-0.xsd").c_str(), &st) == 0;
}

// The test ACS in `dir` with the CWMP script `cwmp` and the schema (when its
// data is there).
inline std::unique_ptr<AcsServer> start_test_acs(const std::string& dir, AcsOptions opt,
                                                 const std::string& cwmp = "{}")
{
    if (have_schema())
        opt.schema_dir = schema_dir();
    opt.cwmp = cwmp;
    return std::make_unique<AcsServer>(dir, opt);
}

// Every <tag>text</tag> of a message, in order.
inline std::vector<std::string> texts(const std::string& body, const std::string& tag)
{
    std::vector<std::string> out;
    const std::string open = "<" + tag + ">";
    const std::string close = "</" + tag + ">";
    for (size_t pos = body.find(open); pos != std::string::npos; pos = body.find(open, pos)) {
        pos += open.size();
        size_t end = body.find(close, pos);
        if (end == std::string::npos)
            break;
        out.push_back(body.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

// The CWMP method of a recorded request.
inline std::string method(const Json& request) { return request["cwmp"]["method"].s; }

// The recorded POSTs whose CWMP method is name.
inline std::vector<Json> with_method(const std::vector<Json>& requests, const std::string& name)
{
    std::vector<Json> out;
    for (const auto& r : requests)
        if (method(r) == name)
            out.push_back(r);
    return out;
}

} // namespace qvtest
