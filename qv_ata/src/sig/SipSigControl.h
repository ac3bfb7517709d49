// SIP signalling control: the single object through which call control
// reaches SIP and through which SIP-side happenings reach call control.
//
// It owns one SIPStack per account (account i serves FXS port i; a port
// that follows another port's hunting group has no stack and uses its
// leader's account), keeps the per-account registration and message-waiting
// state and the per-port, per-line state of the SIP side of calls (timer
// slots, hold bits, RTP ports), and receives the events of the bus that
// concern signalling, always before call control ("SigControl" goes before
// "CallControl").
//
// Life: created by the first getInstance() (constructor, then init(), which
// builds the stacks without starting them); the network monitor starts the
// thread once the WAN is ready; SYS_EXIT clears the thread's running flag,
// the thread ends and the object deletes itself (the singleton pointer is
// null again).
//
// Threads: processEvent, its handlers and the timer actions run on the main
// thread; run() on the object's own thread; call(), acceptCall() and
// changeHold() on the calling Call threads; the SIP stack threads call
// getInstance(), mapPortToAcct() and the hold-bit operations. The object has
// no mutex of its own: every field shared between those threads is a single
// atomic word. The timer slots are guarded by the lock of their family
// (TimerSlots.h).
#pragma once

#include "PCond.h"
#include "SDPMedia.h"
#include "SDPPayload.h"
#include "SIPAccount.h"
#include "SigCallLines.h"
#include "SigControl.h"
#include "TimerSlots.h"
#include "Transport.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

class CallAttr;
class Event;
class NewTimer;
class RTP;
class SDP;
class SIPRequest;
class SIPStack;
class SIPDialog;
class Timer;
struct osip_message;

class SipSigControl : public SigControl {
public:
    static const int ACCOUNTS = 16;
    static const int PORTS = 16;
    static const int CHANNELS = 2;
    // Expires asked for before init() reads the account's interval.
    static const int DEFAULT_REG_EXPIRES = 3600;
    // Size of the address and route text buffers.
    static const size_t TEXT_SIZE = 256;

    // The singleton; the first call creates it (constructor, then init()).
    // On creation it becomes the SIP stack's answer for the account of a
    // local port and installs the stack's hold-bit hooks.
    static SipSigControl* getInstance();
    // Deletes a singleton whose thread never started, with its stacks (tests,
    // and an exit before the network came up). A started thread ends on
    // SYS_EXIT and deletes the object itself.
    static void deleteInstance();
    // Starts the singleton's thread at normal priority: what the network
    // monitor does the first time the WAN is ready (main sets it as the
    // monitor's hook).
    static void startOnNetworkReady();
    // False when there is no singleton (neither creates it); otherwise
    // whether the thread has registered the accounts (calls may be placed),
    // and whether it has set up and started every SIP stack.
    static bool isReady();
    static bool isSipStackReady();
    // Call control's side of the lines (main sets it at start; null: none).
    static void setCallLines(SigCallLines* lines);
    static SigCallLines* callLines();
    // Makes an object of a subclass, made by the caller, the singleton when
    // there is none yet (a stand-in that records what call control asks of
    // signalling; init() is not called), with the ready flags given. False
    // when a singleton exists already. deleteInstance() deletes it again.
    static bool installInstance(SipSigControl* instance, bool ready, bool stackReady);

    // Per-account set-up: registration interval, status keys, and a stack
    // for every account that follows no other port's hunting group. Called
    // once by getInstance().
    void init() override;

    // Outgoing call (to the proxy, the map-to-FXO gateway, the failover
    // forward server or a transfer target) and direct IP call: each blocks
    // until the final answer; true only for a 200 the media of which was
    // agreed. Answering the call ringing on a line: true when the 200 went
    // and its ACK came (SipSigControlCall.cpp). Hold and resume: the line's
    // hold bit 1 follows `hold` and a re-INVITE with the new direction
    // leaves without waiting; true when it was sent (SipSigControlHold.cpp).
    virtual bool call(int port, int channel, CallAttr const* attr, RTP* rtp, bool& cancelled, int& reason);
    virtual bool call(int port, int channel, char const* target, RTP* rtp, bool& cancelled);
    virtual bool acceptCall(int port, int channel, RTP* rtp);
    virtual bool changeHold(int port, int channel, bool hold);
    // The signalling thread: sets up and starts the stacks, registers the
    // accounts, then once a second keeps registrations, message-waiting
    // subscriptions and NAT bindings fresh, flashes the LED of ports with
    // new voice mail, checks the public address every 30 s and sets the
    // stacks up again after a network change; at its end it shuts every
    // stack down.
    void run() override;
    // Un-REGISTER (Contact *, Expires 0), REGISTER with the given Expires,
    // message-waiting SUBSCRIBE: each waits for the final response (the
    // signalling thread only).
    virtual void performUnRegistration(int account);
    virtual void performRegistration(int account, int expires);
    virtual void performMWISubscription(int account);

