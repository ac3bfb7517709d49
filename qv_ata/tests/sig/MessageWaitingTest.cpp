// Message waiting: the refresh time of a granted subscription, and a
// message summary setting the port's count and, about 3 s later, the
// indication once the phone is on hook with both lines idle (re-tried every
// 30 s while it is not). Time is moved, not waited for.
#include "ConfigManager.h"
#include "IdleLines.h"
#include "SigEvents.h"
#include "SIPDialog.h"
#include "SIPStack.h"
#include "SipSigControl.h"
#include "TimerQueue.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Call control's side of the lines as the timer sees it.
class Lines : public qvtest::IdleLines {
public:
    bool isPhoneOffHook(int port) override { return offHook[port]; }
    int getStatus(int port, int channel) override { return status[port][channel]; }
    int getNewVMCount(int port) override { return newVM[port]; }
    void setNewVMCount(int port, int count) override { newVM[port] = count; }
    void setMWI(int port, bool on) override { shown.push_back({port, on}); }

    bool offHook[16] = {};
    int status[16][2] = {};
    int newVM[16] = {};
    std::vector<std::pair<int, bool>> shown;
};

class MessageWaiting : public ::testing::Test {
protected:
    void SetUp() override
    {
        SipSigControl::setCallLines(&lines);
        nvram_set("78", "1");
        nvram_commit();
        ConfigManager::deleteInstance();
        ConfigManager::getInstance()->load();
        control = SipSigControl::getInstance();
        ASSERT_NE(nullptr, control->getSipStack(4));
        port = control->getSipStack(4)->getLocalPort();
    }

    void TearDown() override
    {
        SipSigControl::deleteInstance();
        TimerQueue::getInstance()->run();  // the cancelled timers go
        SipSigControl::setCallLines(nullptr);
        ConfigManager::deleteInstance();
    }

    // Lets seconds pass on the wall clock and runs the due timers.
    static void pass(long seconds)
    {
        qv_clock_shift_wall(seconds);
        TimerQueue::getInstance()->run();
    }

    Lines lines;
    SipSigControl* control = nullptr;
    unsigned short port = 0;
};

TEST(SubscriptionRefresh, IntervalOfAGrantedSubscription)
{
    struct Row {
        int granted;
        int refresh;
    } const rows[] = {{3600, 3000}, {1800, 1200}, {1201, 601}, {1200, 600}, {10, 7}, {1, 7}, {11, 5}, {0, 3000}};
    for (Row const& r : rows) {
        SCOPED_TRACE(r.granted);
        EXPECT_EQ(r.refresh, SipSigControl::subscriptionRefreshInterval(r.granted));
    }
}

TEST_F(MessageWaiting, AGrantedSubscriptionSetsTheNextRefresh)
{
    SIPDialog dialog(control->getSipStack(4));
    {
        EventSigSubscribed granted(&dialog, port, 1800);
        control->dispatchEvent(&granted);
        EXPECT_NEAR(static_cast<long>(qv_time()) + 1200, control->getMwiRefreshTime(4), 2);
        EventSigSubscribed stray(&dialog, static_cast<unsigned short>(port ^ 1), 60);
        if (control->mapPortToAcct(stray.getNetPort()) < 0) {
            control->dispatchEvent(&stray);
            EXPECT_NEAR(static_cast<long>(qv_time()) + 1200, control->getMwiRefreshTime(4), 2);
        }
    }
}

TEST_F(MessageWaiting, ASummaryShowsOnceTheLineIsIdle)
{
    EventSigMwi summary(port, 2, 5);
    control->dispatchEvent(&summary);
    EXPECT_EQ(2, lines.newVM[4]) << "the new count; the old one is only logged";
    EXPECT_TRUE(control->hasMwiTimer(4));
    pass(2);
    EXPECT_TRUE(lines.shown.empty()) << "not before about 3 s";
    pass(1);
    EXPECT_EQ((std::vector<std::pair<int, bool>>{{4, true}}), lines.shown);
    EXPECT_FALSE(control->hasMwiTimer(4));

    // Off hook, then a call on the second line: the timer waits in 30 s
    // steps without touching the indication.
    lines.shown.clear();
    lines.offHook[4] = true;
    EventSigMwi none(port, 0, 0);
    control->dispatchEvent(&none);
    pass(3);
    EXPECT_TRUE(lines.shown.empty());
    EXPECT_TRUE(control->hasMwiTimer(4)) << "armed again for 30 s";
    lines.offHook[4] = false;
    lines.status[4][1] = 4;
    pass(30);
    EXPECT_TRUE(lines.shown.empty());
    lines.status[4][1] = 0;
    pass(29);
    EXPECT_TRUE(lines.shown.empty());
    pass(1);
    EXPECT_EQ((std::vector<std::pair<int, bool>>{{4, false}}), lines.shown);
}

// Two summaries within 3 s: the indication follows the latest count.
TEST_F(MessageWaiting, TwoSummariesShowTheLatestCount)
{
    EventSigMwi first(port, 3, 0);
    control->dispatchEvent(&first);
    pass(1);
    EventSigMwi second(port, 0, 3);
    control->dispatchEvent(&second);
    pass(5);
    ASSERT_FALSE(lines.shown.empty());
    EXPECT_EQ(std::make_pair(4, false), lines.shown.back());
    for (auto const& s : lines.shown)
        EXPECT_EQ(std::make_pair(4, false), s);
}

} // namespace
