// qv_chipsim: the simulated voice chip as a daemon.
//
// Serves one ChipSim on two UNIX sockets under the simulation root:
//   <root>/var/run/qv_chipsim.sock  driver requests (qv_voicechip library)
//   <root>/var/run/qv_chipsim.ctl   control lines (tools/phone, tests)
// and writes its pid to <root>/var/run/qv_chipsim.pid. The chip's state lives
// as long as the daemon: programs that open the device may come and go.
// SIGTERM or SIGINT ends it, removing the sockets and the pid file.
#include "ChipSim.h"
#include "qv_root.h"
#include "vc_wire.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Carries a signal from the handler to the poll loop in main: index 0 is polled, index 1 is
// written.
int g_sigPipe[2] = {-1, -1};

// Does no more than write one byte, because write may be called from a signal handler while locks,
// logging and memory allocation may not. The orderly stop then happens in main.
void onSignal(int)
{
    char c = 1;
    ssize_t r = write(g_sigPipe[1], &c, 1);
    (void)r;
}

// Runs one detached thread for each client connection and counts how many connections share a chip
// handle. The handle is closed in the simulation once, either by a CLOSE request or when its last
// connection ends. The mutex guards the bookkeeping below it, not the simulation.
class Daemon {
public:
    explicit Daemon(ChipSim& s) : sim(s) {}

    void serveDriver(int s);
    void serveControl(int s);
    void spawn(int s, bool control);
    void shutdownAll();

private:
    bool recvAll(int s, void* buf, size_t len);
    bool sendReply(int s, vcwire::Header h, const void* record, int passFd);
    void release(int handle);

    ChipSim& sim;
    std::mutex mutex;
    std::condition_variable cond;
    std::set<int> sockets;           // client connections being served
    std::map<int, int> handleRefs;   // handle -> connections bound to it
    std::set<int> closedHandles;     // closed by CLOSE while connections remain
    // Number of connection threads not yet finished. shutdownAll waits on cond until it reaches
    // zero.
    int running = 0;
};

