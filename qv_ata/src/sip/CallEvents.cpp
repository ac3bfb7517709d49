/*
 * Builds and tears down the call events that are posted on the event bus. Each constructor hands
 * its fixed event number to the Event base, along with port and channel, except for the busy
 * event, which is tied to an account instead. Most events carry plain values and need no clean-up.
 * The transfer event owns a copy of its target text, and the busy event holds a transaction and
 * its dialog from construction until deletion, so its lifetime decides how long those stay held.
 */
#include "CallEvents.h"

#include "SIPDialog.h"
#include "SIPTransaction.h"
#include "Utils.h"
#include "dbgstream.h"

#include <pthread.h>

EventCallStarted::EventCallStarted(bool caller_, int port, int channel)
    : Event(CALL_STARTED, port, channel), caller(caller_)
{
}
EventCallStarted::~EventCallStarted() = default;

EventCallFailed::EventCallFailed(int port, int channel) : Event(CALL_FAILED, port, channel), statusCode(0) {}
EventCallFailed::EventCallFailed(int port, int channel, int statusCode_)
    : Event(CALL_FAILED, port, channel), statusCode(statusCode_)
{
}
EventCallFailed::~EventCallFailed() = default;

EventCallBusy::EventCallBusy(int account_, SIPTransaction* transaction_, int transactionId_, int code_)
    : Event(CALL_BUSY), account(account_), transaction(transaction_), transactionId(transactionId_),
      code(code_), dialog(nullptr)
{
    QV_LOG(DEBUG, "--rbalder: Thread " << static_cast<unsigned long>(pthread_self()) << ", account "
                                       << account << " locking CallBusy.");
    // The transaction is held before its dialog is read from it. There is no null check, so the
    // caller must pass a live transaction.
    transaction->lock();
    dialog = transaction->getDialog();
    if (dialog != nullptr)
        dialog->lock();
}

EventCallBusy::~EventCallBusy()
{
    // The dialog pointer saved at construction is used, not a new getDialog() call, so the release
    // goes to the same object that was locked, even after the transaction's own hold is given
    // back.
    transaction->unlock();
    if (dialog != nullptr)
        dialog->unlock();
    QV_LOG(DEBUG, "--rbalder: Thread " << static_cast<unsigned long>(pthread_self()) << ", account "
                                       << account << " unlocking CallBusy.");
}

EventCallCancelled::EventCallCancelled(int port, int channel) : Event(CALL_CANCELLED, port, channel) {}
EventCallCancelled::~EventCallCancelled() = default;

EventCallTimeout::EventCallTimeout(int port, int channel) : Event(CALL_TIMEOUT, port, channel) {}
EventCallTimeout::~EventCallTimeout() = default;

EventCallHold::EventCallHold(int port, int channel) : Event(CALL_HOLD, port, channel) {}
EventCallHold::~EventCallHold() = default;

EventCallUnHold::EventCallUnHold(int port, int channel) : Event(CALL_UNHOLD, port, channel) {}
EventCallUnHold::~EventCallUnHold() = default;

EventCallTransfer::EventCallTransfer(const char* to_, bool attended_, int port, int channel)
    : Event(CALL_TRANSFER, port, channel), to(nullptr), attended(attended_)
{
    // The pointer is set to null beforehand, so the helper never sees an undefined value. getTo()
    // hands out this buffer, so a reader that needs the text after the event is deleted must copy
    // it.
    safe_strcpy(to, to_);
}
EventCallTransfer::~EventCallTransfer()
{
    delete[] to;
}

EventCallCompleted::EventCallCompleted(int port, int channel) : Event(CALL_COMPLETED, port, channel) {}
EventCallCompleted::~EventCallCompleted() = default;

EventCallTransferFailed::EventCallTransferFailed(int port, int channel)
    : Event(CALL_TRANSFER_FAILED, port, channel)
{
}
EventCallTransferFailed::~EventCallTransferFailed() = default;

EventCallFailedInComm::EventCallFailedInComm(int port, int channel) : Event(CALL_FAILED_IN_COMM, port, channel) {}
EventCallFailedInComm::~EventCallFailedInComm() = default;

// XferCleanupTimer::action() posts this after setting the line idle, while
// processCallTransferFailed posts CALL_COMPLETED for the line it clears.
EventXferOrigCallCompleted::EventXferOrigCallCompleted(int port, int channel)
    : Event(XFER_ORIG_CALL_COMPLETED, port, channel)
{
}
EventXferOrigCallCompleted::~EventXferOrigCallCompleted() = default;
