/*
 * Sends STUN binding requests over UDP and uses the answers to classify the NAT, to learn the
 * public address and to see whether the server responds. All of these go through runTest(), which
 * builds the request, sends it with growing waits and lets acceptable() filter what arrives. They
 * share one buffer, one transaction ID and the server fields, so the STUN mutex is held around
 * each test. init() has to set the server first, since the constructor leaves it at zero. When
 * another thread reads the socket, takeAnswer() passes the answers across under a lock of its own.
 */
#include "STUN.h"

#include "ClockWait.h"
#include "ConfigManager.h"
#include "DNS.h"
#include "EventManager.h"
#include "Lock.h"
#include "NetworkMonitor.h"
#include "SIPAccount.h"
#include "SystemEvents.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

const unsigned int BINDING_REQUEST = 0x0001;
const unsigned int BINDING_RESPONSE = 0x0101;
const unsigned int ATTR_MAPPED_ADDRESS = 0x0001;
const unsigned int ATTR_CHANGE_REQUEST = 0x0003;
const unsigned int ATTR_CHANGED_ADDRESS = 0x0005;
// Flag bits of the CHANGE-REQUEST value: 0x4 asks the server to answer from its other IP address,
// 0x2 from its other port, so 0x6 asks for both.
const unsigned int CHANGE_IP_AND_PORT = 0x6;
const unsigned int CHANGE_PORT = 0x2;
const int HEADER_SIZE = 20;
const int BIND_ATTEMPTS = 200;

PMutex instanceMutex;

unsigned int get16(unsigned char const* p)
{
    return (static_cast<unsigned int>(p[0]) << 8) | p[1];
}

void put16(unsigned char* p, unsigned int v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

char const* const STAGE_NAMES[] = {
    "Test I", "Test II (no NAT)", "Test II (behind NAT)", "Test I to the changed address", "Test III",
};
static_assert(sizeof(STAGE_NAMES) / sizeof(STAGE_NAMES[0]) == STUN::DETECTION_STAGES,
              "a name for every detection stage");

// The halves are in host byte order, high half first: 0xC0A8 and 0x0105 print as 192.168.1.5.
std::string dotted(unsigned short const* halves)
{
    char text[24];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", halves[0] >> 8, halves[0] & 0xff, halves[1] >> 8,
             halves[1] & 0xff);
    return text;
}

std::string dotted(unsigned int hostOrder)
{
    unsigned short h[2] = {static_cast<unsigned short>(hostOrder >> 16),
                           static_cast<unsigned short>(hostOrder & 0xffff)};
    return dotted(h);
}

// A datagram the reader of a socket handed over to the check waiting on it.
struct HandedDatagram {
    std::vector<unsigned char> bytes;  // the first BUFFER_SIZE bytes at most
    // May be larger than bytes.size() when the datagram was cut; parseResponse() needs both
    // lengths to tell a cut message from a malformed one.
    int received;                      // the datagram's length
    sockaddr_in from;
};

// The check (at most one: checks hold the STUN lock) that waits for answers
// on a socket another thread reads. Its own lock: the reader must never wait
// for the STUN lock, which a check holds for seconds.
struct HandOver {
    std::mutex mutex;
    int sock = -1;  // -1: no check waits
    unsigned char id[16] = {};
    int wakeFd = -1;  // eventfd, written for every datagram queued
    std::deque<HandedDatagram> queue;
};

HandOver& handOver()
{
    static HandOver* h = new HandOver();  // never destroyed: readers may run during exit
    return *h;
}

// The check's place in handOver() for the time of one test.
class HandOverSlot {
public:
    HandOverSlot() = default;
    ~HandOverSlot()
    {
        if (wakeFd < 0) {
            return;
        }
        HandOver& h = handOver();
        {
            // The slot is withdrawn under the lock before the descriptor is closed. takeAnswer()
            // writes to wakeFd under the same lock, so it cannot hit a descriptor that was closed
            // and given to something else.
            std::lock_guard<std::mutex> guard(h.mutex);
            h.sock = -1;
            h.wakeFd = -1;
            h.queue.clear();
        }
        ::close(wakeFd);
    }
    HandOverSlot(HandOverSlot const&) = delete;
    HandOverSlot& operator=(HandOverSlot const&) = delete;

