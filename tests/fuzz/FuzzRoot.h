// A private simulation root for a fuzz target that does not link the test
// support library: a fresh directory under /tmp that QV_ROOT names, removed
// with everything in it when the process exits.
//
//   extern "C" int LLVMFuzzerInitialize(int*, char***)
//   {
//       qvtest::makeFuzzRoot("/tmp/qvfuzz-x-XXXXXX");
//
// Header-only; test code.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <sys/stat.h>

namespace qvtest {

// pattern ends in XXXXXX (mkdtemp); aborts when the directory cannot be made.
inline void makeFuzzRoot(char const* pattern)
{
    static std::string root;
    root = pattern;
    if (!mkdtemp(&root[0]))
        abort();
    setenv("QV_ROOT", root.c_str(), 1);
    atexit([] {
        nftw(root.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
             FTW_DEPTH | FTW_PHYS);
    });
}

} // namespace qvtest
