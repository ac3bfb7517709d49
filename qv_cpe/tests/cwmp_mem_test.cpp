// Engine log, temporary memory and value writers.
// Covers: the log threshold, the level word and source position at the start
// of every line, the 512-byte cut, the default handler's lines in the root's
// log file; every value-writer conversion as a table, capture truncation,
// the response writer without capture; the two generations of temporary
// memory and the session list.
#include "cwmp/cwmp.h"
#include "cwmp_test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <thread>

using namespace cwmp;

namespace {

struct Engine {
    Engine() : e(cwmp_new()) {}
    ~Engine() { cwmp_delete(e); }
    cwmp_engine* e;
};

// Captures the value writers' output into a buffer of the given capacity.
struct Capture {
    Capture(cwmp_engine* e, int capacity) : engine(e), buf(static_cast<size_t>(capacity) + 1, '#')
    {
        buf[0] = 0;
        e->capture = &buf[0];
        e->capture_size = capacity;
        e->capture_len = 0;
    }
    ~Capture() { engine->capture = nullptr; }
    std::string text() const { return std::string(buf.c_str()); }
    cwmp_engine* engine;
    std::string buf; // one guard byte beyond the capacity
};

// text is head, a line number, then tail.
bool is_line(const std::string& text, const std::string& head, const std::string& tail)
{
    if (text.compare(0, head.size(), head) != 0 || text.size() < head.size() + tail.size() + 1)
        return false;
    size_t digits_end = text.size() - tail.size();
    if (text.compare(digits_end, tail.size(), tail) != 0)
        return false;
    for (size_t i = head.size(); i < digits_end; ++i)
        if (!isdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

} // namespace

TEST(EngineLog, ThresholdAndLineForm)
{
    qvtest::LogCapture log;
    cwmp_set_log_level(5);
    CWMP_ERROR("silent %d", 1);
    EXPECT_TRUE(log.lines().empty());

    cwmp_set_log_level(0);
    CWMP_TRACE("trace %s", "line");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(is_line(log.lines()[0], "0 TRACE [cwmp_mem_test.cpp:", "]: trace line")) << log.lines()[0];

    cwmp_set_log_level(CWMP_LOG_WARNING);
    log.clear();
    CWMP_INFO("dropped");
    CWMP_WARNING("kept");
    CWMP_ERROR("kept too");
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].rfind("3 WARNING [", 0), 0u);
    EXPECT_EQ(log.lines()[1].rfind("4 ERROR [", 0), 0u);

    // Longer texts are cut to 511 characters.
    log.clear();
    std::string big(2000, 'x');
    cwmp_clog(CWMP_LOG_ERROR, "%s", big.c_str());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].size(), 2 + CWMP_LOG_LINE - 1);
}

TEST(EngineLog, DefaultHandlerWritesTheRootLogFile)
{
    cwmp_set_log_handler(nullptr);
    cwmp_set_log_level(CWMP_LOG_INFO);
    CWMP_WARNING("default handler line %d", 77);
    std::ifstream f(qv_log_file());
    std::stringstream all;
    all << f.rdbuf();
    // In the file after the file's own time, ident and level word.
    std::string text = all.str();
    size_t at = text.find("WARNING [cwmp_mem_test.cpp:");
    ASSERT_NE(at, std::string::npos) << text;
    std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_TRUE(is_line(line, "WARNING [cwmp_mem_test.cpp:", "]: default handler line 77")) << line;
}

