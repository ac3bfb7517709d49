// Change reports and the message-queue service, used as the management
// agent uses them: its own queue, registration with the service, reports of
// type 1 carrying the key at offset 4, peek that never blocks, one message
// per read.
// Covered: which changes are reported (set, unset, run-time ':K', unchanged
// values, erase all, watch on and off), reports from another process, every
// registered queue, bursts and the full queue dropping its oldest, message
// type selection, wrong ids and sizes, queues of ended processes reused.
#include "NvramShared.h"
#include "NvramTestSupport.h"
#include "nvram.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace qvtest;

namespace {

struct Msg {
    int32_t type;
    char text[60];
};
static_assert(sizeof(Msg) == NVRAM_MSG_SIZE, "message layout");

// The agent's side: its own queue, registered with the service.
int registeredQueue()
{
    int service = open_queue(NVRAM_SERVICE_QUEUE_KEY);
    int own = open_queue(0);
    EXPECT_GE(service, 0);
    EXPECT_GE(own, 0);
    Msg reg{};
    reg.type = NVRAM_MSG_REGISTER;
    memcpy(reg.text, &own, sizeof own);
    EXPECT_EQ(send_message(service, &reg, sizeof reg, own), 0);
    return own;
}

// Every waiting report, as "type:key".
std::vector<std::string> drain(int queue)
{
    std::vector<std::string> out;
    while (peek_message(queue, 0)) {
        Msg m;
        memset(&m, 0x55, sizeof m);
        if (read_message(queue, 0, &m, sizeof m) != NVRAM_MSG_SIZE)
            break;
        m.text[sizeof m.text - 1] = 0;
        out.push_back(std::to_string(m.type) + ":" + m.text);
    }
    return out;
}

using Reports = std::vector<std::string>;

TEST(NvramQueue, ReportsChangesOfWatchedKeys)
{
    struct Case {
        const char* name;
        std::function<void()> act;
        Reports expected;
    };
    const Case cases[] = {
        {"set", [] { nvram_set("100", "a"); }, {"1:100"}},
        {"set of the same value", [] { nvram_set("100", "a"); }, {}},
        {"run-time value reported under the plain key", [] { nvram_set(":100", "r"); }, {"1:100"}},
        {"unset of the run-time value", [] { nvram_unset(":100"); }, {"1:100"}},
        {"clear by a null value", [] { nvram_set("100", nullptr); }, {"1:100"}},
        {"unset of an absent key", [] { nvram_unset("100"); }, {}},
        {"unwatched key", [] { nvram_set("101", "x"); }, {}},
        {"watch given with ':'", [] { nvram_set("4901", "Off Hook"); }, {"1:4901"}},
        {"each change in order",
         [] {
             nvram_set("100", "1");
             nvram_set(":4901", "2");
             nvram_set("100", "3");
         },
         {"1:100", "1:4901", "1:100"}},
        {"erase all reports each watched key once",
         [] {
             nvram_set(":100", "r");
             nvram_erase_all();
         },
         {"1:100", "1:100", "1:4901"}},
        {"watch turned off", [] {
             nvram_unset_notification("100");
             nvram_set("100", "z");
         },
         {}},
        {"key of the longest reportable length",
         [] {
             std::string k(59, 'k');
             nvram_set_notification(k.c_str());
             nvram_set(k.c_str(), "v");
         },
         {"1:" + std::string(59, 'k')}},
    };
    inFreshRoot([&](const std::string&) {
        int own = registeredQueue();
        EXPECT_EQ(nvram_check_notification("100"), 0);
        ASSERT_EQ(nvram_set_notification("100"), 0);
        ASSERT_EQ(nvram_set_notification(":4901"), 0);
        EXPECT_EQ(nvram_check_notification("100"), 1);
        EXPECT_EQ(nvram_check_notification(":100"), 1);
        EXPECT_EQ(nvram_check_notification("4901"), 1);
        EXPECT_EQ(nvram_check_notification("101"), 0);
        EXPECT_EQ(nvram_set_notification(std::string(60, 'k').c_str()), -1);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            c.act();
            EXPECT_EQ(drain(own), c.expected);
        }
        EXPECT_EQ(nvram_check_notification("100"), 0);
    });
}

TEST(NvramQueue, ReportsReachEveryRegisteredQueueAcrossProcesses)
{
    inFreshRoot([](const std::string&) {
        int agent = registeredQueue();
        int second = registeredQueue();
        int unregistered = open_queue(0);
        ASSERT_NE(agent, second);
        ASSERT_EQ(nvram_set_notification("4503"), 0);
        inChild([] {
            // Another program (qv_ata, the web page) changes the key.
            EXPECT_EQ(nvram_check_notification("4503"), 1);
            EXPECT_EQ(nvram_set("4503", "http://acs.example:7547/"), 0);
        });
        EXPECT_EQ(drain(agent), Reports{"1:4503"});
        EXPECT_EQ(drain(second), Reports{"1:4503"});
        EXPECT_EQ(peek_message(unregistered, 0), 0);
    });
}

