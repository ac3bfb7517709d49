// ATACallControl: the call-control singleton of the analog FXS lines, the
// only concrete CallControl.
//
// It turns phone events of the voice device and call events of signalling
// control into status moves and device actions, forwards every tone, ring,
// message-waiting and LED request to the voice device (Vinetic), keeps the
// per-port and per-channel data the device and signalling need (hook state,
// idle timers, hunting-group ring position, negotiated DTMF method), and runs
// the call-control thread "ATACallControl": one voice-device poll step (up
// to 3 s), one D-Bus dispatch and one pass of the off-hook idle supervision
// per loop, until SYS_EXIT.
//
// Life cycle: getInstance() creates it (installing the services the voice
// device calls back, then creating the device and taking the D-Bus
// interface, an unconnected one when there is no bus); init() registers
// "CallControl", then the device, with the bus and lets the D-Bus interface
// act on an address change signalled before start-up; main then starts the
// thread. The thread object is detached: when its loop ends after SYS_EXIT
// it deletes itself, and with it the voice device.
//
// Bad indexes: a port outside 0-15 or a channel other than 0 and 1 given to
// a forwarding, status or accessor operation changes nothing and reads as
// idle (false, null, IN_AUDIO).
//
// Idle timers: each port has one slot that refers to its pending
// IdleTimerStart or IdleTimerStop (the uptime timer queue owns the timer).
// The slots have a lock of their own, `idleTimerLock` (static, so that it
// outlives this object for timers still queued at shutdown):
// - a slot is read, armed, cancelled and cleared only under it;
// - a timer refers to its slot only while the slot holds it; whoever takes
//   it out (a cancel, its own action, this object's end) also makes it
//   forget the slot, under the lock;
// - a timer's destructor clears the slot if it still holds the timer, under
//   the lock, so a pointer read from a slot under the lock is alive while
//   the lock is held: a cancel never reaches a fired and deleted timer;
// - a timer action first checks under the lock that its slot still holds it
//   and does nothing otherwise (it was cancelled while the queue started
//   it);
// - nothing is added to the timer queue with the lock held (the queue
//   deletes cancelled timers under its own mutex, and their destructors
//   take this lock); the lock may be held across a voice-device call (the
//   device never calls into call control with its lock held).
// The lock is never taken while statusLock is held.
#pragma once

#include "CallControl.h"
#include "DeviceCallControl.h"
#include "PMutex.h"

class NewTimer;
class SIPAccount;
class Vinetic;

class ATACallControl : public CallControl {
public:
    // Off-hook idle supervision: the warning comes after this long of an
    // idle off-hook phone (uptime seconds).
    static const long IDLE_WARNING_SECONDS = 60;

    // The singleton, created on first use.
    static ATACallControl* getInstance();
    // The singleton or null; never creates it.
    static ATACallControl* peekInstance();

    void init() override;
    void run() override;
    void processEvent(Event const* event) override;
    // Ends the thread loop after its current pass (what SYS_EXIT does).
    void stop();

    // ---- device operations (forwarded to the voice device) ----
    void playTone(int port, Tone::TONE_ID tone, TONE_DIRECTION direction) override;
    void playDialTone(int port) override;
    void playDialToneOrConfirmationTone(int port) override;
    void playCallWaitingTone(int port, char const* number, char const* name, Tone::TONE_ID tone) override;
    void stopTone(int port, TONE_DIRECTION direction) override;
    void stopTone(int port, Tone::TONE_ID tone) override;
    void startRing(int port, RingCadence::RING_CADENCE_ID id) override;
    void startRing(int port, RingCadence::RING_CADENCE_ID id, char const* number, char const* name) override;
    void startRing(int port) override;
    void stopRing(int port) override;
    void setMWI(int port, bool on) override;
    void flashLED(int port) override;
    virtual bool getFullCodecSupport(int port, int channel);
    void processIPChange();
    bool getPortType(int port);

    // ---- calls and media (placing and answering calls) ----
    RTP* call(int port, int channel, CallAttr const* attr, int& status) override;
    RTP* call(int port, int channel, char const* address) override;
    RTP* acceptCall(int port, int channel, int a, int b, bool c) override;
    void stopEarlyMedia(int port, int channel) override;
    void hold(int port, int channel) override;
    void unhold(int port, int channel) override;
    void startRTP(int port, int channel, SDPMedia* media, bool a, bool b, SIPAccount::DTMF_METHOD dtmf, bool c,
                  bool d) override;
    void stopRTP(int port, int channel, bool keepLEC) override;

