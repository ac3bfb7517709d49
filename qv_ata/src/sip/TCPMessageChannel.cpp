/*
 * Connects a TCP socket to a peer, moves raw bytes over it and cuts the received stream into whole
 * messages. The conn overloads differ in how they fill sockAddr; connectPeer then connects and
 * sets connected, which makes later attempts return false. takeMessages joins newly read bytes to
 * pending and calls frameMessage until no whole message is left, and frameMessage gets the body
 * size from declaredBodyLength. The framing part never touches the socket, so it does not depend
 * on how the bytes were read.
 */
#include "TCPMessageChannel.h"

#include "Hop.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Position of the first CR LF CR LF in [data, data + length), or npos.
size_t headerEnd(char const* data, size_t length)
{
    // Written as i + 4 <= length because length - 4 would wrap around for inputs shorter than four
    // bytes.
    for (size_t i = 0; i + 4 <= length; ++i) {
        if (data[i] == '\r' && memcmp(data + i, "\r\n\r\n", 4) == 0)
            return i;
    }
    return std::string::npos;
}

// True when the header name [name, name + length) is Content-Length or its
// compact form.
bool isContentLength(char const* name, size_t length)
{
    return (length == 14 && strncasecmp(name, "Content-Length", 14) == 0) ||
           (length == 1 && (name[0] == 'l' || name[0] == 'L'));
}

} // namespace

TCPMessageChannel::TCPMessageChannel(int s)
    : MessageChannel(s), connected(false), selected(false), remoteIP(0), remotePort(0)
{
}

TCPMessageChannel::~TCPMessageChannel() = default;

bool TCPMessageChannel::connectPeer()
{
    if (::connect(socket, reinterpret_cast<sockaddr const*>(&sockAddr), sizeof(sockAddr)) != 0) {
        return false;
    }
    connected = true;
    return true;
}

bool TCPMessageChannel::conn(Hop& hop)
{
    if (connected) {
        return false;
    }
    if (!hop.resolve(sockAddr)) {
        return false;
    }
    return connectPeer();
}

bool TCPMessageChannel::conn(sockaddr_in const& addr)
{
    if (connected) {
        return false;
    }
    sockAddr = addr;
    return connectPeer();
}

bool TCPMessageChannel::conn(unsigned int ip, unsigned short port)
{
    if (connected) {
        return false;
    }
    sockAddr = sockaddr_in();
    sockAddr.sin_family = AF_INET;
    sockAddr.sin_port = htons(port);
    // ip is stored as given, so it must already be in network byte order, while port is in host
    // order and is converted.
    sockAddr.sin_addr.s_addr = ip;
    return connectPeer();
}

bool TCPMessageChannel::send(void const* data, unsigned int len)
{
    // send with MSG_NOSIGNAL rather than write: a peer that reset the
    // connection must not end the daemon with SIGPIPE.
    return ::send(socket, data, len, MSG_NOSIGNAL) > 0;
}

bool TCPMessageChannel::recv(void* buf, unsigned int& len)
{
    ssize_t n = ::read(socket, buf, len);
    if (n < 0) {
        len = 0;
        return false;
    }
    len = static_cast<unsigned int>(n);
    return true;
}

void TCPMessageChannel::shutdown()
{
    close();
}

void TCPMessageChannel::close()
{
    // The -1 turns a second close into a no-op; closing the old number again could hit a
    // descriptor opened since then.
    if (socket != -1) {
        ::close(socket);
        socket = -1;
    }
}

bool TCPMessageChannel::accept()
{
    return true;
}

long TCPMessageChannel::declaredBodyLength(char const* data, size_t headerLength)
{
    long declared = -2;  // none seen yet
    size_t pos = 0;
    // Skip the start line.
    while (pos + 1 < headerLength && !(data[pos] == '\r' && data[pos + 1] == '\n'))
        ++pos;
    pos += 2;
    while (pos < headerLength) {
        size_t end = pos;
        while (end + 1 < headerLength && !(data[end] == '\r' && data[end + 1] == '\n'))
            ++end;
        if (end + 1 >= headerLength)
            end = headerLength;
        size_t colon = pos;
        while (colon < end && data[colon] != ':')
            ++colon;
        size_t nameEnd = colon;
        while (nameEnd > pos && isBlank(data[nameEnd - 1]))
            --nameEnd;
        // A line that starts with a blank continues the previous header, so a Content-Length text
        // in it does not count.
        if (colon < end && !isBlank(data[pos]) && isContentLength(data + pos, nameEnd - pos)) {
            size_t p = colon + 1;
            while (p < end && isBlank(data[p]))
                ++p;
            long value = 0;
            size_t digits = 0;
            while (p < end && data[p] >= '0' && data[p] <= '9') {
                // Digits are no longer added once value exceeds MAX_MESSAGE, so a long number
                // cannot overflow: 99999999 stops at 99999 and is refused below.
                if (value <= static_cast<long>(MAX_MESSAGE))
                    value = value * 10 + (data[p] - '0');
                ++digits;
                ++p;
            }
            while (p < end && isBlank(data[p]))
                ++p;
            // A value folded onto the next line is not read as a size.
            bool folded = end + 2 < headerLength && isBlank(data[end + 2]);
            if (digits == 0 || p != end || folded || value > static_cast<long>(MAX_MESSAGE))
                return -1;
            // Repeated headers must agree: 10 and 10 give 10, 10 and 12 give -1.
            if (declared >= 0 && declared != value)
                return -1;
            declared = value;
        }
        pos = end + 2;
    }
    return declared < 0 ? 0 : declared;
}

TCPMessageChannel::FRAME TCPMessageChannel::frameMessage(char const* data, size_t length, size_t& messageLength)
{
    messageLength = 0;
    size_t end = headerEnd(data, length < MAX_MESSAGE ? length : MAX_MESSAGE);
    if (end == std::string::npos)
        return length >= MAX_MESSAGE ? FRAME_ERROR : FRAME_INCOMPLETE;
    // end + 2 keeps the CR LF of the last header line and leaves out the empty line.
    long body = declaredBodyLength(data, end + 2);
    if (body < 0)
        return FRAME_ERROR;
    size_t total = end + 4 + static_cast<size_t>(body);
    // Tested before the wait for more bytes, so an oversized message is refused from its headers
    // alone. With end at 200 and a body of 10, total is 214, and 210 received bytes are
    // incomplete.
    if (total > MAX_MESSAGE)
        return FRAME_ERROR;
    if (total > length)
        return FRAME_INCOMPLETE;
    messageLength = total;
    return FRAME_COMPLETE;
}

bool TCPMessageChannel::takeMessages(char const* data, size_t length, std::vector<std::string>& messages)
{
    if (length > 0)
        pending.append(data, length);
    size_t pos = 0;
    bool ok = true;
    while (pos < pending.size()) {
        unsigned char c = static_cast<unsigned char>(pending[pos]);
        if (isspace(c) || c > 127) {
            ++pos;
            continue;
        }
        size_t one = 0;
        FRAME f = frameMessage(pending.data() + pos, pending.size() - pos, one);
        if (f == FRAME_COMPLETE) {
            messages.emplace_back(pending, pos, one);
            pos += one;
        } else {
            ok = f != FRAME_ERROR;
            break;
        }
    }
    // pos is now the start of the unfinished message or the end of pending, so only handled bytes
    // are removed. On an error the swap also releases the buffer's memory, which clear() need not
    // do.
    if (ok)
        pending.erase(0, pos);
    else
        std::string().swap(pending);
    return ok;
}
