// Media of the simulated chip under load: 16 coders send PCMU at 20 ms to 16
// far ends on 127.0.0.2 (800 packets per second each way), which echo every
// packet. The chip is the daemon qv_chipsim, started as a child under the
// benchmark's own root; this process plays qv_ata's part (configuration,
// voice device start-up, 16 startRTP calls), the far ends run in a forked
// child. Everything lives in a network namespace the benchmark makes for
// itself before main (the coder ports are fixed), so it needs root.
//
// Reported (one iteration of QV_BENCH_MEDIA_SECONDS, default 60):
//   spacing_p99_dev_ms  99th percentile of |gap - 20 ms| between a stream's
//                       packets as the far ends receive them (kernel time
//                       stamps), over all streams
//   spacing_max_dev_ms  the largest such deviation
//   lost                packets missing by sequence number at the far ends
//   echo_missing        packets the far ends sent back that the chip did
//                       not count
//   chipsim_cpu_pct_per_stream, device_cpu_pct_per_stream
//                       CPU time (user + system) of qv_chipsim and of this
//                       process (the voice device) per stream, in percent of
//                       one core; the physical need is 50 packets per second
//                       per stream each way
#include "ChipSim.h"
#include "ConfigManager.h"
#include "SDPMedia.h"
#include "SDPPayload.h"
#include "TestRoot.h"
#include "Vinetic.h"
#include "dbgstream.h"
#include "qv_root.h"
#include "svip/rm_os.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <net/if.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A stream's index is also its coder number, its far-end socket and its port offset.
const int STREAMS = 16;
// Stream i's far end is port 7000 + i, so 7000 to 7015. farEnds binds these ports and
// BM_SixteenStreams puts the same ones into the media descriptions.
const unsigned short FAR_BASE = 7000;

// Runs during static initialisation. unshare moves only the calling thread, but children forked
// later inherit the namespace, so the chip, the far ends and this process share one loopback. A
// new namespace starts with lo down, hence the ioctls. False makes the benchmark skip.
bool g_network = [] {
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    // The socket carries no data; the interface ioctls just need a descriptor.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr {};
    strcpy(ifr.ifr_name, "lo");
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    // IFF_UP is added to the flags just read, so the others stay as they were.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0)
        close(s);
    return up;
}();

// Takes the place of both print hooks and drops the text.
int quiet(const char*, ...)
{
    return 0;
}

// Returns at once, so a wait that goes through Vinetic's hook costs no time.
void noWait(long) {}

// Crosses the results pipe as raw bytes from the forked child, so it must stay trivially copyable,
// without pointers or strings. p99 and max are in milliseconds.
struct Result {
    double p99 = 0;
    double max = 0;
    long lost = 0;
    long received = 0;
};

// The far ends: 16 sockets that take kernel time stamps and echo.
Result farEnds(int controlFd)
{
    int ep = epoll_create1(0);
    std::vector<int> socks;
    for (int i = 0; i < STREAMS; ++i) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        int one = 1;
        // The kernel stamps each packet on arrival, so delays in scheduling this process do not
        // enter the measured spacing.
        setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr("127.0.0.2");
        a.sin_port = htons(static_cast<uint16_t>(FAR_BASE + i));
        bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
        struct epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
        socks.push_back(s);
    }
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    // The tag of the control pipe; it must stay outside the stream indexes 0 to 15.
    ev.data.u32 = 1000;
    epoll_ctl(ep, EPOLL_CTL_ADD, controlFd, &ev);
    // Per stream: (arrival ns, sequence number).
    std::vector<std::vector<std::pair<long long, uint16_t>>> seen(STREAMS);
    // The default 60 s at 50 packets per second gives about 3000 entries per stream, so the
    // vectors do not reallocate while packets arrive.
    for (auto& v : seen)
        v.reserve(4000);
    bool done = false;
    while (!done) {
        struct epoll_event evs[32];
        int n = epoll_wait(ep, evs, 32, -1);
        for (int k = 0; k < n; ++k) {
            if (evs[k].data.u32 == 1000) {
                // Only ends the outer loop; the other events of this batch are still served.
                done = true;
                continue;
            }
            int i = static_cast<int>(evs[k].data.u32);
            // Empties the socket: being non-blocking, it makes recvmsg return -1 once nothing is
            // queued.
            for (;;) {
                uint8_t buf[512];
                char ctrl[128];
                struct sockaddr_in from {};
                struct iovec iov = {buf, sizeof buf};
                struct msghdr msg {};
                msg.msg_name = &from;
                msg.msg_namelen = sizeof from;
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = ctrl;
                msg.msg_controllen = sizeof ctrl;
                ssize_t got = recvmsg(socks[i], &msg, 0);
                if (got < 0)
                    break;
                long long at = 0;
                for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        struct timespec ts;
                        // Copied out because the control buffer is a plain char array with no
                        // promised alignment for a timespec.
                        memcpy(&ts, CMSG_DATA(c), sizeof ts);
                        at = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
                    }
                }
                // 12 bytes is the fixed RTP header, with the sequence number in bytes 2 and 3,
                // high byte first: 0x01 0x2C is 300. Shorter packets are echoed but not recorded.
                if (got >= 12)
                    seen[i].emplace_back(at, static_cast<uint16_t>((buf[2] << 8) | buf[3]));
                sendto(socks[i], buf, static_cast<size_t>(got), 0, reinterpret_cast<struct sockaddr*>(&from),
                       msg.msg_namelen);
            }
        }
    }
    Result r;
    std::vector<double> dev;
    for (auto& v : seen) {
        if (v.empty())
            continue;
        r.received += static_cast<long>(v.size());
        uint16_t first = v.front().second, last = v.back().second;
        // The 16-bit cast carries the difference over the wrap: first 65530 and last 5 give 11, so
        // 12 packets are expected. This holds while a stream spans at most 65536 packets, about 21
        // minutes at 50 per second. Packets lost before the first or after the last one received
        // do not show.
        long expected = static_cast<uint16_t>(last - first) + 1L;
        r.lost += expected - static_cast<long>(v.size());
        // Compares neighbours in arrival order, in ns turned to ms: a gap of 21.5 ms counts as
        // 1.5, and one lost packet shows as a gap near 40 ms, a deviation of about 20.
        for (size_t j = 1; j < v.size(); ++j)
            dev.push_back(std::fabs((v[j].first - v[j - 1].first) / 1e6 - 20.0));
    }
    std::sort(dev.begin(), dev.end());
    if (!dev.empty()) {
        // Index into the sorted list, rounded down: 1000 deviations give 0.99 * 999 = 989.
        r.p99 = dev[static_cast<size_t>(0.99 * (dev.size() - 1))];
        r.max = dev.back();
    }
    return r;
}