    // From now on answers on sock with this transaction ID come here.
    bool open(int sock, unsigned char const* id)
    {
        // Non-blocking, so that the read in take() returns at once even when the counter is zero.
        wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd < 0) {
            return false;
        }
        HandOver& h = handOver();
        std::lock_guard<std::mutex> guard(h.mutex);
        h.sock = sock;
        memcpy(h.id, id, sizeof(h.id));
        h.wakeFd = wakeFd;
        // Drops whatever may be left from an earlier test, so that the new one starts with an
        // empty queue.
        h.queue.clear();
        return true;
    }
    bool isOpen() const { return wakeFd >= 0; }
    int fd() const { return wakeFd; }
    std::deque<HandedDatagram> take()
    {
        // The counter is reset before the queue is emptied. A datagram queued in between then only
        // causes one extra wake-up with an empty queue; in the opposite order its wake-up would be
        // lost while it still sat in the queue.
        uint64_t count = 0;
        ssize_t n = ::read(wakeFd, &count, sizeof(count));
        (void)n;
        std::deque<HandedDatagram> out;
        HandOver& h = handOver();
        std::lock_guard<std::mutex> guard(h.mutex);
        out.swap(h.queue);
        return out;
    }

private:
    int wakeFd = -1;
};

}  // namespace

STUN* STUN::instance = nullptr;

STUN* STUN::getInstance()
{
    {
        Lock lock(instanceMutex);
        if (instance != nullptr) {
            return instance;
        }
    }
    // The monitor's WAN address at this moment (0.0.0.0 when the monitor
    // makes this object at the start of its first pass). Read without our
    // lock: the monitor takes its own, and holds it while it deletes us.
    unsigned short wan[2];
    wanAddress(wan);
    Lock lock(instanceMutex);
    // Tested again because the lock was free while the WAN address was read, and another thread
    // may have made the object meanwhile. Starting publicIP at the WAN address gives
    // checkPublicIP() something to compare its first answer with.
    if (instance == nullptr) {
        instance = new STUN();
        instance->publicIP[0] = wan[0];
        instance->publicIP[1] = wan[1];
    }
    return instance;
}

void STUN::deleteInstance()
{
    Lock lock(instanceMutex);
    delete instance;
    instance = nullptr;
}

STUN::STUN()
    : type(OPEN_INTERNET), stage(TEST_I), localPort(0), serverIP(0), serverPort(0), changedIP(0),
      changedPort(0), mappedPort(0), publicPort(0), missCount(0)
{
    memset(buffer, 0, sizeof(buffer));
    memset(transactionID, 0, sizeof(transactionID));
    mappedIP[0] = mappedIP[1] = 0;
    publicIP[0] = publicIP[1] = 0;
}

STUN::~STUN() = default;

char const* STUN::getNATType(NAT_TYPE t)
{
    switch (t) {
    case OPEN_INTERNET: return "Open Internet";
    case FULL_CONE_NAT: return "Full Cone NAT";
    case RESTRICTED_CONE_NAT: return "Restricted Cone NAT";
    case PORT_RESTRICTED_CONE_NAT: return "Port Restricted Cone NAT";
    case SYMMETRIC_NAT: return "Symmetric NAT";
    case SYMMETRIC_UDP: return "Symmetric UDP";
    case UDP_BLOCKED: return "UDP Blocked";
    }
    return "Unknown NAT";
}

char const* STUN::getStageName(DETECTION_STAGE s)
{
    if (s < TEST_I || s >= DETECTION_STAGES) {
        return "Unknown stage";
    }
    return STAGE_NAMES[s];
}

void STUN::wanAddress(unsigned short out[2])
{
    NetworkMonitor::Halves wan = NetworkMonitor::getInstance()->getMyWANIPAddr();
    out[0] = wan.half[0];
    out[1] = wan.half[1];
}

bool STUN::init(char const* host, unsigned short port)
{
    if (host == nullptr || host[0] == '\0') {
        return false;
    }
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_addr.s_addr = inet_addr(host);
    // Names go through the daemon's resolver, never the host's.
    if (addr.sin_addr.s_addr == INADDR_NONE && !DNS::getInstance()->lookup(host, addr)) {
        QV_LOG(INFO, "STUN::init: cannot resolve " << host);
        return false;
    }
    // Taken only after the lookup, so a slow name query does not hold up a running test. Address
    // and port change together under it, and a failed lookup leaves the previous server in place.
    Lock lock(mutex);
    serverIP = ntohl(addr.sin_addr.s_addr);
    serverPort = port;
    return true;
}

