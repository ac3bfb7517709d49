/*
 * Authenticates phone lines and reports their calls to a RADIUS server, with retransmission and
 * failover between configured servers. processEvent turns line events into requests, which
 * sendNewRequest sends and queues in pending. The run loop reads answers from the two sockets,
 * matches them to queued requests and, on an accept, posts the event that was held back; it then
 * resends or drops requests whose time is up. The channels, the current secret, the queue and the
 * per-line tables are shared between these paths under clientMutex. getInstance completes init
 * before it hands the object out.
 */
#include "Radius.h"

#include "CallEvents.h"
#include "ConfigManager.h"
#include "Event.h"
#include "EventManager.h"
#include "Hop.h"
#include "Lock.h"
#include "RadiusLines.h"
#include "SystemEvents.h"
#include "UDPMessageChannel.h"
#include "dbgstream.h"
#include "nvram.h"
#include "qv_root.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

char const* const Radius::REQUEST_SECRET_KEY = "radius_request_secret";

namespace {

// Guards g_instance alone. It is not recursive, so nothing that runs inside the constructor or
// init may call getInstance or hasInstance.
std::mutex g_instanceMutex;
Radius* g_instance = nullptr;

// Wait of one loop pass: the loop wakes at least once a second, so a
// request goes out again within a second of its time-out.
const int WAIT_MS = 1000;

} // namespace

// A second caller waits here until init has finished, so it does not see a half-built client. The
// result of init is not kept: after a failure the same instance stays in place without channels.
Radius* Radius::getInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    if (!g_instance) {
        g_instance = new Radius();
        g_instance->init();
    }
    return g_instance;
}

bool Radius::hasInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    return g_instance != nullptr;
}

// The values set here also serve when init gives up early: sockets at -1 and null channels mean
// "disabled" to the other methods. The socket pair is created before the listener is registered,
// because an exit event calls wake, which writes to it.
Radius::Radius()
    : PThread(true),
      EventListener("Radius"),
      authChannel(nullptr),
      acctChannel(nullptr),
      currentSecret(nullptr),
      requestSecret(nullptr),
      authSocket(-1),
      acctSocket(-1),
      timeout(2),
      transmissions(3),
      currentServer(0),
      serverAddress(),
      callStartTime(),
      acctState(),
      parkedStatus()
{
    PThread::name = "Radius";
    createSocketPair();
    EventManager::getInstance()->registerEventListener(this);
}

Radius::~Radius()
{
    // The listener is removed before the channels and packets that processEvent works with are
    // freed.
    EventManager::getInstance()->unregisterEventListener(this);
    {
        Lock lock(clientMutex);
        delete authChannel;
        delete acctChannel;
        authChannel = nullptr;
        acctChannel = nullptr;
        for (RadiusPacket* p : pending)
            delete p;
        pending.clear();
        if (authSocket >= 0)
            ::close(authSocket);
        if (acctSocket >= 0)
            ::close(acctSocket);
        authSocket = -1;
        acctSocket = -1;
    }
    // Taken only after clientMutex has been released. getInstance locks in the opposite order,
    // instance mutex first and then clientMutex through init, so holding both here could deadlock.
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    if (g_instance == this)
        g_instance = nullptr;
}

// A server slot counts as configured when its address is neither null nor empty.
bool Radius::configured(int server)
{
    char const* address = ConfigManager::getInstance()->getRadiusServer(server);
    return address != nullptr && *address != '\0';
}