    // Gives account i's stack its address, port, Contact, instance id and
    // NAT Warning text and resets its registration state; false when the
    // account has no stack.
    bool stackSetup(int account);
    // Starts the thread of account i's stack (once); false without a stack.
    bool startStack(int account);
    // Forgets every stack: a started one is shut down (its thread deletes
    // it), one never started is deleted.
    void shutdownStacks();

    // The bus: every event goes through dispatchEvent.
    void processEvent(Event const* event) override;
    // Hands the event to its handler (the table handlerOf); other types are
    // left to the other listeners. Always true.
    bool dispatchEvent(Event const* event);

    // A handler of the dispatch table: (event, its port, its channel); the
    // port and channel are -1 for events bound to no port.
    using Handler = void (SipSigControl::*)(Event const* event, int port, int channel);
    // The handler of an event type, or null for a type signalling leaves to
    // the other listeners.
    static Handler handlerOf(int type);

    // Handlers of the table.
    void processSysExit(Event const* event, int port, int channel);
    void processCallStarted(Event const* event, int port, int channel);
    void processNetPublicIpChange(Event const* event, int port, int channel);
    void processNetWanLinkDown(Event const* event, int port, int channel);
    void processNetWanLinkUp(Event const* event, int port, int channel);
    void processNetworkConnectivityUp(Event const* event, int port, int channel);
    void processSigFailoverEvent(Event const* event, int port, int channel);
    void processPhoneFlash(Event const* event, int port, int channel);
    void processSigFaxModem(Event const* event, int port, int channel);
    void processCallBusy(Event const* event, int port, int channel);
    void processCallCancelled(Event const* event, int port, int channel);
    void processCallTransfer(Event const* event, int port, int channel);
    void processCallCompleted(Event const* event, int port, int channel);
    void processCallTransferFailed(Event const* event, int port, int channel);
    void processCallFailedInComm(Event const* event, int port, int channel);
    void processSigRegistered(Event const* event, int port, int channel);
    void processSigSubscribed(Event const* event, int port, int channel);
    void processSigRemoteConnect(Event const* event, int port, int channel);
    void processSigRemoteReconnect(Event const* event, int port, int channel);
    void processSigRemoteUpdate(Event const* event, int port, int channel);
    void processSigDTMF(Event const* event, int port, int channel);
    void processSigDialogReplaces(Event const* event, int port, int channel);
    void processSigMwi(Event const* event, int port, int channel);
    void processSigMinExpires(Event const* event, int port, int channel);
    void processSigFailover(Event const* event, int port, int channel, int isRegisterRequest);
    void processPhoneFaxSilenceDetected(Event const* event, int port, int channel);
    void processPhoneFaxEnd(Event const* event, int port, int channel);

    // The audio media of every offer and answer of a call: the account's
    // codecs in slot order (each once; G721 as G726-32 with payload 2),
    // comfort noise after the first when VAD is on and the first is not
    // G723, G729 or G729E, telephone-event when RFC 2833 is among the DTMF
    // methods; or only the forced codec (anything but NO_FORCED_CODEC). On
    // the local RTP port with the direction, the connection address the
    // host of the account's stack. The caller owns the media.
    static const int NO_FORCED_CODEC = 255;
    SDPMedia* createSDPMedia(int account, unsigned short port, SDPMedia::MODE mode, int forced);
    // SRTP of a call, kept by call control (SigCallLines): after this
    // side's offer was answered; after this side answered an offer (false:
    // the account forces SRTP and none was agreed); whether an answer is
    // acceptable (false only when SRTP is forced on the given account and
    // was not agreed); the agreed crypto line repeated in a later offer.
    void setSrtpStatusCaller(int port, int channel, SDP* answer, SDPMedia* answerMedia, RTP* rtp);
    bool setSrtpStatusCallee(int port, int channel, SDP* offer, SDPMedia* answerMedia, RTP* rtp);
    static bool isSrtpConfigValid(SDP* sdp, SIPAccount* account);
    void setSrtpKey(int port, int channel, SDPMedia* media);

