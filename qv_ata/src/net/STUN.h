// The classic STUN client (RFC 3489) of qv_ata, a singleton.
//
//  - NAT type detection at start-up (tests I to III with CHANGE-REQUEST);
//    the result goes to the run-time key ":80" as its text.
//  - The public address and port of a UDP socket another component owns
//    (signalling control asks before it advertises the SIP or RTP socket).
//    A socket that a running SIP stack reads is not read here: the stack's
//    loop hands the answer over (takeAnswer) and goes on handling the SIP
//    datagrams that arrive meanwhile.
//  - A periodic public address check that posts NET_PUBLIC_IP_CHANGE.
//  - A connectivity probe for the network monitor: does the server answer?
//
// Answers are accepted only when they carry the request's transaction ID and
// come from where the request asked the answer to come from: a test II
// answer (change address and port) from the server's CHANGED-ADDRESS, a test
// III answer (change port) from the server's address on the changed port,
// every other answer from the server that was asked. Anything else arriving
// on the socket is dropped while the wait goes on.
//
// Addresses: serverIP/changedIP are 32-bit values in host byte order; the
// mapped and public addresses are two 16-bit halves in host byte order, most
// significant first.
//
// Thread safety: detection and the probe run on the main thread, the address
// checks on signalling control's threads; one mutex serialises every
// operation that uses the shared buffer and transaction ID (a detection
// holds it for up to about 24 s). The getters read single fields unlocked.
#pragma once

#include "PMutex.h"

#include <netinet/in.h>

class STUN {
public:
    enum NAT_TYPE {
        OPEN_INTERNET = 0,
        FULL_CONE_NAT = 1,
        RESTRICTED_CONE_NAT = 2,
        PORT_RESTRICTED_CONE_NAT = 3,
        SYMMETRIC_NAT = 4,
        SYMMETRIC_UDP = 5,
        UDP_BLOCKED = 6,
    };
    enum STUN_SERVER {
        CONFIGURED_SERVER = 0,
        CHANGED_SERVER = 1,
    };
    // The stages of a NAT type detection, named after the tests of RFC 3489
    // (section 10.1) that they send.
    enum DETECTION_STAGE {
        TEST_I = 0,                  // Test I to the server
        TEST_II_NO_NAT = 1,          // Test II after Test I mapped to our own address
        TEST_II_BEHIND_NAT = 2,      // Test II after Test I mapped elsewhere
        TEST_I_CHANGED_ADDRESS = 3,  // Test I to the server's changed address
        TEST_III = 4,                // Test III
        DETECTION_STAGES,
    };

    static const int BUFFER_SIZE = 128;
    static const int TRIES = 3;  // waits of 1, 2 and 3 s

    // What a Binding Response tells (parseResponse).
    struct Response {
        bool hasMapped;
        unsigned short mappedIP[2];
        unsigned short mappedPort;
        bool hasChanged;
        unsigned int changedIP;  // host byte order
        unsigned short changedPort;
    };

    static STUN* getInstance();
    static void deleteInstance();

    // Server address: a dotted address, or a name looked up through the
    // resolver. False (nothing changed) when the name does not resolve.
    bool init(char const* host, unsigned short port);
    // NAT type detection; writes the type's text to ":80".
    void startDetection();
    // Public address of the caller's bound UDP socket. On true, mappedPort
    // holds the mapped port and ip (when given) the mapped address halves;
    // on false mappedPort is 0 and ip untouched. The port argument is not used.
    bool checkIPAndPort(int sock, unsigned short port, unsigned short* ip, unsigned short& mappedPort);
    // The same for a socket that another thread reads (a running SIP
    // stack's): the answer comes through takeAnswer, nothing is read here.
    bool checkIPAndPortOfReadSocket(int sock, unsigned short* ip, unsigned short& mappedPort);
    // The reader of such a socket: a datagram that arrived on sock. True
    // when it is a Binding Response with the transaction ID of a check
    // waiting on sock, which then has it; the reader drops it. Anything
    // else is the reader's (false). Never waits for a check in progress.
    static bool takeAnswer(int sock, char const* data, int length, sockaddr_in const& from);
    // Posts NET_PUBLIC_IP_CHANGE when the public address changed.
    void checkPublicIP();
    // Connectivity probe: true when the server answered.
    bool isSTUNServerResponding();

    static char const* getNATType(NAT_TYPE type);
    // "Test I", "Test II (no NAT)", "Test II (behind NAT)", "Test I to the
    // changed address", "Test III"; "Unknown stage" for any other value.
    static char const* getStageName(DETECTION_STAGE stage);
    NAT_TYPE getType() const { return type; }
    unsigned short const* getPublicIP() const { return publicIP; }
    int getInitConnectivityMissCount() const { return missCount; }

    // A Binding Response of len bytes (of a datagram of received bytes; more
    // than len when it was cut to the buffer). False unless it is a Binding
    // Response with this transaction ID (8 words, network order as sent),
    // whose lengths are consistent and which holds a MAPPED-ADDRESS.
    static bool parseResponse(unsigned char const* buf, int len, int received,
                              unsigned char const* transactionID, Response& out);

private:
    STUN();
    ~STUN();
    STUN(const STUN&) = delete;
    STUN& operator=(const STUN&) = delete;

    enum WAIT_FOR {
        ANY_DATAGRAM,   // the probe: the transaction ID from the server is enough
        BINDING_ANSWER, // a parsed Binding Response
    };

    // One test: up to three sends to dest, each followed by a wait of 1, 2,
    // 3 s (ClockWait) for an acceptable answer from (fromIP, fromPort). With
    // handedOver the socket is read by another thread, which hands the
    // answers over (takeAnswer).
    bool runTest(int sock, unsigned int flags, STUN_SERVER dest, unsigned int fromIP,
                 unsigned short fromPort, WAIT_FOR what, Response& answer, bool handedOver = false);
    // A datagram of received bytes (the first BUFFER_SIZE of them in
    // buffer) from `from`: the answer the test waits for?
    bool acceptable(int received, sockaddr_in const& from, unsigned int fromIP, unsigned short fromPort,
                    WAIT_FOR what, Response& answer);
    bool checkIPAndPort(int sock, unsigned short* ip, unsigned short& mappedPort, bool handedOver);
    // The test of the current stage on a fresh socket; sets the next stage
    // and returns true, or sets the type and returns false when the
    // detection has its result.
    bool runStage();
    // The stage after an answered Test I: Test II, with or without a NAT.
    void afterTestI(Response const& answer);
    // After an answered Test I to the changed address: true for Test III,
    // false with "Symmetric NAT".
    bool afterTestIChangedAddress(Response const& answer);
    int buildRequest(unsigned int flags);
    // A UDP socket bound to localPort (drawn when 0) or to a port drawn in
    // 10000..59999 (checks); -1 when none can be made.
    int openDetectionSocket();
    static int openRandomSocket();
    // The network monitor's WAN address.
    static void wanAddress(unsigned short out[2]);

    NAT_TYPE type;
    DETECTION_STAGE stage;
    unsigned short localPort;
    unsigned int serverIP;
    unsigned short serverPort;
    unsigned int changedIP;
    unsigned short changedPort;
    unsigned char buffer[BUFFER_SIZE];
    unsigned char transactionID[16];
    unsigned short mappedIP[2];
    unsigned short mappedPort;
    unsigned short publicIP[2];
    unsigned short publicPort;
    int missCount;
    PMutex mutex;

    static STUN* instance;
};