// Returns a UDP socket that the caller owns, or -1. On a failed bind the socket is closed here, so
// nothing leaks.
int Radius::openSocket()
{
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the kernel pick a free local port, so the two sockets cannot collide.
    local.sin_port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Opens the sockets first, because getMsgChannel builds a channel only over an open one. An early
// return leaves the time-out and transmission count at their constructor values.
bool Radius::init()
{
    Lock lock(clientMutex);
    ConfigManager* config = ConfigManager::getInstance();
    authSocket = openSocket();
    if (authSocket < 0) {
        QV_LOG(ERROR, "Failed to bind Radius Auth socket");
        return false;
    }
    acctSocket = openSocket();
    if (acctSocket < 0) {
        QV_LOG(ERROR, "Failed to bind Radius Acct socket");
        // Without both sockets the client runs without channels: lines
        // pass unauthenticated instead of staying parked.
        ::close(authSocket);
        authSocket = -1;
        return false;
    }
    for (int i = 0; i < SERVERS; ++i) {
        // 0 marks a slot that is unconfigured or did not resolve; fromConfiguredServer skips it.
        // Addresses are resolved once here, so a later change of a server's address is not noticed
        // by that check.
        serverAddress[i] = 0;
        if (configured(i)) {
            Hop hop(config->getRadiusServer(i), 0, TRANSPORT_UDP);
            sockaddr_in addr;
            if (hop.resolve(addr))
                serverAddress[i] = addr.sin_addr.s_addr;
        }
    }
    // Slot 1 is the fallback when slot 0 has no address. If neither has one, both channels stay
    // null and lines pass unauthenticated.
    if (!getMsgChannel(0))
        getMsgChannel(1);
    timeout = config->getRadiusTimeout();
    transmissions = config->getRadiusRetry();
    for (auto& port : callStartTime)
        for (time_t& t : port)
            t = 0;
    requestSecret = nvram_get(REQUEST_SECRET_KEY);
    if (requestSecret == nullptr || *requestSecret == '\0')
        QV_LOG(INFO, "Radius::init, no verification secret in " << REQUEST_SECRET_KEY
                                                                << ": Update and CutLine requests are ignored");
    return true;
}

// Makes the given slot the current server by rebuilding both channels over the existing sockets.
// It returns false before touching anything, so a failed switch keeps the old channels. init and
// processPendingRequests call it with clientMutex already held, so that mutex must be recursive.
bool Radius::getMsgChannel(int server)
{
    Lock lock(clientMutex);
    if (server < 0 || server >= SERVERS || !configured(server))
        return false;
    ConfigManager* config = ConfigManager::getInstance();
    char const* address = config->getRadiusServer(server);
    delete authChannel;
    delete acctChannel;
    authChannel = nullptr;
    acctChannel = nullptr;

    // Port 0 turns off one half on its own: a server may authenticate without accounting, or the
    // reverse. A name that does not resolve only logs a warning, and the channel stays.
    int authPort = config->getRadiusAuthPort(server);
    if (authPort != 0 && authSocket >= 0) {
        authChannel = new UDPMessageChannel(authSocket);
        Hop hop(address, static_cast<unsigned short>(authPort), TRANSPORT_UDP);
        if (!authChannel->conn(hop))
            QV_LOG(WARNING, "Radius::getMsgChannel, cannot resolve Radius server " << server << " " << address);
        QV_LOG(DEBUG, "Radius::getMsgChannel, Radius server " << server << " auth: " << address << " : " << authPort);
    } else {
        QV_LOG(INFO, "Radius::getMsgChannel, Radius server " << server << " auth disabled, port: " << authPort);
    }
    int acctPort = config->getRadiusAcctPort(server);
    if (acctPort != 0 && acctSocket >= 0) {
        acctChannel = new UDPMessageChannel(acctSocket);
        Hop hop(address, static_cast<unsigned short>(acctPort), TRANSPORT_UDP);
        if (!acctChannel->conn(hop))
            QV_LOG(WARNING, "Radius::getMsgChannel, cannot resolve Radius server " << server << " " << address);
        QV_LOG(DEBUG, "Radius::getMsgChannel, Radius server " << server << " acct: " << address << " : " << acctPort);
    } else {
        QV_LOG(INFO, "Radius::getMsgChannel, Radius server " << server << " acct disabled, port: " << acctPort);
    }
    // Server number and secret change together with the channels. Requests built and answers
    // checked from now on use the new secret, even for requests first sent to the previous server.
    currentServer = server;
    currentSecret = config->getRadiusSecret(server);
    return true;
}

// Every command other than AUTH goes to accounting. Null means that half is disabled, and callers
// must check for it.
UDPMessageChannel* Radius::channelFor(RadiusPacket::RadiusCmd cmd) const
{
    return cmd == RadiusPacket::AUTH ? authChannel : acctChannel;
}

// Builds, sends and queues one request. Both callers hold clientMutex, which protects the channel
// and secret used here. With no channel for the command nothing is queued, so nothing is retried.
void Radius::sendNewRequest(int port, int channel, RadiusPacket::RadiusCmd cmd, int time,
                            Event::EventType lastEvent)
{
    UDPMessageChannel* ch = channelFor(cmd);
    if (ch == nullptr)
        return;
    std::unique_ptr<char[]> buffer(new char[RadiusPacket::BUFFER_SIZE]);
    // The packet is owned here until addRadiusPacket passes it to the pending list; the failure
    // path must therefore delete it.
    RadiusPacket* packet = new RadiusPacket(port, channel, time);
    packet->setLastEvent(lastEvent);
    if (cmd == RadiusPacket::ACCT_START)
        packet->setCallStart(static_cast<long>(qv_time()) - time);
    int length = packet->prepareReq(buffer.get(), cmd, currentSecret);
    if (length <= 0) {
        QV_LOG(WARNING, "Radius::sendNewRequest, request for port " << port << " ch " << channel
                                                                    << " could not be built; not sent");
        delete packet;
        return;
    }
    // The packet is queued whatever becomes of this send, so a lost datagram is made up for by the
    // retransmission.
    ch->send(buffer.get(), static_cast<unsigned>(length));
    packet->setServer(currentServer);
    // The first send counts as a transmission and the first server as one tried, so the limits in
    // processPendingRequests are totals, not extra attempts.
    packet->incRetry();
    packet->incServerRetry();
    packet->setTimeout(static_cast<long>(qv_time()) + timeout);
    addRadiusPacket(packet);
}

// Drives the per-line accounting state: an authentication request sets ACCT_AUTH_SENT, a started
// call ACCT_STARTED, and the stop record returns it to ACCT_NONE.
void Radius::processEvent(Event const* event)
{
    Event::EventType type = event->getType();
    int port = event->getPort();
    int channel = event->getChannel();
    bool line = port >= 0 && port < PORTS && channel >= 0 && channel < CHANNELS;

    // Handled before the line check, so that exit works whatever port and channel the event
    // carries. The flag is cleared before the wake-up, so the loop finds it false when poll
    // returns.
    if (type == Event::SYS_EXIT) {
        running = false;
        wake();
        return;
    }
    // Port and channel index the per-line tables below, so events without a valid line end here.
    if (!line)
        return;

    Lock lock(clientMutex);
    time_t now = qv_time();
    switch (type) {
    case Event::PHONE_OFF_HOOK_UNAUTHED:
    case Event::PHONE_FLASH_UNAUTHED: {
        bool offHook = type == Event::PHONE_OFF_HOOK_UNAUTHED;
        // Without an authentication channel the authorised form of the event is posted at once, so
        // the phone works as if no server were needed.
        if (authChannel == nullptr) {
            if (offHook)
                EventManager::getInstance()->postEvent(new EventOffHook(port, channel));
            else
                EventManager::getInstance()->postEvent(new EventFlash(port, channel));
            break;
        }
        RadiusLines* lines = RadiusLines::get();
        // The event type travels with the packet, so that processAuthResponse knows whether to
        // post an off-hook or a flash on accept.
        sendNewRequest(port, channel, RadiusPacket::AUTH, 0, type);
        acctState[port][channel] = ACCT_AUTH_SENT;
        if (lines != nullptr) {
            // The old status is saved before it is overwritten; an accept puts it back. Until then
            // the line is parked in CALL_ENDING.
            parkedStatus[port][channel] = lines->getStatus(port, channel);
            lines->setStatus(port, channel, RadiusLines::CALL_ENDING);
        }
        break;
    }
    case Event::CALL_STARTED: {
        // The first start of a call is reported with delay 0. A repeated one keeps the original
        // start time: begun at 1000 and reported again at 1015, it carries a delay of 15. The time
        // is recorded even when accounting is disabled.
        int delay = 0;
        if (callStartTime[port][channel] == 0)
            callStartTime[port][channel] = now;
        else
            delay = static_cast<int>(now - callStartTime[port][channel]);
        if (acctChannel != nullptr) {
            sendNewRequest(port, channel, RadiusPacket::ACCT_START, delay, Event::PHONE_ON_HOOK);
            acctState[port][channel] = ACCT_STARTED;
        }
        break;
    }
    case Event::CALL_COMPLETED:
    case Event::CALL_FAILED_IN_COMM:
    case Event::XFER_ORIG_CALL_COMPLETED: {
        // A call from 1000 to 1060 gives 60. The value is sent only in state ACCT_STARTED, and
        // clearing the start time lets the next call on the line begin at delay 0.
        int duration = static_cast<int>(now - callStartTime[port][channel]);
        callStartTime[port][channel] = 0;
        if (acctChannel != nullptr && acctState[port][channel] == ACCT_STARTED) {
            sendNewRequest(port, channel, RadiusPacket::ACCT_STOP, duration, Event::PHONE_ON_HOOK);
            acctState[port][channel] = ACCT_NONE;
        }
        break;
    }
    case Event::PHONE_ON_HOOK:
        // The phone was hung up after an authentication request but before any call started, so a
        // stop with duration 0 closes the session. A started call is left to the call-end events
        // above.
        if (acctChannel != nullptr && acctState[port][channel] == ACCT_AUTH_SENT) {
            sendNewRequest(port, channel, RadiusPacket::ACCT_STOP, 0, Event::PHONE_ON_HOOK);
            acctState[port][channel] = ACCT_NONE;
        }
        break;
    default:
        break;
    }
}

// Makes poll in run return at once instead of after its full wait. The byte's value has no
// meaning.
void Radius::wake()
{
    char byte = 1;
    writeSocketPair(&byte, 1);
}

void Radius::run()
{
    std::unique_ptr<char[]> buffer(new char[RadiusPacket::BUFFER_SIZE]);
    // Sends one request for the device itself before any line event is looked at by the loop.
    updateServer();
    while (running) {
        pollfd fds[3];
        int n = 0;
        // An index of -1 marks a descriptor that was not added. The positions vary, since a closed
        // socket takes no slot in the array.
        int authIndex = -1;
        int acctIndex = -1;
        int wakeIndex = -1;
        // The sockets stay open for the life of the client (or were never
        // opened); only open ones are waited on.
        if (authSocket >= 0) {
            authIndex = n;
            fds[n++] = {authSocket, POLLIN, 0};
        }
        if (acctSocket >= 0) {
            acctIndex = n;
            fds[n++] = {acctSocket, POLLIN, 0};
        }
        if (socketPair[0] >= 0) {
            wakeIndex = n;
            fds[n++] = {socketPair[0], POLLIN, 0};
        }
        int ready = ::poll(fds, static_cast<nfds_t>(n), WAIT_MS);
        // Checked again after the wait, so that an exit request is not followed by another round
        // of answers and resends.
        if (!running)
            break;
        if (ready > 0) {
            if (authIndex >= 0 && (fds[authIndex].revents & POLLIN))
                processAuthResponse(buffer.get(), RadiusPacket::BUFFER_SIZE);
            if (acctIndex >= 0 && (fds[acctIndex].revents & POLLIN))
                processAcctResponse(buffer.get(), RadiusPacket::BUFFER_SIZE);
            if (wakeIndex >= 0 && (fds[wakeIndex].revents & POLLIN)) {
                // The bytes must be consumed, or poll would keep reporting the pair as readable
                // and the loop would spin.
                char drain[16];
                readSocketPair(drain, sizeof drain);
            }
        }
        // Runs on each pass, also when poll timed out. Coming after the reads, it does not resend
        // a request whose answer was just accepted, and it can reuse the buffer.
        processPendingRequests(buffer.get(), RadiusPacket::BUFFER_SIZE);
    }
}

// Reads one datagram and its sender. Returns -1 on error or for a closed socket; callers treat an
// empty datagram the same way.
int Radius::receive(int socket, char* buffer, unsigned size, sockaddr_in& from)
{
    if (socket < 0)
        return -1;
    socklen_t fromLength = sizeof from;
    memset(&from, 0, sizeof from);
    // Does not block even if the datagram poll announced is gone, which would otherwise hold up
    // the resends.
    ssize_t n = ::recvfrom(socket, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
    return n < 0 ? -1 : static_cast<int>(n);
}

// Finds the pending request that an answer belongs to, by kind, identifier and then the packet's
// own check. The caller must hold clientMutex; the returned packet is still in the list, and the
// caller removes it with deleteRadiusPacket. On null, result does not describe any request.
RadiusPacket* Radius::matchAnswer(char const* buffer, int length, bool accounting, int& result)
{
    result = RadiusPacket::RESULT_INVALID;
    // The identifier is the second byte, so shorter datagrams cannot be matched.
    if (length < 2)
        return nullptr;
    unsigned char id = static_cast<unsigned char>(buffer[1]);
    bool candidate = false;
    // Identifiers are drawn at random, so two pending requests of one kind
    // may share one: each is tried until one takes the answer.
    for (RadiusPacket* p : pending) {
        bool isAccounting = p->getLastCmd() != RadiusPacket::AUTH;
        if (isAccounting != accounting || p->getLastId() != id)
            continue;
        candidate = true;
        result = p->recvResponse(buffer, length, currentSecret);
        if (result == RadiusPacket::RESULT_ACCEPTED || result == RadiusPacket::RESULT_REJECTED)
            return p;
    }
    // A failed check keeps the request waiting: anyone can send a forged answer, the server's may still come.
    if (candidate) {
        if (accounting)
            QV_LOG(DEBUG, "Radius accounting response error");
        else
            QV_LOG(DEBUG, "Radius authentication response error");
    }
    return nullptr;
}

// Handles one datagram from the authentication socket: a request sent by the server, or the answer
// to one of ours. It is received before clientMutex is taken, so the lock covers only the
// processing.
void Radius::processAuthResponse(char* buffer, unsigned size)
{
    sockaddr_in from;
    int n = receive(authSocket, buffer, size, from);
    if (n <= 0)
        return;
    Lock lock(clientMutex);
    if (authChannel == nullptr)
        return;
    unsigned char code = static_cast<unsigned char>(buffer[0]);
    // Told apart by the code byte, since server requests share this socket with answers and have
    // no pending entry to match.
    if (code == RadiusPacket::UPDATE_REQUEST || code == RadiusPacket::CUTLINE_REQUEST) {
        processServerRequest(buffer, n, from);
        return;
    }
    int result = 0;
    RadiusPacket* p = matchAnswer(buffer, n, false, result);
    if (p == nullptr)
        return;
    int port = p->getPort();
    int channel = p->getChannel();
    if (result == RadiusPacket::RESULT_ACCEPTED) {
        QV_LOG(DEBUG, "Radius authentication accept received for port " << port << " ch " << channel);
        // A device request has no line, so there is no event to replay and no status to restore;
        // its port must not be used as an index.
        if (port != RadiusPacket::DEVICE_PORT) {
            if (p->getLastEvent() == Event::PHONE_OFF_HOOK_UNAUTHED)
                EventManager::getInstance()->postEvent(new EventOffHook(port, channel));
            else if (p->getLastEvent() == Event::PHONE_FLASH_UNAUTHED)
                EventManager::getInstance()->postEvent(new EventFlash(port, channel));
            if (RadiusLines* lines = RadiusLines::get())
                lines->setStatus(port, channel, parkedStatus[port][channel]);
        }
    } else {
        QV_LOG(WARNING, "Radius authentication rejected on port " << port << " ch " << channel);
    }
    // Last, because the port, channel and event are read from the packet above. A reject ends the
    // request as well, without a retry.
    deleteRadiusPacket(p);
}

// Counterpart for the accounting socket. No line waits for these answers, so an accept or a reject
// merely takes the request off the list.
void Radius::processAcctResponse(char* buffer, unsigned size)
{
    sockaddr_in from;
    int n = receive(acctSocket, buffer, size, from);
    if (n <= 0)
        return;
    Lock lock(clientMutex);
    if (acctChannel == nullptr)
        return;
    unsigned char code = static_cast<unsigned char>(buffer[0]);
    // Server requests are acted on only when they arrive on the authentication socket.
    if (code == RadiusPacket::UPDATE_REQUEST || code == RadiusPacket::CUTLINE_REQUEST)
        return;
    int result = 0;
    RadiusPacket* p = matchAnswer(buffer, n, true, result);
    if (p == nullptr)
        return;
    if (result == RadiusPacket::RESULT_ACCEPTED)
        QV_LOG(DEBUG, "Radius accounting accept received for port " << p->getPort() << " ch " << p->getChannel());
    else
        QV_LOG(DEBUG, "Radius accounting response error");
    deleteRadiusPacket(p);
}

// Compares the IPv4 address alone with those resolved in init, both in network byte order.
bool Radius::fromConfiguredServer(sockaddr_in const& from) const
{
    for (int i = 0; i < SERVERS; ++i) {
        if (serverAddress[i] != 0 && serverAddress[i] == from.sin_addr.s_addr)
            return true;
    }
    return false;
}

// Acts on an update or cut-line request once three checks have passed: a verification secret is
// set, the sender is a configured server, and the digest matches. The caller has made sure there
// is at least one byte and holds clientMutex.
void Radius::processServerRequest(char const* buffer, int length, sockaddr_in const& from)
{
    if (requestSecret == nullptr || *requestSecret == '\0') {
        QV_LOG(DEBUG, "Radius: server request ignored, no verification secret set");
        return;
    }
    if (!fromConfiguredServer(from)) {
        char address[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
        QV_LOG(INFO, "Radius: server request from " << address << " ignored, not a configured Radius server");
        return;
    }
    if (static_cast<unsigned char>(buffer[0]) == RadiusPacket::UPDATE_REQUEST) {
        if (checkUpdateRequest(buffer, length))
            updateServer();
        return;
    }
    // A failed check comes back as DEVICE_PORT, which must lie outside 0 to PORTS - 1 for the
    // range test to drop it.
    int port = checkCutLineRequest(buffer, length);
    if (port < 0 || port >= PORTS)
        return;
    for (int channel = 0; channel < CHANNELS; ++channel) {
        // Channels without a started call get no event. The accounting state is left alone here;
        // the handling of call-end events in processEvent sends the stop and resets it.
        if (acctState[port][channel] == ACCT_STARTED)
            EventManager::getInstance()->postEvent(new EventCallFailedInComm(port, channel));
    }
}

// Checks with requestSecret, not with the secret of the current server. Only the two named errors
// refuse the request.
bool Radius::checkUpdateRequest(char const* packet, int length)
{
    RadiusPacket::ServerCheck check =
        RadiusPacket::checkUpdate(reinterpret_cast<unsigned char const*>(packet), length, requestSecret);
    if (check == RadiusPacket::SERVER_REQUEST_BAD_LENGTH) {
        QV_LOG(INFO, "Received invalid length of Radius Update Request");
        return false;
    }
    if (check == RadiusPacket::SERVER_REQUEST_BAD_DIGEST) {
        QV_LOG(INFO, "Received invalid digest in Radius Update Request");
        return false;
    }
    QV_LOG(INFO, "Received Radius Update Request");
    return true;
}

// Returns the port to cut, taken from the request by checkCutLine, or DEVICE_PORT when length or
// digest is wrong.
int Radius::checkCutLineRequest(char const* packet, int length)
{
    int port = RadiusPacket::DEVICE_PORT;
    RadiusPacket::ServerCheck check =
        RadiusPacket::checkCutLine(reinterpret_cast<unsigned char const*>(packet), length, requestSecret, port);
    if (check == RadiusPacket::SERVER_REQUEST_BAD_LENGTH) {
        QV_LOG(INFO, "Received invalid length of Radius CutLine Request");
        return RadiusPacket::DEVICE_PORT;
    }
    if (check == RadiusPacket::SERVER_REQUEST_BAD_DIGEST) {
        QV_LOG(INFO, "Received invalid digest in Radius CutLine Request");
        return RadiusPacket::DEVICE_PORT;
    }
    QV_LOG(INFO, "Received Radius CutLine Request on port " << port);
    return port;
}

// Resends, moves to another server or drops each request whose time is up. With 3 transmissions
// and a time-out of 2, sends at 100, 102 and 104 are followed by a decision at 106.
void Radius::processPendingRequests(char* buffer, unsigned size)
{
    (void)size;  // every packet is prepared in a BUFFER_SIZE buffer
    Lock lock(clientMutex);
    long now = static_cast<long>(qv_time());
    for (auto it = pending.begin(); it != pending.end();) {
        RadiusPacket* p = *it;
        if (now < p->getTimeout()) {
            ++it;
            continue;
        }
        // All transmissions to this server are used up. The branches that keep the packet reset
        // its count but not its time-out, so it is already due and goes to the new server on the
        // next pass.
        if (p->getRetry() >= transmissions) {
            if (p->getServerRetry() < SERVERS && p->getServer() != currentServer) {
                // Another request has switched the client since this one
                // was last sent: it follows to the current server instead
                // of switching back to the one that failed.
                p->resetRetry();
                p->incServerRetry();
                ++it;
            } else if (p->getServerRetry() < SERVERS) {
                // The slot number wraps round to 0 after the last. This replaces the channels for
                // all requests, not just this one.
                if (getMsgChannel((currentServer + 1) % SERVERS)) {
                    QV_LOG(INFO, "Radius::processPendingRequests, Switch Radius server");
                    p->resetRetry();
                    p->incServerRetry();
                    ++it;
                } else {
                    QV_LOG(INFO, "Radius::processPendingRequests, No other Radius server configured");
                    delete p;
                    // erase returns the following element, so the loop must not advance again on
                    // this path.
                    it = pending.erase(it);
                }
            } else {
                if (p->getLastCmd() == RadiusPacket::AUTH)
                    QV_LOG(WARNING, "Radius::processPendingRequests, Radius authentication retry failed on port "
                                        << p->getPort() << " ch " << p->getChannel());
                QV_LOG(WARNING, "Radius::processPendingRequests, Both Radius servers failed");
                delete p;
                it = pending.erase(it);
            }
            continue;
        }
        // A start whose call began at 980 carries delay 20 at 1000 and 25 when resent at 1005.
        // Other commands keep the time they were given.
        RadiusPacket::RadiusCmd cmd = p->getLastCmd();
        // The delay counts from the start of the request's own call: the
        // channel's start time is 0 once that call has ended, and another
        // call's later.
        if (cmd == RadiusPacket::ACCT_START)
            p->setTime(static_cast<int>(now - p->getCallStart()));
        // Built afresh for each send, because the secret may have changed with the server.
        int length = p->prepareReq(buffer, cmd, currentSecret);
        if (length > 0) {
            if (UDPMessageChannel* ch = channelFor(cmd))
                ch->send(buffer, static_cast<unsigned>(length));
        }
        // Counted and rescheduled even if nothing could be built or sent, so such a request still
        // reaches its limit and leaves the list.
        p->setServer(currentServer);
        p->incRetry();
        p->setTimeout(now + timeout);
        ++it;
    }
}

// Sends an authentication request for the device itself, at the start of run and after a valid
// update request. PHONE_ON_HOOK is a neutral event type here: processAuthResponse replays only
// off-hook and flash.
void Radius::updateServer()
{
    Lock lock(clientMutex);
    if (authChannel == nullptr)
        return;
    sendNewRequest(RadiusPacket::DEVICE_PORT, RadiusPacket::DEVICE_CHANNEL, RadiusPacket::AUTH, 0,
                   Event::PHONE_ON_HOOK);
}

// Returns the first pending request with the identifier in byte 1, of either kind, so the buffer
// needs at least two bytes. The packet remains owned by the list.
RadiusPacket* Radius::findRadiusPacket(char* packet)
{
    Lock lock(clientMutex);
    unsigned char id = static_cast<unsigned char>(packet[1]);
    for (RadiusPacket* p : pending) {
        if (p->getLastId() == id)
            return p;
    }
    return nullptr;
}

// The list takes ownership of the packet.
void Radius::addRadiusPacket(RadiusPacket* packet)
{
    Lock lock(clientMutex);
    pending.push_back(packet);
}

// Unlinks and frees the packet. It must not be called from inside a loop over pending, whose
// iterator it would invalidate.
void Radius::deleteRadiusPacket(RadiusPacket* packet)
{
    Lock lock(clientMutex);
    pending.remove(packet);
    delete packet;
}

int Radius::getCurrentServer()
{
    Lock lock(clientMutex);
    return currentServer;
}

// Counts authentication, accounting and device requests together.
int Radius::getPendingCount()
{
    Lock lock(clientMutex);
    return static_cast<int>(pending.size());
}

// A line out of range reads as ACCT_NONE instead of indexing past the table.
int Radius::getAcctState(int port, int channel)
{
    if (port < 0 || port >= PORTS || channel < 0 || channel >= CHANNELS)
        return ACCT_NONE;
    Lock lock(clientMutex);
    return acctState[port][channel];
}
