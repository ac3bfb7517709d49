// Helpers of the configuration tests.
//
// Every test process runs under the private simulation root of
// qv_test_support. The store belongs to the process, so each test starts
// by erasing it; commits are counted as differences of nvram_commit_count().
// The factory defaults file (second level of the store) holds TLS material
// that the tests make once with the openssl command.
#pragma once

#include "ConfigManager.h"
#include "Process.h"
#include "NvramFormat.h"
#include "TestRoot.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace qvtest {

using Store = std::map<std::string, std::string>;

// Every key of the store with its value (run-time keys keep their ':').
inline Store dumpStore() {
    std::vector<char> buf(512 << 10, 0);
    EXPECT_EQ(0, nvram_getall(buf.data(), static_cast<int>(buf.size())));
    Store store;
    for (char const* p = buf.data(); *p; p += std::strlen(p) + 1) {
        char const* eq = std::strchr(p, '=');
        if (eq != nullptr)
            store[std::string(p, eq)] = eq + 1;
    }
    return store;
}

// Sets key, or removes it when value is null. Not committed.
inline void put(char const* key, char const* value) {
    if (value != nullptr)
        ASSERT_EQ(0, nvram_set(key, value)) << key;
    else
        ASSERT_EQ(0, nvram_unset(key)) << key;
}

inline std::string value(char const* key) {
    char const* v = nvram_get(key);
    return v != nullptr ? v : "<absent>";
}

// Runs argv (no shell) and returns its exit status; stdout goes to *out.
inline int run(std::vector<std::string> const& args, std::string* out = nullptr) {
    std::string outPath = qvtest::root() + "/run.out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto const& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (out != nullptr) {
        std::ifstream in(outPath, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        *out = s.str();
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A TLS key (encrypted under its pass phrase) and certificate, made once.
struct TlsMaterial {
    std::string key;
    std::string pass;
    std::string cert;
};

inline TlsMaterial const& tlsMaterial() {
    static TlsMaterial* material = [] {
        auto* m = new TlsMaterial();
        m->pass = "qvtest12";
        std::string dir = qvtest::root() + "/tls";
        std::string keyPath = dir + "/key.pem", certPath = dir + "/cert.pem";
        EXPECT_EQ(0, run({"mkdir", "-p", dir}));
        int rc = run({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-keyout", keyPath,
                      "-out", certPath, "-days", "2", "-subj", "/CN=qvtest", "-passout",
                      "pass:" + m->pass});
        EXPECT_EQ(0, rc) << "openssl could not make the test's TLS material";
        m->key = readFile(keyPath);
        m->cert = readFile(certPath);
        return m;
    }();
    return *material;
}

// Replaces the factory defaults file (a new file, so the store sees it).
inline void writeFactory(Store const& values) {
    std::string text;
    for (auto const& kv : values)
        text += kv.first + "=" + qvnvram::escapeValue(kv.second) + "\n";
    std::string path = nvram_factory_file();
    std::string tmp = path + ".new";
    qv_make_parent_dirs(path);
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << text;
    }
    ASSERT_EQ(0, std::rename(tmp.c_str(), path.c_str()));
}

inline Store factoryWithTls(Store extra = {}) {
    TlsMaterial const& m = tlsMaterial();
    extra["279"] = m.key;
    extra["281"] = m.pass;
    extra["280"] = m.cert;
    return extra;
}

// Each test starts with an empty store, the factory TLS material and no
// configuration manager.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ConfigManager::deleteInstance();
        ASSERT_EQ(0, nvram_erase_all());
        ASSERT_EQ(0, nvram_commit());
        writeFactory(factoryWithTls());
    }
    void TearDown() override { ConfigManager::deleteInstance(); }

    ConfigManager& cm() { return *ConfigManager::getInstance(); }

    // A fresh manager loaded from the store; returns the number of commits.
    unsigned long reload() {
        ConfigManager::deleteInstance();
        unsigned long before = nvram_commit_count();
        cm().load();
        return nvram_commit_count() - before;
    }

    // A store as a provisioned device has it: every default written and the
    // five text keys that are validated without default present.
    void provision() {
        reload();
        for (char const* k : {"4503", "4504", "4505", "4511", "4512"})
            put(k, "");
        ASSERT_EQ(0, nvram_commit());
        ConfigManager::deleteInstance();
    }
};

}  // namespace qvtest
