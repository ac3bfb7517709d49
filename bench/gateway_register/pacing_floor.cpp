// What the gateway's fixed pacing and thread hand-offs cost on this machine
// with nothing else done: the floor under qv_ata's figures, measured by the
// register benchmark in the same run. Prints one "name value" line per
// figure (CPU of this process only, from its CPU clock):
//
//   idle_ms_per_120s   the wake-ups of an idle gateway and nothing else for
//                      SECONDS (scaled to 120 s): sixteen threads waking
//                      every 15 s (the stack loops' cap), one every 1 s (the
//                      signalling pass, a poll), one every 3 s (the device
//                      poll), one every 3 s on a condition variable (the
//                      event bus, no timer queued)
//   exchange_ms        one REGISTER refresh's hand-offs between threads, as
//                      the gateway's design makes them, with nothing else
//                      done: the signalling thread wakes the stack thread
//                      (socket pair), which sends a datagram to a peer
//                      process and wakes on its answer, then wakes the
//                      waiting signalling thread (condition variable); the
//                      same again for the authenticated request; on the
//                      final answer the main thread is woken as well (an
//                      event for the bus)
//   chip_request_ms    one request to a chip over a stream socket (a peer
//                      process answers), as the simulated chip's driver
//                      makes them
//
//   pacing_floor SECONDS EXCHANGES REQUESTS
#include <arpa/inet.h>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

double cpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double wallS()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The gateway's idle wake-ups for `seconds` (the threads' start and end
// left out).
double idleFloor(int seconds)
{
    double begin = wallS() + 1;
    double until = begin + seconds + 1;
    std::vector<std::thread> threads;
    auto selectLoop = [until](int periodS) {
        while (wallS() < until) {
            timeval tv{periodS, 0};
            select(0, nullptr, nullptr, nullptr, &tv);
        }
    };
    auto pollLoop = [until](int periodMs) {
        while (wallS() < until)
            poll(nullptr, 0, periodMs);
    };
    std::mutex m;
    std::condition_variable cv;
    auto condLoop = [&, until] {
        std::unique_lock<std::mutex> lock(m);
        while (wallS() < until)
            cv.wait_for(lock, std::chrono::seconds(3));
    };
    for (int i = 0; i < 16; ++i)
        threads.emplace_back(selectLoop, 15);
    threads.emplace_back(pollLoop, 1000);
    threads.emplace_back(pollLoop, 3000);
    threads.emplace_back(condLoop);
    auto sleepUntil = [](double t) {
        double left = t - wallS();
        if (left > 0)
            usleep(static_cast<useconds_t>(left * 1e6));
    };
    sleepUntil(begin);
    double cpu0 = cpuMs();
    sleepUntil(begin + seconds);
    double used = cpuMs() - cpu0;
    for (auto& t : threads)
        t.join();
    return used * 120.0 / seconds;
}

// A peer process that answers every datagram on a loopback UDP socket (or
// every request on a stream socket) with the same bytes; its pid.
pid_t udpEchoPeer(int fd)
{
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the program
        char buf[2048];
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0)
                sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    return pid;
}

double exchangeFloor(int exchanges)
{
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(peer, reinterpret_cast<sockaddr*>(&a), &len);
    pid_t echo = udpEchoPeer(peer);
    close(peer);

    int sip = socket(AF_INET, SOCK_DGRAM, 0);
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    std::mutex m;
    std::condition_variable answered;
    std::condition_variable busEvent;
    int answers = 0;
    int events = 0;
    bool done = false;
    char request[600] = "REGISTER";

    // The stack thread: woken by the pair (send) or by the socket (answer).
    std::thread stack([&] {
        char buf[2048];
        for (;;) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(sip, &set);
            FD_SET(pair[0], &set);
            timeval tv{15, 0};
            if (select(std::max(sip, pair[0]) + 1, &set, nullptr, nullptr, &tv) <= 0)
                continue;
            if (FD_ISSET(pair[0], &set)) {
                ssize_t n = read(pair[0], buf, sizeof buf);
                if (n <= 0 || buf[0] == 'q')
                    return;
                sendto(sip, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
            }
            if (FD_ISSET(sip, &set)) {
                recv(sip, buf, sizeof buf, 0);
                std::lock_guard<std::mutex> g(m);
                ++answers;
                answered.notify_all();
                if (answers % 2 == 0) {
                    ++events;
                    busEvent.notify_all();
                }
            }
        }
    });
    // The main thread's event bus.
    std::thread bus([&] {
        std::unique_lock<std::mutex> lock(m);
        int seen = 0;
        while (!done) {
            busEvent.wait_for(lock, std::chrono::seconds(3));
            seen = events;
        }
        (void)seen;
    });

    double cpu0 = cpuMs();
    for (int i = 0; i < exchanges; ++i) {
        for (int step = 1; step <= 2; ++step) {
            if (write(pair[1], "r", 1) != 1)
                break;
            std::unique_lock<std::mutex> lock(m);
            int want = 2 * i + step;
            answered.wait(lock, [&] { return answers >= want; });
        }
        usleep(20000);  // the exchanges apart, as refreshes are
    }
    double used = cpuMs() - cpu0;
    {
        std::lock_guard<std::mutex> g(m);
        done = true;
        busEvent.notify_all();
    }
    if (write(pair[1], "q", 1) != 1)
        return -1;
    stack.join();
    bus.join();
    kill(echo, SIGKILL);
    waitpid(echo, nullptr, 0);
    close(sip);
    close(pair[0]);
    close(pair[1]);
    // The pauses between exchanges are not part of them: a thread asleep in
    // usleep uses no CPU.
    return used / exchanges;
}

double chipFloor(int requests)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    pid_t peer = fork();
    if (peer == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the program
        close(sv[0]);
        char buf[256];
        for (;;) {
            // Header, then record: two reads, one answer.
            if (recv(sv[1], buf, 16, MSG_WAITALL) != 16 || recv(sv[1], buf + 16, 32, MSG_WAITALL) != 32)
                _exit(0);
            if (send(sv[1], buf, 48, MSG_NOSIGNAL) != 48)
                _exit(0);
        }
    }
    close(sv[1]);
    char req[48] = {};
    char rep[48];
    double cpu0 = cpuMs();
    for (int i = 0; i < requests; ++i) {
        iovec iov[2] = {{req, 16}, {req + 16, 32}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        if (sendmsg(sv[0], &msg, MSG_NOSIGNAL) != 48)
            break;
        if (recv(sv[0], rep, 16, MSG_WAITALL) != 16 || recv(sv[0], rep + 16, 32, MSG_WAITALL) != 32)
            break;
    }
    double used = cpuMs() - cpu0;
    close(sv[0]);
    waitpid(peer, nullptr, 0);
    return used / requests;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = argc > 1 ? atoi(argv[1]) : 120;
    int exchanges = argc > 2 ? atoi(argv[2]) : 64;
    int requests = argc > 3 ? atoi(argv[3]) : 650;
    printf("exchange_ms %.4f\n", exchangeFloor(exchanges));
    printf("chip_request_ms %.4f\n", chipFloor(requests));
    fflush(stdout);
    printf("idle_ms_per_120s %.3f\n", idleFloor(seconds));
    return 0;
}
