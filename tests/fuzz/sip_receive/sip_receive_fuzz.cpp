// The receive path on arbitrary data.
//
// Stream: the data is fed to a connection's reassembly in reads cut where
// the first byte says; every message taken out must frame as complete, and
// together they never exceed what was fed. Datagram: the data is parsed and
// dispatched by a running UDP stack (validation on and off by turns), as a
// datagram from 127.0.0.1 would be.
//
// Answers go where the data's Via says; the fuzzer therefore moves itself
// into a new network namespace first (root needed) and refuses to run
// otherwise.
#include "FuzzSipStack.h"
#include "SIPStack.h"
#include "TCPMessageChannel.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

SIPStack* g_stack = nullptr;

void fuzzStream(uint8_t const* data, size_t size)
{
    if (size == 0)
        return;
    size_t step = 1 + data[0] % 97;
    TCPMessageChannel channel(-1);
    std::vector<std::string> messages;
    size_t fed = 0;
    bool ok = true;
    for (size_t at = 1; at < size && ok; at += step) {
        size_t n = size - at < step ? size - at : step;
        ok = channel.takeMessages(reinterpret_cast<char const*>(data) + at, n, messages);
        fed += n;
    }
    size_t total = 0;
    for (std::string const& m : messages) {
        size_t one = 0;
        if (TCPMessageChannel::frameMessage(m.data(), m.size(), one) != TCPMessageChannel::FRAME_COMPLETE ||
            one != m.size())
            abort();
        total += m.size();
    }
    if (total + channel.getPendingLength() > fed || channel.getPendingLength() > TCPMessageChannel::MAX_MESSAGE)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvtest::enterPrivateNetwork("fuzz_sip_receive");
    g_stack = qvtest::newFuzzStack("fuzz_sip_receive");
    g_stack->start(PThread::PRIORITY_NORMAL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    fuzzStream(data, size);
    if (size > SIPStack::RECEIVE_BUFFER_SIZE)
        return 0;
    // A datagram as the loop's buffer holds it: a copy with a zero after it.
    std::vector<char> datagram(data, data + size);
    datagram.push_back('\0');
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons(40000);
    g_stack->setValidateMessage(size % 2 == 0);
    g_stack->parseMessage(datagram.data(), static_cast<unsigned int>(size), from, sizeof(from));
    return 0;
}