// A stream socket may hand over a message in pieces, so this reads on until len bytes have
// arrived. False means that the peer closed or an error came first; part of the buffer may be
// filled by then.
bool Daemon::recvAll(int s, void* buf, size_t len)
{
    char* p = static_cast<char*>(buf);
    while (len > 0) {
        ssize_t n = recv(s, p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Sends the header and h.size bytes of record in one call. record may be null if h.size is zero,
// and passFd is -1 when no descriptor goes along. The header is a copy, so filling in its fixed
// fields does not touch the caller's.
bool Daemon::sendReply(int s, vcwire::Header h, const void* record, int passFd)
{
    h.magic = vcwire::kMagic;
    h.dataLength = 0;
    struct iovec iov[2] = {{&h, sizeof h}, {const_cast<void*>(record), h.size}};
    struct msghdr msg {};
    msg.msg_iov = iov;
    msg.msg_iovlen = h.size ? 2 : 1;
    char cbuf[CMSG_SPACE(sizeof(int))];
    if (passFd >= 0) {
        memset(cbuf, 0, sizeof cbuf);
        msg.msg_control = cbuf;
        msg.msg_controllen = sizeof cbuf;
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        // SCM_RIGHTS gives the receiver its own duplicate of the descriptor, so the daemon's one
        // stays open and stays the daemon's to close.
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &passFd, sizeof(int));
    }
    size_t total = sizeof h + h.size;
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a vanished client into a plain error for this connection.
        n = sendmsg(s, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // Replies are small; a UNIX stream socket takes them whole.
    return n == static_cast<ssize_t>(total);
}

// Drops one connection's hold on a handle. With an opener and one attached connection the count is
// 2; the first to leave makes it 1 and the second makes it 0, which ends the handle.
void Daemon::release(int handle)
{
    bool close = false;
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto it = handleRefs.find(handle);
        if (it == handleRefs.end())
            return;
        if (--it->second == 0) {
            handleRefs.erase(it);
            // erase returns 0 if no CLOSE was received, and then the handle still has to be
            // closed. If it returns 1 the handle is closed already, and the mark is removed so
            // that it cannot affect a later handle with the same number.
            close = closedHandles.erase(handle) == 0;
        }
    }
    // Done after the mutex is released, so other connections are not held up while the simulation
    // closes the handle.
    if (close)
        sim.closeHandle(handle); // the client went away without closing
}

// A connection first binds to one handle by OPEN or ATTACH, then sends requests on it. Leaving the
// loop for whatever reason gives the binding back at the end.
void Daemon::serveDriver(int s)
{
    int bound = -1;
    std::vector<char> record(vcwire::kMaxRecord);
    std::vector<char> data;
    for (;;) {
        vcwire::Header h{};
        // The sizes come from the client, so they are checked before they are used: record has a
        // fixed size and data is allocated to the length named here.
        if (!recvAll(s, &h, sizeof h) || h.magic != vcwire::kMagic || h.size > vcwire::kMaxRecord ||
            h.dataLength > vcwire::kMaxData)
            break;
        if (h.size && !recvAll(s, record.data(), h.size))
            break;
        data.resize(h.dataLength);
        if (h.dataLength && !recvAll(s, data.data(), h.dataLength))
            break;
        vcwire::Header r{};
        r.type = h.type;
        r.req = h.req;
        if (h.type == vcwire::kOpen && bound < 0) {
            std::string node(record.data(), h.size);
            int handle = sim.openHandle(node.c_str());
            // A failed open is answered with ENOENT and leaves the connection unbound, so the
            // client may try another node on it.
            if (handle < 0) {
                r.result = -1;
                r.error = ENOENT;
                if (!sendReply(s, r, nullptr, -1))
                    break;
                continue;
            }
            {
                std::lock_guard<std::mutex> guard(mutex);
                handleRefs[handle] = 1;
            }
            bound = handle;
            r.handle = handle;
            // The opener also receives the simulation's event descriptor, which lets it wait for
            // events without sending requests.
            if (!sendReply(s, r, nullptr, sim.eventFd()))
                break;
        } else if (h.type == vcwire::kAttach && bound < 0) {
            bool ok;
            {
                // The check and the increment share one lock with release, so the last connection
                // cannot drop the handle between them.
                std::lock_guard<std::mutex> guard(mutex);
                auto it = handleRefs.find(h.handle);
                ok = it != handleRefs.end() && closedHandles.count(h.handle) == 0;
                if (ok)
                    it->second++;
            }
            if (ok)
                bound = h.handle;
            r.handle = h.handle;
            r.result = ok ? 0 : -1;
            r.error = ok ? 0 : EBADF;
            if (!sendReply(s, r, nullptr, -1))
                break;
        } else if (h.type == vcwire::kRequest && bound >= 0) {
            bool closed;
            {
                std::lock_guard<std::mutex> guard(mutex);
                closed = closedHandles.count(bound) != 0;
            }
            // Cleared so that an error left from an earlier call is not reported as the result of
            // this one.
            errno = 0;
            // The record buffer is passed in and sent back at the same size, so what the request
            // writes into it reaches the client. A handle closed through another connection gets
            // EBADF without asking the simulation.
            r.result = closed ? -1
                              : sim.request(bound, static_cast<qv_vc_req>(h.req), record.data(), h.size,
                                            data.empty() ? nullptr : data.data(), h.dataLength);
            r.error = r.result < 0 ? (closed ? EBADF : errno) : 0;
            r.handle = bound;
            r.size = h.size;
            if (!sendReply(s, r, record.data(), -1))
                break;
        } else if (h.type == vcwire::kClose && bound >= 0) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                // The mark is set before the handle is closed, so requests arriving later on
                // attached connections are refused here.
                closedHandles.insert(bound);
            }
            sim.closeHandle(bound);
            r.handle = bound;
            if (!sendReply(s, r, nullptr, -1))
                break;
        } else {
            break; // out of protocol: drop the connection
        }
    }
    if (bound >= 0)
        release(bound);
}

// Answers control lines in the order they arrive. pending outlives a single recv, so a line split
// over two reads is joined, and one read may hold several lines. Text without a final newline is
// dropped when the peer closes.
void Daemon::serveControl(int s)
{
    // A line is cut at one character past the longest accepted line, so an
    // overlong line is refused as a whole (ChipSim::control says why).
    std::string pending;
    char buf[1024];
    for (;;) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            char c = buf[i];
            if (c != '\n') {
                if (pending.size() <= ChipSim::kMaxControlLine)
                    pending += c;
                continue;
            }
            std::string reply = sim.control(pending);
            pending.clear();
            size_t off = 0;
            while (off < reply.size()) {
                // send may take part of a long reply, so the rest is sent from the offset reached.
                ssize_t w = send(s, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    return;
                off += static_cast<size_t>(w);
            }
        }
    }
}

void Daemon::spawn(int s, bool control)
{
    {
        // Registered before the thread starts. Otherwise shutdownAll could run in between, find
        // nothing to wait for, and return while the thread is about to use the simulation.
        std::lock_guard<std::mutex> guard(mutex);
        sockets.insert(s);
        running++;
    }
    std::thread([this, s, control] {
        if (control)
            serveControl(s);
        else
            serveDriver(s);
        // Held to the end of the thread's work. The socket is closed under the lock because the
        // system may reuse its number at once, and shutdownAll must not find the old number in the
        // set and shut down a different descriptor.
        std::lock_guard<std::mutex> guard(mutex);
        sockets.erase(s);
        close(s);
        running--;
        cond.notify_all();
    }).detach();
}

