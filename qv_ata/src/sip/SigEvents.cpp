/*
 * Builds and tears down the events that carry signalling news as self-contained records, so that
 * one can be handled after the code that raised it has returned. Constructors copy texts, take a
 * use of an SDP and raise the use count of the transactions and dialogs whose pointers they keep;
 * the matching destructors give the same back. Deleting an event is therefore what releases its
 * objects, and an event that is never deleted pins them. Ids are stored beside those pointers as
 * they stood at construction. Events that carry only numbers need no cleanup.
 */
#include "SigEvents.h"

#include "SDP.h"
#include "SIPDialog.h"
#include "SIPTransaction.h"
#include "Utils.h"
#include "dbgstream.h"

#include <pthread.h>

namespace {

// The thread handle becomes a plain integer for the log, where it shows which thread took a use
// count and which gave it back.
unsigned long threadNumber()
{
    return static_cast<unsigned long>(pthread_self());
}

// Id of the libosip2 transaction inside a wrapper; -1 without one.
int osipId(SIPTransaction* transaction)
{
    // The id is read from the libosip2 transaction itself, so that object must stay alive during
    // this call. A transaction with id 7 gives 7; a wrapper holding none gives -1.
    osip_transaction_t* tr = transaction->getTransaction();
    return tr != nullptr ? tr->transactionid : -1;
}

} // namespace

EventSigRegistered::EventSigRegistered(unsigned short netPort_, int expires_)
    : Event(SIG_REGISTERED), netPort(netPort_), expires(expires_)
{
}
EventSigRegistered::~EventSigRegistered() = default;

// The dialog must not be null: its id is read in the initialiser list, before the body takes the
// use count. The id comes from the parameter rather than the member, so the order in which the
// members are declared does not matter.
EventSigSubscribed::EventSigSubscribed(SIPDialog* dialog_, unsigned short netPort_, int expires_)
    : Event(SIG_SUBSCRIBED), dialog(dialog_), dialogId(static_cast<int>(dialog_->getId())),
      netPort(netPort_), expires(expires_)
{
    QV_LOG(DEBUG, "--rbalder: Thread " << threadNumber() << ", netPort " << netPort << " locking Subscribed.");
    dialog->lock();
}

EventSigSubscribed::~EventSigSubscribed()
{
    dialog->unlock();
    // Only the event's own netPort is printed here, because the event has no hold on the dialog
    // after the unlock.
    QV_LOG(DEBUG, "--rbalder: Thread " << threadNumber() << ", netPort " << netPort << " unlocking Subscribed.");
}

EventSigLocalRing::EventSigLocalRing(const char* name_, const char* number_, const char* alertInfoUri_,
                                     const char* alertInfoParam_, bool callWaiting_, int port,
                                     int channel)
    : EventSigLocalRing(SIG_LOCAL_RING, name_, number_, alertInfoUri_, alertInfoParam_, callWaiting_,
                        port, channel)
{
}

// Shared by the plain local ring and EventSigInfoRing, which pass different event types. The texts
// start as null and safe_strcpy then gives the event arrays of its own, which the destructor
// frees, so the caller's buffers need not outlive the constructor.
EventSigLocalRing::EventSigLocalRing(const EventType& type, const char* name_, const char* number_,
                                     const char* alertInfoUri_, const char* alertInfoParam_,
                                     bool callWaiting_, int port, int channel)
    : Event(type, port, channel), name(nullptr), number(nullptr), alertInfoUri(nullptr),
      alertInfoParam(nullptr), callWaiting(callWaiting_)
{
    safe_strcpy(name, name_);
    safe_strcpy(number, number_);
    safe_strcpy(alertInfoUri, alertInfoUri_);
    safe_strcpy(alertInfoParam, alertInfoParam_);
}

EventSigLocalRing::~EventSigLocalRing()
{
    delete[] name;
    delete[] number;
    delete[] alertInfoUri;
    delete[] alertInfoParam;
}

// Passes no alert info and fixes call waiting to true; the base class copies the two texts and
// frees them.
EventSigInfoRing::EventSigInfoRing(const char* name, const char* number, int port, int channel)
    : EventSigLocalRing(SIG_INFO_RING, name, number, nullptr, nullptr, true, port, channel)
{
}
EventSigInfoRing::~EventSigInfoRing() = default;

EventSigRemoteRing::EventSigRemoteRing(int port, int channel) : Event(SIG_REMOTE_RING, port, channel) {}
EventSigRemoteRing::~EventSigRemoteRing() = default;

