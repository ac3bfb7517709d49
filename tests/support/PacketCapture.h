// UDP on lo captured with dumpcap into a directory of the test's, decoded
// with tshark afterwards: one row per packet with the fields asked for.
// Started in the network namespace whose lo it records (see
// CaptureMarker.h).
#pragma once

#include "CaptureMarker.h"
#include "ChildProcess.h"
#include "Poll.h"

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qvtest {

class PacketCapture {
public:
    // Starts dumpcap; true once the capture file has its header.
    bool start(const std::string& directory)
    {
        dir = directory;
        if (!marker.open())
            return false;
        mkdir(dir.c_str(), 0755);
        file = dir + "/lo.pcapng";
        unlink(file.c_str());
        if (!dumpcap.start({"/usr/bin/dumpcap", "-i", "lo", "-q", "-f", "udp", "-w", file}, dir + "/dumpcap.out"))
            return false;
        return eventually(
            [&] {
                std::ifstream f(file, std::ios::binary | std::ios::ate);
                return f && f.tellg() > 0;
            },
            30000, 20);
    }
    // Stops the capture once it holds every packet sent on lo before the
    // call; false when it did not catch up (it is stopped all the same).
    bool stop()
    {
        bool whole = dumpcap.running() && marker.reached(file);
        dumpcap.stop();
        return whole;
    }
    // Decodes what the capture holds so far: one row per UDP packet with the
    // fields (space separated names), the given ports decoded as RTP.
    std::vector<std::vector<std::string>> rows(const std::vector<int>& rtpPorts, const std::string& fields)
    {
        std::vector<std::string> argv = {"/usr/bin/tshark", "-r", file, "-Y", CaptureMarker::displayFilter(""),
                                         "-T", "fields", "-E", "separator=,"};
        for (int p : rtpPorts) {
            argv.push_back("-d");
            argv.push_back("udp.port==" + std::to_string(p) + ",rtp");
        }
        std::istringstream names(fields);
        std::string f;
        while (std::getline(names, f, ' ')) {
            argv.push_back("-e");
            argv.push_back(f);
        }
        ChildProcess tshark;
        std::string out = dir + "/tshark.out";
        std::vector<std::vector<std::string>> result;
        if (!tshark.start(argv, out) || tshark.wait(30000) != 0)
            return result;
        std::ifstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> row;
            std::istringstream cells(line);
            std::string cell;
            while (std::getline(cells, cell, ','))
                row.push_back(cell);
            if (!row.empty())
                result.push_back(row);
        }
        return result;
    }
private:
    CaptureMarker marker;
    ChildProcess dumpcap;
    std::string dir;
    std::string file;
};

} // namespace qvtest