// Shutting a socket down wakes a thread blocked in recv, which then sees the end of the stream and
// leaves. The wait releases the mutex so that those threads can sign off. No spawn may follow,
// since its socket would be missed.
void Daemon::shutdownAll()
{
    std::unique_lock<std::mutex> lk(mutex);
    for (int s : sockets)
        shutdown(s, SHUT_RDWR);
    cond.wait(lk, [this] { return running == 0; });
}

int listenOn(const std::string& path)
{
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // A path of exactly the array's size is refused too, because the terminating zero needs a
    // place; this is what lets the strcpy below fit.
    if (path.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "qv_chipsim: socket path too long: %s\n", path.c_str());
        return -1;
    }
    strcpy(addr.sun_path, path.c_str());
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A successful connect means that a daemon is serving this path, so its socket must not be
    // removed. A leftover socket file refuses the connection and may be replaced.
    if (probe >= 0 && connect(probe, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
        close(probe);
        fprintf(stderr, "qv_chipsim: already running (%s answers)\n", path.c_str());
        return -1;
    }
    if (probe >= 0)
        close(probe);
    unlink(path.c_str()); // a stale socket of a daemon that did not end cleanly
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 64) != 0) {
        fprintf(stderr, "qv_chipsim: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
        if (s >= 0)
            close(s);
        return -1;
    }
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1) {
        // A lone --help prints to stdout and exits with 0; any other argument prints the same text
        // to stderr and exits with 2.
        fprintf(argc == 2 && strcmp(argv[1], "--help") == 0 ? stdout : stderr,
                "usage: qv_chipsim\n"
                "Runs the simulated voice chip under the simulation root (QV_ROOT):\n"
                "driver socket %s, control socket %s.\n",
                qv_vc_socket_path(), qv_vc_control_path());
        return argc == 2 && strcmp(argv[1], "--help") == 0 ? 0 : 2;
    }
    qv_log_ident("qv_chipsim");
    std::string sockPath = qv_vc_socket_path();
    std::string ctlPath = qv_vc_control_path();
    std::string pidPath = qv_path("/var/run/qv_chipsim.pid");
    if (!qv_make_parent_dirs(sockPath)) {
        fprintf(stderr, "qv_chipsim: cannot create %s\n", sockPath.c_str());
        return 1;
    }
    int drv = listenOn(sockPath);
    if (drv < 0)
        return 1;
    int ctl = listenOn(ctlPath);
    // The driver socket exists by now, so it is taken away again rather than left behind with
    // nobody serving it.
    if (ctl < 0) {
        close(drv);
        unlink(sockPath.c_str());
        return 1;
    }
    // A pid file that cannot be written does not stop the daemon from serving.
    if (FILE* f = fopen(pidPath.c_str(), "w")) {
        fprintf(f, "%d\n", static_cast<int>(getpid()));
        fclose(f);
    }

    // The pipe must exist before the handlers are installed, as onSignal writes to it.
    if (pipe2(g_sigPipe, O_CLOEXEC) != 0)
        return 1;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    auto* sim = new ChipSim();
    sim->startTicker();
    Daemon daemon(*sim);
    qv_log_line(LOG_INFO, ("qv_chipsim: simulated voice chip serving " + sockPath).c_str());
    fprintf(stderr, "qv_chipsim: serving %s and %s\n", sockPath.c_str(), ctlPath.c_str());

    for (;;) {
        struct pollfd p[3] = {{drv, POLLIN, 0}, {ctl, POLLIN, 0}, {g_sigPipe[0], POLLIN, 0}};
        if (poll(p, 3, -1) < 0) {
            // A signal can interrupt poll itself. The next round then finds the handler's byte in
            // the pipe and ends the loop there.
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[2].revents)
            break;
        // The position in the poll array tells the kind of client: 0 is the driver socket, 1 the
        // control socket. A failed accept is passed over and the loop goes on.
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & POLLIN))
                continue;
            int c = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                daemon.spawn(c, i == 1);
        }
    }

    // The order matters: the listeners close first so that no client can join, then the
    // connections are ended and waited for, and after that the ticker stops. The simulation is
    // deleted last because the connection threads use it until they finish.
    close(drv);
    close(ctl);
    unlink(sockPath.c_str());
    unlink(ctlPath.c_str());
    unlink(pidPath.c_str());
    daemon.shutdownAll();
    sim->stopTicker();
    delete sim;
    qv_log_line(LOG_INFO, "qv_chipsim: stopped");
    return 0;
}
