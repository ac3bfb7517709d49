// Call: the worker of one call attempt on one call channel of one port.
//
// On its own thread it collects the dialled digits, decides what to dial,
// places the call through call control or answers the channel's ringing
// call, then supervises the call's media until the call ends; then the
// object deletes itself (detached PThread). It also listens on the event
// bus as "Call" and reacts there, on the main thread, to the digits and call
// events of its port and channel.
//
// Forms (the creator starts the thread; none starts itself):
//   new Call(port, ch, true)              digit collecting (first digit)
//   new Call(port, ch, false)             answering a ringing call
//   new Call(port, ch, "2000")            number to dial (off-hook auto-dial)
//   new Call(port, ch, target, replaces)  transfer (REFER received), then
//                                         setReferDialogId(dialog id)
//   new Call(port, ch, '1')               direct IP (voice menu)
//
// Files: Call.cpp (object, thread order, event handling), CallDigits.cpp
// (digit collection and the dialling decision), CallMedia.cpp (media
// supervision), StarCodes.cpp (the star codes after collection).
//
// Threads: the call thread runs run(); the main thread runs processEvent.
// `cond`'s mutex guards the digits while the per-digit decision runs and
// while the thread waits for digits, and pendingSdp, canSend, canReceive
// and the running flag when the handler changes them and wakes the thread.
// The collection loop waits on a wake-up descriptor with the movable clock
// (ClockWait), so that its inter-digit time-out follows the clock a test
// moves; every wake-up of the handler both signals `cond` and writes that
// descriptor.
//
// Digits: `digits` holds at most MAX_DIGITS characters; digits beyond that
// are ignored (never wrapped over the start), and a recalled or produced
// number that does not fit fails the attempt.
#pragma once

#include "CallAttr.h"
#include "DialPlanSeg.h"
#include "EventListener.h"
#include "PCond.h"
#include "PThread.h"
#include "SIPAccount.h"

#include <atomic>

class DialPlan;
class RTP;
class SDP;
class SDPMedia;

class Call : public EventListener, public PThread {
public:
    static const int MAX_DIGITS = 64;

    // What a session asks of call control to place or answer its call and
    // to run its media: call control's own operations unless another set
    // was installed (setOperations: tests put a recorder in between).
    class Operations {
    public:
        virtual ~Operations();
        virtual RTP* call(int port, int channel, CallAttr const* attr, int& statusCode);
        virtual RTP* call(int port, int channel, char const* address);
        virtual RTP* acceptCall(int port, int channel);
        virtual void startRTP(int port, int channel, SDPMedia* media, bool vad, bool inAudioDtmf,
                              SIPAccount::DTMF_METHOD dtmf, bool lecOff, bool fax);
        virtual void stopRTP(int port, int channel, bool lecOff);
    };
    // Null: call control's own operations again. The set must outlive every
    // session that runs meanwhile.
    static void setOperations(Operations* operations);

    Call(int port, int channel, bool isCaller);
    Call(int port, int channel, char const* number);
    Call(int port, int channel, char const* referTarget, char const* replaces);
    Call(int port, int channel, char firstDigit);
    ~Call() override;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    void processEvent(Event const* event) override;
    void run() override;
    // The per-digit decision (main thread, cond's mutex held); true when
    // dialling is complete.
    virtual bool dialPlanEngine();
    // The decision when the inter-digit time-out expires; true: dial.
    bool dialPlanTimeout();
    // The media supervision, the last step of every session.
    void processMedia(bool lecOff);

    // Number of live sessions (published as ":cur_call_cnt").
    static int getCallCount();

    void setReferDialogId(unsigned dialogId) { referDialogId = dialogId; }
    unsigned getReferDialogId() const { return referDialogId; }
    unsigned getId() const { return id; }
    int getPort() const { return port; }
    int getChannel() const { return channel; }

private:
    // How digit collection ended.
    enum Collected { COLLECT_STOPPED, COLLECT_DIAL, COLLECT_ENDED };
    // How the post-collection processing ended.
    enum Processed { PROCESS_END, PROCESS_MENU, PROCESS_DIRECT_IP, PROCESS_DIAL };

    void init(int port, int channel);
    SIPAccount* account() const;
    // The dial plan of the port's profile, or null.
    DialPlan* dialPlan() const;
    static Operations& operations();

    // Wakes the call thread: signal on cond and a byte on the wake-up
    // descriptor. Caller holds cond's mutex.
    void wake();
    // Clears the running flag (the call thread's loops end at their next
    // test).
    void stop() { running = false; }

    // Digit collection (CallDigits.cpp).
    Collected collectDigits(char const* lastDialled);
    // Works on a copy of the digits in number (MAX_DIGITS + 1 characters,
    // room for a direct IP address with ":5060" too).
    Processed postCollection(char* number, char* savedStarCode, CallAttr& attr);
    // Active star codes: call features on and the code's bit clear.
    bool starCodeActive(char const* code) const;
    bool isImmediateCode() const;
    bool isNumberCode() const;
    // Replaces digits by the newest number of the call record (kind 0
    // dialled, 1 received); false (CALL_FAILED posted) when there is none or
    // it does not fit.
    bool recall(int kind);
    // Matches text against the port's dial plan; the result bits.
    int matchDialPlan(char const* text, int count);
    // Judges a dial plan result of the per-digit decision.
    bool judge(int bits, bool afterCode);
    // Takes planOutput into digits (after the code when afterCode); false
    // when it does not fit.
    bool takePlanOutput(bool afterCode);
    void postCallFailed();

    // Star codes (StarCodes.cpp): how the table dealt with the number.
    enum StarCodeOutcome {
        STAR_CODE_NONE, // no code applies: the digits go on as dialled
        STAR_CODE_CALL, // the code changed this call and left the number
        STAR_CODE_END,  // the code did its work; the session ends
    };
    // Carries out the star code at the front of the number (call thread,
    // without cond's mutex): sets the attempt's attributes or the line's
    // settings.
    StarCodeOutcome applyStarCode(char* number, int& count, CallAttr& attr);

    // Media (CallMedia.cpp).
    void startVoice(SDPMedia* media, bool lecOff);
    static void takeDescription(SDP* sdp, SDPMedia* media);
    static bool isT38(SDPMedia* media);

    unsigned id = 0;
    RTP* rtp = nullptr;
    SDP* pendingSdp = nullptr;
    bool digitsDone = false;
    bool isCaller = true;
    bool directIp = false;
    int port = 0;
    int channel = 0;
    std::atomic<bool> mediaStarted{false};
    char digits[MAX_DIGITS + 1] = {};
    int digitCount = 0;
    bool voiceMenu = false;
    bool canSend = false;
    bool canReceive = false;
    char* referTarget = nullptr;
    char* replaces = nullptr;
    unsigned referDialogId = 0;
    std::atomic<bool> inTransfer{false};
    PCond cond;
    unsigned dialPlanStatus = 0;
    unsigned callFeatureFlag = 0;
    char planOutput[DialPlanSeg::OUTPUT_SIZE] = {};
    bool applyPrefix = true;
    bool isFax = false;
    // The wake-up descriptor of the collection loop (eventfd; -1 none).
    int wakeFd = -1;

    static std::atomic<int> callCount;
    // Adds delta to callCount and writes the store key; see Call.cpp.
    static void countSession(int delta);
    static std::atomic<unsigned> currentId;
    static std::atomic<Operations*> installedOperations;
};
