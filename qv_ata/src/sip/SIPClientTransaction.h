// A transaction for a request this side sends (INVITE client or non-INVITE
// client machine of libosip2). Made by the stack (createTransaction, listed
// by the stack) for requests outside dialogs, or by a dialog for in-dialog
// requests; it gets its libosip2 transaction when its request is sent.
#pragma once

#include "SIPTransaction.h"

class SIPClientTransaction : public SIPTransaction {
public:
    explicit SIPClientTransaction(SIPStack* stack);
    // Takes over other's libosip2 transaction (other's next init replaces
    // its own pointer): libosip2's further callbacks for it reach this one.
    explicit SIPClientTransaction(SIPClientTransaction* other);
    ~SIPClientTransaction() override;

    // Re-sends with credentials (401/407), to a redirection target (301/302),
    // with the server's minimum session interval (422), or unchanged to the
    // next destination; true when the request went out again.
    bool retryWithAuth(int statusCode) override;
    bool retryWithMove() override;
    bool retryWithSt() override;
    bool resend() override;

    // Forgets the libosip2 transaction it held (without freeing it) and
    // creates an ICT (INVITE) or NICT for the request on the stack's context.
    bool init(bool isInvite, osip_message_t* request) override;
    // Hands the request to a fresh libosip2 transaction and wakes the stack.
    // The transaction owns request->getMessage() from here on; when no
    // libosip2 transaction can be made the message is freed and the result is
    // false. The caller deletes the wrapper.
    bool sendRequest(SIPRequest* request) override;
    // sendRequest, then the stack's INVITE client machines run at once on the
    // calling thread (under the stack lock), so the INVITE leaves from here.
    virtual bool sendICT(SIPRequest* request);

private:
    // The common end of the retries: hands the current libosip2 transaction
    // to a new wrapper and sends the clone (taken) on a fresh one.
    bool handOverAndSend(osip_message_t* clone, bool isRetry);
};
