// One client transaction's send path: a new transaction takes a copy of an
// OPTIONS request, creates its libosip2 transaction with the stack's timers,
// queues the request, and the non-INVITE client machine sends it through
// the stack's send callback (destination, resolution of a dotted address,
// rendering, UDP from the stack's socket) to a sink on 127.0.0.1; then the
// transaction is deleted. The stack's thread is not started: the benchmark
// runs the state machine itself, as the loop would.
//
// Reported as items (messages) per second, with log lines at INFO (the
// threshold before the configuration is read) and with logging off.
#include "OsipInclude.h"
#include "SIPClientTransaction.h"
#include "SIPParser.h"
#include "SIPRequest.h"
#include "SIPStack.h"
#include "dbgstream.h"

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A UDP sink on 127.0.0.1 that drains what arrives on its own thread.
class Sink {
public:
    Sink()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t l = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
        drain = std::thread([this] {
            char buf[4096];
            while (!stop) {
                pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 50) == 1 && recv(fd, buf, sizeof(buf), 0) > 0)
                    ++received;
            }
        });
    }
    ~Sink()
    {
        stop = true;
        drain.join();
        close(fd);
    }
    int fd;
    unsigned short port = 0;
    std::atomic<bool> stop{false};
    std::atomic<long> received{0};
    std::thread drain;
};

std::string optionsText(unsigned short local, unsigned short peer)
{
    std::string p = std::to_string(peer);
    std::string l = std::to_string(local);
    return "OPTIONS sip:uas@127.0.0.1:" + p + " SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" + l + ";branch=z9hG4bK-bench;rport\r\n"
           "Max-Forwards: 70\r\n"
           "From: \"Gateway\" <sip:gw@127.0.0.1>;tag=bench1\r\n"
           "To: <sip:uas@127.0.0.1>\r\n"
           "Call-ID: bench-1@127.0.0.1\r\n"
           "CSeq: 1 OPTIONS\r\n"
           "Contact: <sip:gw@127.0.0.1:" + l + ">\r\n"
           "User-Agent: Quorvantel bench\r\n"
           "Accept: application/sdp\r\n"
           "Content-Length: 0\r\n\r\n";
}

void sendPath(benchmark::State& state, int logLevel)
{
    dbg.setLogLevel(logLevel);
    Sink sink;
    SIPStack* stack = new SIPStack(0);
    stack->setHost("127.0.0.1");
    if (!stack->init()) {
        state.SkipWithError("stack init failed");
        delete stack;
        return;
    }
    std::string text = optionsText(stack->getLocalPort(), sink.port);
    osip_message_t* model = SIPParser::parseMessage(text.data(), text.size());
    for (auto _ : state) {
        osip_message_t* copy = nullptr;
        osip_message_clone(model, &copy);
        SIPClientTransaction transaction(stack);
        SIPRequest request(copy);
        transaction.sendRequest(&request);
        stack->lock();
        osip_nict_execute(stack->getContext());
        stack->unlock();
        benchmark::DoNotOptimize(transaction.getRetry());
    }
    state.SetItemsProcessed(state.iterations());
    osip_message_free(model);
    delete stack;
    dbg.setLogLevel(INFO);
}

void BM_ClientTransactionSendPath(benchmark::State& state)
{
    sendPath(state, LOG_LEVEL_NONE);
}
BENCHMARK(BM_ClientTransactionSendPath);

void BM_ClientTransactionSendPathInfoLog(benchmark::State& state)
{
    sendPath(state, INFO);
}
BENCHMARK(BM_ClientTransactionSendPathInfoLog);

} // namespace

BENCHMARK_MAIN();
