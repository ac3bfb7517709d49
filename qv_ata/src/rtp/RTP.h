// The host-side media endpoint of one call leg of an analog port.
//
// The voice chip carries the call's media itself; this object owns what the
// call needs on the host: the local RTP port offered in SDP (and, when the
// account uses STUN, a bound UDP socket on that port so that the public
// mapping can be learnt), the negotiated session description, the SRTP
// sender keys offered in a=crypto lines, and the packet scrambler of
// special feature 108. It also offers a host media path (send, receive,
// keep-alive through a message channel, with scrambling and SRTP) that the
// rest of the system does not use; a channel is attached with setChannel.
//
// Life: call control makes one per call leg when it places or answers a
// call and hands it to the leg's Call thread, which deletes it when the leg
// ends; signalling control opens its socket for STUN, reads its port and
// SRTP keys while building offers and answers, and gives it the negotiated
// description.
//
//   RTP* rtp = new RTP(port, account->getRtpPort());
//   rtp->setSrtpSenderKey();                       // account has SRTP
//   rtp->openSocketForSTUN();                      // account uses STUN
//   STUN::getInstance()->checkIPAndPort(rtp->getSocket(), rtp->getPort(), ip, mapped);
//   rtp->setSDP(negotiated);                       // takes its own reference
//   ...
//   delete rtp;
//
// Host media path with SRTP: the SRTP context needs the agreed suite and the
// peer's key before the first packet; setSrtpSuite and setSrtpReceiverKey
// derive the session keys as soon as both are known.
//
// Ownership: the endpoint owns its socket, channel, scrambler, SRTP context
// and counted SRTP session; it holds one reference of its description.
//
// Thread safety: no lock of its own; used by call control, signalling
// control and the call threads of its port, one at a time; the description
// pointer alone is atomic (an early-media thread replaces it while the
// others read it). It is replaced only through setSDP; a reader that keeps
// it takes its own reference with SDP::use. SRTP protect and unprotect are serialised by the
// SRTP singleton's mutex.
#pragma once

#include <atomic>

class Crypto;
class MessageChannel;
class SDP;
class SRTPCall;
class SRTPCount;
struct sockaddr_in;

class RTP {
public:
    // The 16-byte keep-alive: an RTP header of version 2, payload type 126,
    // sequence number, timestamp and SSRC 0, and 4 zero bytes of payload.
    static const unsigned KEEPALIVE_LENGTH = 16;
    // Candidates of a random port: an even port from 10000 to 60000.
    static const int RANDOM_PORT_BASE = 10000;
    static const int RANDOM_PORT_SPAN = 50000;

    // fxsPort: the analog port of the call (selects the account);
    // localPort: the RTP port asked for (0: any).
    RTP(int fxsPort, unsigned short localPort);
    // In this order: gives back the counted SRTP session, deletes the
    // scrambler, frees the SRTP context, releases the description, closes
    // the socket and deletes the channel.
    virtual ~RTP();
    RTP(RTP const&) = delete;
    RTP& operator=(RTP const&) = delete;

    // Opens and binds the endpoint's UDP socket and keeps it (a socket open
    // before is closed first).
    virtual void openSocketForSTUN();
    virtual void start(bool);
    // With a description held, closes the socket and deletes the channel;
    // without one, only logs.
    virtual void stop();
    // The host media path. send scrambles (feature 108) and protects (SRTP)
    // the packet in place before sending it through the channel: the
    // buffer needs room for 10 more bytes. receive gets one packet through
    // the channel (length: buffer size in, packet size out), checks and
    // decrypts it (SRTP) and unscrambles it. False when nothing was sent or
    // no valid packet was received.
    virtual bool send(void* packet, unsigned int length);
    virtual bool receive(void* buffer, unsigned int& length);
    // Sends the keep-alive through the channel, neither scrambled nor
    // protected; nothing without a channel.
    virtual void sendKeepAlive();

    // A UDP socket bound to the local port, or to a random even port when
    // that is 0 or taken (the local port then becomes the bound one); IP_TOS
    // from the account. -1 when no socket can be made. Also makes the
    // scrambler of an account with special feature 108.
    int openSocket();
    void closeSocket();

    // Takes a reference on the new description, then releases the held
    // one, so setting the held description again keeps it alive.
    void setSDP(SDP* sdp);
    SDP* getSDP() const { return sdp.load(); }
    int getPort() const { return port; }
    int getSocket() const { return socket; }

    // Creates the SRTP context with both local master keys from the
    // cryptographically secure source and takes one counted SRTP session;
    // nothing when the context exists.
    void setSrtpSenderKey();
    // The 30-byte local master key of suite index 0
    // (AES_CM_128_HMAC_SHA1_80) or 1 (AES_CM_128_HMAC_SHA1_32); null without
    // an SRTP context or for any other index.
    char const* getSrtpSenderKey(int suiteIndex) const;
    // Copies the peer's 30-byte master key into the SRTP context (nothing
    // without one).
    void setSrtpReceiverKey(char const* key);
    // The suite the call agreed (SRTPCall::Suite) for the host media path.
    void setSrtpSuite(int suite);

    // Attaches the channel of the host media path; the endpoint owns it and
    // deletes a channel attached before.
    void setChannel(MessageChannel* channel);
    // The channel's socket address; null without a channel.
    sockaddr_in* getSockAddr();

private:
    // Derives the SRTP session keys once the suite and the peer's key are
    // known.
    void deriveSrtpKeys();

    int socket;
    int fxsPort;
    unsigned short port;
    // Replaced by the early-media thread while the call's threads read it.
    std::atomic<SDP*> sdp;
    MessageChannel* channel;
    Crypto* crypto;
    SRTPCall* srtp;
    SRTPCount* srtpCount;
};
