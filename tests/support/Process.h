// Programs and files of tests: start or run a program, read or write a
// whole file.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qvtest {

// In a forked child: replaces the process with the program argv[0] (a path,
// or a name looked up in PATH) and its arguments; ends the child with 127
// when that fails.
[[noreturn]] void execProgram(std::vector<std::string> const& argv);

// Runs a program (argv[0] a path) and waits for it; its exit status, or -1
// when it could not run or did not exit normally. With uid set, the child
// first drops to that user and group.
int runProgram(std::vector<std::string> const& argv, uid_t uid = 0, gid_t gid = 0);

// runProgram with the program's standard output and error thrown away.
int runProgramQuietly(std::vector<std::string> const& argv);

// The whole file; empty when it cannot be read.
std::string readFile(std::string const& path);

// Replaces the file's content (binary).
void writeFile(std::string const& path, std::string const& data);

// The "key=value" lines of a file (the configuration store's file) by key;
// empty lines, lines starting with '#' and lines without '=' are skipped.
// Empty when the file cannot be read.
std::map<std::string, std::string> readKeyValueFile(std::string const& path);

} // namespace qvtest
