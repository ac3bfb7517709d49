// The RADIUS client of qv_ata: a singleton with a thread of its own and the
// event listener "Radius".
//
// When a RADIUS server is configured (keys 4550-4559; server 0 or 1 has an
// address that is set and not empty), main creates the client and starts
// its thread. It then
//  - authenticates every off-hook and hook flash before call control sees
//    it: PHONE_OFF_HOOK_UNAUTHED / PHONE_FLASH_UNAUTHED send an
//    Access-Request and park the line at CALL_ENDING; an Access-Accept posts
//    PHONE_OFF_HOOK / PHONE_FLASH and gives the line its status back, an
//    Access-Reject leaves it parked until on-hook;
//  - accounts calls (RFC 2866): a start on CALL_STARTED, a stop when the
//    call ends, a stop with session time 0 on on-hook after an
//    authenticated off-hook that led to no call;
//  - sends the device request (versions, MAC address, port users) at start
//    and on a server's Update request;
//  - retransmits after the time-out (key 4558) up to the transmissions per
//    server (key 4559), then moves to the other server;
//  - obeys a server's CutLine request by posting CALL_FAILED_IN_COMM for
//    the port's accounted calls.
//
// A server whose authentication (accounting) port is 0 gets no
// authentication (accounting) channel: off-hooks and flashes then pass
// unauthenticated (calls go unaccounted). When the client's sockets cannot
// be bound it logs it and runs without channels, so lines are never left
// parked; its thread then waits on nothing but its wake-up.
//
// Server-initiated requests (Update 100, CutLine 101) are accepted only on
// the authentication socket, from the address of a configured server, and
// only with the verification secret of the store key "radius_request_secret"
// (no built-in value; without it they are ignored). A datagram with code 100
// or 101 is never taken as an answer. An answer that fails its check is
// dropped and the request keeps waiting and retrying.
//
// Hooks: the line statuses, the caller flag and the last numbers come from
// call control through RadiusLines (installed by main before the client is
// created).
//
// Threads: processEvent runs on the main thread (creating, preparing,
// sending and recording new requests, moving per-line state, parking
// lines); run() on the client's thread (answers, retransmissions, server
// switches, posting events, restoring parked lines). One recursive mutex
// (clientMutex) guards the pending list, the channels, the current secret
// and the per-line fields. Time is the wall clock of qv_time(), so tests
// move it. SYS_EXIT ends the thread at once (a byte through its wake-up
// pair); the thread object then deletes itself, deleting every pending
// request unsent and closing its sockets.
#pragma once

#include "EventListener.h"
#include "PMutex.h"
#include "PThread.h"
#include "RadiusPacket.h"

#include <ctime>
#include <list>
#include <netinet/in.h>

class UDPMessageChannel;

class Radius : public PThread, public EventListener {
public:
    static const int PORTS = 16;
    static const int CHANNELS = 2;
    static const int SERVERS = 2;
    // The store key of the verification secret of server requests.
    static char const* const REQUEST_SECRET_KEY;

    enum AcctState {
        ACCT_NONE = 0,        // nothing open
        ACCT_AUTH_SENT = 1,   // authentication sent for an off-hook or flash
        ACCT_STARTED = 2,     // accounting started
    };

    // On the first call creates the client (registers "Radius" with the
    // event bus) and runs init(); later calls return it.
    static Radius* getInstance();
    // True while a client exists (until its thread object is deleted).
    static bool hasInstance();

    // Binds both sockets and opens the channels towards server 0 (else
    // server 1); false when a socket cannot be bound.
    bool init();
    // Channels towards this server (0 or 1), which becomes the current one;
    // false (nothing changed) when it is not configured.
    bool getMsgChannel(int server);

    void run() override;
    void processEvent(Event const* event) override;

    void processAuthResponse(char* buffer, unsigned size);
    void processAcctResponse(char* buffer, unsigned size);
    void processPendingRequests(char* buffer, unsigned size);
    // Sends the device request when there is an authentication channel.
    void updateServer();
    // Server requests of length received bytes, with the logs.
    bool checkUpdateRequest(char const* packet, int length);
    int checkCutLineRequest(char const* packet, int length);

    RadiusPacket* findRadiusPacket(char* packet);
    void addRadiusPacket(RadiusPacket* packet);
    void deleteRadiusPacket(RadiusPacket* packet);

    // State for logs and tests.
    int getCurrentServer();
    int getPendingCount();
    int getAcctState(int port, int channel);

private:
    Radius();
    ~Radius() override;

    // True when server i has an address that is set and not empty.
    static bool configured(int server);
    static int openSocket();
    // A new request, prepared, sent and recorded (main thread, or the
    // client's thread for the device request); caller holds clientMutex.
    void sendNewRequest(int port, int channel, RadiusPacket::RadiusCmd cmd, int time, Event::EventType lastEvent);
    UDPMessageChannel* channelFor(RadiusPacket::RadiusCmd cmd) const;
    // Reads one datagram from the socket; its length, or -1.
    static int receive(int socket, char* buffer, unsigned size, sockaddr_in& from);
    // The pending request of that kind whose identifier matches and which
    // takes the datagram as its valid answer; its result through result.
    RadiusPacket* matchAnswer(char const* buffer, int length, bool accounting, int& result);
    void processServerRequest(char const* buffer, int length, sockaddr_in const& from);
    bool fromConfiguredServer(sockaddr_in const& from) const;
    void wake();

    PMutex clientMutex;
    UDPMessageChannel* authChannel;
    UDPMessageChannel* acctChannel;
    char const* currentSecret;  // owned by the configuration manager
    char const* requestSecret;  // owned by the store; null or empty: none
    int authSocket;
    int acctSocket;
    std::list<RadiusPacket*> pending;
    int timeout;
    int transmissions;
    int currentServer;
    // Resolved addresses of the configured servers (network byte order), 0
    // when not configured or not resolved.
    in_addr_t serverAddress[SERVERS];
    time_t callStartTime[PORTS][CHANNELS];
    int acctState[PORTS][CHANNELS];
    int parkedStatus[PORTS][CHANNELS];
};
