// A private simulation root for a test process.
//
// The programs' libraries fix the root at their first path lookup, and the
// log stream `dbg` does one while static objects are constructed. TestRoot.cpp
// therefore creates a fresh directory under $TMPDIR (or /tmp) and sets
// QV_ROOT before any other static constructor of the test program runs; the
// directory is removed when the process that made it exits (forked children
// leave it alone). Every program that links qv_test_support has this root.
// A test that starts its own program again as a helper process, to share
// the root, sets QVTEST_SHARED_ROOT=1 in the helper's environment.
#pragma once

#include <string>
#include <vector>

namespace qvtest {

// The root directory of this test process.
std::string root();

// Writes a file under the root (device path, parents created).
void writeRootFile(char const* devicePath, std::string const& content);
bool rootFileExists(char const* devicePath);
std::string readRootFile(char const* devicePath);

// A directory of that name right under the root (made when missing); its
// path. For a test's own files: peers' configurations, captures, logs.
std::string makeRootDir(std::string const& name);

// Size of the log file <root>/var/log/messages (0 when absent).
size_t logSize();
// Lines appended to the log file from offset on.
std::vector<std::string> logLinesSince(size_t offset);
// The message part of a log file line: what follows "<LEVEL>: ".
std::string logMessage(std::string const& line);
// The level word of a log file line ("DEBUG", "INFO", "ERROR", ...).
std::string logLevel(std::string const& line);
// "LEVEL: text" of a log file line, without the version in brackets that
// starts each message of qv_ata.
std::string logText(std::string const& line);
// The time a log file line was written, in seconds since the epoch (to
// the millisecond); -1 when the line has no readable time stamp.
double logTime(std::string const& line);
// Number of log lines since offset whose text (logText) contains what.
int logCount(size_t offset, std::string const& what);

} // namespace qvtest
