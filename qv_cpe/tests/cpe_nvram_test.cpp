// The agent's side of the configuration store: registration with the queue
// service and change reports of watched keys across processes.
// Covers: a watched key changed by another process, by the agent itself and
// as its run-time ":K" gives exactly one report "K" on the registered queue;
// unwatched keys give none; reads, writes and commits the agent relies on;
// the report's key is read no further than the message.
// Left out: the store's own behaviour (tested with the store).
#include "cpe_nvram.h"
#include "cwmp_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace cpe;
using qvtest::eventually;

namespace {

// The "other process": this test program started again with
// QV_TEST_NVRAM_SET=key=value writes the key and ends before main.
struct ChildWriter {
    ChildWriter()
    {
        const char* job = getenv("QV_TEST_NVRAM_SET");
        if (!job)
            return;
        std::string kv = job;
        size_t eq = kv.find('=');
        int rc = eq == std::string::npos ? -1 : nvram_set(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
        _exit(rc == 0 ? 0 : 1);
    }
} g_child_writer; // the child keeps the parent's root (QVTEST_SHARED_ROOT)

} // namespace

namespace {

int set_in_other_process(const std::string& key, const std::string& value)
{
    pid_t pid = fork();
    if (pid == 0) {
        setenv("QV_TEST_NVRAM_SET", (key + "=" + value).c_str(), 1);
        setenv("QVTEST_SHARED_ROOT", "1", 1);
        execl("/proc/self/exe", "cpe_nvram_test", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class StoreInterface : public ::testing::Test {
protected:
    void SetUp() override
    {
        own = open_queue(0);
        ASSERT_GE(own, 0);
        int service = open_queue(NVRAM_SERVICE_QUEUE_KEY);
        ASSERT_GE(service, 0);
        cpe_nvram_msg reg = cpe_nvram_msg_register(own);
        ASSERT_EQ(send_message(service, &reg, CPE_NVRAM_MSG_SIZE, own), 0);
        ASSERT_EQ(nvram_set_notification("4921"), 0);
        ASSERT_EQ(nvram_check_notification("4921"), 1);
        EXPECT_EQ(nvram_check_notification("4922"), 0);
        drain();
    }
    void drain()
    {
        cpe_nvram_msg msg;
        while (peek_message(own, 0) > 0 && read_message(own, 0, &msg, sizeof msg) > 0) {
        }
    }
    // Every report now waiting, as keys.
    std::vector<std::string> reports()
    {
        std::vector<std::string> keys;
        cpe_nvram_msg msg;
        while (peek_message(own, 0) > 0) {
            memset(&msg, 0, sizeof msg);
            if (read_message(own, 0, &msg, sizeof msg) < 0)
                break;
            EXPECT_EQ(msg.type, CPE_NVRAM_CHANGE);
            char key[64];
            keys.push_back(cpe_nvram_msg_key(msg, key, sizeof key));
        }
        return keys;
    }
    int own = -1;
};

} // namespace

TEST_F(StoreInterface, WatchedKeyReportedOnceWhoeverChangesIt)
{
    struct Case {
        const char* name;
        std::function<int()> change;
    } cases[] = {
        {"other process", [] { return set_in_other_process("4921", "Registered"); }},
        {"the agent itself", [] { return nvram_set("4921", "Not Registered"); }},
        {"run-time value", [] { return nvram_set(":4921", "Registered"); }},
        {"run-time value by another process", [] { return set_in_other_process(":4921", "Not Registered"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.change(), 0);
        ASSERT_TRUE(eventually([&] { return peek_message(own, 0) > 0; }, 10000));
        EXPECT_EQ(reports(), std::vector<std::string>{"4921"});
    }
    EXPECT_STREQ(nvram_get("4921"), "Not Registered");
}

TEST_F(StoreInterface, UnwatchedKeysAreNotReported)
{
    ASSERT_EQ(nvram_set("4922", "x"), 0);
    ASSERT_EQ(nvram_set(":4922", "y"), 0);
    ASSERT_EQ(set_in_other_process("4922", "z"), 0);
    EXPECT_TRUE(reports().empty());
    // Reports stop once turned off.
    ASSERT_EQ(nvram_unset_notification("4921"), 0);
    ASSERT_EQ(nvram_set("4921", "changed"), 0);
    EXPECT_TRUE(reports().empty());
}

TEST_F(StoreInterface, ReadWriteCommit)
{
    ASSERT_EQ(nvram_set("4503", "http://127.0.0.1:7547/"), 0);
    EXPECT_STREQ(nvram_get("4503"), "http://127.0.0.1:7547/");
    unsigned long before = nvram_commit_count();
    nvram_commit();
    EXPECT_EQ(nvram_commit_count(), before + 1);
    ASSERT_EQ(nvram_set("4503", nullptr), 0);
    const char* v = nvram_get("4503");
    EXPECT_TRUE(v == nullptr || *v == 0);
    std::vector<char> all(32768, 0);
    ASSERT_EQ(nvram_set(":cpe_running", "1"), 0);
    EXPECT_EQ(nvram_getall(all.data(), 32764), 0);
    bool found = false;
    for (const char* p = all.data(); *p; p += strlen(p) + 1)
        found |= strcmp(p, ":cpe_running=1") == 0;
    EXPECT_TRUE(found);
}

TEST(StoreMessage, KeyIsReadNoFurtherThanTheMessage)
{
    cpe_nvram_msg msg;
    memset(&msg, 'k', sizeof msg);
    msg.type = CPE_NVRAM_CHANGE;
    char key[128];
    EXPECT_EQ(strlen(cpe_nvram_msg_key(msg, key, sizeof key)), 60u);
    char small[5];
    EXPECT_STREQ(cpe_nvram_msg_key(msg, small, sizeof small), "kkkk");
    cpe_nvram_msg reg = cpe_nvram_msg_register(42);
    EXPECT_EQ(reg.type, CPE_NVRAM_REGISTER);
    EXPECT_EQ(reg.u.queue_id, 42);
    for (size_t i = 4; i < sizeof reg.u; ++i)
        EXPECT_EQ(reg.u.key[i], 0);
}
