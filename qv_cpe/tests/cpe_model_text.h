// Texts of the agent's data model file and of its store lists, as the
// tests, fuzz targets and benchmarks of the agent write them: one data line
// of the file, and the '!' and ',' lists of store keys and numbers.
//
// Header-only; test code (no GoogleTest).
#pragma once

#include <string>

namespace qvtest {

// One data line of the data model file: name, type, access, pattern flag,
// the handler fields ("h1;h2;h3;h4", missing ones left empty), the value,
// the data flags, need-reboot.
inline std::string row(const std::string& name, const std::string& type, const std::string& access,
                       const std::string& handlers, const std::string& value, const std::string& flags = "2",
                       const std::string& pattern_flag = "", bool reboot = false)
{
    std::string h = handlers;
    int fields = 1;
    for (char c : h)
        fields += c == ';';
    for (; fields < 4; ++fields)
        h += ";";
    return name + ";" + type + ";" + access + ";" + pattern_flag + ";;;;;" + h + ";;;" + (reboot ? "T" : "") + ";" +
           flags + ";" + value + ";;;\n";
}

// "first!first+1!...!last!".
inline std::string numbers_text(int first, int last)
{
    std::string s;
    for (int i = first; i <= last; ++i)
        s += std::to_string(i) + "!";
    return s;
}

// count numbers from first, as numbers_text writes them.
inline std::string seq(int first, int count) { return numbers_text(first, first + count - 1); }

// "first,first+1,...,last,".
inline std::string items(int first, int last)
{
    std::string s;
    for (int i = first; i <= last; ++i)
        s += std::to_string(i) + ",";
    return s;
}

} // namespace qvtest
