#include "mem.h"

#include "cwmp.h"
#include "utils.h"

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cwmp {

// ---- log ------------------------------------------------------------------

namespace {

std::atomic<int> g_log_level{CWMP_LOG_INFO};
std::atomic<cwmp_log_handler> g_log_handler{cwmp_default_log_handler};

} // namespace

void cwmp_clog(int level, const char* format, ...)
{
    if (level < g_log_level.load(std::memory_order_relaxed))
        return;
    char text[CWMP_LOG_LINE];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0)
        text[0] = 0;
    g_log_handler.load()(level, text);
}

void cwmp_set_log_level(int level) { g_log_level = level; }
int cwmp_get_log_level() { return g_log_level; }

void cwmp_set_log_handler(cwmp_log_handler handler)
{
    g_log_handler = handler ? handler : cwmp_default_log_handler;
}

// ---- temporary memory -----------------------------------------------------

namespace {

void free_list(mem_node* node)
{
    while (node) {
        mem_node* next = node->next;
        free(node->block);
        free(node);
        node = next;
    }
}

bool on_session_thread(cwmp_engine* engine)
{
    return engine->in_session.load() && pthread_equal(engine->session_thread.load(), pthread_self());
}

} // namespace

void* cwmp_malloc(cwmp_engine* engine, size_t size)
{
    void* block = malloc(size ? size : 1);
    if (!block)
        return nullptr;
    return cwmp_collect(engine, block);
}

void* cwmp_collect(cwmp_engine* engine, void* block)
{
    mem_node* node = static_cast<mem_node*>(malloc(sizeof(mem_node)));
    if (!node) {
        CWMP_ERROR("Out of memory error");
        return block;
    }
    node->block = block;
    if (on_session_thread(engine)) {
        // Only the session thread touches this list.
        node->next = engine->mem_session;
        engine->mem_session = node;
        return block;
    }
    if (sem_lock(&engine->mem_mtx) != 0) {
        CWMP_WARNING("Couldn't lock gc mutex");
        free(node);
        return block;
    }
    node->next = engine->mem_new;
    engine->mem_new = node;
    sem_unlock(&engine->mem_mtx);
    return block;
}

char* cwmp_strdup(cwmp_engine* engine, const char* text)
{
    if (!text)
        return nullptr;
    size_t n = strlen(text) + 1;
    char* copy = static_cast<char*>(cwmp_malloc(engine, n));
    if (copy)
        memcpy(copy, text, n);
    return copy;
}

void cwmp_dealloc(cwmp_engine* engine)
{
    CWMP_DEBUG("Dealocating temporary data");
    free_list(engine->mem_session);
    engine->mem_session = nullptr;
    if (engine->in_session.load())
        return;
    bool locked = sem_lock(&engine->mem_mtx) == 0;
    if (!locked)
        CWMP_WARNING("Couldn't lock gc mtx");
    mem_node* old = engine->mem_old;
    engine->mem_old = engine->mem_new;
    engine->mem_new = nullptr;
    if (locked)
        sem_unlock(&engine->mem_mtx);
    free_list(old);
}

// ---- value writers --------------------------------------------------------

int cwmp_retb(cwmp_engine* engine, const char* bytes, int length)
{
    if (length < 0 || (!bytes && length > 0))
        return -1;
    if (engine->capture) {
        int room = engine->capture_size - engine->capture_len - 1;
        if (room < 0)
            return 0;
        int n = length < room ? length : room;
        if (n > 0)
            memcpy(engine->capture + engine->capture_len, bytes, static_cast<size_t>(n));
        engine->capture_len += n;
        engine->capture[engine->capture_len] = 0;
        return 0;
    }
    if (!engine->response_writer)
        return -1;
    return engine->response_writer(engine, bytes, length);
}

int cwmp_rets(cwmp_engine* engine, const char* text)
{
    if (!text)
        return -1;
    return cwmp_retb(engine, text, static_cast<int>(strlen(text)));
}

int cwmp_reti(cwmp_engine* engine, int n)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%d", n);
    return cwmp_rets(engine, buf);
}

int cwmp_retui(cwmp_engine* engine, unsigned int n)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%u", n);
    return cwmp_rets(engine, buf);
}

int cwmp_retl(cwmp_engine* engine, long long n)
{
    char buf[22];
    snprintf(buf, sizeof buf, "%lld", n);
    return cwmp_rets(engine, buf);
}

int cwmp_retul(cwmp_engine* engine, unsigned long long n)
{
    char buf[22];
    snprintf(buf, sizeof buf, "%llu", n);
    return cwmp_rets(engine, buf);
}

int cwmp_retbool(cwmp_engine* engine, int flag)
{
    return cwmp_rets(engine, flag ? "true" : "false");
}

int cwmp_ret(cwmp_engine* engine, const char* format, ...)
{
    if (!format)
        return -1;
    va_list ap;
    va_start(ap, format);
    int rc = 0;
    const char* p = format;
    while (*p && rc == 0) {
        const char* pct = strchr(p, '%');
        if (!pct) {
            rc = cwmp_retb(engine, p, static_cast<int>(strlen(p)));
            break;
        }
        if (pct > p) {
            rc = cwmp_retb(engine, p, static_cast<int>(pct - p));
            if (rc != 0)
                break;
        }
        char conv = pct[1];
        if (!conv)
            break;
        p = pct + 2;
        char date[32];
        switch (conv) {
        case 's': rc = cwmp_rets(engine, va_arg(ap, const char*)); break;
        case 'd': rc = cwmp_reti(engine, va_arg(ap, int)); break;
        case 'u': rc = cwmp_retui(engine, va_arg(ap, unsigned int)); break;
        case 'D': rc = cwmp_retl(engine, va_arg(ap, long long)); break;
        case 'U': rc = cwmp_retul(engine, va_arg(ap, unsigned long long)); break;
        case 'b': rc = cwmp_retbool(engine, va_arg(ap, int)); break;
        case 't': {
            time_t t = va_arg(ap, time_t);
            rc = cwmp_rets(engine, format_utc(t, date, sizeof date));
            break;
        }
        case 'm': {
            time_t t = va_arg(ap, time_t);
            long usec = va_arg(ap, long);
            rc = cwmp_rets(engine, format_micro_utc(t, usec, date, sizeof date));
            break;
        }
        case '%': rc = cwmp_retb(engine, "%", 1); break;
        default: break;
        }
    }
    va_end(ap);
    return rc;
}

} // namespace cwmp