// Writes the request into buffer and returns its length: 20 bytes without flags, 28 with them. A
// transaction ID of all zeros means none has been drawn yet. runTest() clears it once per test, so
// the retries of a test repeat the same ID and a late answer to an earlier try still counts.
int STUN::buildRequest(unsigned int flags)
{
    static const unsigned char zero[sizeof(transactionID)] = {0};
    while (memcmp(transactionID, zero, sizeof(transactionID)) == 0) {
        qv_random_bytes(transactionID, sizeof(transactionID));
    }
    put16(buffer, BINDING_REQUEST);
    // The length field leaves out the 20-byte header. The one attribute takes 8 bytes, 4 for its
    // type and length and 4 for the flags.
    put16(buffer + 2, flags != 0 ? 8 : 0);
    memcpy(buffer + 4, transactionID, sizeof(transactionID));
    if (flags == 0) {
        return HEADER_SIZE;
    }
    put16(buffer + 20, ATTR_CHANGE_REQUEST);
    put16(buffer + 22, 4);
    put16(buffer + 24, flags >> 16);
    put16(buffer + 26, flags & 0xffff);
    return HEADER_SIZE + 8;
}

// len is the number of bytes present in buf, received the length of the datagram as it arrived;
// they differ when it was larger than the buffer. With a message length of 12, full is 32: one
// address attribute starts at 20, has 4 bytes of head and 8 of value, and ends exactly at 32.
bool STUN::parseResponse(unsigned char const* buf, int len, int received,
                         unsigned char const* id, Response& out)
{
    memset(&out, 0, sizeof(out));
    if (buf == nullptr || len < HEADER_SIZE || received < len) {
        return false;
    }
    if (get16(buf) != BINDING_RESPONSE || memcmp(buf + 4, id, 16) != 0) {
        return false;
    }
    int msgLen = static_cast<int>(get16(buf + 2));
    if (HEADER_SIZE + msgLen > received) {
        return false;  // claims more than arrived
    }
    int full = HEADER_SIZE + msgLen;
    int end = full < len ? full : len;  // a datagram cut to the buffer is read as far as it goes
    int pos = HEADER_SIZE;
    while (end - pos >= 4) {
        unsigned int attr = get16(buf + pos);
        int attrLen = static_cast<int>(get16(buf + pos + 2));
        // An attribute that crosses the end of the buffer merely stops the parsing, and what was
        // read before it stays valid. When the whole message is present, the same overrun means
        // that it is malformed.
        if (end - pos - 4 < attrLen) {
            if (end < full) {
                break;
            }
            return false;  // attribute runs past the message
        }
        unsigned char const* v = buf + pos + 4;
        if (attr == ATTR_MAPPED_ADDRESS || attr == ATTR_CHANGED_ADDRESS) {
            // The value holds an unused byte, the family (1 is IPv4), a 2-byte port and a 4-byte
            // address, hence at least 8 bytes.
            if (attrLen < 8 || v[1] != 0x01) {
                return false;
            }
            unsigned short port = static_cast<unsigned short>(get16(v + 2));
            if (attr == ATTR_MAPPED_ADDRESS) {
                out.hasMapped = true;
                out.mappedPort = port;
                out.mappedIP[0] = static_cast<unsigned short>(get16(v + 4));
                out.mappedIP[1] = static_cast<unsigned short>(get16(v + 6));
            } else {
                out.hasChanged = true;
                out.changedPort = port;
                out.changedIP = (get16(v + 4) << 16) | get16(v + 6);
            }
        }
        pos += 4 + attrLen;
    }
    if (end == full && pos != end) {
        return false;  // trailing bytes that are no attribute
    }
    // A changed address alone is not enough, since the callers take the mapped address from the
    // result without looking at hasMapped.
    return out.hasMapped;
}