    // ---- accessors ----
    bool isPhoneOffHook(int port) const;
    void setCanDialOutFlag(int port, bool can);
    SIPAccount::DTMF_METHOD getDTMFMethodNegotiated(int port, int channel) const;
    void setDTMFMethodNegotiated(int port, int channel, SIPAccount::DTMF_METHOD method);
    // "RFC_2833" for 101, "SIP_INFO" for 102, "IN_AUDIO" for any other value.
    static const char* getDTMFMethodNegotiatedString(int method);
    const char* getDTMFMethodNegotiatedString(int port, int channel) const;
    void setHuntingGroupRingPort(int port, int ringPort);
    int getHuntingGroupRingPort(int port) const;
    bool getIsCaller(int port, int channel) const;
    void setIsCaller(int port, int channel, bool caller);
    RTP* getRtp(int port, int channel) const;
    void setCall(int port, int channel, Call* call);
    void setIsHotline(int port, bool hotline);
    bool getIsHotline(int port) const;
    // True when any of the 32 channels is not CALL_IDLE.
    bool isBusy() const;
    // The voice chip is not of the V2.1 kind.
    static bool isVineticV21() { return false; }
    // The early-media lock of a channel (null for a bad index).
    PMutex* getEarlyMediaLock(int port, int channel);

    // ---- incoming ring ----
    // The ring cadence for a caller number by the port account's three
    // distinctive ring rules (an exact number, or a prefix ended by '*'):
    // the first matching rule's ring, 1000 (default) for none or a null
    // number. The name is not used.
    RingCadence::RING_CADENCE_ID chooseRingCadence(int port, char const* number, char const* name);
    // The port an incoming call on the account of `port` rings: the port
    // itself outside a hunting group; in a group led by `port`, the next
    // free member from the group's next-ring position on (the position
    // moves past it), a busy member with type 0 when none is free, -1 when
    // none can take it.
    int getRingPort(int port);

    // ---- off-hook idle supervision ----
    // One pass over the 16 ports (the thread runs it after each poll step):
    // on hook, or off hook with a channel in a status other than idle,
    // dialling or ending, cancels the port's pending idle timer; off hook
    // with both channels idle, dialling or ending arms an IdleTimerStart
    // due IDLE_WARNING_SECONDS of uptime ahead when none is pending.
    void superviseIdle();
    // Cancels the port's pending idle timer (cancelling an IdleTimerStop
    // ends the warning tone) and clears the slot.
    void cancelIdleTimer(int port);
    // Whether the port's idle slot holds a timer (view and test aid).
    bool hasIdleTimer(int port) const;
    // The slot lock of the idle timers.
    static PMutex& getIdleTimerLock() { return idleTimerLock; }

    // The SDP lock: held by SDP::release (and nothing else) while it tests
    // and lowers a description's reference count or destroys it. Static, so
    // that releasing a description never has to create call control (and
    // with it the voice device) on whatever thread releases first.
    static PMutex sdpMutex;

    // ---- dialling sessions, line signals, the not-registered announcement ----
    // The channel's session, or null.
    Call* getCall(int port, int channel) const;
    // Clears the channel's session record when it still names this session
    // (a session that ends never leaves a stale pointer behind).
    void releaseCall(int port, int channel, Call* call);
    // Line signal at the start of a call (polarity reversal when enabled)
    // and at its end (loop-current disconnect when enabled and the phone is
    // off hook, else polarity back to normal); nothing while the port's
    // other channel still carries a call.
    void lineConnectSignal(int port, int channel);
    void lineDisconnectSignal(int port, int channel);
    // Plays one prompt clip (stored G.723.1 frames of 20 bytes, byte pairs
    // swapped) to the handset through the coder's prompt socket: one packet
    // out for each packet the chip sends, until the clip is sent or the chip
    // has sent nothing for ANNOUNCEMENT_SILENCE_SECONDS. Returns the number
    // of packets sent.
    unsigned playVPDeviceNotRegistered(int port, int channel, unsigned char const* clip, unsigned int length);
    static const int ANNOUNCEMENT_SILENCE_SECONDS = 3;
    static const unsigned ANNOUNCEMENT_PACKET_SIZE = 32;
    static const unsigned ANNOUNCEMENT_FRAME_SIZE = 20;
    // One announcement packet: RTP version 2, payload type 4, the sequence
    // number, timestamp and SSRC in network order, then the frame with the
    // two bytes of every 16-bit word exchanged back.
    static void buildAnnouncementPacket(unsigned char* out, unsigned short seq, unsigned int timestamp,
                                        unsigned int ssrc, unsigned char const* frame);
    // The line may place calls: its account is registered or allows
    // dialling without registration.
    bool lineMayCall(int port) const;

