// CallControl: the base of call control, the state of every call channel of
// the gateway.
//
// For each of the 16 analog ports two call channels (0 the first call, 1 a
// second call: call waiting, consultation, three-way calling). For each
// channel the call status and a small call record (CallInfo); for each port
// the conference and dial-out permissions and the new voice-mail count. The
// device and call operations (tones, rings, calls, hold, media) are pure
// virtual here and provided by the analog-line implementation
// ATACallControl, so that signalling control, the dialling sessions, the
// voice menu and the device layer all reach call control through one object.
// The object is the event listener "CallControl" and a detached thread.
//
// Bad indexes: a port outside 0-15 or a channel other than 0 and 1 changes
// nothing and reads as an idle channel with an empty record.
//
// Locking: the recursive `statusLock` guards the status cells and the
// CallInfo records. Every read and write of a status takes it; a handler
// that tests several cells and then sets one holds it across the test and
// the set. It is never held across a call into signalling control, the SIP
// stack or the voice device, nor across a wait. The SRTP status and key are
// read without it by the voice device (which may hold its device lock), so
// they are kept as atomic words; the key buffer, once allocated, lives as
// long as call control. canDialOut, canConference and newVMCount are single
// atomic words.
#pragma once

#include "EventListener.h"
#include "PMutex.h"
#include "PThread.h"
#include "RingCadence.h"
#include "SDPMedia.h"
#include "SIPAccount.h"
#include "Tone.h"

#include <atomic>

class Call;
class CallAttr;
class DBusIntf;
class EarlyMedia;
class RTP;

// The call record of one channel.
struct CallInfo {
    static const int NUMBER_SIZE = 128;

    // The number or URI of the last outgoing call placed on the channel (not
    // cleared when the call ends; incoming calls do not write it).
    char number[NUMBER_SIZE] = {};
    // This side placed the channel's call.
    bool isCaller = false;
    // Conference mark: the channel was active when hook flash joined the
    // held call into a three-way conference.
    bool lastParty = false;
    // The SIP answer of the channel's incoming call is under way.
    bool answering = false;
    // The call runs with the line echo canceller forced off.
    bool forceLECOff = false;
    // The channel's Call thread (not owned: the thread deletes itself).
    Call* call = nullptr;
    // The channel's early-media thread (guarded by the channel's
    // early-media lock of ATACallControl).
    EarlyMedia* earlyMedia = nullptr;
    // Set under that lock, except by an early-media thread that failed at
    // its start, which sets it without the lock (hence atomic).
    std::atomic<bool> earlyMediaStopped{false};
    // The host RTP object of the call.
    RTP* rtp = nullptr;
    // SDPMedia::SRTP_STATUS negotiated for the call.
    std::atomic<int> srtpStatus{0};
    // This side's 30-byte SRTP master key and salt plus a zero byte; owned,
    // allocated on the first setSrtpStatusAndKey, kept until call control
    // goes; null until then.
    std::atomic<char*> srtpKey{nullptr};
    // The port is in a hot-line call (channel 0's record only).
    bool isHotline = false;
    // The CALL_FAILED posted last for the channel is that of a transfer
    // call (REFER received) while the referred call goes on; taken by the
    // handler of that event.
    bool referCallFailed = false;
};

class CallControl : public EventListener, public PThread {
public:
    static const int PORTS = 16;
    static const int CHANNELS = 2;

    // The state of a port's call channel.
    enum CallStatus {
        CALL_IDLE = 0,
        CALL_DIALING = 1,
        CALL_DIALED = 2,
        CALL_RINGING = 3,
        CALL_COMMUNICATION = 4,
        CALL_ONHOLD = 5,
        CALL_TRANSFERRED = 6,
        CALL_REMOTE_TRANSFERRED = 7,
        CALL_HANGUP = 8,
        CALL_ENDING = 9,
        FXO_INCOMING_RING = 10,
        FXO_READY_TO_DIAL = 11,
        FXO_WAIT_DIAL_TONE = 12,
        FXO_RING_THRU = 13,
        FXO_WAIT_FOR_DIGITS = 14,
        FXO_WAIT_FOR_PSTN_ORIG_PIN = 15,
        FXO_WAIT_FOR_PSTN_TERM_PIN = 16,
        FXO_PIN_RECEIVED = 17,
        FXO_PIN_FAILED = 18,
        CALL_ONHOLD_WAIT = 19,
        CALL_ENDING_WAIT = 20,
        CALL_STATUS_COUNT // not a status
    };

    // Direction of a tone.
    enum TONE_DIRECTION {
        TONE_BOTH = 0,
        TONE_LOCAL = 1,   // towards the phone
        TONE_NETWORK = 2, // towards the far end
    };