// Sends one request up to TRIES times; try n waits n seconds, so the first waits 1 s and the
// second 2 s. fromIP and fromPort, in host byte order, name the expected sender, which differs
// from dest when the flags ask the server to answer from elsewhere. The caller must hold the STUN
// mutex, because buffer and transactionID are overwritten.
bool STUN::runTest(int sock, unsigned int flags, STUN_SERVER dest, unsigned int fromIP,
                   unsigned short fromPort, WAIT_FOR what, Response& answer, bool handedOver)
{
    // Makes buildRequest() draw a new ID, so that a late answer to an earlier test is not taken
    // for one to this test.
    memset(transactionID, 0, sizeof(transactionID));
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(dest == CONFIGURED_SERVER ? serverIP : changedIP);
    to.sin_port = htons(dest == CONFIGURED_SERVER ? serverPort : changedPort);
    HandOverSlot slot;
    for (int attempt = 1; attempt <= TRIES; ++attempt) {
        // Rebuilt for every try, because datagrams received during the previous one have
        // overwritten buffer.
        int len = buildRequest(flags);
        // The reader hands the answers over from before the first send on.
        if (handedOver && !slot.isOpen() && !slot.open(sock, transactionID)) {
            QV_LOG(ERROR, "STUN: cannot wait for answers on socket " << sock);
            return false;
        }
        // The wait counts from before the send, so a clock that moves as the
        // request arrives shortens it.
        ClockWait wait(attempt * 1000L);
        // A failed send shows as an unanswered try.
        ::sendto(sock, buffer, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        // A rejected datagram does not end the try or restart its time: the loop goes back to the
        // same wait.
        while (wait.readable(handedOver ? slot.fd() : sock)) {
            if (handedOver) {
                for (HandedDatagram const& d : slot.take()) {
                    // acceptable() reads from buffer, so the handed bytes go there first. They fit
                    // because takeAnswer() cut them to BUFFER_SIZE.
                    memcpy(buffer, d.bytes.data(), d.bytes.size());
                    if (acceptable(d.received, d.from, fromIP, fromPort, what, answer)) {
                        return true;
                    }
                }
                continue;
            }
            sockaddr_in from;
            socklen_t fromLen = sizeof(from);
            memset(&from, 0, sizeof(from));
            // MSG_TRUNC returns the real datagram length even when it exceeds the buffer.
            // MSG_DONTWAIT keeps the call from blocking past the try's time if the datagram
            // reported as readable is gone by now.
            ssize_t got = ::recvfrom(sock, buffer, sizeof(buffer), MSG_TRUNC | MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (got < 0) {
                continue;
            }
            if (acceptable(static_cast<int>(got), from, fromIP, fromPort, what, answer)) {
                return true;
            }
        }
    }
    return false;
}

bool STUN::acceptable(int received, sockaddr_in const& from, unsigned int fromIP, unsigned short fromPort,
                      WAIT_FOR what, Response& answer)
{
    int kept = received < BUFFER_SIZE ? received : BUFFER_SIZE;
    // Only the server asked may answer, and only with the test's ID: anyone
    // can send a datagram to the socket, and it would set our public address.
    if (from.sin_family != AF_INET || ntohl(from.sin_addr.s_addr) != fromIP || ntohs(from.sin_port) != fromPort) {
        QV_LOG(DEBUG, "STUN: datagram from unexpected source " << inet_ntoa(from.sin_addr) << ":"
                                                               << ntohs(from.sin_port) << " dropped");
        return false;
    }
    // Here only the header size and the ID count, not the message type or a mapped address. Even
    // an error response shows that the server is reachable.
    if (what == ANY_DATAGRAM) {
        if (kept >= HEADER_SIZE && memcmp(buffer + 4, transactionID, sizeof(transactionID)) == 0) {
            return true;
        }
    } else if (parseResponse(buffer, kept, received, transactionID, answer)) {
        return true;
    }
    QV_LOG(DEBUG, "STUN: invalid answer of " << received << " bytes dropped");
    return false;
}

// Keeps a localPort chosen by an earlier stage and tries that one first, since the detection
// compares the mappings the NAT gives to the same local port. Only when the bind fails is the port
// dropped and another drawn.
int STUN::openDetectionSocket()
{
    for (int attempt = 0; attempt < BIND_ATTEMPTS; ++attempt) {
        if (localPort == 0) {
            // Yields 0 to 65534. Values below 1024 are moved up by 1024, so 80 becomes 1104 and no
            // privileged port is chosen.
            long p = random() % 65535;
            localPort = static_cast<unsigned short>(p < 1024 ? p + 1024 : p);
        }
        int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (s < 0) {
            return -1;
        }
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(localPort);
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
            return s;
        }
        ::close(s);
        localPort = 0;
    }
    return -1;
}

int STUN::openRandomSocket()
{
    for (int attempt = 0; attempt < BIND_ATTEMPTS; ++attempt) {
        int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (s < 0) {
            return -1;
        }
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        // Picks a port from 10000 to 59999; a port already in use makes the bind fail and the loop
        // draw again.
        a.sin_port = htons(static_cast<unsigned short>(random() % 50000 + 10000));
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
            return s;
        }
        ::close(s);
    }
    return -1;
}

