// HotlineCall: a call between two analog ports of the gateway, without SIP.
//
// The calling port rings one chosen port, or every other port at once; the
// first phone lifted is bridged to the caller through the voice chip
// (channel 0 of both ports, PCMU, each coder the other's peer). The voice
// menu starts one for its codes 700 (every other port) and 701-716 (one
// port).
//
// The object is a detached thread "HotlineCall" (ring, wait, bridge; it
// deletes itself when run() returns) and the event listener "HotlineCall"
// (the hook events of the ports involved, on the main thread). The creator
// starts the thread and keeps no pointer to it.
//
// States of the ports: ringing (the caller's channel dialled with ring-back
// tone, the targets' channel 0 dialling with the reminder ring and the hook
// key "Ring"), bridged (channel 0 of both ends CALL_HANGUP, hook keys "In
// Use", both marked as in a hot-line call), ended (channel 0 idle, hook key
// after the hook state, the mark cleared). A target lifted after the first
// is handed back to call control as an ordinary off-hook (dial tone).
//
// Refusal: a single target that is busy or off hook, or for every other
// port any port busy or off hook (the caller's own port counts as busy
// unless channel 0 dials and channel 1 is idle): the caller hears reorder
// and nothing else changes.
//
// Threads: `cond`'s mutex guards answerPort, answered and the running flag
// between the handler and the thread; the thread waits on `cond` both for
// the answer and for the end of the bridged call (an on-hook or SYS_EXIT
// signals it). Status cells follow call control's statusLock; the thread
// reaches no device operation with `cond`'s mutex held (the handler plays
// the busy tone under it, and the device never waits for that mutex).
#pragma once

#include "EventListener.h"
#include "PCond.h"
#include "PThread.h"

class HotlineCall : public PThread, public EventListener {
public:
    // target: 0-15, or -1 for every port but the caller's.
    HotlineCall(int port, int channel, int target);
    ~HotlineCall() override;
    HotlineCall(const HotlineCall&) = delete;
    HotlineCall& operator=(const HotlineCall&) = delete;

    void run() override;
    void processEvent(Event const* event) override;

private:
    // A port that may be rung (or, for the caller, that may call).
    bool portFree(int port) const;
    // The port's hook-state status key after its hook state.
    static void hookKeyAfterHook(int port);
    // Whether the port is rung by this call.
    bool rings(int port) const;

    int callerPort;
    int callerChannel;
    int targetPort;
    int answerPort;  // guarded by cond's mutex
    bool answered;   // guarded by cond's mutex
    PCond cond;
};