TEST(ValueWriters, Conversions)
{
    Engine eng;
    struct Case {
        const char* name;
        std::function<int(cwmp_engine*)> write;
        const char* expected;
        int rc;
    } cases[] = {
        {"%d then %%", [](cwmp_engine* e) { return cwmp_ret(e, "%d%%", 50); }, "50%", 0},
        {"unknown %q", [](cwmp_engine* e) { return cwmp_ret(e, "%q"); }, "", 0},
        {"text around", [](cwmp_engine* e) { return cwmp_ret(e, "a%sb%dc", "X", -7); }, "aXb-7c", 0},
        {"%u", [](cwmp_engine* e) { return cwmp_ret(e, "%u", 4294967295u); }, "4294967295", 0},
        {"%D", [](cwmp_engine* e) { return cwmp_ret(e, "%D", LLONG_MIN); }, "-9223372036854775808", 0},
        {"%U", [](cwmp_engine* e) { return cwmp_ret(e, "%U", ULLONG_MAX); }, "18446744073709551615", 0},
        {"%b", [](cwmp_engine* e) { return cwmp_ret(e, "%b,%b", 0, 7); }, "false,true", 0},
        {"%t", [](cwmp_engine* e) { return cwmp_ret(e, "%t", time_t(0)); }, "1970-01-01T00:00:00Z", 0},
        {"%m", [](cwmp_engine* e) { return cwmp_ret(e, "[%m]", time_t(0), 250L); }, "[1970-01-01T00:00:00.000250]", 0},
        {"unknown takes no argument", [](cwmp_engine* e) { return cwmp_ret(e, "%q%d", 5); }, "5", 0},
        {"trailing %", [](cwmp_engine* e) { return cwmp_ret(e, "ab%"); }, "ab", 0},
        {"null %s stops", [](cwmp_engine* e) { return cwmp_ret(e, "a%sb", static_cast<const char*>(nullptr)); }, "a", -1},
        {"rets null", [](cwmp_engine* e) { return cwmp_rets(e, nullptr); }, "", -1},
        {"reti", [](cwmp_engine* e) { return cwmp_reti(e, INT_MIN); }, "-2147483648", 0},
        {"retui", [](cwmp_engine* e) { return cwmp_retui(e, 0); }, "0", 0},
        {"retl", [](cwmp_engine* e) { return cwmp_retl(e, 1234567890123LL); }, "1234567890123", 0},
        {"retul", [](cwmp_engine* e) { return cwmp_retul(e, 42); }, "42", 0},
        {"retbool", [](cwmp_engine* e) { return cwmp_retbool(e, 1); }, "true", 0},
        {"retb length", [](cwmp_engine* e) { return cwmp_retb(e, "abcdef", 3); }, "abc", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture cap(eng.e, 64);
        EXPECT_EQ(c.write(eng.e), c.rc);
        EXPECT_EQ(cap.text(), c.expected);
    }
}

TEST(ValueWriters, CaptureTruncation)
{
    Engine eng;
    struct Case {
        int capacity;
        const char* expected;
    } cases[] = {{16, "123456789012345"}, {1, ""}, {2, "1"}, {64, "12345678901234567890abc"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        Capture cap(eng.e, c.capacity);
        EXPECT_EQ(cwmp_rets(eng.e, "12345678901234567890"), 0);
        EXPECT_EQ(cwmp_rets(eng.e, "abc"), 0); // appends while there is room
        EXPECT_EQ(cap.text(), c.expected);
        EXPECT_EQ(cap.buf[static_cast<size_t>(c.capacity)], '#') << "wrote past the capacity";
    }
    // A capacity of 0 receives nothing, not even the terminator.
    Capture cap(eng.e, 0);
    cap.buf[0] = '#';
    EXPECT_EQ(cwmp_rets(eng.e, "x"), 0);
    EXPECT_EQ(cap.buf[0], '#');
}

TEST(ValueWriters, ResponseWriterWithoutCapture)
{
    Engine eng;
    static std::string sent;
    sent.clear();
    // No capture and no response being written: the write fails.
    EXPECT_NE(cwmp_rets(eng.e, "x"), 0);
    eng.e->response_writer = [](cwmp_engine*, const char* bytes, int length) {
        sent.append(bytes, static_cast<size_t>(length));
        return 0;
    };
    EXPECT_EQ(cwmp_ret(eng.e, "<v>%d %s</v>", 3, "a&b"), 0);
    EXPECT_EQ(sent, "<v>3 a&b</v>");
    eng.e->response_writer = [](cwmp_engine*, const char*, int) { return -5; };
    EXPECT_EQ(cwmp_ret(eng.e, "%d", 1), -5);
}

TEST(TemporaryMemory, GenerationsOutsideASession)
{
    Engine eng;
    cwmp_engine* e = eng.e;
    char* a = cwmp_strdup(e, "first");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(cwmp_strdup(e, nullptr), nullptr);
    ASSERT_NE(e->mem_new, nullptr);
    cwmp_dealloc(e);
    // Still valid after the first clean-up (ASan would report a freed block).
    EXPECT_STREQ(a, "first");
    EXPECT_EQ(e->mem_new, nullptr);
    ASSERT_NE(e->mem_old, nullptr);
    EXPECT_EQ(e->mem_old->block, a);
    cwmp_dealloc(e);
    EXPECT_EQ(e->mem_old, nullptr);
}

TEST(TemporaryMemory, SessionBlocksEndWithTheExchange)
{
    Engine eng;
    cwmp_engine* e = eng.e;
    void* outside = cwmp_malloc(e, 10);
    cwmp_dealloc(e); // outside block now in the older generation
    e->session_thread = pthread_self();
    e->in_session = 1;
    void* inside = cwmp_malloc(e, 10);
    ASSERT_NE(inside, nullptr);
    EXPECT_EQ(e->mem_session->block, inside);
    cwmp_dealloc(e);
    EXPECT_EQ(e->mem_session, nullptr);
    // During a session the older generation is kept.
    ASSERT_NE(e->mem_old, nullptr);
    EXPECT_EQ(e->mem_old->block, outside);

    // A block made on another thread during the session is not a session block.
    void* other = nullptr;
    std::thread t([&] { other = cwmp_malloc(e, 4); });
    t.join();
    ASSERT_NE(e->mem_new, nullptr);
    EXPECT_EQ(e->mem_new->block, other);
    e->in_session = 0;
}
