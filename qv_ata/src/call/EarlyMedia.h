// EarlyMedia: the far end's audio of an outgoing call before it is answered
// (a 180 or 183 with a session description), on the channel's chip coder.
//
// One joinable thread "EarlyMedia" per channel at most. It negotiates SRTP
// and the DTMF method from the early description, starts the chip stream
// through call control's startRTP, restarts it whenever mediaChange hands
// over a newer description, and stops it when stop() is called.
//
// Ownership: call control creates the object (processSigEarlyMedia), keeps
// it in the channel's CallInfo::earlyMedia under the channel's early-media
// lock and is the only one that deletes it: ATACallControl::stopEarlyMedia
// calls stop(), which joins the thread, and then deletes the object. The
// thread never deletes its object and never joins itself.
//
// A thread that finds no usable media in its first description only marks
// the channel's early media stopped (an atomic flag, no lock taken) and
// ends: a stopper may hold the channel's early-media lock while it joins
// this very thread, so the thread must not wait for that lock. The owner's
// next stopEarlyMedia joins and deletes it.
//
// Descriptions: currentSdp and pendingSdp each hold one reference of their
// own; the constructor takes over a reference the caller took for it on the
// early description it has just set into the RTP object, mediaChange one
// the caller took on its argument.
//
// Locks: the caller of mediaChange and stop holds the channel's early-media
// lock; that lock is taken before cond's mutex, and the thread itself takes
// only cond's mutex. cond's mutex guards pendingSdp and the running flag
// between the thread and mediaChange/stop.
#pragma once

#include "PCond.h"
#include "PThread.h"
#include "SIPAccount.h"

class ATACallControl;
class RTP;
class SDP;
class SDPMedia;

class EarlyMedia : public PThread {
public:
    EarlyMedia(int port, int channel, RTP* rtp, bool forceLECOff, bool hasInfo);
    ~EarlyMedia() override;
    EarlyMedia(const EarlyMedia&) = delete;
    EarlyMedia& operator=(const EarlyMedia&) = delete;

    void run() override;
    // Stops the stream and returns once the thread has ended. The object
    // still exists afterwards: the caller (call control) deletes it.
    virtual void stop();
    // A newer early description for the thread (the reference that comes
    // with it is taken over); a pending one not applied yet is released.
    void mediaChange(SDP* sdp);

    // The DTMF method of an early description's media: the account's
    // configured first priority, else RFC 2833 when the far end lists
    // telephone-event and the account lists RFC 2833 at all, else SIP INFO
    // when the far end allows INFO and the account lists it, else in-audio.
    // Sets the description's RFC 2833 off flag as the rule does. Static so
    // that the rule can be checked case by case.
    static SIPAccount::DTMF_METHOD negotiateDtmf(SIPAccount const& account, SDPMedia const& media, SDP* sdp,
                                                 bool hasInfo, int port, int channel);

private:
    // The SRTP rule on a far-end media line: its status, and the channel's
    // SRTP status and local key when a suite matches.
    void applySrtp(SDPMedia* media);
    // Codec and packet time of the description into the media.
    static void takeCodec(SDP* sdp, SDPMedia* media);
    void startMedia(SDPMedia* media, SIPAccount::DTMF_METHOD method);

    ATACallControl* callControl;  // the creator
    SDP* currentSdp = nullptr;
    SDP* pendingSdp = nullptr;
    RTP* rtp;  // not owned
    int port;
    int channel;
    bool forceLECOff;
    bool hasInfo;
    PCond cond;
};