TEST(NvramQueue, BurstsAreKeptAndAFullQueueDropsTheOldest)
{
    inFreshRoot([](const std::string&) {
        int own = registeredQueue();
        ASSERT_EQ(nvram_set_notification("100"), 0);
        for (int i = 0; i < 300; ++i)
            ASSERT_EQ(nvram_set("100", std::to_string(i).c_str()), 0);
        EXPECT_EQ(peek_message(own, 0), 300);
        EXPECT_EQ(drain(own).size(), 300u);

        const int total = static_cast<int>(qvnvram::kQueueDepth) + 88;
        for (int i = 0; i < total; ++i) {
            std::string k = "w" + std::to_string(i);
            ASSERT_EQ(nvram_set_notification(k.c_str()), 0);
            ASSERT_EQ(nvram_set(k.c_str(), "x"), 0);
        }
        Reports got = drain(own);
        ASSERT_EQ(got.size(), qvnvram::kQueueDepth);
        EXPECT_EQ(got.front(), "1:w88");
        EXPECT_EQ(got.back(), "1:w" + std::to_string(total - 1));
    });
}

TEST(NvramQueue, MessagesBetweenQueuesAndBadRequests)
{
    inFreshRoot([](const std::string&) {
        int a = open_queue(0);
        int b = open_queue(0);
        int service = open_queue(NVRAM_SERVICE_QUEUE_KEY);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        EXPECT_EQ(open_queue(NVRAM_SERVICE_QUEUE_KEY), service);
        EXPECT_EQ(open_queue(1234), -1);

        Msg m{};
        EXPECT_EQ(peek_message(a, 0), 0);
        EXPECT_EQ(read_message(a, 0, &m, sizeof m), -1);

        Msg seven{};
        seven.type = 7;
        strcpy(seven.text, "seven");
        Msg three{};
        three.type = 3;
        strcpy(three.text, "three");
        ASSERT_EQ(send_message(a, &seven, sizeof seven, b), 0);
        ASSERT_EQ(send_message(a, &three, sizeof three, b), 0);
        EXPECT_EQ(peek_message(a, 0), 2);
        EXPECT_EQ(peek_message(a, 7), 1);
        EXPECT_EQ(peek_message(a, 5), 0);
        EXPECT_EQ(read_message(a, 5, &m, sizeof m), -1);
        ASSERT_EQ(read_message(a, -9, &m, sizeof m), NVRAM_MSG_SIZE); // lowest type up to 9
        EXPECT_EQ(m.type, 3);
        ASSERT_EQ(read_message(a, 7, &m, sizeof m), NVRAM_MSG_SIZE);
        EXPECT_STREQ(m.text, "seven");
        EXPECT_EQ(peek_message(a, 0), 0);

        // A short message arrives zero-filled; a short buffer gets its part.
        int32_t shortType = 9;
        ASSERT_EQ(send_message(b, &shortType, sizeof shortType, a), 0);
        char part[8];
        EXPECT_EQ(read_message(b, 0, part, sizeof part), 8);
        EXPECT_EQ(memcmp(part, "\x09\0\0\0\0\0\0\0", 8), 0);

        struct Case {
            const char* name;
            int rc;
        };
        char big[NVRAM_MSG_SIZE + 1] = {0};
        Msg badReg{};
        badReg.type = NVRAM_MSG_REGISTER;
        int noQueue = 60;
        memcpy(badReg.text, &noQueue, sizeof noQueue);
        Msg other{};
        other.type = 5;
        const Case cases[] = {
            {"send to a queue that is not open", send_message(noQueue, &seven, sizeof seven, a)},
            {"send to a negative id", send_message(-1, &seven, sizeof seven, a)},
            {"message too large", send_message(b, big, sizeof big, a)},
            {"message too small", send_message(b, big, 3, a)},
            {"null message", send_message(b, nullptr, NVRAM_MSG_SIZE, a)},
            {"registration of a queue that is not open", send_message(service, &badReg, sizeof badReg, a)},
            {"read from a queue that is not open", read_message(noQueue, 0, &m, sizeof m)},
            {"read into nothing", read_message(a, 0, nullptr, 64)},
            {"read from the service queue", read_message(service, 0, &m, sizeof m)},
            {"peek at a queue that is not open", peek_message(noQueue, 0)},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.rc, std::string(c.name).rfind("peek", 0) == 0 ? 0 : -1);
        }
        // The service takes other messages and does nothing with them.
        EXPECT_EQ(send_message(service, &other, sizeof other, a), 0);
    });
}

TEST(NvramQueue, QueuesOfEndedProcessesAreReused)
{
    inFreshRoot([](const std::string&) {
        ASSERT_EQ(nvram_set_notification("100"), 0);
        // An agent that registered and ended, leaving reports behind.
        inChild([] {
            registeredQueue();
            int n = 1;
            while (open_queue(0) >= 0)
                ++n;
            EXPECT_EQ(n, static_cast<int>(qvnvram::kQueues) - 1);
            EXPECT_EQ(nvram_set("100", "left behind"), 0);
        });
        // Its successor gets a queue, empty and not registered.
        int own = open_queue(0);
        ASSERT_GE(own, 0);
        EXPECT_EQ(peek_message(own, 0), 0);
        ASSERT_EQ(nvram_set("100", "again"), 0);
        EXPECT_EQ(peek_message(own, 0), 0);
        Msg reg{};
        reg.type = NVRAM_MSG_REGISTER;
        memcpy(reg.text, &own, sizeof own);
        ASSERT_EQ(send_message(open_queue(NVRAM_SERVICE_QUEUE_KEY), &reg, sizeof reg, own), 0);
        ASSERT_EQ(nvram_set("100", "third"), 0);
        EXPECT_EQ(drain(own), Reports{"1:100"});
    });
}

} // namespace
