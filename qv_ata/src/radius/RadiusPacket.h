// One RADIUS request of the RADIUS client with everything needed to put it
// on the wire and to check the answer: the request and reply lists, the
// packing of attributes (vendor-specific attributes, User-Password hiding),
// the request and response authenticators, and which attributes each kind
// of request carries. The format is RFC 2865 (access) and RFC 2866
// (accounting); MD5 and the random bytes come from OpenSSL.
//
//   RadiusPacket* p = new RadiusPacket(port, channel, 0);
//   char buffer[RadiusPacket::BUFFER_SIZE];
//   int length = p->prepareReq(buffer, RadiusPacket::AUTH, secret);
//   if (length > 0) send(buffer, length) ...
//   ... a datagram arrives ...
//   int result = p->recvResponse(datagram, received, secret);  // 0 accept, 3 reject
//
// A request list is built at the first preparation and kept; every later
// preparation (retransmission, or first transmission to the other server)
// packs the same list again, replacing only Acct-Delay-Time of an
// accounting start. A packet never exceeds BUFFER_SIZE: a request whose
// attributes would not fit is refused (prepareReq gives -1) and must not be
// sent.
//
// Server-initiated requests (Update, code 100; CutLine, code 101) are
// checked by the two static functions at the end; their authenticator is an
// MD5 over constant content with the verification secret, so a captured
// request can be replayed: the format has no room for more.
//
// Thread safety: a packet is used by one thread at a time (the main thread
// builds and first sends it, then hands it to the client's pending list).
// The static functions keep no state.
#pragma once

#include "Event.h"
#include "RadiusDict.h"

#include <ctime>

// The packet as it lies in the send or receive buffer: code, identifier,
// length (big-endian, header included), authenticator, then the
// attributes. Bytes only, so it overlays any buffer.
struct pw_auth_hdr {
    unsigned char code;
    unsigned char id;
    unsigned char length[2];
    unsigned char vector[16];
};

class RadiusPacket {
public:
    enum RadiusCmd {
        AUTH = 0,        // Access-Request
        ACCT_START = 1,  // Accounting-Request, Start
        ACCT_STOP = 2,   // Accounting-Request, Stop
    };
    enum Code {
        ACCESS_REQUEST = 1,
        ACCESS_ACCEPT = 2,
        ACCESS_REJECT = 3,
        ACCOUNTING_REQUEST = 4,
        ACCOUNTING_RESPONSE = 5,
        UPDATE_REQUEST = 100,
        CUTLINE_REQUEST = 101,
    };
    // recvResponse results.
    enum Result {
        RESULT_ACCEPTED = 0,
        RESULT_REJECTED = 3,
        RESULT_SHORT = -1,    // fewer bytes than a header or than its length field
        RESULT_INVALID = -2,  // failed the check, or a code that is no answer
    };
    static const int BUFFER_SIZE = 1500;
    static const int HEADER_SIZE = 20;
    static const int AUTH_VECTOR_LENGTH = 16;
    static const int MAX_LENGTH = 4096;
    // Port and channel of the device request.
    static const int DEVICE_PORT = 16;
    static const int DEVICE_CHANNEL = 2;
    // Passwords are hidden in at most three blocks.
    static const int MAX_PASSWORD = 48;
    // The product's port count, sent as vendor attribute 62.
    static const int PORT_COUNT = 16;

    RadiusPacket(int port, int channel, int time);
    ~RadiusPacket();
    RadiusPacket(RadiusPacket const&) = delete;
    RadiusPacket& operator=(RadiusPacket const&) = delete;

    // Fills buffer (BUFFER_SIZE bytes) with the packet for this request and
    // returns its length, or -1 when an attribute cannot be added or the
    // attributes do not fit.
    int prepareReq(char* buffer, RadiusCmd cmd, char const* secret);
    // Checks a datagram of received bytes as the answer to the latest
    // transmission and parses its attributes into the reply list. RESULT_*.
    int recvResponse(void const* reply, int received, char const* secret);

    // The reply's checks in order (length field 20-4096, room in the buffer,
    // identifier, authenticator MD5(code id length requestAuth attributes
    // secret)); 0, or -2 with a debug log line. The reply is not changed.
    static int checkReply(pw_auth_hdr const* reply, int bufferSize, char const* secret,
                          unsigned char const* requestAuth, unsigned char identifier);
    // Writes the attributes of list behind the header of packet (capacity
    // bytes of room there), hiding a Password with secret and the packet's
    // authenticator. The number of bytes written, or -1 when they would not
    // fit or a vendor attribute would not fit its length byte.
    static int packList(value_pair const* list, char const* secret, pw_auth_hdr* packet, int capacity);
    // out = MD5(a || b); a part of length 0 is left out.
    static void md5Calc(unsigned char* out, void const* a, unsigned aLength, void const* b, unsigned bLength);
    // A random byte from the cryptographically secure source.
    static unsigned char genRandom8();

    // Server-initiated requests of n received bytes, checked with the
    // verification secret (which must be set).
    enum ServerCheck {
        SERVER_REQUEST_VALID = 1,
        SERVER_REQUEST_BAD_LENGTH = 0,
        SERVER_REQUEST_BAD_DIGEST = -1,
    };
    // Update: Length exactly 20, authenticator MD5 of the 20 bytes with a
    // zero authenticator followed by the secret.
    static ServerCheck checkUpdate(unsigned char const* packet, int n, char const* secret);
    // CutLine: Length 20 up to n, the authenticator over Length bytes. On a
    // valid request port is the value of a first attribute of type 28 and
    // length 6 (0-15), or 16 when there is none or it names no port.
    static ServerCheck checkCutLine(unsigned char const* packet, int n, char const* secret, int& port);

    // Accessors.
    unsigned char getLastId() const { return identifier; }
    unsigned char getCode() const { return code; }
    void setTimeout(long value) { timeout = value; }
    long getTimeout() const { return timeout; }
    void incRetry() { ++retry; }
    int getRetry() const { return retry; }
    void resetRetry() { retry = 0; }
    int getPort() const { return port; }
    int getChannel() const { return channel; }
    void setTime(int value) { time = value; }
    int getTime() const { return time; }
    RadiusCmd getLastCmd() const { return lastCmd; }
    void setLastEvent(Event::EventType event) { lastEvent = event; }
    Event::EventType getLastEvent() const { return lastEvent; }
    int getServerRetry() const { return serverRetry; }
    void incServerRetry() { ++serverRetry; }
    // Wall-clock second at which the call of an accounting start began
    // (its delays are counted from it).
    void setCallStart(long value) { callStart = value; }
    long getCallStart() const { return callStart; }
    // The server (0 or 1) the request was last sent to.
    void setServer(int value) { server = value; }
    int getServer() const { return server; }
    bool isBuilt() const { return built; }
    value_pair const* getRequestList() const { return requestList; }
    value_pair const* getReplyList() const { return replyList; }

private:
    bool buildRequestList(RadiusCmd cmd);
    // Header, attributes and (accounting) authenticator of a new
    // transmission with a new identifier. The length, or -1.
    int packNew(char* buffer, char const* secret);
    int packAgain(char* buffer, char const* secret);

    int port;
    int channel;
    value_pair* requestList;
    value_pair* replyList;
    unsigned char code;
    unsigned char identifier;
    unsigned char requestAuth[AUTH_VECTOR_LENGTH];
    long timeout;
    int retry;
    int time;
    RadiusCmd lastCmd;
    Event::EventType lastEvent;
    int serverRetry;
    long callStart;
    int server;
    bool built;
};