    // ---- early media ----
    // Marks the channel's early media stopped without taking its
    // early-media lock: what an early-media thread that cannot start does
    // (a stopper may hold the lock while it joins that thread). The thread
    // object stays in the record until the next stopEarlyMedia joins and
    // deletes it.
    void markEarlyMediaStopped(int port, int channel);

protected:
    // Event handlers (main thread).
    void processPhoneOnHook(int port, int channel);
    void processPhoneOffHook(int port, int channel);
    void processPhoneFlash(int port, int channel);
    void processPhoneDialing(Event const* event, int port, int channel);
    void processCallStarted(Event const* event, int port, int channel);
    void processCallFailed(Event const* event, int port, int channel);
    void processCallCancelled(int port, int channel);
    void processCallCompleted(int port, int channel);
    void processCallTransferFailed(int port, int channel);
    void processCallFailedInComm(int port, int channel);
    void processSigLocalRing(Event const* event, int port, int channel);
    void processSigRemoteRing(int port, int channel);
    void processSigRemoteDisconnect(int port, int channel);
    void processSigEarlyMedia(Event const* event, int port, int channel);
    void processSigRemoteDTMF(Event const* event, int port, int channel);
    void processSigRefer(Event const* event, int port, int channel);
    // The not-registered announcement on the channel (clip 102), then the
    // coder stopped.
    void playNotRegisteredAnnouncement(int port, int channel);

private:
    ATACallControl();
    ~ATACallControl() override;

    // Call control's services as the voice device sees them.
    class DeviceServices : public DeviceCallControl {
    public:
        explicit DeviceServices(ATACallControl& owner) : callControl(owner) {}
        int getStatus(int port, int channel) const override;
        void setStatus(int port, int channel, int status) override;
        int getNewVMCount(int port) const override;
        void setMWI(int port, bool on) override;
        Event* newCallCompleted(int port, int channel) const override;
        int getSrtpStatus(int port, int channel) const override;
        char const* getSrtpKey(int port, int channel) const override;

    private:
        ATACallControl& callControl;
    };

    // An outgoing call's start in the channel's record: the number dialled,
    // the echo canceller choice, the caller side; flash may join calls
    // freely when the account has no three-way-calling star code.
    void recordOutgoing(int port, int channel, SIPAccount const& account, char const* number, bool forceLECOff);
    // The RTP object of an outgoing call on the channel's chip coder (with
    // the sender keys when srtp), recorded in the channel's CallInfo with
    // the early media of an earlier call cleared; fax and modem detection
    // off while the call is placed.
    RTP* newOutgoingRtp(int port, int channel, int phonePort, bool srtp);
    // After signalling control placed the call: early media stopped and,
    // when ok, detection on again and CALL_STARTED posted. Returns ok.
    bool outgoingPlaced(int port, int channel, bool ok);
    // A call's RTP object cleared from the channel's record, then deleted.
    void dropCallRtp(int port, int channel, RTP* rtp);

    // What the record of a channel held for its call when a transfer call
    // (REFER received) was placed beside it.
    struct ReferredCall {
        char number[CallInfo::NUMBER_SIZE] = {};
        bool isCaller = false;
        bool lastParty = false;
        bool forceLECOff = false;
        RTP* rtp = nullptr;
        bool canConference = false;
    };
    // The transfer call failed: the record is the referred call's again,
    // fax and modem detection on again, and the CALL_FAILED about to be
    // posted is marked as the transfer call's.
    void referCallFailed(int port, int channel, ReferredCall const& referred);

    // Hold and resume in two steps, for handlers that decide and write
    // under statusLock and tell signalling control once it is released.
    // holdLocked (statusLock held): CALL_COMMUNICATION becomes CALL_ONHOLD,
    // CALL_RINGING CALL_ONHOLD_WAIT, anything else stays; returns the
    // status before. holdSignal (statusLock not held): with that status,
    // signalling control is told and CALL_HOLD posted; nothing when the
    // status did not move.
    CallStatus holdLocked(int port, int channel);
    void holdSignal(int port, int channel, CallStatus before);
    // unholdLocked (statusLock held): a held channel becomes
    // CALL_COMMUNICATION; false when it was not held. unholdSignal
    // (statusLock not held, only after a move): signalling control is told
    // and CALL_UNHOLD posted.
    bool unholdLocked(int port, int channel);
    void unholdSignal(int port, int channel);

    // The slot of a port's idle timer for a timer's constructor.
    // Tests end the object without its thread.
    friend class ATACallControlInspector;
    // The on-hook and flash rules at work (holds and resumes in two steps).
    friend class LineRule;

    DeviceServices deviceServices;
    Vinetic* vinetic;  // not owned: released through Vinetic::deleteInstance
    std::atomic<bool> phoneOffHook[PORTS];
    NewTimer* idleTimer[PORTS];  // guarded by idleTimerLock
    std::atomic<int> huntingGroupRingPort[PORTS];
    std::atomic<int> dtmfMethodNegotiated[PORTS][CHANNELS];
    PMutex earlyMediaLock[PORTS][CHANNELS];

    static PMutex idleTimerLock;
    static ATACallControl* instance;
};