    // The DTMF method a call agrees: the account's first priority when it
    // forces its configured method; otherwise RFC 2833 when the peer's
    // media lists telephone-event and any priority is RFC 2833, else SIP
    // INFO when the peer allows INFO and any priority is SIP INFO, else in
    // audio. The order of the priorities does not matter.
    static SIPAccount::DTMF_METHOD chooseDtmfMethod(SIPAccount const& account, bool peerHasRfc2833,
                                                    bool peerAllowsInfo);
    // Whether any of the account's DTMF priorities is the method.
    static bool hasDtmfPriority(SIPAccount const& account, SIPAccount::DTMF_METHOD method);
    // Whether one of the message's Allow values names INFO (false without a
    // message).
    static bool allowsInfo(osip_message* message);
    // A transfer target that may be called: a sip, sips or tel URI (in angle
    // brackets or bare, with or without a display name).
    static bool isCallableReferTarget(char const* target);
    // The media port the line's call announced (0 none).
    unsigned short getRtpNetPort(int port, int channel) const;

    // Ends the thread loop at its next wait (what SYS_EXIT does).
    void stop();

    // The lowest account whose stack exists and listens on this local SIP
    // port; -1 when none (port 0 included).
    int mapPortToAcct(unsigned short localSipPort);

    // Registration state of an account (false outside 0-15).
    bool getRegistered(int account) const;
    // Stores the state and publishes it: ":4921" + account "Registered" or
    // "Not Registered", ":210" "Yes" while any account is registered, else
    // "No"; never committed.
    void setRegistered(int account, bool state);

    // Hold bits of a line (1 held by this side, 2 held by the peer); ports
    // 0-15, lines 0 and 1, anything else is ignored and reads 0.
    void setHoldFlag(int port, int channel, int bits);
    void clearHoldFlag(int port, int channel, int bits);
    void resetHoldFlag(int port, int channel);
    int getHoldFlag(int port, int channel) const;

    // Ring timer slot of a line: arms (the caller then queues the timer),
    // cancels (the timer's virtual cancel, slot emptied; false when empty),
    // releases (a firing or deleted timer empties its own slot; true when the
    // slot still held it, and the action may act).
    void setRingTimer(int port, int channel, Timer* timer);
    bool cancelRingTimer(int port, int channel);
    bool releaseRingTimer(int port, int channel, Timer const* timer);
    bool hasRingTimer(int port, int channel);
    // Whether the port's message-waiting timer slot holds a timer.
    bool hasMwiTimer(int port);
    // Call transfer (SipSigControlTransfer.cpp). The clean-up timer slot of
    // a line: arms a 60 s XferCleanupTimer for the call the line has now (a
    // pending one is cancelled first; any thread); a firing timer takes
    // itself out (true: it may act); whether the slot holds a timer.
    void setXferCleanupTimer(int port, int channel);
    bool releaseXferCleanupTimer(int port, int channel, Timer const* timer);
    bool hasXferCleanupTimer(int port, int channel);
    static const int XFER_CLEANUP_SECONDS = 60;

    // Incoming calls. Ends an incoming call nobody answered (the ring
    // timers): 302 to the no-answer forward target of the port's account
    // (reason "unavailable"), else 408, bound to the port and line; nothing
    // when the stack or the INVITE's transaction is gone or answered.
    void endUnansweredCall(int account, int transactionId, int port, int channel);
    // The Contact user of a forward: the dial-plan prefix (when both are
    // non-empty) and the target, cut to size - 1 characters (63 with the
    // buffer of FORWARD_TARGET_SIZE).
    static const size_t FORWARD_TARGET_SIZE = 64;
    static char* forwardTarget(char* out, size_t size, char const* target, char const* prefix);
    // Call waiting is off for the current call of a port; written when a
    // call is placed or answered and read by the offer handler, both by the
    // port's own index (a hunting-group member has its own entry).
    void setCallWaitingOff(int port, bool off);
    bool getCallWaitingOff(int port) const;

