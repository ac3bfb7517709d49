// A fuzz target without libFuzzer: runs LLVMFuzzerTestOneInput once on the
// empty input and once on every file named on the command line or lying in a
// folder named there (sorted by name, folders walked recursively). Calls
// LLVMFuzzerInitialize first when the target has one. Prints the number of
// inputs run; a crash, a sanitizer report or an abort of the target ends the
// program with a failure, naming the input.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

void collect(std::string const& path, std::vector<std::string>& files)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        files.push_back(path);  // reported again, and failed, when read
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (auto const& name : names)
        collect(path + "/" + name, files);
}

} // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
        collect(argv[i], files);

    LLVMFuzzerTestOneInput(reinterpret_cast<uint8_t const*>(""), 0);
    int failed = 0;
    for (auto const& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            fprintf(stderr, "replay: cannot open %s\n", file.c_str());
            ++failed;
            continue;
        }
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fprintf(stderr, "replay: %s\n", file.c_str());
        LLVMFuzzerTestOneInput(data.empty() ? reinterpret_cast<uint8_t const*>("") : data.data(), data.size());
    }
    printf("replay: %zu inputs run (and the empty one)\n", files.size());
    return failed == 0 ? 0 : 1;
}