// Runs the stages until runStage() returns false, holding the STUN mutex throughout, so other
// checks wait until the detection ends. Resetting localPort makes the first stage draw a new port.
void STUN::startDetection()
{
    QV_LOG(DEBUG, "Start STUN detection");
    NAT_TYPE result;
    {
        Lock lock(mutex);
        localPort = 0;
        stage = TEST_I;
        while (runStage()) {
        }
        // Copied under the lock, so that logging and storing the result can happen after it is
        // released.
        result = type;
    }
    char const* text = getNATType(result);
    QV_LOG(INFO, "Detected NAT: " << text);
    ConfigManager::getInstance()->set(":80", text, false);
}

bool STUN::runStage()
{
    int sock = openDetectionSocket();
    if (sock < 0) {
        QV_LOG(ERROR, "STUN::startDetection: no UDP socket");
        type = UDP_BLOCKED;
        return false;
    }
    QV_LOG(DEBUG, "STUN detection: " << getStageName(stage));
    Response r;
    bool more = false;
    switch (stage) {
    case TEST_I:
        if (runTest(sock, 0, CONFIGURED_SERVER, serverIP, serverPort, BINDING_ANSWER, r)) {
            afterTestI(r);
            more = true;
        } else {
            type = UDP_BLOCKED;
        }
        break;
    case TEST_II_NO_NAT:
        // The request goes to the configured server, but the answer must come from the changed
        // address. If it gets through, nothing on the way filters unknown senders; if not, the
        // address is public yet filtered.
        type = runTest(sock, CHANGE_IP_AND_PORT, CONFIGURED_SERVER, changedIP, changedPort, BINDING_ANSWER, r)
                   ? OPEN_INTERNET
                   : SYMMETRIC_UDP;
        break;
    case TEST_II_BEHIND_NAT:
        if (runTest(sock, CHANGE_IP_AND_PORT, CONFIGURED_SERVER, changedIP, changedPort, BINDING_ANSWER, r)) {
            type = FULL_CONE_NAT;
        } else {
            stage = TEST_I_CHANGED_ADDRESS;
            more = true;
        }
        break;
    case TEST_I_CHANGED_ADDRESS:
        if (runTest(sock, 0, CHANGED_SERVER, changedIP, changedPort, BINDING_ANSWER, r)) {
            more = afterTestIChangedAddress(r);
        } else {
            type = SYMMETRIC_NAT;
        }
        break;
    default:
        // Reached for TEST_III. Only the port changes, so the answer is expected from the server's
        // own IP address and the changed port. Its arrival shows that the NAT filters by address
        // but not by port.
        type = runTest(sock, CHANGE_PORT, CONFIGURED_SERVER, serverIP, changedPort, BINDING_ANSWER, r)
                   ? RESTRICTED_CONE_NAT
                   : PORT_RESTRICTED_CONE_NAT;
        break;
    }
    ::close(sock);
    return more;
}

void STUN::afterTestI(Response const& r)
{
    mappedIP[0] = r.mappedIP[0];
    mappedIP[1] = r.mappedIP[1];
    mappedPort = r.mappedPort;
    if (r.hasChanged) {
        changedIP = r.changedIP;
        changedPort = r.changedPort;
    }
    unsigned short wan[2];
    wanAddress(wan);
    if (mappedIP[0] == wan[0] && mappedIP[1] == wan[1] && mappedPort == localPort) {
        stage = TEST_II_NO_NAT;
    } else {
        stage = TEST_II_BEHIND_NAT;
        publicIP[0] = mappedIP[0];
        publicIP[1] = mappedIP[1];
        publicPort = mappedPort;
    }
}

bool STUN::afterTestIChangedAddress(Response const& r)
{
    mappedIP[0] = r.mappedIP[0];
    mappedIP[1] = r.mappedIP[1];
    mappedPort = r.mappedPort;
    if (mappedIP[0] == publicIP[0] && mappedIP[1] == publicIP[1] && mappedPort == publicPort) {
        stage = TEST_III;
        return true;
    }
    type = SYMMETRIC_NAT;
    return false;
}

bool STUN::checkIPAndPort(int sock, unsigned short /*port*/, unsigned short* ip,
                          unsigned short& mapped)
{
    return checkIPAndPort(sock, ip, mapped, false);
}

