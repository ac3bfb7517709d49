// A transaction for a request this side received (INVITE server or
// non-INVITE server machine of libosip2). The stack makes one for every
// incoming request but ACK and answers through it (sendResponse).
#pragma once

#include "SIPTransaction.h"

class SIPServerTransaction : public SIPTransaction {
public:
    explicit SIPServerTransaction(SIPStack* stack);
    ~SIPServerTransaction() override;

    // Creates an IST (INVITE) or NIST for the request on the stack's
    // context; false when libosip2 refuses.
    bool init(bool isInvite, osip_message_t* request) override;
    // New out-of-dialog requests the stack hands over (INVITE, CANCEL,
    // OPTIONS, MESSAGE, SUBSCRIBE, REFER, REGISTER); takes the event.
    //
    // TEMPORARY STAND-IN until the out-of-dialog request handling is built:
    // it answers nothing; it counts the request by method (read with
    // getProcessedCount), lists the transaction with its stack, which
    // collects it, and frees the event.
    void process(osip_event_t* event) override;

    // Stand-in bookkeeping: how many requests of this method process() got
    // since the last reset (any thread).
    static int getProcessedCount(char const* method);
    static void resetProcessedCounts();
};
