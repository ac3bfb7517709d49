// The records freeradius's detail module writes (scripts/peers/freeradius:
// DIR/log/radauth/detail for Access-Requests, DIR/log/radacct/detail for
// Accounting-Requests): a time stamp line, then one tab-led
// "Name = value" line per attribute, then an empty line.
//
//   auto records = qvtest::detailRecords(dir + "/log/radauth/detail");
//   records.back().at("User-Name")   // quotes taken off
//
// Header-only (on qv_test_support); test code.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace qvtest {

// One request: attribute name to value, quotes of string values taken off.
using DetailRecord = std::map<std::string, std::string>;

// Every record of the file in order; none when it does not exist yet.
inline std::vector<DetailRecord> detailRecords(std::string const& path)
{
    std::vector<DetailRecord> out;
    std::ifstream f(path);
    std::string line;
    DetailRecord record;
    bool in = false;
    while (std::getline(f, line)) {
        if (line.empty()) {
            if (in)
                out.push_back(record);
            record.clear();
            in = false;
            continue;
        }
        if (line[0] != '\t') {
            in = true; // the time stamp line
            continue;
        }
        size_t eq = line.find(" = ");
        if (eq == std::string::npos)
            continue;
        std::string name = line.substr(1, eq - 1);
        std::string value = line.substr(eq + 3);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        record[name] = value;
    }
    if (in)
        out.push_back(record);
    return out;
}

} // namespace qvtest
