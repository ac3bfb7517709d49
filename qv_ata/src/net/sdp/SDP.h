// A session description (RFC 4566) shared by the SIP stack, signalling
// control, call control and the voice device layer: a libosip2 sdp_message
// plus what the call settles (negotiated codec, packet time, RFC 2833 off
// mark, SRTP status).
//
// Building an offer:
//   SDP* sdp = SDP::create("192.0.2.1", "alice", sessionId, version);
//   SDPMedia media(SDPPayload::MEDIA_AUDIO, "192.0.2.1", 4000, 20, SDPMedia::MODE_SENDRECV);
//   media.addPayload(new SDPPayload(SDPPayload::PCMU, 0));
//   sdp->addMedia(&media);
//   char* body = sdp->getString();   // free with osip_free
//   SDP::release(sdp);
//
// Answering a received description:
//   SDP* offer = SDP::create(request);          // from the SIP message body
//   SDPMedia* peer = offer->getSupportedMedia();
//   SDPMedia* answer = SDP::negotiate(peer, local, firstMatch);
//   mine->addMedia(answer, offer);
//   delete answer; delete peer;                  // before the offer goes
//
// Sharing: a new SDP has one reference, its creator's. Every holder that
// keeps the pointer takes a reference with use() and gives it back with
// SDP::release(), which destroys the object with the last reference. release
// runs under call control's SDP lock (main hands it over with
// setReleaseMutex; until then a lock of the SDP code's own serves), so two
// holders releasing at once never both destroy. A holder may call use() only while it holds a reference
// itself (or while a lock keeps another holder's reference alive).
//
// Everything else is unlocked: the builder or negotiator writes it before the
// pointer is shared, and it is only read afterwards.
#pragma once

#include "SDPMedia.h"
#include "SDPPayload.h"

#include <atomic>
#include <memory>

class PMutex;
struct osip_message;
struct sdp_message;

class SDP {
public:
    // Empty: no description, no codec, packet time 0, one reference.
    SDP();
    // init with address as origin and connection address.
    SDP(char const* address, char const* user, int sessionId, int version);
    SDP(char const* originAddress, char const* connectionAddress, char const* user,
        int sessionId, int version);
    // Frees the description and the negotiated codec. Shared descriptions go
    // through release() instead.
    ~SDP();
    SDP(SDP const&) = delete;
    SDP& operator=(SDP const&) = delete;

    static SDP* create(char const* address, char const* user, int sessionId, int version);
    static SDP* create(char const* originAddress, char const* connectionAddress,
                       char const* user, int sessionId, int version);

    // Parses the session description of a received SIP message: the first
    // body that parses, when the message is application/sdp (or carries a
    // Mime-Version header, which leaves the content type unexamined). A new
    // SDP with one reference, or null.
    //
    // The message is a SIPMessage wrapper (SIPRequest, SIPResponse); the
    // parser needs nothing of it but its libosip2 message (getMessage()).
    template <class Message>
    static SDP* create(Message* message)
    {
        return create(message ? message->getMessage() : static_cast<osip_message*>(nullptr));
    }
    static SDP* create(osip_message* message);

    // A fresh description: version 0; origin user ("-" when none or empty),
    // session id, version, IN IP4 origin address; session name "SIP Call";
    // connection IN IP4 connection address; time 0 0. Clears the negotiated
    // codec, the RFC 2833 mark and the packet time.
    void init(char const* originAddress, char const* connectionAddress, char const* user,
              int sessionId, int version);

    // Appends the media line of media (kind from its negotiated codec) with
    // its attributes. position is the index callers expect the line to take,
    // the number of lines the description already holds; libosip2 only
    // appends, so the line and its attributes always go to the end. False
    // when nothing was written (video, no description).
    bool addMedia(SDPMedia* media, int position);
    // The first media line of an offer.
    bool addMedia(SDPMedia* media) { return addMedia(media, 0); }
    // Answers every media line of offer in order: a line of media's type is
    // written from media, any other line is refused (port 0, the offer
    // line's protocol and formats, no attributes).
    bool addMedia(SDPMedia* media, SDP* offer);

    // The description rendered by libosip2 (CRLF lines); free with osip_free.
    // Null without a description or when rendering fails.
    char* getString();

    // The media line the system uses: the audio line unless its port is 0 or
    // it asks to switch to fax, else the image line, else that audio line. A
    // new media the caller deletes (before this SDP goes), or null.
    SDPMedia* getSupportedMedia();

    // Offer/answer: the answer to the peer's media line from the local one
    // (codecs, direction, packet time, T.38 values, SRTP). firstMatch keeps
    // only the first common voice codec (events still follow). A new media
    // the caller deletes, or null (either media null, or video).
    static SDPMedia* negotiate(SDPMedia* peer, SDPMedia* local, bool firstMatch);

    sdp_message* getSDP() const { return description; }
    SDPPayload* getEncType() const { return encType.get(); }
    // Replaces the negotiated codec by a copy; ignored for null or a codec of
    // frame length 0.
    void setEncType(SDPPayload const* payload);
    unsigned short getPTime() const { return ptime; }
    void setPTime(unsigned short ms) { ptime = ms; }
    bool getDisableRFC2833() const { return disableRFC2833; }
    void setDisableRFC2833(bool off) { disableRFC2833 = off; }
    SDPMedia::SRTP_STATUS getSrtpStatus() const { return srtpStatus; }
    void setSrtpStatus(SDPMedia::SRTP_STATUS status) { srtpStatus = status; }
    int getRefCount() const { return refCount.load(); }

    // Takes one more reference.
    void use() { refCount.fetch_add(1); }
    // Gives one reference back under call control's SDP lock, destroying the
    // object with the last one, and clears the caller's pointer. Null is left
    // alone.
    static void release(SDP*& sdp);
    // The lock release takes: call control's SDP lock, which main sets
    // before any description exists.
    static void setReleaseMutex(PMutex* mutex);

private:
    bool addAudio(SDPMedia* media);
    bool addImage(SDPMedia* media);

    sdp_message* description;  // owned
    std::unique_ptr<SDPPayload> encType;
    unsigned short ptime;
    bool disableRFC2833;
    std::atomic<int> refCount;
    SDPMedia::SRTP_STATUS srtpStatus;
};
