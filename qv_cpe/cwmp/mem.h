// Engine log, temporary session memory and the value writers.
//
// Log: cwmp_clog formats into a 512-byte buffer of its own (longer texts are
// cut) and hands (level, text) to the handler when the level is at or above
// the threshold. Engine code logs through the CWMP_TRACE ... CWMP_ERROR
// macros, which start every text with the level word and the source position:
//   "WARNING [sched.cpp:42]: Sched table is overloaded"
// The agent's handler relies on that form. The handler may be called from
// any thread at once.
//
// Temporary memory: blocks that live until the end of the current session
// exchange (allocated on the session thread during a session), or for two
// clean-ups outside a session (allocated anywhere else).
//
// Value writers: every GPV handler answers through them. With a capture
// buffer set on the engine the answer goes there (cut to the capacity, always
// NUL-terminated); otherwise it goes to the engine's response writer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cwmp {

class cwmp_engine;

enum cwmp_log_levels {
    CWMP_LOG_TRACE = 0,
    CWMP_LOG_DEBUG = 1,
    CWMP_LOG_INFO = 2,
    CWMP_LOG_WARNING = 3,
    CWMP_LOG_ERROR = 4,
};

constexpr size_t CWMP_LOG_LINE = 512;

using cwmp_log_handler = void (*)(int level, const char* text);

void cwmp_clog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void cwmp_set_log_level(int level);
int cwmp_get_log_level();
// nullptr restores the default handler.
void cwmp_set_log_handler(cwmp_log_handler handler);

#define CWMP_LOG_STR2(x) #x
#define CWMP_LOG_STR(x) CWMP_LOG_STR2(x)
#ifdef __FILE_NAME__
#define CWMP_LOG_FILE __FILE_NAME__
#else
#define CWMP_LOG_FILE __FILE__
#endif
#define CWMP_LOG_AT(level, word, fmt, ...) \
    ::cwmp::cwmp_clog(level, word " [" CWMP_LOG_FILE ":" CWMP_LOG_STR(__LINE__) "]: " fmt, ##__VA_ARGS__)
#define CWMP_TRACE(fmt, ...) CWMP_LOG_AT(::cwmp::CWMP_LOG_TRACE, "TRACE", fmt, ##__VA_ARGS__)
#define CWMP_DEBUG(fmt, ...) CWMP_LOG_AT(::cwmp::CWMP_LOG_DEBUG, "DEBUG", fmt, ##__VA_ARGS__)
#define CWMP_INFO(fmt, ...) CWMP_LOG_AT(::cwmp::CWMP_LOG_INFO, "INFO", fmt, ##__VA_ARGS__)
#define CWMP_WARNING(fmt, ...) CWMP_LOG_AT(::cwmp::CWMP_LOG_WARNING, "WARNING", fmt, ##__VA_ARGS__)
#define CWMP_ERROR(fmt, ...) CWMP_LOG_AT(::cwmp::CWMP_LOG_ERROR, "ERROR", fmt, ##__VA_ARGS__)

// ---- temporary memory -------------------------------------------------------

// One tracked block (the lists are singly linked).
struct mem_node {
    void* block;
    mem_node* next;
};

void* cwmp_malloc(cwmp_engine* engine, size_t size);
// Records block for release by cwmp_dealloc and returns it.
void* cwmp_collect(cwmp_engine* engine, void* block);
char* cwmp_strdup(cwmp_engine* engine, const char* text);
// Frees this session's blocks; outside a session also the older generation,
// and the newer generation becomes the older one.
void cwmp_dealloc(cwmp_engine* engine);

// ---- value writers ----------------------------------------------------------

// Each returns 0 on success and non-zero when the write failed.
int cwmp_retb(cwmp_engine* engine, const char* bytes, int length);
int cwmp_rets(cwmp_engine* engine, const char* text);
int cwmp_reti(cwmp_engine* engine, int n);
int cwmp_retui(cwmp_engine* engine, unsigned int n);
int cwmp_retl(cwmp_engine* engine, long long n);
int cwmp_retul(cwmp_engine* engine, unsigned long long n);
int cwmp_retbool(cwmp_engine* engine, int flag);
// Writes format with the engine's own conversions:
//   %s text, %d int, %u unsigned int, %D long long, %U unsigned long long,
//   %b int flag ("true"/"false"), %t time_t seconds (UTC dateTime),
//   %m time_t seconds then long microseconds (UTC dateTime with fraction),
//   %% a percent sign. Any other conversion writes nothing and takes no
//   argument; a '%' at the end ends the format. Stops at the first failed
//   write and returns its result.
int cwmp_ret(cwmp_engine* engine, const char* format, ...);

} // namespace cwmp