// The transaction must not be null, since its id and dialog are read before the body runs. The
// dialog may be null. It is read once and kept, so the destructor unlocks the same dialog that was
// locked here even if setDialog has changed the transaction's dialog meanwhile.
EventSigRemoteConnect::EventSigRemoteConnect(unsigned short netPort_, const char* name_,
                                             const char* number_, const char* alertInfoUri_,
                                             const char* alertInfoParam_, const char* reqUriUsrId_,
                                             const char* fromUsrId_, SIPTransaction* transaction_)
    : Event(SIG_REMOTE_CONNECT), netPort(netPort_), name(nullptr), number(nullptr),
      alertInfoUri(nullptr), alertInfoParam(nullptr), reqUriUsrId(nullptr), fromUsrId(nullptr),
      transaction(transaction_), transactionId(osipId(transaction_)),
      dialog(transaction_->getDialog())
{
    safe_strcpy(name, name_);
    safe_strcpy(number, number_);
    safe_strcpy(alertInfoUri, alertInfoUri_);
    safe_strcpy(alertInfoParam, alertInfoParam_);
    safe_strcpy(reqUriUsrId, reqUriUsrId_);
    safe_strcpy(fromUsrId, fromUsrId_);
    QV_LOG(DEBUG, "--rbalder: Thread " << threadNumber() << ", netPort " << netPort << " locking RemoteConnect.");
    transaction->lock();
    if (dialog != nullptr)
        dialog->lock();
}

EventSigRemoteConnect::~EventSigRemoteConnect()
{
    delete[] name;
    delete[] number;
    delete[] alertInfoUri;
    delete[] alertInfoParam;
    delete[] reqUriUsrId;
    delete[] fromUsrId;
    // Once this count is given back the stack may collect the transaction, so the dialog below is
    // reached through the event's own pointer and not through the transaction.
    transaction->unlock();
    if (dialog != nullptr)
        dialog->unlock();
    QV_LOG(DEBUG, "--rbalder: Thread " << threadNumber() << ", netPort " << netPort << " unlocking RemoteConnect.");
}

// The stored transactionId is a snapshot. If a resend replaces the libosip2 transaction later, the
// wrapper may report 9 while this event still says 7, which lets the two be told apart.
EventSigRemoteReconnect::EventSigRemoteReconnect(SIPTransaction* transaction_, int, int port, int channel)
    : Event(SIG_REMOTE_RECONNECT, port, channel), transaction(transaction_),
      transactionId(osipId(transaction_)), dialog(transaction_->getDialog())
{
    QV_LOG(DEBUG, "--rbalder: Thread " << threadNumber() << ", port " << port << " locking RemoteReconnect.");
    transaction->lock();
    if (dialog != nullptr)
        dialog->lock();
}

EventSigRemoteReconnect::~EventSigRemoteReconnect()
{
    transaction->unlock();
    if (dialog != nullptr)
        dialog->unlock();
    QV_LOG(DEBUG, "--rbalder: Thread " << threadNumber() << ", port " << getPort()
                                       << " unlocking RemoteReconnect.");
}

EventSigRemoteUpdate::EventSigRemoteUpdate(SIPTransaction* transaction_, int, int port, int channel)
    : Event(SIG_REMOTE_UPDATE, port, channel), transaction(transaction_),
      transactionId(osipId(transaction_)), dialog(nullptr)
{
    QV_LOG(DEBUG, "--rbalder: Thread " << threadNumber() << ", port " << port << " locking RemoteUpdate.");
    transaction->lock();
    // Read after the transaction is held. A null found here stays null in the event, so a dialog
    // that the transaction gains later is not unlocked by the destructor without having been
    // locked.
    dialog = transaction->getDialog();
    if (dialog != nullptr)
        dialog->lock();
}

EventSigRemoteUpdate::~EventSigRemoteUpdate()
{
    transaction->unlock();
    if (dialog != nullptr)
        dialog->unlock();
    QV_LOG(DEBUG, "--rbalder: Thread " << threadNumber() << ", port " << getPort()
                                       << " unlocking RemoteUpdate.");
}

EventSigRemoteDisconnect::EventSigRemoteDisconnect(int port, int channel)
    : Event(SIG_REMOTE_DISCONNECT, port, channel)
{
}
EventSigRemoteDisconnect::~EventSigRemoteDisconnect() = default;

