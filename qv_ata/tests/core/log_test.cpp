// The log stream: what reaches the log (read back from the log file under the
// test's root, which gets every line syslog gets): the threshold, the
// version in brackets, truncation at 1023 characters, a newline ending a
// message, unprintable characters, the ident from ":syslog_id".
#include "TestRoot.h"
#include "dbgstream.h"
#include "nvram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <syslog.h>
#include <vector>

#include "qv_root.h"

namespace {

// Isolates the tests from one another although they share the global dbg, progVer and one log
// file: the level is saved and put back, progVer is emptied on both sides of a test, and start
// marks where the log ended, so that lines() leaves out what earlier tests wrote.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLevel = dbg.getLogLevel();
        dbg.setLogLevel(DEBUG);
        progVer[0] = '\0';
        start = qvtest::logSize();
    }
    void TearDown() override
    {
        dbg.setLogLevel(savedLevel);
        progVer[0] = '\0';
    }
    // Each call reads again from the same start, so lines returned by an earlier call come back
    // too.
    std::vector<std::string> lines() const { return qvtest::logLinesSince(start); }

    int savedLevel = INFO;
    size_t start = 0;
};

} // namespace

TEST_F(LogTest, ThresholdLetsThroughOnlyWhatIsAtOrAboveIt)
{
    dbg.setLogLevel(LOG_LEVEL_NONE);
    QV_LOG(CRITICAL, "never");
    EXPECT_TRUE(lines().empty());

    dbg.setLogLevel(WARNING);
    int formatted = 0;
    // The counter shows whether the macro evaluates its stream arguments: if INFO were formatted
    // before the level check, formatted would be 1.
    auto count = [&formatted]() { return ++formatted; };
    QV_LOG(INFO, "info " << count());
    QV_LOG(WARNING, "warning");
    QV_LOG(ERROR, "error");
    QV_LOG(CRITICAL, "critical");
    EXPECT_EQ(formatted, 0) << "a suppressed message must not be formatted";
    auto got = lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(qvtest::logLevel(got[0]), "WARNING");
    EXPECT_EQ(qvtest::logLevel(got[1]), "ERROR");
    EXPECT_EQ(qvtest::logLevel(got[2]), "CRIT");
}

TEST_F(LogTest, VersionInBrackets)
{
    QV_LOG(INFO, "before");
    snprintf(progVer, sizeof progVer, "%s", "1.2.3.4");
    QV_LOG(DEBUG, "after " << 42);
    auto got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(qvtest::logMessage(got[0]), "[0.0.0.0] before");
    EXPECT_EQ(qvtest::logMessage(got[1]), "[1.2.3.4] after 42");
    EXPECT_EQ(qvtest::logLevel(got[1]), "DEBUG");
}

TEST_F(LogTest, LongMessageIsCutAt1023Characters)
{
    // 1500 x's plus "tail" make 1504 characters. The limit applies to the text alone, so 1023 x's
    // remain after the version prefix and the tail is lost.
    std::string text(1500, 'x');
    QV_LOG(INFO, text << "tail");
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(qvtest::logMessage(got[0]), "[0.0.0.0] " + std::string(1023, 'x'));
}

TEST_F(LogTest, NewlineEndsTheMessage)
{
    QV_LOG(ERROR, "a\nb");
    auto got = lines();
    ASSERT_EQ(got.size(), 2u);
    // The newline stays in the first line as a dot; "b" has none because the end of the macro
    // flushed it.
    EXPECT_EQ(qvtest::logMessage(got[0]), "[0.0.0.0] a.");
    EXPECT_EQ(qvtest::logMessage(got[1]), "[0.0.0.0] b");
    EXPECT_EQ(qvtest::logLevel(got[0]), "ERROR");
    EXPECT_EQ(qvtest::logLevel(got[1]), "ERROR");
}

TEST_F(LogTest, UnprintableCharactersShowAsDots)
{
    // Tab, carriage return, 0xC8 and 0x7f are replaced one for one, so the length is kept and the
    // last two give "..".
    QV_LOG(INFO, "tab\there\r high\xC8\x7f end");
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(qvtest::logMessage(got[0]), "[0.0.0.0] tab.here. high.. end");
}

TEST_F(LogTest, FlushWithNothingBuiltSendsNothing)
{
    dbg.lock();
    dbg.myFlush();
    dbg.unlock();
    EXPECT_TRUE(lines().empty());
}

TEST_F(LogTest, IdentFromSyslogIdOrDefault)
{
    // dbg was built before this test could set anything.
    EXPECT_STREQ(dbg.getIdent(), "VLQ-7316");

    struct Case {
        const char* value;
        std::string ident;
    } cases[] = {
        {"qvunit", "qvunit"},
        {"", "VLQ-7316"},
        {nullptr, "VLQ-7316"},
    };
    std::string longId(150, 'i');
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value ? k.value : "(absent)");
        if (k.value)
            ASSERT_EQ(nvram_set(":syslog_id", k.value), 0);
        else
            ASSERT_EQ(nvram_unset(":syslog_id"), 0);
        // The ident is fixed when a stream is built, so each case sets or unsets the key first and
        // then constructs a new one.
        auto* other = new dbgstream();
        EXPECT_EQ(other->getIdent(), k.ident);
        delete other;
    }
    ASSERT_EQ(nvram_set(":syslog_id", longId.c_str()), 0);
    auto* other = new dbgstream();
    EXPECT_EQ(other->getIdent(), longId.substr(0, 99));
    other->setLogLevel(INFO);
    other->lock();
    *other << LogPriority(INFO) << "from the other stream";
    other->myFlush();
    other->unlock();
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    // The leading space and the "[" pin both ends of the ident, so a 100th 'i' would make the
    // search fail.
    EXPECT_NE(got[0].find(" " + longId.substr(0, 99) + "["), std::string::npos) << got[0];

    // syslog and the file sink keep a pointer to the ident: give them dbg's
    // back before the other stream goes away.
    openlog(dbg.getIdent(), LOG_ODELAY, LOG_USER);
    qv_log_ident(dbg.getIdent());
    delete other;
    nvram_unset(":syslog_id");
}