    // A stack held for use. Shutting the stacks down waits until no holder
    // of a stack is left before that stack is shut down (its thread then
    // deletes it), so a handler on another thread never uses a freed stack.
    // Empty (null) for a bad account or when the stack is gone already.
    class HeldStack {
    public:
        HeldStack(SipSigControl const& control, int account);
        ~HeldStack();
        HeldStack(HeldStack&& other) noexcept : users(other.users), stack(other.stack)
        {
            other.users = nullptr;
            other.stack = nullptr;
        }
        HeldStack(const HeldStack&) = delete;
        HeldStack& operator=(const HeldStack&) = delete;
        HeldStack& operator=(HeldStack&&) = delete;
        SIPStack* get() const { return stack; }
        SIPStack* operator->() const { return stack; }
        explicit operator bool() const { return stack != nullptr; }

    private:
        std::atomic<int>* users;
        SIPStack* stack;
    };
    HeldStack holdSipStack(int account) const { return HeldStack(*this, account); }

    // Read access for the thread, the handlers of later parts and tests.
    // The bare pointer is for the signalling thread (which alone shuts the
    // stacks down) and tests; other threads use holdSipStack.
    SIPStack* getSipStack(int account) const;
    int getRegExpires(int account) const;
    int getRegRetries(int account) const;
    int getRegRetryWait(int account) const;
    long getRegRetryTime(int account) const;
    long getRegRefreshTime(int account) const;
    long getMwiRefreshTime(int account) const;
    bool getIpChanged() const { return ipChanged.load(); }
    bool getLinkDown() const { return linkDown.load(); }

    // The texts the stacks are given. Address: the host alone for UDP or
    // TCP on port 5060, else "host:port". Route: "<sip:host:port>".
    // Outbound proxy route: "<sip:host:port;lr>". Name: the display name in
    // double quotes, or empty. Each writes at most size bytes (terminated)
    // and returns out.
    static char* proxyAddressText(char* out, size_t size, char const* host, unsigned short port,
                                  TRANSPORT transport);
    static char* proxyRouteText(char* out, size_t size, char const* host, unsigned short port);
    static char* obpRouteText(char* out, size_t size, char const* host, unsigned short port);
    static char* displayNameText(char* out, size_t size, char const* displayName);

    // Seconds from a granted registration to its refresh: with provider
    // profile 119, 90 % of the grant (of the account's own interval when
    // the grant is 10 s or less); otherwise the grant (the account's own
    // interval for 0, 30 for 1-29), halved up to 1200 s, less 600 s above.
    static int registrationRefreshInterval(int granted, int ownExpires, SIPAccount::SPECIAL_FEATURE feature);
    // Seconds from a granted subscription to its refresh: 3600 for 0, 15 for
    // 1-10, else the grant; halved up to 1200 s, less 600 s above.
    static int subscriptionRefreshInterval(int granted);

    // Hold, session refresh, session timers and the peer's re-INVITE
    // (SipSigControlHold.cpp, SessionTimer.cpp, SipSigControlReInvite.cpp).
    // The session refresh of the line's call: a re-INVITE with a new offer,
    // or an UPDATE without body when the peer allows UPDATE and the account
    // does not always refresh with INVITE; nothing without a dialog or
    // without a session-timer record. Does not wait for the answer.
    void performRefresh(int port, int channel);
    // The session timer of the dialog's line settled from its record, as the
    // side that answers an INVITE, re-INVITE or UPDATE (before the 200 is
    // built; its headers follow the record) and as the side whose request
    // got a 2xx. Each cancels the line's timer and arms the next one. The
    // caller holds the dialog's stack lock (the stack thread replaces the
    // record under it). uacProcessSessionTimer returns 1 when a timer was
    // armed, else 0.
    void uasProcessSessionTimer(SIPDialog* dialog);
    int uacProcessSessionTimer(SIPDialog* dialog);
    // Session-refresh slot of a line: arms a timer due `after` seconds of
    // uptime from now (refresh: this side refreshes; else the call ends),
    // cancels, releases (the firing timer; true when the slot still held it),
    // and reads the armed timer's due second and kind (false when none).
    void armSessionRefreshTimer(int port, int channel, int after, bool refresh);
    bool cancelSessionRefreshTimer(int port, int channel);
    bool releaseSessionRefreshTimer(int port, int channel, NewTimer const* timer);
    bool getSessionRefreshTimer(int port, int channel, long& due, bool& refresh);
    // The object when it exists (never creates it): the SIP stack's threads
    // reach it this way from the session-timer actions.
    static SipSigControl* existingInstance();

protected:
    SipSigControl();
    ~SipSigControl() override;

private:
    // Builds the stack of account i from its record (init() step 3 on).
    void buildStack(int account, SIPAccount const& record);
    // The thread's start-up and one pass of its loop.
    void startUp(bool configured[]);
    void pass(bool const configured[], long& nextStunCheck);
    // Waits up to seconds of the movable clock, or until the running flag
    // is cleared (stop() wakes it through wakePause()).
    void pause(int seconds);
    static void wakePause();
    // Sends a REGISTER-like request on a new transaction of the stack and
    // waits for the final response: the wait result (0 response, 1
    // cancelled, 2 killed), the final status and Retry-After; with granted,
    // whether the final response was a 2xx with a Contact.
    static int sendAndWait(SIPStack* stack, SIPRequest* request, int& status, int& retryAfter,
                           char const* what, int account, int retries, int retryWait, bool* granted = nullptr);
    // The outgoing call without the transfer report (SipSigControlCall.cpp).
    bool placeCall(int port, int channel, CallAttr const& attr, RTP* rtp, bool& cancelled, int& statusCode);
    // The final NOTIFY of a transfer call to the referring dialog, the BYE
    // that ends it when the new call is up or abandoned, and the line's
    // media port put back when the new call failed.
    void reportTransfer(int port, int channel, unsigned referDialogId, bool result, bool cancelled, int statusCode,
                        unsigned short savedNetPort);
    // Cancels every armed timer of every slot (the destructor).
    void cancelAllTimers();
    static bool validLine(int port, int channel);
    static bool validAccount(int account);

