// The record of last numbers: ten slots per port and kind, oldest first,
// the oldest dropped by the eleventh; kinds and ports independent; a null
// number kept as ""; ports outside 0-15 ignored; concurrent puts and the
// first getInstance from several threads lose nothing, and the copying get
// reads a port that other threads fill meanwhile (the returned-text form
// would read freed memory there). The slots are read through a friend of
// the record.
#include "CallRecord.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

class CallRecordInspector {
public:
    // The numbers of the port's slots of that kind, oldest first.
    static std::vector<std::string> slots(CallRecord::CallRecordType kind, int port)
    {
        CallRecord* r = CallRecord::getInstance();
        char** numbers = kind == CallRecord::DIALLED ? r->dialledNumbers[port] : r->receivedNumbers[port];
        time_t* times = kind == CallRecord::DIALLED ? r->dialledTimes[port] : r->receivedTimes[port];
        std::vector<std::string> out;
        for (int i = 0; i < CallRecord::ENTRIES && numbers[i] != nullptr; ++i) {
            EXPECT_NE(0, times[i]) << "slot " << i << " has no time";
            out.push_back(numbers[i]);
        }
        return out;
    }
};

namespace {

class CallRecordTest : public ::testing::Test {
protected:
    void SetUp() override { CallRecord::deleteInstance(); }
    void TearDown() override { CallRecord::deleteInstance(); }
    static CallRecord* record() { return CallRecord::getInstance(); }
};

std::vector<std::string> numbered(int from, int to)
{
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i)
        out.push_back(std::to_string(1000 + i));
    return out;
}

TEST_F(CallRecordTest, EleventhNumberPushesOutTheFirst)
{
    for (int i = 1; i <= 11; ++i)
        record()->put(CallRecord::DIALLED, std::to_string(1000 + i).c_str(), 4);
    EXPECT_EQ(numbered(2, 11), CallRecordInspector::slots(CallRecord::DIALLED, 4));
    ASSERT_NE(nullptr, record()->get(CallRecord::DIALLED, 4));
    EXPECT_STREQ("1011", record()->get(CallRecord::DIALLED, 4));
}

TEST_F(CallRecordTest, KindsAndPortsAreIndependent)
{
    EXPECT_EQ(nullptr, record()->get(CallRecord::DIALLED, 0)) << "a port that never placed a call";
    record()->put(CallRecord::DIALLED, "200", 0);
    record()->put(CallRecord::RECEIVED, "300", 0);
    record()->put(CallRecord::RECEIVED, "301", 0);
    record()->put(CallRecord::DIALLED, "215", 15);
    EXPECT_STREQ("200", record()->get(CallRecord::DIALLED, 0));
    EXPECT_STREQ("301", record()->get(CallRecord::RECEIVED, 0));
    EXPECT_STREQ("215", record()->get(CallRecord::DIALLED, 15));
    EXPECT_EQ(nullptr, record()->get(CallRecord::RECEIVED, 15));
    EXPECT_EQ(nullptr, record()->get(CallRecord::DIALLED, 1));
    EXPECT_EQ((std::vector<std::string>{"300", "301"}), CallRecordInspector::slots(CallRecord::RECEIVED, 0));
    std::string copy = "stale";
    EXPECT_TRUE(record()->get(CallRecord::RECEIVED, 0, copy));
    EXPECT_EQ("301", copy);
    EXPECT_FALSE(record()->get(CallRecord::RECEIVED, 15, copy));
    EXPECT_EQ("", copy);
}

TEST_F(CallRecordTest, NullNumberIsKeptEmptyAndBadPortsAreIgnored)
{
    record()->put(CallRecord::RECEIVED, nullptr, 2);
    ASSERT_NE(nullptr, record()->get(CallRecord::RECEIVED, 2));
    EXPECT_STREQ("", record()->get(CallRecord::RECEIVED, 2));

    record()->put(CallRecord::DIALLED, "x", 16);
    record()->put(CallRecord::DIALLED, "x", -1);
    EXPECT_EQ(nullptr, record()->get(CallRecord::DIALLED, 16));
    EXPECT_EQ(nullptr, record()->get(CallRecord::DIALLED, -1));
}

TEST_F(CallRecordTest, RestartStartsEmpty)
{
    record()->put(CallRecord::DIALLED, "1001", 3);
    CallRecord::deleteInstance();
    EXPECT_EQ(nullptr, record()->get(CallRecord::DIALLED, 3));
}

TEST_F(CallRecordTest, FourThreadsPuttingAtOnceLoseNothing)
{
    // The first use comes from the four threads at once: one instance.
    std::vector<CallRecord*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &seen] {
            seen[t] = CallRecord::getInstance();
            for (int round = 0; round < 200; ++round) {
                for (int i = 1; i <= 10; ++i) {
                    // Own port: the last round's ten stay, in order.
                    CallRecord::getInstance()->put(CallRecord::DIALLED, std::to_string(1000 + i).c_str(), t);
                    // Shared port: ten slots, always full after the first round.
                    CallRecord::getInstance()->put(CallRecord::RECEIVED, std::to_string(t).c_str(), 9);
                    std::string newest;
                    ASSERT_TRUE(CallRecord::getInstance()->get(CallRecord::RECEIVED, 9, newest));
                    ASSERT_EQ(1u, newest.size());
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(seen[0], seen[t]);
        EXPECT_EQ(numbered(1, 10), CallRecordInspector::slots(CallRecord::DIALLED, t));
    }
    EXPECT_EQ(10u, CallRecordInspector::slots(CallRecord::RECEIVED, 9).size());
}

} // namespace
