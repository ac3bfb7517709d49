// The log of qv_ata: the global stream `dbg`. Each finished message goes to
// syslog as one line "[<version>] <text>" (and, in the host build, to the log
// file under the simulation root).
//
// A log site tests the threshold before anything is formatted, formats the
// text on its own, then locks the stream, streams a LogPriority and the text,
// flushes and unlocks:
//
//   if (dbg.getLogLevel() <= INFO) {
//       std::ostringstream text;
//       text << "Class::method: text " << value;
//       dbg.lock();
//       dbg << LogPriority(INFO) << text.str();
//       dbg.myFlush();
//       dbg.unlock();
//   }
//
// QV_LOG(INFO, "Class::method: text " << value) writes exactly that. The
// text is formatted before the stream's lock is taken: a value read under a
// lock of its own (a line's status) never takes that lock inside the log's,
// while other code logs with it held. The log's lock is always the last.
//
// A message is at most 1023 characters; a newline ends it; characters that
// are not printable are shown as '.'.
#pragma once

#include "PMutex.h"

#include <atomic>
#include <ostream>
#include <sstream>
#include <streambuf>

enum LOG_PRIORITY {
    DEBUG = 0,
    INFO = 1,
    WARNING = 2,
    ERROR = 3,
    CRITICAL = 4,
};

// Threshold value that lets nothing through.
static const int LOG_LEVEL_NONE = 5;

class LogPriority {
public:
    explicit LogPriority(LOG_PRIORITY p) : priority(p) {}
    LOG_PRIORITY get() const { return priority; }

private:
    LOG_PRIORITY priority;
};

class dbgbuf : public std::streambuf {
public:
    dbgbuf();
    ~dbgbuf() override;
    void setPri(LOG_PRIORITY p) { priority = p; }
    void flushMsg();

protected:
    int_type overflow(int_type ch) override;

private:
    char buffer[1024];
    int length;
    LOG_PRIORITY priority;
};

template <class T>
class PBase {
protected:
    T buf;
};

class dbgstream : private PBase<dbgbuf>, public std::ostream {
public:
    dbgstream();
    ~dbgstream() override;

    // The threshold is read at every log site without the lock, from any
    // thread; an atomic keeps that read well-defined.
    int getLogLevel() const { return threshold.load(std::memory_order_relaxed); }
    void setLogLevel(LOG_PRIORITY level) { threshold.store(level, std::memory_order_relaxed); }
    // Threshold 5 (LOG_LEVEL_NONE) logs nothing.
    void setLogLevel(int level) { threshold.store(level, std::memory_order_relaxed); }
    bool lock() { return mutex.lock(); }
    void unlock() { mutex.unlock(); }
    void setPri(LOG_PRIORITY p) { buf.setPri(p); }
    void myFlush() { buf.flushMsg(); }
    const char* getIdent() const { return ident; }

private:
    PMutex mutex;
    std::atomic<int> threshold;
    char ident[100];
};

dbgstream& operator<<(dbgstream& s, LogPriority const& p);

extern dbgstream& dbg;
// Program version shown in every line; empty until main copies key 68.
extern char progVer[16];

#define QV_LOG(pri, expr)                                                                      \
    do {                                                                                       \
        if (dbg.getLogLevel() <= (pri)) {                                                      \
            std::ostringstream qvLogText_;                                                     \
            qvLogText_ << expr;                                                                \
            dbg.lock();                                                                        \
            dbg << LogPriority(pri) << qvLogText_.str();                                       \
            dbg.myFlush();                                                                     \
            dbg.unlock();                                                                      \
        }                                                                                      \
    } while (0)
