// Reading SIP message texts in tests: a header's value, and the messages of
// a sipp -trace_msg file.
//
//   std::vector<std::string> got = qvtest::sippReceived(dir + "/messages.log");
//   qvtest::sipHeader(got[0], "Call-ID")
//
// Header-only.
#pragma once

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <strings.h>
#include <vector>

namespace qvtest {

// The value of the first header `name` of a message (case-insensitive,
// blanks around the colon dropped); "" when absent.
inline std::string sipHeader(std::string const& message, std::string const& name)
{
    std::istringstream in(message);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        size_t nameEnd = line.find_last_not_of(" \t", colon == 0 ? 0 : colon - 1);
        if (colon == 0 || nameEnd == std::string::npos || nameEnd + 1 != name.size() ||
            strncasecmp(line.c_str(), name.c_str(), name.size()) != 0)
            continue;
        size_t value = line.find_first_not_of(" \t", colon + 1);
        return value == std::string::npos ? "" : line.substr(value);
    }
    return "";
}

// One entry of a sipp -trace_msg file: its head line ("<time> ... message
// received [N] bytes :" or "... message sent ...") and the message.
struct SippTraceEntry {
    std::string head;
    std::string message;
};

// The entries of a trace's text.
inline std::vector<SippTraceEntry> sippTraceOf(std::string const& all)
{
    std::vector<SippTraceEntry> out;
    const std::string sep = "-----------------------------------------------";
    size_t pos = 0;
    while ((pos = all.find(sep, pos)) != std::string::npos) {
        size_t end = all.find(sep, pos + sep.size());
        std::string chunk = all.substr(pos + sep.size(), end == std::string::npos ? std::string::npos
                                                                                   : end - pos - sep.size());
        pos = end == std::string::npos ? all.size() : end;
        size_t body = chunk.find("\n\n");
        if (body != std::string::npos)
            out.push_back({chunk.substr(0, body), chunk.substr(body + 2)});
    }
    return out;
}

// The entries of a trace file.
inline std::vector<SippTraceEntry> sippTrace(std::string const& file)
{
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return sippTraceOf(s.str());
}

// The messages sipp received, in order.
inline std::vector<std::string> sippReceived(std::string const& file)
{
    std::vector<std::string> out;
    for (SippTraceEntry const& e : sippTrace(file)) {
        if (e.head.find("message received") != std::string::npos)
            out.push_back(e.message);
    }
    return out;
}

} // namespace qvtest
