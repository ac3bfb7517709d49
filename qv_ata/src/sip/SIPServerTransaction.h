// A transaction for a request this side received (INVITE server or
// non-INVITE server machine of libosip2). The stack makes one for every
// incoming request but ACK and answers through it (sendResponse).
#pragma once

#include "SIPTransaction.h"

class SIPRequest;
class SIPResponse;

class SIPServerTransaction : public SIPTransaction {
public:
    explicit SIPServerTransaction(SIPStack* stack);
    ~SIPServerTransaction() override;

    // Creates an IST (INVITE) or NIST for the request on the stack's
    // context; false when libosip2 refuses.
    bool init(bool isInvite, osip_message_t* request) override;
    // New requests outside dialogs that the stack hands over (CANCEL,
    // OPTIONS, an INVITE without To tag, and MESSAGE, SUBSCRIBE, REFER,
    // REGISTER of no dialog); takes the event. OPTIONS gets 200, MESSAGE
    // and REFER 488, SUBSCRIBE 501, anything else 405; an INVITE becomes a
    // new server dialog and SIG_REMOTE_CONNECT (or SIG_DIALOG_REPLACES when
    // its Replaces names a call of the stack); a CANCEL ends the INVITE it
    // matches. Stack thread, under the stack lock. Afterwards the
    // transaction belongs to the stack's list or to a dialog's incoming
    // list.
    void process(osip_event_t* event) override;

private:
    void processInvite(SIPRequest& request);
    void processCancel(SIPRequest& request);
    // Queues the response on the libosip2 transaction of t (this one or the
    // cancelled INVITE's) and frees the wrapper; the stack thread, which
    // calls this, runs the machines afterwards.
    static void queueResponse(SIPTransaction* t, SIPResponse* response);
};
