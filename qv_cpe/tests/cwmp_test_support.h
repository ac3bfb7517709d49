// Shared by the engine tests: a capture of the engine's log lines and the
// move of the engine's clock. (The private simulation root of a test process
// comes from qv_test_support.)
#pragma once

#include "Poll.h"
#include "cwmp/mem.h"
#include "cwmp/sys.h"
#include "qv_root.h"

#include <algorithm>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <functional>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace qvtest {

// Collects every engine log line while installed.
class LogCapture {
public:
    LogCapture()
    {
        instance() = this;
        cwmp::cwmp_set_log_level(cwmp::CWMP_LOG_TRACE);
        cwmp::cwmp_set_log_handler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        cwmp::cwmp_set_log_handler(nullptr);
        cwmp::cwmp_set_log_level(cwmp::CWMP_LOG_INFO);
        instance() = nullptr;
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> g(mtx_);
        return lines_;
    }
    // Number of lines that contain text.
    size_t count(const std::string& text)
    {
        std::lock_guard<std::mutex> g(mtx_);
        return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    bool has(const std::string& text) { return count(text) > 0; }
    void clear()
    {
        std::lock_guard<std::mutex> g(mtx_);
        lines_.clear();
    }
    // Waits (at most a generous bound) until a line with text was logged.
    bool wait_for(const std::string& text, int seconds = 20)
    {
        std::unique_lock<std::mutex> g(mtx_);
        return cv_.wait_for(g, std::chrono::seconds(seconds), [&] {
            return std::any_of(lines_.begin(), lines_.end(),
                               [&](const std::string& l) { return l.find(text) != std::string::npos; });
        });
    }

private:
    static LogCapture*& instance()
    {
        static LogCapture* p = nullptr;
        return p;
    }
    static void handler(int level, const char* text)
    {
        LogCapture* self = instance();
        if (!self)
            return;
        std::lock_guard<std::mutex> g(self->mtx_);
        self->lines_.push_back(std::to_string(level) + " " + text);
        self->cv_.notify_all();
    }
    std::mutex mtx_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// Moves the root's wall clock and ends every wait of the engine, which then
// reads the moved clock (scheduler due times, thread_sleep).
inline void move_clock(long seconds)
{
    qv_clock_shift_wall(seconds);
    cwmp::sys_clock_moved();
}

} // namespace qvtest
