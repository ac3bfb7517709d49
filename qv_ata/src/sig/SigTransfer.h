// The REFER of a call transfer, sent from a worker thread of its own.
//
// When the user of a port transfers the call held on one line to the call
// (or the number) of the port's other line, signalling control starts one
// SigTransfer. It sends REFER on the held call's dialog: Refer-To names the
// dialled number (blind transfer) or the second call's dialog with a
// Replaces parameter (attended transfer, RFC 3891), Referred-By names this
// account. It waits for the final answer and then ends or keeps the two
// calls accordingly; the final NOTIFY of an accepted attended transfer, or
// the 60 s clean-up timer armed before the REFER went, ends the held call
// later.
//
// Life: made and started by SipSigControl::processCallTransfer on the main
// thread, detached; the object deletes itself when run() returns. It holds
// the account's stack from construction to destruction (a HeldStack), so
// the stacks, and signalling control with them, are not shut down while it
// runs; the REFER's wait ends at the latest when the stack's transaction
// times out.
#pragma once

#include "PThread.h"
#include "SipSigControl.h"

#include <atomic>

class SIPDialog;

class SigTransfer : public PThread {
public:
    // stack: the held stack of the port's account (taken over); target: the
    // number the second call dialled (copied; null is empty); channel: the
    // second call's line (the held call is on the other).
    SigTransfer(SipSigControl& control, SipSigControl::HeldStack&& stack, char const* target, bool attended, int port,
                int channel);
    ~SigTransfer() override;

    void run() override;

    // Refer-To and Referred-By of the transfer, written into out (at most
    // size bytes with the terminator); false when the text would not fit
    // (nothing usable is written then). `second` is the second call's
    // dialog for an attended transfer. Static for the tests of the texts.
    static bool referToText(char* out, size_t size, bool attended, char const* target, char const* proxy,
                            SIPAccount::TEL_URI form, bool useContact, SIPDialog const* second);
    static bool referredByText(char* out, size_t size, char const* user, char const* proxy, SIPAccount::TEL_URI form);

    // Workers made since the start, and those not yet ended (tests, logs).
    static long getStartedCount() { return started.load(); }
    static int getActiveCount() { return active.load(); }

    // Buffer sizes of the two headers (the longest texts are one less).
    static const size_t REFER_TO_SIZE = 256;
    static const size_t REFERRED_BY_SIZE = 128;

private:
    // Sends the REFER on the held dialog and waits for its final answer:
    // the status, 500 when the REFER could not be built, -1 when the wait
    // ended without one (cancelled or killed).
    int sendRefer(SIPDialog* held, char const* referTo, char const* referredBy, int heldChannel);
    // Waits up to 3 s for the second call's newest outgoing INVITE while it
    // has not ended (the answer's ACK is on its way).
    void awaitSecondInvite(SIPDialog* second);
    // The BYE of the held call after an accepted blind transfer.
    void sendBye(SIPDialog* held, int heldChannel);

    static std::atomic<long> started;
    static std::atomic<int> active;

    SipSigControl& control;
    SipSigControl::HeldStack stack;
    char* target;
    bool attended;
    int port;
    int channel;
};