    // The name of a status value ("CALL_IDLE", ...), "UNKNOWN" for any other.
    static const char* getCallStatus(int status);

    // The D-Bus interface, set by ATACallControl's constructor (an
    // unconnected instance when there is no bus).
    static DBusIntf* dbus;

    // True for port 0-15 and channel 0-1.
    static bool validLine(int port, int channel)
    {
        return port >= 0 && port < PORTS && channel >= 0 && channel < CHANNELS;
    }
    static bool validPort(int port) { return port >= 0 && port < PORTS; }

    // ---- the operations of call control (provided by ATACallControl) ----
    // Registers the listeners of call control; main calls it once, right
    // before it starts the thread.
    virtual void init() {}
    virtual void playTone(int port, Tone::TONE_ID tone, TONE_DIRECTION direction) = 0;
    virtual void playDialTone(int port) = 0;
    virtual void playDialToneOrConfirmationTone(int port) = 0;
    virtual void playCallWaitingTone(int port, char const* number, char const* name, Tone::TONE_ID tone) = 0;
    virtual void stopTone(int port, TONE_DIRECTION direction) = 0;
    virtual void stopTone(int port, Tone::TONE_ID tone) = 0;
    virtual void startRing(int port, RingCadence::RING_CADENCE_ID id) = 0;
    virtual void startRing(int port, RingCadence::RING_CADENCE_ID id, char const* number, char const* name) = 0;
    // Single ring splash.
    virtual void startRing(int port) = 0;
    virtual void stopRing(int port) = 0;
    // An outgoing call; the call's RTP object or null.
    virtual RTP* call(int port, int channel, CallAttr const* attr, int& status) = 0;
    // A direct IP call; the call's RTP object or null.
    virtual RTP* call(int port, int channel, char const* address) = 0;
    // Answers the incoming call of the channel; its RTP object or null.
    virtual RTP* acceptCall(int port, int channel, int a, int b, bool c) = 0;
    virtual void stopEarlyMedia(int port, int channel) = 0;
    virtual void hold(int port, int channel) = 0;
    virtual void unhold(int port, int channel) = 0;
    virtual void setMWI(int port, bool on) = 0;
    virtual void startRTP(int port, int channel, SDPMedia* media, bool a, bool b, SIPAccount::DTMF_METHOD dtmf,
                          bool c, bool d) = 0;
    virtual void stopRTP(int port, int channel, bool keepLEC) = 0;
    virtual void flashLED(int port) = 0;

    // ---- channel state (any thread; statusLock taken inside) ----
    CallStatus getStatus(int port, int channel) const;
    // The same as getStatus (the Call thread's name for it).
    CallStatus checkCallStatus(int port, int channel) const { return getStatus(port, channel); }
    void setStatus(int port, int channel, CallStatus status);
    // Sets CALL_COMMUNICATION unless the line is idle or hanging up (a
    // media change that arrives while the line ends must not revive it);
    // read and write under one hold of statusLock. True when set.
    bool setTalkingUnlessEnding(int port, int channel);
    // Sets CALL_DIALED unless the line is idle (the phone hung up while the
    // number was made ready: the on-hook's write must not be overwritten);
    // read and write under one hold of statusLock. True when set.
    bool setDialedUnlessIdle(int port, int channel);

    int getNewVMCount(int port) const;
    void setNewVMCount(int port, int count);

    // SRTP status and key of the channel's call. setSrtpStatusAndKey stores
    // the status, allocates the channel's key buffer on first use (zeros)
    // and copies exactly 30 bytes from key unless key is null (then the
    // earlier key stays). getSrtpKey: the buffer, null before the first set.
    SDPMedia::SRTP_STATUS getSrtpStatus(int port, int channel) const;
    char const* getSrtpKey(int port, int channel) const;
    void setSrtpStatusAndKey(int port, int channel, SDPMedia::SRTP_STATUS status, char const* key);

    EarlyMedia* getEarlyMedia(int port, int channel) const;

    void setCanConference(int port, bool can);
    bool getCanConference(int port) const;
    bool getCanDialOut(int port) const;

    // The guard of the status cells and the call records.
    PMutex& getStatusLock() const { return statusLock; }

protected:
    CallControl();
    ~CallControl() override;

    // Caller holds statusLock; valid indexes only.
    CallStatus statusOf(int port, int channel) const { return callStatus[port][channel]; }

    CallStatus callStatus[PORTS][CHANNELS];
    CallInfo callInfo[PORTS][CHANNELS];
    std::atomic<bool> canConference[PORTS];
    std::atomic<bool> canDialOut[PORTS];
    std::atomic<int> newVMCount[PORTS];
    mutable PMutex statusLock;
};
