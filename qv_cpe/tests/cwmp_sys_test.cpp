// Platform layer of the engine.
// Covers: files (device paths placed under the root, creation without flags,
// read/write/rewind, size, removal, descriptor 0), temporary files in the
// private directory; TCP listen/connect/accept/send/receive on loopback,
// accept and receive time-outs, the send time-out against a peer that stops
// reading, a refused connection, a bad listen address; UDP; the private
// resolver against a real dnsmasq (a name that does not resolve, then the
// same name after the name-server list changed); the TR-143 binding of the
// next connection (interface match with DSCP, no match, bind failure) and
// set_dscp; the clocks following the root's clock shift, and a sleep that
// ends when the clock is moved past it.
#include "LoopbackSocket.h"
#include "PeerScript.h"
#include "TestRoot.h"
#include "cwmp/sys.h"
#include "cwmp_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace cwmp;
using qvtest::eventually;

namespace {

// Exercises the engine's file, socket, clock, thread and semaphore calls on real descriptors and
// loopback peers, checking return codes, out parameters and log lines together. The time-outs, the
// TR-143 flag and interface count and the clock shift are process-wide, so the fixture saves or
// resets them around each test, and a test may shorten a time-out without affecting the next. The
// sleep hook is not among them: the test that sets it has to clear it. In the TCP tests a listener
// is bound to port 0 and local_port supplies the number to connect to.
class Sys : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = g_sys_timeouts;
        // The x is a placeholder for a file name; what the tests need is the directory above it,
        // since file_open fails when the directory is missing.
        qv_make_parent_dirs(qv_path("/tmp/x"));
        qv_make_parent_dirs(qv_path("/etc/x"));
    }
    void TearDown() override
    {
        g_sys_timeouts = saved_;
        // A test that stops between setting the flag and connecting would otherwise leave its
        // binding to the first connection of a later test.
        g_tr143_flag = 0;
        g_interface_number = 0;
        qv_clock_reset();
    }
    qvtest::LogCapture log;
    sys_timeouts saved_;
};

// Returns the port the kernel picked for a socket bound to port 0, converted to host order so it
// can go straight to tcp_connect.
int local_port(int sock)
{
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    getsockname(sock, reinterpret_cast<struct sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

void write_file(const std::string& path, const std::string& text)
{
    // A new file each time, so the change is seen even within one second.
    std::string tmp = path + ".new";
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // rename then swaps in a complete file, and a reader sees either the old text or the new, not
    // a half-written one.
    std::ofstream(tmp) << text;
    rename(tmp.c_str(), path.c_str());
}

} // namespace

TEST_F(Sys, FilesUseDevicePathsUnderTheRoot)
{
    int fd = -1;
    ASSERT_EQ(file_open(&fd, "/tmp/created", 0, 0), 0);
    // Descriptor 0 stands for "no file" throughout this layer, so a successful open has to give a
    // number above it.
    EXPECT_GT(fd, 0);
    struct stat st;
    ASSERT_EQ(stat(qv_path("/tmp/created").c_str(), &st), 0) << "not created under the root";
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(file_write(fd, "x", 1), -1) << "opened read-only";
    file_close(fd);

    ASSERT_EQ(file_open(&fd, "/tmp/data", 1, 1), 0);
    // file_write reports success as 0, not as a byte count, while file_read below returns the
    // number of bytes read.
    EXPECT_EQ(file_write(fd, "hello world", 11), 0);
    EXPECT_EQ(file_flush(fd), 0);
    // The write left the offset at 11, the end of the file; without the rewind the read would
    // return 0 bytes.
    EXPECT_EQ(file_rewind(fd), 0);
    char buf[32] = {};
    EXPECT_EQ(file_read(fd, buf, sizeof buf), 11);
    EXPECT_STREQ(buf, "hello world");
    file_close(fd);
    // An existing file is not truncated and writing starts at offset 0.
    ASSERT_EQ(file_open(&fd, "/tmp/data", 0, 1), 0);
    // One byte over "hello world" must leave 11 bytes reading "Jello world". Truncation on open
    // would leave a size of 1, and appending would give 12.
    EXPECT_EQ(file_write(fd, "J", 1), 0);
    file_close(fd);
    EXPECT_EQ(file_size("/tmp/data"), 11);
    EXPECT_EQ(file_size(qv_path("/tmp/data").c_str()), 11) << "a path already under the root";
    std::ifstream in(qv_path("/tmp/data"));
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "Jello world");
    EXPECT_EQ(file_remove("/tmp/data"), 0);
    EXPECT_EQ(file_size("/tmp/data"), -1);

    EXPECT_EQ(file_read(0, buf, 1), -1);
    EXPECT_EQ(file_write(0, "x", 1), -1);
    EXPECT_EQ(file_close(0), 0);
    EXPECT_EQ(file_open(&fd, "/no/such/dir/file", 1, 1), -1);
    // A failed open overwrites the old descriptor number with 0, so a later file_close on it does
    // nothing instead of closing a number that may have been reused.
    EXPECT_EQ(fd, 0);
}

