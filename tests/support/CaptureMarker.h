// The moment a capture on lo (dumpcap, or tshark writing a file) has caught
// up with the wire. The capture tool reads the kernel's copies of the
// packets in blocks, and a tool told to stop quits without reading what it
// has not taken yet: stopped right after the last packets went out, it
// loses them. So before it is stopped, the test sends a marker, a UDP
// datagram to the discard port of 127.0.0.1 with a token of its own, and
// waits until the capture file holds the token. lo hands its packets to the
// capture in the order they are sent and the tool writes them in that
// order: once the token is in the file, so is every packet that went on lo
// before the marker was sent.
//
//   marker.open();                                     // as the capture starts
//   tool: -f marker.captureFilter("udp port 5060")     // the marker's packets too
//   ...
//   bool whole = marker.reached(file);                 // then stop the tool
//   tshark -r file -Y marker.displayFilter("sip")      // without the markers
//
// The marker goes out through a raw socket with a UDP header of its own, so
// it binds no port that the gateway or a peer may want. Its socket is made
// in the network namespace of the thread that opens the marker: open it
// where the capture runs. Needs root (as the capture does). Header-only;
// test code.
#pragma once

#include "Poll.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <linux/filter.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace qvtest {

class CaptureMarker {
public:
    // The discard port: the markers' source and destination.
    static constexpr int kPort = 9;

    CaptureMarker() = default;
    ~CaptureMarker() { close(); }
    CaptureMarker(const CaptureMarker&) = delete;
    CaptureMarker& operator=(const CaptureMarker&) = delete;

    // Makes the marker's socket, in the network namespace of the calling
    // thread: call it where the capture starts. False when the socket could
    // not be made.
    bool open()
    {
        close();
        fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd_ < 0)
            return false;
        // A raw socket gets a copy of every UDP packet that arrives: it
        // only sends, so it takes none.
        struct sock_filter none[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
        struct sock_fprog program = {1, none};
        setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
        return true;
    }

    // A capture filter that also takes the markers.
    static std::string captureFilter(const std::string& filter)
    {
        return "(" + filter + ") or (udp port " + std::to_string(kPort) + ")";
    }

    // A display filter that leaves the markers (anyone's) out; an empty one
    // stands for every other packet.
    static std::string displayFilter(const std::string& filter)
    {
        std::string notMarker = "!(udp.port == " + std::to_string(kPort) + ")";
        return filter.empty() ? notMarker : "(" + filter + ") && " + notMarker;
    }

    // Sends a new marker and waits up to ms until the capture file holds
    // it: true when every packet sent on lo before this call is in the file.
    bool reached(const std::string& file, int ms = 60000)
    {
        if (fd_ < 0)
            return false;
        static std::atomic<unsigned> markers{0};
        std::string token = "qvtest-capture-marker-" + std::to_string(getpid()) + "-" + std::to_string(++markers);
        // UDP header (no checksum, as IPv4 allows), then the token.
        std::string datagram(8, '\0');
        datagram[0] = datagram[2] = static_cast<char>(kPort >> 8);
        datagram[1] = datagram[3] = static_cast<char>(kPort & 0xff);
        datagram[4] = static_cast<char>((8 + token.size()) >> 8);
        datagram[5] = static_cast<char>((8 + token.size()) & 0xff);
        datagram += token;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
            static_cast<ssize_t>(datagram.size()))
            return false;
        // The file only grows: look at what is new each time (with a token's
        // length of overlap for a token cut across two reads).
        std::streamoff from = 0;
        return eventually(
            [&] {
                std::ifstream in(file, std::ios::binary);
                if (!in)
                    return false;
                in.seekg(from);
                std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (bytes.find(token) != std::string::npos)
                    return true;
                if (bytes.size() > token.size())
                    from += static_cast<std::streamoff>(bytes.size() - token.size());
                return false;
            },
            ms, 20);
    }

private:
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
};

} // namespace qvtest