// The SDP must not be null. The event takes its own use, so the description stays valid until the
// destructor releases it, whatever the sender does with its use.
EventSigEarlyMedia::EventSigEarlyMedia(int port, int channel, SDP* sdp_, bool hasInfoMethod)
    : Event(SIG_EARLY_MEDIA, port, channel), sdp(sdp_), hasInfoMethodFlag(hasInfoMethod)
{
    sdp->use();
}

EventSigEarlyMedia::~EventSigEarlyMedia()
{
    SDP::release(sdp);
}

EventSigMediaChange::EventSigMediaChange(SDP* sdp_, int port, int channel)
    : Event(SIG_MEDIA_CHANGE, port, channel), sdp(sdp_)
{
    sdp->use();
}

EventSigMediaChange::~EventSigMediaChange()
{
    SDP::release(sdp);
}

// The digit stays a character: the key 5 is held as '5', not as the number 5.
EventSigDTMF::EventSigDTMF(char digit_, int port, int channel) : Event(SIG_DTMF, port, channel), digit(digit_) {}
EventSigDTMF::~EventSigDTMF() = default;

EventSigRemoteDTMF::EventSigRemoteDTMF(char digit_, int port, int channel)
    : Event(SIG_REMOTE_DTMF, port, channel), digit(digit_)
{
}
EventSigRemoteDTMF::~EventSigRemoteDTMF() = default;

// Names the dialog by id only and takes no use count, so this event does not keep the dialog
// alive; the two texts are private copies.
EventSigRefer::EventSigRefer(unsigned int dialogId_, const char* contact_, const char* replaces_, int port,
                             int channel)
    : Event(SIG_REFER, port, channel), contact(nullptr), replaces(nullptr), dialogId(dialogId_)
{
    safe_strcpy(contact, contact_);
    safe_strcpy(replaces, replaces_);
}

EventSigRefer::~EventSigRefer()
{
    delete[] contact;
    delete[] replaces;
}

// Unlike the other events that hold a transaction, this one needs both dialogs to be non-null, as
// their ids are read unconditionally. Three use counts are taken, and if both pointers name the
// same dialog it is simply counted twice.
EventSigDialogReplaces::EventSigDialogReplaces(SIPTransaction* transaction_, SIPDialog* dialog_,
                                               SIPDialog* origDialog_, int port, int channel)
    : Event(SIG_DIALOG_REPLACES, port, channel), transaction(transaction_),
      transactionId(osipId(transaction_)), dialog(dialog_),
      dialogId(static_cast<int>(dialog_->getId())), origDialog(origDialog_),
      origDialogId(static_cast<int>(origDialog_->getId()))
{
    QV_LOG(DEBUG, "--rbalder: Thread " << threadNumber() << ", port " << port << " locking DialogReplaces.");
    transaction->lock();
    dialog->lock();
    origDialog->lock();
}

EventSigDialogReplaces::~EventSigDialogReplaces()
{
    // Gives the three counts back in reverse order, one for each taken by the constructor.
    origDialog->unlock();
    dialog->unlock();
    transaction->unlock();
    QV_LOG(DEBUG, "--rbalder: Thread " << threadNumber() << ", port " << getPort()
                                       << " unlocking DialogReplaces.");
}

// Hands the base only the event type, without port and channel; netPort travels in the event's own
// member.
EventSigMwi::EventSigMwi(unsigned short netPort_, int newVM_, int oldVM_)
    : Event(SIG_MWI), netPort(netPort_), newVM(newVM_), oldVM(oldVM_)
{
}
EventSigMwi::~EventSigMwi() = default;

EventSigEventTalk::EventSigEventTalk(int port, int channel) : Event(SIG_EVENT_TALK, port, channel) {}
EventSigEventTalk::~EventSigEventTalk() = default;

EventSigEventHold::EventSigEventHold(int port, int channel) : Event(SIG_EVENT_HOLD, port, channel) {}
EventSigEventHold::~EventSigEventHold() = default;

EventSigMinExpires::EventSigMinExpires(unsigned short netPort_, int expires_)
    : Event(SIG_MIN_EXPIRES), netPort(netPort_), expires(expires_)
{
}
EventSigMinExpires::~EventSigMinExpires() = default;

EventSigFailover::EventSigFailover(unsigned short netPort_, int isRegisterRequest_)
    : Event(SIG_FAILOVER), netPort(netPort_), isRegisterRequest(isRegisterRequest_)
{
}
EventSigFailover::~EventSigFailover() = default;