TEST_F(Sys, TemporaryFilesInThePrivateDirectory)
{
    char a[SYS_TMPNAME_SIZE], b[SYS_TMPNAME_SIZE];
    ASSERT_EQ(file_mktemp(a, sizeof a), 0);
    ASSERT_EQ(file_mktemp(b, sizeof b), 0);
    EXPECT_STRNE(a, b);
    // rfind with position 0 can match only at the start, so this is a prefix test. The name handed
    // back is a device path, which is why the stat below goes through qv_path.
    EXPECT_EQ(std::string(a).rfind("/tmp/cwmp/cwmp_", 0), 0u) << a;
    // The prefix is 15 characters, which leaves 6 that make the name unique. With the terminator a
    // caller needs 22 bytes, so the 17-byte buffer at the end is refused.
    EXPECT_EQ(strlen(a), 21u);
    struct stat st;
    ASSERT_EQ(stat(qv_path(a).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    ASSERT_EQ(stat(qv_path("/tmp/cwmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    int fd;
    ASSERT_EQ(file_open(&fd, a, 0, 1), 0);
    file_close(fd);
    file_remove(a);
    file_remove(b);
    char small[17];
    EXPECT_EQ(file_mktemp(small, sizeof small), -1);
}

TEST_F(Sys, TcpOnLoopback)
{
    int listener = 0;
    ASSERT_EQ(tcp_bind(&listener, "127.0.0.1", 0), 0);
    int port = local_port(listener);
    int client = 0;
    // Connecting before accepting works on one thread because the kernel completes the handshake
    // for a listening socket and queues the connection until tcp_accept takes it.
    ASSERT_EQ(tcp_connect(&client, "127.0.0.1", port), 0);
    int server = 0;
    ASSERT_EQ(tcp_accept(&server, listener), 0);
    EXPECT_EQ(tcp_send(client, "ping", 4), 0);
    char buf[16] = {};
    EXPECT_EQ(tcp_recv(server, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "ping");
    EXPECT_TRUE(log.has("Connecting to 127.0.0.1:" + std::to_string(port)));

    g_sys_timeouts.recv_ms = 50;
    g_sys_timeouts.accept_ms = 50;
    // A time-out returns 0, the same value as the end of stream checked further down, so a caller
    // cannot tell them apart by the result; the time-out does leave a log line. tcp_accept differs
    // and returns -1 when nobody connects in time.
    EXPECT_EQ(tcp_recv(server, buf, sizeof buf), 0);
    EXPECT_TRUE(log.has("]: Receiving timeout on socket " + std::to_string(server)));
    int none = 0;
    EXPECT_EQ(tcp_accept(&none, listener), -1);

    tcp_close(client);
    EXPECT_EQ(tcp_recv(server, buf, sizeof buf), 0) << "end of stream";
    tcp_close(server);
    tcp_close(listener);
    // Zero and negative numbers count as "no socket" and closing them succeeds, so cleanup code
    // may close a socket variable that a failed call has set to 0.
    EXPECT_EQ(tcp_close(0), 0);
    EXPECT_EQ(tcp_close(-4), 0);
}

TEST_F(Sys, SendTimesOutWhenThePeerStopsReading)
{
    int listener = 0;
    ASSERT_EQ(tcp_bind(&listener, "127.0.0.1", 0), 0);
    int client = 0, server = 0;
    ASSERT_EQ(tcp_connect(&client, "127.0.0.1", local_port(listener)), 0);
    ASSERT_EQ(tcp_accept(&server, listener), 0);
    g_sys_timeouts.send_ms = 200;
    // Chunks of 1 MiB, up to 200 of them, are far more than the loopback socket buffers normally
    // hold. Nothing reads from the server side, so the buffers fill and a send has to wait out the
    // 200 ms limit.
    std::string chunk(1 << 20, 'x');
    int rc = 0;
    for (int i = 0; i < 200 && rc == 0; ++i)
        rc = tcp_send(client, chunk.data(), static_cast<int>(chunk.size()));
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(log.has("]: Sending timeout on socket " + std::to_string(client)));
    tcp_close(client);
    tcp_close(server);
    tcp_close(listener);
}

TEST_F(Sys, ConnectAndBindFailures)
{
    // Starts at a nonzero value so that the checks for 0 prove the failing call reset it.
    int sock = 77;
    int port = qvtest::freeLoopbackPort(SOCK_STREAM);
    EXPECT_EQ(tcp_connect(&sock, "127.0.0.1", port), -1);
    EXPECT_EQ(sock, 0);
    EXPECT_TRUE(log.has("]: Couldn't establish connection to 127.0.0.1:" + std::to_string(port) + ": "));
    EXPECT_EQ(tcp_bind(&sock, "999.1.1.1", 0), -1);
    EXPECT_EQ(sock, 0);
    EXPECT_TRUE(log.has("]: Can't convert hostname address '999.1.1.1': "));
    // A sending socket whose peer is gone gives an error, never SIGPIPE.
    int listener = 0, client = 0, server = 0;
    ASSERT_EQ(tcp_bind(&listener, "127.0.0.1", 0), 0);
    ASSERT_EQ(tcp_connect(&client, "127.0.0.1", local_port(listener)), 0);
    ASSERT_EQ(tcp_accept(&server, listener), 0);
    tcp_close(server);
    tcp_close(listener);
    int rc = 0;
    // The first send after the peer has closed usually still succeeds, because the kernel accepts
    // the data before the peer's reset comes back. Repeating it reaches the send that fails.
    for (int i = 0; i < 50 && rc == 0; ++i)
        rc = tcp_send(client, "data", 4);
    EXPECT_EQ(rc, -1);
    tcp_close(client);
}

TEST_F(Sys, Udp)
{
    int receiver = 0, sender = 0;
    int port = qvtest::freeLoopbackPort(SOCK_DGRAM);
    ASSERT_EQ(udp_init(&receiver, port), 0);
    ASSERT_EQ(udp_init(&sender, 0), 0);
    // Unlike tcp_send, which returns 0 on success, udp_sendto returns the number of bytes sent.
    EXPECT_EQ(udp_sendto(sender, "hello", 5, "127.0.0.1", port), 5);
    char buf[16] = {};
    EXPECT_EQ(udp_recv(receiver, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "hello");
    g_sys_timeouts.recv_ms = 20;
    EXPECT_EQ(udp_recv(receiver, buf, sizeof buf), 0);
    int again = 0;
    // The port is still held by receiver, so the bind fails; this case has its own result, -2, and
    // the out parameter is set to 0.
    EXPECT_EQ(udp_init(&again, port), -2);
    EXPECT_EQ(again, 0);
    udp_close(receiver);
    udp_close(sender);
}

TEST_F(Sys, PrivateResolverFollowsTheNameServerList)
{
    const std::string conf = qv_path("/etc/resolv.conf");
    // dnsmasq answering A records of test.local on a loopback port.
    qvtest::PeerScript dns("dnsmasq", qvtest::makeRootDir("dnsmasq-resolver"));
    // With --local dnsmasq answers for test.local by itself and forwards nothing, so
    // missing.test.local below gets a definite negative answer without any outside server.
    ASSERT_TRUE(dns.start({"--local=/test.local/", "--host-record=acs.test.local,127.0.0.1"})) << dns.error();
    int dns_port = dns.port();
    int listener = 0;
    ASSERT_EQ(tcp_bind(&listener, "127.0.0.1", 0), 0);
    int port = local_port(listener);

    // First a list naming a server that answers nothing.
    write_file(conf, "nameserver 127.0.0.1:" + std::to_string(qvtest::freeLoopbackPort(SOCK_DGRAM)) + "\n");
    int sock = 55;
    EXPECT_EQ(tcp_connect(&sock, "acs.test.local", port), -1);
    EXPECT_EQ(sock, 0);
    EXPECT_TRUE(log.has("]: Can't convert hostname address: acs.test.local"));
    EXPECT_TRUE(log.has("]: Call res_init successful!! DNS will work in next connection."));

    write_file(conf, "# changed\nnameserver 127.0.0.1#" + std::to_string(dns_port) + "\n");
    // Polled because dnsmasq may not be answering yet. The listener stays open from the failed
    // attempt, so the connection that follows differs from it only in the name-server list.
    ASSERT_TRUE(eventually([&] {
        struct sockaddr_in sa;
        return resolve_host("acs.test.local", &sa) == 0;
    })) << "dnsmasq never answered";
    ASSERT_EQ(tcp_connect(&sock, "acs.test.local", port), 0);
    int server = 0;
    EXPECT_EQ(tcp_accept(&server, listener), 0);
    tcp_close(server);
    tcp_close(sock);

    struct sockaddr_in sa;
    EXPECT_EQ(resolve_host("missing.test.local", &sa), -1);
    EXPECT_EQ(resolve_host("", &sa), -1);
    EXPECT_EQ(resolve_host(nullptr, &sa), -1);
    EXPECT_EQ(resolve_host("localhost", &sa), 0);
    EXPECT_EQ(sa.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    int udp = 0;
    ASSERT_EQ(udp_init(&udp, 0), 0);
    // An unresolved name gives -2 here, while tcp_connect reports the same failure as -1.
    EXPECT_EQ(udp_sendto(udp, "x", 1, "missing.test.local", 9), -2);
    udp_close(udp);

    // No name server at all: nothing is asked.
    write_file(conf, "search example\n");
    // This name resolved a moment ago, so the failure shows that neither the earlier answer nor
    // the earlier server is still used.
    EXPECT_EQ(resolve_host("acs.test.local", &sa), -1);
    tcp_close(listener);
}

namespace {

// Reads back the TOS byte of a socket. The start value of -1 keeps a failed getsockopt from
// passing for an unmarked socket, which reads 0.
int tos_of(int sock)
{
    int tos = -1;
    socklen_t len = sizeof tos;
    getsockopt(sock, IPPROTO_IP, IP_TOS, &tos, &len);
    return tos;
}

} // namespace

TEST_F(Sys, Tr143BindsOnlyTheNextConnection)
{
    int listener = 0;
    ASSERT_EQ(tcp_bind(&listener, "127.0.0.1", 0), 0);
    int port = local_port(listener);
    // Two interfaces are set up by hand: eth0 has an address this host cannot bind to, which
    // forces the bind error, and lo has one that works.
    snprintf(g_interface[0].name, sizeof g_interface[0].name, "eth0");
    g_interface[0].addr = {};
    g_interface[0].addr.sin_family = AF_INET;
    inet_pton(AF_INET, "10.255.255.1", &g_interface[0].addr.sin_addr); // not an address of this host
    snprintf(g_interface[1].name, sizeof g_interface[1].name, "lo");
    g_interface[1].addr = {};
    g_interface[1].addr.sin_family = AF_INET;
    g_interface[1].addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    g_interface_number = 2;

    struct Case {
        const char* name;
        int flag;
        const char* iface;
        int dscp;
        int rc;
        int tos;
    } cases[] = {
        {"download on lo with DSCP 10", 1, "lo", 10, 0, 0xA0},
        {"upload on lo with DSCP 46", 2, "lo", 46, 0, 0xB8},
        {"no matching interface", 1, "wlan7", 10, 0, 0},
        {"bind failure", 2, "eth0", 10, -1, -1},
    };
    // An interface name that is not in the table is no error: the connection is made unbound and
    // unmarked, with TOS 0. A name that matches but cannot be bound fails the connect. The last
    // case's tos of -1 is not compared, as its branch checks the socket and the log instead.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag value is also the index into g_tr143_target, so the entry has to be filled at
        // the same index that is then stored in g_tr143_flag.
        snprintf(g_tr143_target[c.flag].Interface, sizeof g_tr143_target[c.flag].Interface, "%s", c.iface);
        g_tr143_target[c.flag].DSCP = c.dscp;
        g_tr143_flag = c.flag;
        int sock = 0;
        EXPECT_EQ(tcp_connect(&sock, "127.0.0.1", port), c.rc);
        // Checked before looking at the result, because the flag has to be used up even when the
        // bind fails; otherwise the next unrelated connection would be bound too.
        EXPECT_EQ(g_tr143_flag.load(), 0) << "the binding is for one connection only";
        if (c.rc == 0) {
            EXPECT_EQ(tos_of(sock), c.tos);
            int server = 0;
            EXPECT_EQ(tcp_accept(&server, listener), 0);
            tcp_close(server);
            tcp_close(sock);
            // The next connection is plain.
            ASSERT_EQ(tcp_connect(&sock, "127.0.0.1", port), 0);
            EXPECT_EQ(tos_of(sock), 0);
            EXPECT_EQ(tcp_accept(&server, listener), 0);
            tcp_close(server);
            tcp_close(sock);
        } else {
            EXPECT_EQ(sock, 0);
            EXPECT_TRUE(log.has("]: Bind error ("));
        }
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // An unsupported value still returns 0 and leaves the socket unmarked, so the log line is the
    // sign that nothing was set.
    EXPECT_EQ(set_dscp(s, 12), 0);
    EXPECT_TRUE(log.has("]: DSCP is invalid"));
    EXPECT_EQ(tos_of(s), 0);
    EXPECT_EQ(set_dscp(s, 26), 0);
    EXPECT_EQ(tos_of(s), 0xD0);
    close(s);
    tcp_close(listener);
}

TEST_F(Sys, ClocksFollowTheRootClock)
{
    sys_time a, b;
    sys_microtime ma, mb;
    get_sys_time(&a);
    get_sys_microtime(&ma);
    qv_clock_shift_wall(1000);
    get_sys_time(&b);
    get_sys_microtime(&mb);
    // The first reading was taken before the shift, so the difference cannot be below 1000; the
    // upper bound leaves 100 s for a slow machine.
    EXPECT_GE(b.sec, a.sec + 1000);
    EXPECT_LE(b.sec, a.sec + 1100);
    EXPECT_GE(mb.sec, ma.sec + 1000);
    EXPECT_LT(b.msec, 1000);
    EXPECT_LT(mb.usec, 1000000);
}

namespace {

// Global because the hook is a lambda without captures and cannot reach a local variable of the
// test.
std::atomic<uint64_t> g_slept{0};

} // namespace

TEST_F(Sys, SleepEndsWhenTheClockIsMovedPastIt)
{
    // A ten-minute sleep while another thread moves the clock on by 100 s
    // at a time: it ends after about six moves, not before ten minutes have
    // passed on the moved clock.
    std::atomic<bool> done{false};
    std::atomic<long> moved{0};
    std::thread mover([&] {
        while (!done.load()) {
            moved += 100; // counted first: never less than what was moved
            qvtest::move_clock(100);
            usleep(20000);
        }
    });
    auto start = std::chrono::steady_clock::now();
    thread_sleep(600 * 1000);
    auto real = std::chrono::steady_clock::now() - start;
    done = true;
    mover.join();
    // Six moves at 20 ms apart take well under a second, so the wide limit of 60 s fails only if
    // the sleep ignores the moved clock.
    EXPECT_LT(real, std::chrono::seconds(60));
    // Moved time plus real time must cover the 600 s asked for. The 1 makes up for the real
    // seconds being rounded down: six moves give at least 601, while waking after five quick moves
    // gives 501 and fails.
    EXPECT_GE(moved.load() + std::chrono::duration_cast<std::chrono::seconds>(real).count() + 1, 600);
}

TEST_F(Sys, ThreadsAndSleepHook)
{
    sys_set_sleep_hook([](uint64_t ms) { g_slept = ms; });
    thread_sleep(1001);
    EXPECT_EQ(g_slept.load(), 1001u);
    // Cleared before the test goes on, as the hook would otherwise stay in place for later sleeps
    // in the process.
    sys_set_sleep_hook(nullptr);
    thread_sleep(0); // returns at once

    sys_thread t;
    std::atomic<int> value{0};
    ASSERT_EQ(thread_start(&t, [](void* p) { static_cast<std::atomic<int>*>(p)->store(5); }, &value), 0);
    EXPECT_FALSE(thread_isself(&t));
    // The join has to come before value is read, and before it goes out of scope, since the thread
    // writes through a pointer to it. It also clears t.valid, which makes the second join
    // harmless.
    thread_join(&t);
    EXPECT_EQ(value.load(), 5);
    EXPECT_FALSE(t.valid);
    thread_join(&t); // null handle: nothing
    sys_thread me;
    thread_self(&me);
    EXPECT_TRUE(thread_isself(&me));

    sys_sem sem;
    ASSERT_EQ(cwmp::sem_init(&sem), 0);
    EXPECT_EQ(sem_lock(&sem), 0);
    // The same thread takes the lock again; a plain lock would hang here. Each lock needs its own
    // unlock, hence the two below before the delete.
    EXPECT_EQ(sem_lock(&sem), 0) << "recursive";
    EXPECT_EQ(sem_unlock(&sem), 0);
    EXPECT_EQ(sem_unlock(&sem), 0);
    EXPECT_EQ(sem_delete(&sem), 0);
}
