// Figures of several programs measured in the same benchmark run, several
// runs over: each figure's median and range (lowest - highest) per program,
// printed as a table beside a target, with the load average of the machine
// over the runs (the benchmarks measure CPU time, which a loaded machine
// stretches less than wall time, but not at all only on an idle one).
//
//   SideBySide table({"qv_ata", "baresip"});
//   table.target("idle CPU per 120 s (ms)", "<= 25");
//   for each run: table.add("idle CPU per 120 s (ms)", "qv_ata", v); ...
//                 table.sampleLoad();
//   table.print(stdout);
//
// Header-only; benchmark code.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

class SideBySide {
public:
    explicit SideBySide(std::vector<std::string> programs) : columns(std::move(programs)) { sampleLoad(); }

    void target(std::string const& figure, std::string const& text)
    {
        row(figure).target = text;
    }

    // One run's value; NaN (not measured) is left out.
    void add(std::string const& figure, std::string const& program, double value)
    {
        if (!std::isnan(value))
            row(figure).values[program].push_back(value);
    }

    // The 1-minute load average now, kept for the closing line.
    void sampleLoad()
    {
        std::ifstream in("/proc/loadavg");
        double one = -1;
        if (in >> one)
            loads.push_back(one);
    }

    // Median of a figure's runs; NaN when there is none.
    double median(std::string const& figure, std::string const& program) const
    {
        std::vector<double> v = valuesOf(figure, program);
        if (v.empty())
            return std::nan("");
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    size_t runs(std::string const& figure, std::string const& program) const
    {
        return valuesOf(figure, program).size();
    }

    // "| figure | a: median [min-max] (n) | b: ... | target |", then the load.
    void print(FILE* out) const
    {
        fprintf(out, "\n| figure |");
        for (auto const& c : columns)
            fprintf(out, " %s median [range] (runs) |", c.c_str());
        fprintf(out, " target |\n|---|");
        for (size_t i = 0; i < columns.size(); ++i)
            fprintf(out, "---|");
        fprintf(out, "---|\n");
        for (auto const& name : order) {
            Row const& r = rows.at(name);
            fprintf(out, "| %s |", name.c_str());
            for (auto const& c : columns) {
                std::vector<double> v = valuesOf(name, c);
                if (v.empty()) {
                    fprintf(out, " - |");
                    continue;
                }
                std::sort(v.begin(), v.end());
                fprintf(out, " %s [%s-%s] (%zu) |", number(median(name, c)).c_str(), number(v.front()).c_str(),
                        number(v.back()).c_str(), v.size());
            }
            fprintf(out, " %s |\n", r.target.c_str());
        }
        if (!loads.empty()) {
            std::vector<double> l = loads;
            std::sort(l.begin(), l.end());
            fprintf(out, "\nload average (1 min) over the runs: median %.2f [%.2f-%.2f], %zu samples; %ld cores\n",
                    l[l.size() / 2], l.front(), l.back(), l.size(), cores());
        }
        fflush(out);
    }

private:
    struct Row {
        std::string target;
        std::map<std::string, std::vector<double>> values;
    };

    Row& row(std::string const& figure)
    {
        if (rows.find(figure) == rows.end())
            order.push_back(figure);
        return rows[figure];
    }

    std::vector<double> valuesOf(std::string const& figure, std::string const& program) const
    {
        auto r = rows.find(figure);
        if (r == rows.end())
            return {};
        auto v = r->second.values.find(program);
        return v == r->second.values.end() ? std::vector<double>() : v->second;
    }

    static std::string number(double v)
    {
        char text[32];
        if (std::fabs(v) >= 100)
            snprintf(text, sizeof text, "%.0f", v);
        else if (std::fabs(v) >= 10)
            snprintf(text, sizeof text, "%.1f", v);
        else
            snprintf(text, sizeof text, "%.2f", v);
        return text;
    }

    static long cores()
    {
        std::ifstream in("/proc/cpuinfo");
        std::string line;
        long n = 0;
        while (std::getline(in, line)) {
            if (line.compare(0, 9, "processor") == 0)
                ++n;
        }
        return n;
    }

    std::vector<std::string> columns;
    std::vector<std::string> order;
    std::map<std::string, Row> rows;
    std::vector<double> loads;
};