// For a socket that another thread reads: that thread must offer its datagrams to takeAnswer(),
// otherwise this check only runs through its tries and fails.
bool STUN::checkIPAndPortOfReadSocket(int sock, unsigned short* ip, unsigned short& mapped)
{
    return checkIPAndPort(sock, ip, mapped, true);
}

// On failure mapped is 0 and ip is left untouched; ip may be null when only the port is wanted.
// The mutex is held for the whole wait, which can last several seconds.
bool STUN::checkIPAndPort(int sock, unsigned short* ip, unsigned short& mapped, bool handedOver)
{
    Lock lock(mutex);
    mapped = 0;
    Response r;
    if (!runTest(sock, 0, CONFIGURED_SERVER, serverIP, serverPort, BINDING_ANSWER, r, handedOver)) {
        return false;
    }
    mapped = r.mappedPort;
    if (ip != nullptr) {
        ip[0] = r.mappedIP[0];
        ip[1] = r.mappedIP[1];
    }
    return true;
}

// Called by the thread that reads the socket. True means the datagram was queued for the waiting
// check and is used up; false leaves it to the caller. It takes only the hand-over lock, never the
// STUN mutex. The sender is not compared here, but later in acceptable().
bool STUN::takeAnswer(int sock, char const* data, int length, sockaddr_in const& from)
{
    if (data == nullptr || length < HEADER_SIZE ||
        get16(reinterpret_cast<unsigned char const*>(data)) != BINDING_RESPONSE) {
        return false;
    }
    HandOver& h = handOver();
    std::lock_guard<std::mutex> guard(h.mutex);
    if (h.sock < 0 || h.sock != sock || memcmp(data + 4, h.id, sizeof(h.id)) != 0) {
        return false;
    }
    HandedDatagram d;
    d.received = length;
    d.bytes.assign(data, data + (length < BUFFER_SIZE ? length : BUFFER_SIZE));
    d.from = from;
    h.queue.push_back(d);
    uint64_t one = 1;
    ssize_t n = ::write(h.wakeFd, &one, sizeof(one));
    (void)n;  // a counter already set wakes the check all the same
    return true;
}

// Asks from a random port, so the mapped port says nothing about other sockets and only the
// address is compared. Without a socket or an answer the known address stays as it is.
void STUN::checkPublicIP()
{
    int sock = openRandomSocket();
    if (sock < 0) {
        return;
    }
    unsigned short ip[2] = {0, 0};
    unsigned short port = 0;
    if (checkIPAndPort(sock, 0, ip, port)) {
        bool changed = false;
        {
            Lock lock(mutex);
            if (ip[0] != publicIP[0] || ip[1] != publicIP[1]) {
                QV_LOG(INFO, "Detected public IP change: " << dotted(publicIP) << "-->" << dotted(ip));
                publicIP[0] = ip[0];
                publicIP[1] = ip[1];
                changed = true;
            }
        }
        // Posted after the lock is released, so the event manager is never entered with the STUN
        // mutex held.
        if (changed) {
            EventManager::getInstance()->postEvent(new EventPublicIPChange(ip));
        }
    }
    ::close(sock);
}

bool STUN::isSTUNServerResponding()
{
    if (dbg.getLogLevel() <= DEBUG) {
        ConfigManager* config = ConfigManager::getInstance();
        SIPAccount* first = config->getSIPAccountByPort(0);
        NetworkMonitor* monitor = NetworkMonitor::getInstance();
        QV_LOG(DEBUG, "Checking network, STUN=" << dotted(serverIP) << ":" << serverPort << " beat:"
                                                << (first != nullptr ? first->getKeepAliveInterval() : 0)
                                                << " maxmiss:" << config->getMaxSTUNmissCount()
                                                << " netUp:" << monitor->getNetworkStatus()
                                                << " count:" << monitor->getNetConnectivityCount()
                                                << " nxkalive:" << monitor->getNextKeepAlive()
                                                << " initMiss:" << missCount);
    }
    Lock lock(mutex);
    int sock = openRandomSocket();
    bool answered = false;
    if (sock >= 0) {
        Response r;
        answered = runTest(sock, 0, CONFIGURED_SERVER, serverIP, serverPort, ANY_DATAGRAM, r);
        ::close(sock);
    }
    // A socket that could not be opened counts as a miss just like a server that stayed silent.
    if (!answered) {
        ++missCount;
    }
    return answered;
}