double cpuSecondsOf(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (!f)
        return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // The command name in parentheses may itself hold spaces or parentheses, so parsing starts
    // after the last one. Eleven fields, from the state on, are then skipped to reach utime and
    // stime.
    char* p = strrchr(buf, ')');
    unsigned long utime = 0, stime = 0;
    if (p)
        sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    // Clock ticks to seconds: at 100 ticks per second, 250 ticks are 2.5 s and the resolution is
    // 10 ms.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ownCpuSeconds()
{
    // RUSAGE_SELF covers all threads of this process but not its children, so the chip and the far
    // ends stay out of the device's figure.
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_SixteenStreams(benchmark::State& state)
{
    if (!g_network) {
        state.SkipWithError("cannot make a network namespace (needs root)");
        return;
    }
    const char* env = getenv("QV_BENCH_MEDIA_SECONDS");
    // Unset means 60; zero, a negative number or text that is no number becomes 1.
    int seconds = env ? std::max(1, atoi(env)) : 60;
    dbg.setLogLevel(LOG_LEVEL_NONE);
    RmOs_SetPrintHooks(quiet, quiet);
    // These files and the LED files below are in the root before the chip and the voice device
    // start. The bound must match the number of names.
    for (int i = 0; i < 15; ++i) {
        static const char* const names[] = {"USA10.BIN",   "AUSTRA10.BIN", "BLGIUM10.BIN", "FINLND10.BIN",
                                            "FRANCE10.BIN", "GERMNY10.BIN", "GREECE10.BIN", "ITALY10.BIN",
                                            "JAPAN10.BIN", "NORWAY10.BIN", "SPAN10.BIN",   "SWEDEN10.BIN",
                                            "UK10.BIN",    "NZLAND10.BIN", "CHINA10.BIN"};
        qvtest::writeRootFile((std::string("/opt/lantiq/downloads/") + names[i]).c_str(),
                              std::string(names[i]) + "\nsimulated\n");
    }
    for (int p = 0; p < 16; ++p)
        qvtest::writeRootFile(("/proc/qvboard/led" + std::to_string(p)).c_str(), "-\n");

    pid_t chip = fork();
    if (chip == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execl(QV_CHIPSIM_PATH, "qv_chipsim", static_cast<char*>(nullptr));
        // _exit leaves without running the exit handlers or flushing the stdio buffers copied from
        // the parent.
        _exit(127);
    }
    // Waits up to 250 * 20 ms = 5 s for the chip's socket to appear.
    for (int i = 0; i < 250 && access(qv_vc_socket_path(), F_OK) != 0; ++i)
        usleep(20000);

    // control tells the far ends to stop; results brings their Result back.
    int control[2];
    if (pipe(control) != 0 || chip < 0) {
        state.SkipWithError("cannot start");
        return;
    }
    int results[2];
    if (pipe(results) != 0) {
        state.SkipWithError("cannot start");
        return;
    }
    // Forked before the configuration and the voice device are set up, so the child holds no copy
    // of either.
    pid_t far = fork();
    if (far == 0) {
        // With its own write end closed, the child also sees a hang-up on the pipe if the
        // benchmark dies, and farEnds ends.
        close(control[1]);
        Result r = farEnds(control[0]);
        ssize_t w = write(results[1], &r, sizeof r);
        (void)w;
        _exit(0);
    }
    close(control[0]);

    ConfigManager::getInstance()->load();
    // Set before the first getInstance, so that it already applies when the device is created.
    Vinetic::setWaitFunction(noWait);
    Vinetic* v = Vinetic::getInstance();
    // startRTP gets raw pointers to these, so they are kept until after the streams stop and the
    // device is deleted.
    std::vector<std::unique_ptr<SDPMedia>> media;
    for (int i = 0; i < STREAMS; ++i) {
        media.push_back(std::make_unique<SDPMedia>(SDPPayload::MEDIA_AUDIO, "127.0.0.2",
                                                   static_cast<unsigned short>(FAR_BASE + i), 20,
                                                   SDPMedia::MODE_SENDRECV));
        media.back()->addPayload(new SDPPayload(SDPPayload::PCMU, 0));
    }
    double chipBefore = 0, ownBefore = 0;
    for (auto _ : state) {
        // Read before the streams start, so the CPU figures include starting and stopping them.
        chipBefore = cpuSecondsOf(chip);
        ownBefore = ownCpuSeconds();
        for (int i = 0; i < STREAMS; ++i) {
            v->initRTPSessData(i, 0);
            v->startRTP(i, 0, media[i].get(), false, false, SIPAccount::RFC_2833, false, false, -1);
        }
        sleep(static_cast<unsigned>(seconds));
        for (int i = 0; i < STREAMS; ++i)
            v->stopRTP(i, 0, false);
    }
    // Both readings come before the pause and the queries below, which therefore do not count as
    // media load.
    double chipCpu = cpuSecondsOf(chip) - chipBefore;
    double ownCpu = ownCpuSeconds() - ownBefore;
    usleep(200000); // the last echoes reach the chip
    // What the chip counted of the echo.
    long chipReceived = 0;
    {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", qv_vc_control_path());
        if (connect(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0) {
            std::string all;
            for (int c = 0; c < STREAMS; ++c) {
                std::string line = "coder " + std::to_string(c) + " show\n";
                ssize_t w = write(s, line.data(), line.size());
                (void)w;
                std::string reply;
                char buf[4096];
                // A reply may come in pieces; it is complete when it ends in "ok\n". End of file
                // or an error also ends the loop.
                while (reply.size() < 3 || reply.compare(reply.size() - 3, 3, "ok\n") != 0) {
                    ssize_t n = read(s, buf, sizeof buf);
                    if (n <= 0)
                        break;
                    reply.append(buf, static_cast<size_t>(n));
                }
                // Echoes that arrived after the stop count as ignored.
                for (const char* key : {" received=", " ignored="}) {
                    // The leading space in the key makes it match a whole field name, not the tail
                    // of a longer one.
                    size_t at = reply.find(key);
                    if (at != std::string::npos)
                        chipReceived += atol(reply.c_str() + at + strlen(key));
                }
            }
        }
        close(s);
    }
    // The device goes while the chip process is still running; the chip is ended last.
    Vinetic::deleteInstance();
    // The byte's value does not matter: farEnds only looks for the pipe becoming readable.
    ssize_t w = write(control[1], "x", 1);
    (void)w;
    Result r{};
    // Blocks until the far ends have worked out their figures; if nothing arrives, r stays zero.
    ssize_t got = read(results[0], &r, sizeof r);
    (void)got;
    waitpid(far, nullptr, 0);
    kill(chip, SIGTERM);
    waitpid(chip, nullptr, 0);

    state.counters["spacing_p99_dev_ms"] = r.p99;
    state.counters["spacing_max_dev_ms"] = r.max;
    state.counters["lost"] = static_cast<double>(r.lost);
    state.counters["far_received"] = static_cast<double>(r.received);
    // Far ends that received, and so echoed, 48000 packets against 47998 counted by the chip give
    // 2.
    state.counters["echo_missing"] = static_cast<double>(r.received - chipReceived);
    // 4.8 s of CPU over 60 s and 16 streams is 0.5 percent of a core per stream.
    state.counters["chipsim_cpu_pct_per_stream"] = 100.0 * chipCpu / seconds / STREAMS;
    state.counters["device_cpu_pct_per_stream"] = 100.0 * ownCpu / seconds / STREAMS;
}

// Real time, because the benchmark thread mostly sleeps. One iteration, because the counters are
// worked out once, after the loop, from the last pass's start readings.
BENCHMARK(BM_SixteenStreams)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
