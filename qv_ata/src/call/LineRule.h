// LineRule: one rule of the on-hook or hook-flash handler at work on a port.
//
// statusLock is taken by the constructor and held until finish(). The
// statuses and marks of the two channels are read once, right after the
// lock is taken: c is the event's channel, o the port's other one. The steps
// write status moves at once (the lock is held) and queue everything the rule
// tells others (holds and resumes to signalling control, posts, tones, rings,
// answering sessions) in order; finish() releases the lock and then does the
// queued steps, so signalling control and the voice device are never called
// with statusLock held.
//
// Main thread (the handlers of ATACallControl); the object lives on the
// handler's stack.
#pragma once

#include "ATACallControl.h"
#include "PMutex.h"

#include <functional>
#include <mutex>
#include <vector>

class LineRule {
public:
    using CallStatus = CallControl::CallStatus;

    // starCode3WC: the account has the three-way-calling star code, so a
    // rule that ends a conference also takes the port's permission back.
    LineRule(ATACallControl& control, int port, int c, bool starCode3WC);
    LineRule(const LineRule&) = delete;
    LineRule& operator=(const LineRule&) = delete;

private:
    ATACallControl& control;
    std::unique_lock<PMutex> lock;  // before the statuses: they are read under it
    std::vector<std::function<void()>> after;
    bool const starCode3WC;

public:
    int const port;
    int const c;
    int const o;
    CallStatus const sc;
    CallStatus const so;
    bool const callerC;
    bool const callerO;
    bool const lastC;
    bool const lastO;
    bool const answeringC;
    bool const answeringO;

    // The handset of the port is off hook now.
    bool offHook() const;
    // The port's first channel carries a hot-line call.
    bool hotline() const;
    // Sets the conference mark of channel x (the party added last).
    void markLastParty(int x);

    // Steps with their status moves written now and the rest queued.
    void setStatus(int x, CallStatus status);
    // x hangs up: CALL_HANGUP, then CALL_COMPLETED posted.
    void end(int x);
    // CALL_CANCELLED posted for x.
    void cancel(int x);
    // CALL_TRANSFER posted for x to the number of its call as it is now.
    void transfer(int x, bool attended);
    // x held (talking becomes held, ringing held while ringing); signalling
    // control told after.
    void hold(int x);
    // x resumed when it was held; signalling control told after.
    void unhold(int x);
    // The answering session of the ringing channel x: created, then the
    // active call `held` held (-1: the tone off instead), then started.
    void answer(int x, int held);
    void toneOff();
    void dialTone();
    void confirmationTone();
    void reminderRing();
    void stopRing();
    // The port's conference permission taken back (only with the
    // three-way-calling star code).
    void conferenceOff();
    // The coder of x sends a hook flash of the given length as an RFC 2833
    // event.
    void sendFlashEvent(int x, int duration);

    // Releases statusLock, then does the queued steps in order. Once.
    void finish();

private:
    void later(std::function<void()> step) { after.push_back(std::move(step)); }
};