    // Paces the thread loop; stop() wakes it.
    PCond cond;

    std::atomic<SIPStack*> sipStack[ACCOUNTS];
    // Holders of each stack (HeldStack).
    mutable std::atomic<int> stackUsers[ACCOUNTS];
    std::atomic<bool> registered[ACCOUNTS];
    std::atomic<int32_t> regRefreshTime[ACCOUNTS];  // uptime s; 0 none
    std::atomic<int32_t> regExpires[ACCOUNTS];      // s
    std::atomic<int32_t> regRetries[ACCOUNTS];
    std::atomic<int32_t> regRetryWait[ACCOUNTS];    // s
    std::atomic<int32_t> regRetryTime[ACCOUNTS];    // uptime s
    // When the registrar's binding of a registered account runs out (uptime
    // s): a refresh of a live binding keeps the account registered until a
    // final failure or this time.
    std::atomic<int32_t> regBindingExpiry[ACCOUNTS];
    std::atomic<int32_t> mwiRefreshTime[ACCOUNTS];  // wall-clock s; 0 at once
    std::atomic<int32_t> mwiRetries[ACCOUNTS];
    std::atomic<int32_t> keepAliveTime[ACCOUNTS];   // wall-clock s
    std::atomic<bool> callWaitingOff[ACCOUNTS];
    std::atomic<uint16_t> rtpNetPort[PORTS][CHANNELS];
    std::atomic<uint8_t> holdFlag[PORTS][CHANNELS];
    std::atomic<bool> ipChanged;
    std::atomic<bool> linkDown;
    std::atomic<bool> ready;
    std::atomic<bool> sipStackReady;
    // Stacks whose threads run (set by the signalling thread; stack set-up
    // reads it on any thread).
    std::atomic<bool> stackStarted[ACCOUNTS];
    // Stack threads started and not yet ended (each stack takes itself off
    // when it has been deleted): the object outlives them all.
    std::atomic<int> stackThreads{0};
    // A network change waits for the ports to be idle and the wait was
    // logged (the thread's own bookkeeping).
    bool networkChangeWaits = false;

    // Timer slots, each family with its own lock.
    TimerSlots<Timer> ringTimerSlots;
    Timer* ringTimer[PORTS][CHANNELS];
    TimerSlots<Timer> xferCleanupTimerSlots;
    Timer* xferCleanupTimer[PORTS][CHANNELS];
    TimerSlots<Timer> mwiTimerSlots;
    Timer* mwiTimer[PORTS];
    TimerSlots<Timer> faxRxWaitDISTimerSlots;
    Timer* faxRxWaitDISTimer[PORTS];
    TimerSlots<NewTimer> sessionRefreshTimerSlots;
    NewTimer* sessionRefreshTimer[PORTS][CHANNELS];
};
