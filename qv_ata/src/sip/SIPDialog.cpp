/*
 * Keeps the bookkeeping of a SIP dialog around a libosip2 dialog record. A subclass constructor
 * makes the record from a message; when libosip2 refuses, the pointer stays null and the record's
 * getters answer null, -1 or 0. Transactions are appended to two lists, oldest first, and leave
 * through clearTransaction, removeTransaction or the destructor. setState moves the dialog on, and
 * canDelete has to be asked repeatedly, since one call may only start the deadline that a later
 * call finds expired. Code that needs both the stack lock and the mutex takes the stack lock
 * first.
 */
#include "SIPDialog.h"

#include "Lock.h"
#include "SDP.h"
#include "SIPClientTransaction.h"
#include "SIPAccount.h"
#include "SIPMessage.h"
#include "SIPRequest.h"
#include "SIPResponse.h"
#include "SIPTransaction.h"
#include "SessionTimerInfo.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

std::atomic<unsigned int> SIPDialog::currentId{0};

namespace {

unsigned int nextDialogId()
{
    // fetch_add returns the value before the addition, so the first dialog gets 0 + 1 = 1 and two
    // threads can't draw the same number.
    unsigned int id = SIPDialog::currentId.fetch_add(1) + 1;
    // After 4294967295 the sum wraps to 0; the loop then draws again and returns 1.
    while (id == 0)
        id = SIPDialog::currentId.fetch_add(1) + 1;
    return id;
}

// The result points into the Via header and is not a copy: it must not be freed and is good only
// as long as the header. Null stands for a missing Via, a missing branch and a branch without a
// value alike.
char const* branchOf(osip_via_t* via)
{
    osip_generic_param_t* branch = nullptr;
    if (via == nullptr || osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch) != OSIP_SUCCESS ||
        branch == nullptr)
        return nullptr;
    return branch->gvalue;
}

// With the account's force-timer on, a request or response that does not
// ask for the full session timer (Require and Supported timer, UPDATE
// allowed) gets the account's Session-Expires and Min-SE with all three
// flags; a missing record is made first.
void applyForcedTimer(SessionTimerInfo*& rec, int port)
{
    SIPAccount* account = SIPStack::accountOfPort(port);
    if (account == nullptr || !account->getForceTimer())
        return;
    // rec is a reference to the caller's pointer, so a record made here reaches the caller, which
    // stores it in the dialog as sessionTimer.
    if (rec == nullptr)
        rec = new SessionTimerInfo();
    // One missing flag is enough to overwrite both times with the account's. A message that
    // carries all three flags keeps its own interval and Min-SE.
    if (!(rec->requireTimer && rec->supportedTimer && rec->allowUpdate)) {
        rec->interval = account->getSessionExpire();
        rec->minSe = account->getMinSe();
        rec->requireTimer = 1;
        rec->supportedTimer = 1;
        rec->allowUpdate = 1;
    }
}

// Takes the pointer by reference and nulls it, so a repeated call does nothing.
void freeSaved(osip_message_t*& message)
{
    if (message != nullptr) {
        osip_message_free(message);
        message = nullptr;
    }
}

} // namespace

SIPDialog::SIPDialog(SIPStack* stack_)
    : stack(stack_), dialog(nullptr), state(STATE_NEW), sdp(nullptr), reinviteSdp(nullptr), port(-1),
      channel(-1), inTransfer(false), finalNotifySent(false), deleteTime(0), remoteContact(nullptr),
      referredBy(nullptr), id(nextDialogId()), sdpVersion(SDP_VERSION_START), cancelInProgress(false),
      sessionTimer(nullptr), faxState(FAX_NONE), inviteWithReplaceNoSdp(false), useCount(0),
      dialogReplaced(false), check422(false), saved200OK(nullptr), savedAck(nullptr), saved100Rel(nullptr),
      ackTime(0), acknowledgedRSeq(0), prackTimer(nullptr), ackReceived(0)
{
}

SIPDialog::~SIPDialog()
{
    // A pending PRACK timer holds a use count, so a dialog deleted by the
    // stack's collection has none left; one deleted with its stack while
    // still held is told to stop.
    {
        // cancelPRackTimer expects the mutex to be held. The inner block releases it again before
        // the rest of the members are torn down.
        Lock guard(mutex);
        cancelPRackTimer();
    }
    if (dialog != nullptr) {
        osip_dialog_free(dialog);
        dialog = nullptr;
    }
    freeSaved(saved200OK);
    freeSaved(savedAck);
    freeSaved(saved100Rel);
    delete sessionTimer;
    sessionTimer = nullptr;
    // A transaction still held (an event on its way to the main thread, a
    // waiter) is not the dialog's to delete: it goes to the stack's list,
    // which deletes it once its holder lets go (or, when the stack itself
    // goes, leaves it to its holder). Dialogs are deleted under the stack
    // lock (the collection and the stack's destructor).
    for (std::list<SIPTransaction*>* l : {&inTransactions, &outTransactions}) {
        for (SIPTransaction* t : *l) {
            if (t->getRefCount() == 0) {
                delete t;
            } else if (stack != nullptr) {
                // The holder may still use the transaction after this dialog is gone, so its back
                // pointer is cleared before the stack takes it over.
                t->setDialog(nullptr);
                stack->addTransaction(t);
            }
        }
        l->clear();
    }
    QV_LOG(INFO, "SIPDialog::~SIPDialog, Deleting SDP in the dialog");
    SDP::release(sdp);
    SDP::release(reinviteSdp);
    osip_free(remoteContact);
    osip_free(referredBy);
}

void SIPDialog::detachStack()
{
    // With stack null, clearTransaction returns at once and the destructor leaves held
    // transactions to their holders. The timer goes first so that no re-send comes due for a stack
    // that is going away.
    Lock guard(mutex);
    cancelPRackTimer();
    stack = nullptr;
}

SIPClientTransaction* SIPDialog::createTransaction()
{
    SIPClientTransaction* t = new SIPClientTransaction(stack);
    t->setDialog(this);
    t->setPortAndChannel(port, channel);
    // From here on the list owns the transaction; the caller gets a borrowed pointer and must not
    // delete it.
    addOutTransaction(t);
    return t;
}

void SIPDialog::addInTransaction(SIPTransaction* transaction)
{
    Lock guard(mutex);
    // Appending keeps the list oldest first. clearTransaction relies on this to hand over old
    // entries first, and the reverse searches rely on it to meet the newest first.
    inTransactions.push_back(transaction);
}

void SIPDialog::addOutTransaction(SIPTransaction* transaction)
{
    Lock guard(mutex);
    outTransactions.push_back(transaction);
}

SIPTransaction* SIPDialog::getOutTransaction()
{
    Lock guard(mutex);
    return outTransactions.empty() ? nullptr : outTransactions.back();
}

void SIPDialog::removeTransaction(SIPTransaction* transaction)
{
    if (transaction == nullptr || transaction->getTransaction() == nullptr)
        return;
    // Entries are compared by libosip2 id and not by address, so the entry taken out can be a
    // different wrapper than the argument. A wrapper that has no libosip2 transaction yet has no
    // id to compare and is skipped.
    int wanted = transaction->getTransactionId();
    Lock guard(mutex);
    for (std::list<SIPTransaction*>* l : {&inTransactions, &outTransactions}) {
        for (auto it = l->begin(); it != l->end(); ++it) {
            if ((*it)->getTransaction() != nullptr && (*it)->getTransactionId() == wanted) {
                l->erase(it);
                // Leaves both loops at once: the erased iterator can't be advanced, and only one
                // entry is to go.
                return;
            }
        }
    }
}

SIPTransaction* SIPDialog::findTransactionById(int wanted)
{
    Lock guard(mutex);
    for (std::list<SIPTransaction*>* l : {&inTransactions, &outTransactions}) {
        for (auto it = l->rbegin(); it != l->rend(); ++it) {
            if ((*it)->getTransaction() != nullptr && (*it)->getTransactionId() == wanted)
                return *it;
        }
    }
    return nullptr;
}

SIPTransaction* SIPDialog::findLastTransaction(SIPStack::METHOD method, bool outgoing)
{
    char const* name = SIPStack::getMethodString(method);
    Lock guard(mutex);
    std::list<SIPTransaction*>& l = outgoing ? outTransactions : inTransactions;
    for (auto it = l.rbegin(); it != l.rend(); ++it) {
        // The method is read from the libosip2 transaction's CSeq, so a wrapper whose request was
        // not sent yet is passed over.
        osip_transaction_t* tr = (*it)->getTransaction();
        if (tr != nullptr && tr->cseq != nullptr && tr->cseq->method != nullptr &&
            strcasecmp(tr->cseq->method, name) == 0)
            return *it;
    }
    return nullptr;
}

SIPTransaction* SIPDialog::findLastTransaction(SIPStack::METHOD method)
{
    // Each search takes and releases the mutex by itself. An older incoming transaction wins over
    // a newer outgoing one, because the outgoing list is consulted only when the first search
    // finds nothing.
    SIPTransaction* t = findLastTransaction(method, false);
    return t != nullptr ? t : findLastTransaction(method, true);
}

SIPTransaction* SIPDialog::findTransactionToCancel(SIPMessage* cancel)
{
    osip_message_t* msg = cancel != nullptr ? cancel->getMessage() : nullptr;
    osip_via_t* cancelVia = nullptr;
    if (msg == nullptr || osip_message_get_via(msg, 0, &cancelVia) < 0 || cancelVia == nullptr)
        return nullptr;
    char const* cancelBranch = branchOf(cancelVia);
    Lock guard(mutex);
    for (SIPTransaction* t : inTransactions) {
        osip_transaction_t* tr = t->getTransaction();
        if (tr == nullptr)
            continue;
        char const* branch = branchOf(tr->topvia);
        // When both sides have a branch it alone decides, and a difference rules the transaction
        // out even if Call-ID and tags agree.
        if (branch != nullptr && cancelBranch != nullptr) {
            if (strcmp(branch, cancelBranch) == 0)
                return t;
            continue;
        }
        // A branch on one side only is a mismatch; the comparison below is for the case where
        // neither has one.
        if (branch != nullptr || cancelBranch != nullptr)
            continue;
        // The osip match functions return 0 for equal, so all four must yield 0.
        if (osip_call_id_match(tr->callid, msg->call_id) == 0 && osip_to_tag_match(tr->to, msg->to) == 0 &&
            osip_from_tag_match(tr->from, msg->from) == 0 && osip_via_match(tr->topvia, cancelVia) == 0)
            return t;
    }
    return nullptr;
}

char const* SIPDialog::stateName(STATE s)
{
    // Indexed by the enum value, so the order must follow STATE. The assertion catches a missing
    // name but not a swapped one.
    static char const* const names[] = {"NEW", "EARLY", "CONFIRMED", "TERMINATED", "CANCELLED"};
    static_assert(sizeof(names) / sizeof(names[0]) == STATE_COUNT, "one name per dialog state");
    return s >= 0 && s < STATE_COUNT ? names[s] : "UNKNOWN";
}

char const* SIPDialog::faxStateName(FAXSTATE s)
{
    static char const* const names[] = {"NONE", "T38_REINVITE_SENT", "PASS_THROUGH"};
    static_assert(sizeof(names) / sizeof(names[0]) == FAX_STATE_COUNT, "one name per fax state");
    return s >= 0 && s < FAX_STATE_COUNT ? names[s] : "UNKNOWN";
}

void SIPDialog::setState(STATE s)
{
    Lock guard(mutex);
    STATE before = state.load();
    // A cancelled dialog may already have a deadline of 120 s. Clearing it lets canDelete start
    // afresh by the rules for terminated dialogs, normally 3 s after the transactions are done.
    if (before == STATE_CANCELLED && s == STATE_TERMINATED)
        deleteTime = 0;
    state.store(s);
    QV_LOG(DEBUG, "SIPDialog::setState: dialog " << id << " " << stateName(before) << " -> " << stateName(s));
    if (s == STATE_CONFIRMED && dialog != nullptr)
        osip_dialog_set_state(dialog, DIALOG_CONFIRMED);
    // Leaving the early state also stops the re-sends of our reliable
    // provisional response.
    if (s != STATE_EARLY)
        cancelPRackTimer();
}

// Besides answering, this arms deleteTime, where 0 means not armed yet. Example: a terminated
// dialog whose transactions are done at second 1000 gets the deadline 1003 and the answer false;
// calls from 1003 on return true.
bool SIPDialog::canDelete()
{
    if (useCount.load() != 0)
        return false;
    time_t now = qv_time();
    switch (state.load()) {
    case STATE_TERMINATED:
        // A transfer waits by time alone, without looking at the transactions. The deadline stays
        // when the transfer flag is cleared later, unless resetDeleteTimer sets it back to 0.
        if (inTransfer) {
            if (deleteTime == 0)
                deleteTime = now + DELETE_DELAY_TRANSFER;
            return now >= deleteTime;
        }
        // The transactions are examined only until the deadline is armed; later calls compare the
        // time alone. After our 422 both the examination and the delay are skipped.
        if (deleteTime == 0 && !check422) {
            Lock guard(mutex);
            for (SIPTransaction* t : outTransactions) {
                if (!t->canDelete())
                    return false;
            }
            for (SIPTransaction* t : inTransactions) {
                // An incoming transaction blocks only while PROCEEDING, whereas each outgoing one
                // has to agree through its own canDelete.
                if (t->getState() == SIPTransaction::STATE_PROCEEDING)
                    return false;
            }
            deleteTime = now + DELETE_DELAY;
            return false;
        }
        return check422 || now >= deleteTime;
    case STATE_CANCELLED:
        if (deleteTime == 0) {
            deleteTime = now + DELETE_DELAY_CANCELLED;
            return false;
        }
        return now >= deleteTime;
    // New, early and confirmed dialogs have to be moved to an end state by setState first.
    default:
        return false;
    }
}

char const* SIPDialog::getCallId() const
{
    // Points into the libosip2 record, as do the two tag getters below: the text is not the
    // caller's to free and goes with the record.
    return dialog != nullptr ? dialog->call_id : nullptr;
}

char const* SIPDialog::getLocalTag() const
{
    return dialog != nullptr ? dialog->local_tag : nullptr;
}

char const* SIPDialog::getRemoteTag() const
{
    return dialog != nullptr ? dialog->remote_tag : nullptr;
}

int SIPDialog::getLocalCSeq() const
{
    return dialog != nullptr ? dialog->local_cseq : -1;
}

// Needed after a SIPClientDialog was made from a NOTIFY, because its record starts with a local
// CSeq of -1. Without a record the number is dropped.
void SIPDialog::setLocalCSeq(int cseq)
{
    Lock guard(mutex);
    if (dialog != nullptr)
        dialog->local_cseq = cseq;
}

int SIPDialog::getRemoteCSeq() const
{
    return dialog != nullptr ? dialog->remote_cseq : -1;
}

// ---------------------------------------------------------------------------
// The two ways a dialog comes to be

SIPServerDialog::SIPServerDialog(SIPStack* s, SIPMessage* request, SIPMessage* response) : SIPDialog(s)
{
    osip_message_t* invite = request != nullptr ? request->getMessage() : nullptr;
    osip_message_t* answer = response != nullptr ? response->getMessage() : nullptr;
    // libosip2 fills the local pointer, and the member is set only on success, so a failed attempt
    // leaves dialog null.
    osip_dialog_t* d = nullptr;
    if (invite != nullptr && answer != nullptr && osip_dialog_init_as_uas(&d, invite, answer) == OSIP_SUCCESS)
        dialog = d;
    // The caller's Contact is kept even when no record could be made. SIPClientDialog saves none
    // in its constructor.
    saveRemoteContact(request);
}

SIPServerDialog::~SIPServerDialog() = default;

SIPClientDialog::SIPClientDialog(SIPStack* s, SIPMessage* message) : SIPDialog(s)
{
    osip_message_t* m = message != nullptr ? message->getMessage() : nullptr;
    if (m == nullptr)
        return;
    osip_dialog_t* d = nullptr;
    // A response makes us the caller by its own headers. A request coming the other way can't tell
    // our CSeq number, hence the -1.
    int rc = MSG_IS_RESPONSE(m) ? osip_dialog_init_as_uac(&d, m)
                                // A NOTIFY for our SUBSCRIBE: the caller sets the local CSeq.
                                : osip_dialog_init_as_uac_with_remote_request(&d, m, -1);
    if (rc == OSIP_SUCCESS)
        dialog = d;
}

SIPClientDialog::~SIPClientDialog() = default;

// ---------------------------------------------------------------------------
// Matching and upkeep of the libosip2 record

bool SIPDialog::match(SIPRequest* request)
{
    osip_message_t* m = request != nullptr ? request->getMessage() : nullptr;
    if (m == nullptr)
        return false;
    Lock guard(mutex);
    return dialog != nullptr && osip_dialog_match_as_uas(dialog, m) == OSIP_SUCCESS;
}

// Tells the answers of a forked INVITE apart: with remote tag "a1" stored, a 200 with To tag "b2"
// belongs to another dialog and gives false. The comparison is case-sensitive, and a tag missing
// on either side is no match.
bool SIPDialog::matchToTag(SIPResponse* response)
{
    osip_message_t* m = response != nullptr ? response->getMessage() : nullptr;
    if (m == nullptr || m->to == nullptr) {
        QV_LOG(INFO, "SIPDialog::matchToTag, Malformat response: the to tag from a SIP reponse is NULL");
        return false;
    }
    char const* remoteTag = getRemoteTag();
    if (remoteTag == nullptr) {
        QV_LOG(INFO, "SIPDialog::matchToTag: The remote tag for a dialog is missing");
        return false;
    }
    osip_generic_param_t* tag = nullptr;
    if (osip_to_get_tag(m->to, &tag) != OSIP_SUCCESS || tag == nullptr || tag->gvalue == nullptr)
        return false;
    return strcmp(tag->gvalue, remoteTag) == 0;
}

void SIPDialog::updateRouteSet(SIPResponse* response)
{
    osip_message_t* m = response != nullptr ? response->getMessage() : nullptr;
    Lock guard(mutex);
    if (dialog != nullptr && m != nullptr)
        osip_dialog_update_route_set_as_uac(dialog, m);
}

void SIPDialog::updateRouteSet(SIPRequest* request)
{
    osip_message_t* m = request != nullptr ? request->getMessage() : nullptr;
    Lock guard(mutex);
    if (dialog != nullptr && m != nullptr)
        osip_dialog_update_route_set_as_uas(dialog, m);
}

// Fills the remote tag only while there is none. Once set it is part of the dialog's identity, so
// a later response with a different tag must not replace it.
void SIPDialog::updateTag(SIPResponse* response)
{
    osip_message_t* m = response != nullptr ? response->getMessage() : nullptr;
    Lock guard(mutex);
    if (dialog != nullptr && m != nullptr && dialog->remote_tag == nullptr)
        osip_dialog_update_tag_as_uac(dialog, m);
}

void SIPDialog::updateCSeq(SIPRequest* request)
{
    osip_message_t* m = request != nullptr ? request->getMessage() : nullptr;
    Lock guard(mutex);
    // Stores the request's CSeq number as the remote one, which getRemoteCSeq then returns.
    if (dialog != nullptr && m != nullptr)
        osip_dialog_update_osip_cseq_as_uas(dialog, m);
}

void SIPDialog::saveRemoteContact(SIPMessage* message)
{
    // The old text goes before the new message is looked at, so a message without a usable Contact
    // leaves null and not the former address.
    osip_free(remoteContact);
    remoteContact = nullptr;
    osip_message_t* m = message != nullptr ? message->getMessage() : nullptr;
    osip_contact_t* contact = nullptr;
    if (m == nullptr || osip_message_get_contact(m, 0, &contact) < 0 || contact == nullptr ||
        contact->url == nullptr)
        return;
    // osip_uri_to_str allocates the text, so it outlives the message and is freed with osip_free
    // here and in the destructor.
    char* text = nullptr;
    if (osip_uri_to_str(contact->url, &text) == OSIP_SUCCESS)
        remoteContact = text;
}

int SIPDialog::getType() const
{
    if (dialog == nullptr)
        return 0;
    return dialog->type == CALLER ? 1 : 2;
}

// ---------------------------------------------------------------------------
// Session descriptions

bool SIPDialog::setSDP(SIPMessage* message)
{
    // Parsing comes before the lock, and a message without a usable body leaves both slots as they
    // were.
    SDP* parsed = SDP::create(message);
    if (parsed == nullptr)
        return false;
    Lock guard(mutex);
    bool hadCurrent = sdp != nullptr;
    STATE st = state.load();
    // Example: a 183 and then a 200 handled while still EARLY both replace the current
    // description, while an offer in CONFIRMED goes to the pending slot. In a confirmed dialog
    // that has no description yet, the first one becomes current directly.
    if (hadCurrent && st > STATE_EARLY) {
        // A newer offer displaces a pending one that was never promoted, and that one's reference
        // is dropped here.
        SDP::release(reinviteSdp);
        reinviteSdp = parsed;
    } else {
        SDP::release(sdp);
        sdp = parsed;
    }
    SDPMedia* media = parsed->getSupportedMedia();
    QV_LOG(DEBUG, "SIPDialog, set SDP media to remote "
                      << (media != nullptr && media->getHost() != nullptr ? media->getHost() : "(none)") << ":"
                      << (media != nullptr ? media->getPort() : 0) << " state=" << static_cast<int>(st)
                      << " hadSDP=" << (hadCurrent ? 1 : 0) << " id=" << id);
    // The media object was fetched for the log line only and is the caller's to delete; the dialog
    // keeps the SDP itself.
    delete media;
    return true;
}

void SIPDialog::setSDP()
{
    Lock guard(mutex);
    // Without a pending description the current one stays: promoting
    // nothing would lose the media the call runs on.
    if (reinviteSdp == nullptr)
        return;
    SDP::release(sdp);
    // The reference moves from the pending slot to the current one, so no use() is needed, but the
    // pending slot must be nulled or the destructor would release the same reference twice.
    sdp = reinviteSdp;
    reinviteSdp = nullptr;
}

SDP* SIPDialog::getSDPAndLock()
{
    // The reference is taken under the mutex. Otherwise setSDP on another thread could release the
    // description between reading the pointer and calling use().
    Lock guard(mutex);
    if (sdp != nullptr)
        sdp->use();
    return sdp;
}

// ---------------------------------------------------------------------------
// Session timer

void SIPDialog::setSessionTimer(SIPRequest* request)
{
    SessionTimerInfo* rec =
        request != nullptr && request->getMessage() != nullptr ? request->getSessionTimer() : nullptr;
    // Comes before the null check because it may make a record for a request that has none.
    applyForcedTimer(rec, port);
    // Must run before the mutex is taken below, since it acquires the stack lock first. It also
    // runs for requests without any timer record.
    clearTransaction();
    if (rec == nullptr)
        return;
    Lock guard(mutex);
    // A request that names no interval and no refresher keeps the running
    // timer. The dialog's record counts the refresher from our side, the
    // parsed request from the sender's: "uac" there is the peer here.
    if (sessionTimer != nullptr && sessionTimer->interval > 0 && rec->refresher == 0 && rec->interval == 0) {
        // Swaps the point of view: a stored 1 becomes 2, and any other stored value becomes 1. The
        // interval is then carried over, so a running 1800 s stays 1800 s.
        rec->refresher = sessionTimer->refresher == 1 ? 2 : 1;
        rec->interval = sessionTimer->interval;
    }
    // Without a Min-SE the interval itself serves as the minimum: 1800 with no Min-SE gives 1800.
    if (rec->minSe == 0 && rec->interval != 0)
        rec->minSe = rec->interval;
    // Keeps what an earlier message announced, so one that doesn't mention UPDATE doesn't withdraw
    // it.
    if (!rec->allowUpdate && sessionTimer != nullptr)
        rec->allowUpdate = sessionTimer->allowUpdate;
    // The old record is read above, so it can be deleted only now. The dialog owns the new one
    // from here on.
    delete sessionTimer;
    sessionTimer = rec;
}

void SIPDialog::setSessionTimer(SIPResponse* response)
{
    SessionTimerInfo* rec =
        response != nullptr && response->getMessage() != nullptr ? response->getSessionTimer() : nullptr;
    applyForcedTimer(rec, port);
    if (rec == nullptr)
        return;
    // Unlike a request, a response inherits neither interval nor refresher from the running timer;
    // only allowUpdate carries over.
    Lock guard(mutex);
    if (rec->minSe == 0 && rec->interval != 0)
        rec->minSe = rec->interval;
    if (!rec->allowUpdate && sessionTimer != nullptr)
        rec->allowUpdate = sessionTimer->allowUpdate;
    delete sessionTimer;
    sessionTimer = rec;
}

// ---------------------------------------------------------------------------
// Transactions

void SIPDialog::clearTransaction()
{
    // After detachStack there is nobody to hand transactions to, so they stay in the lists until
    // the destructor.
    if (stack == nullptr)
        return;
    // The stack lock comes before the dialog's mutex (the stack thread asks
    // canDelete under its lock); addTransaction takes it again (recursive).
    stack->lock();
    {
        Lock guard(mutex);
        // Read under the mutex, so setState can't change it during the hand-over. Dialogs in other
        // states keep their lists whole.
        if (state.load() == STATE_CONFIRMED) {
            for (std::list<SIPTransaction*>* l : {&inTransactions, &outTransactions}) {
                auto it = l->begin();
                // Example: of five finished transactions the three oldest leave and the two newest
                // stay. Unfinished ones are stepped over but still count, so a list can remain
                // longer than two.
                while (it != l->end() && l->size() >= 3) {
                    if ((*it)->canDelete()) {
                        SIPTransaction* t = *it;
                        // erase returns the next entry, which keeps the loop going; the pointer
                        // was copied first because the old iterator is invalid afterwards.
                        it = l->erase(it);
                        // The stack keeps it until libosip2 ends it; the
                        // dialog may be deleted first.
                        t->setDialog(nullptr);
                        stack->addTransaction(t);
                    } else {
                        ++it;
                    }
                }
            }
        }
    }
    stack->unlock();
}

SIPTransaction* SIPDialog::findTransactionToAck(SIPResponse* response)
{
    osip_message_t* m = response != nullptr ? response->getMessage() : nullptr;
    if (m == nullptr || m->cseq == nullptr || m->cseq->number == nullptr)
        return nullptr;
    Lock guard(mutex);
    // With INVITEs of CSeq 1 and 4 in the list, a 2xx with CSeq 4 finds the second. Should two
    // carry the same number, the later one is taken. Numbers are compared as text.
    for (auto it = outTransactions.rbegin(); it != outTransactions.rend(); ++it) {
        osip_transaction_t* tr = (*it)->getTransaction();
        if (tr != nullptr && tr->cseq != nullptr && tr->cseq->method != nullptr && tr->cseq->number != nullptr &&
            strcasecmp(tr->cseq->method, "INVITE") == 0 && strcasecmp(tr->cseq->number, m->cseq->number) == 0)
            return *it;
    }
    return nullptr;
}

bool SIPDialog::isRSeqAcknowledged(unsigned long rseq)
{
    Lock guard(mutex);
    // After a PRACK for RSeq 5, a response with 4 or 5 counts as repeated and one with 6 as new.
    // While the field is 0 nothing counts as acknowledged.
    return acknowledgedRSeq != 0 && rseq <= acknowledgedRSeq;
}

void SIPDialog::noteRSeqAcknowledged(unsigned long rseq)
{
    Lock guard(mutex);
    // The mark only rises: noting 4 after 5 leaves 5, so an older response is not taken for a new
    // one.
    if (rseq > acknowledgedRSeq)
        acknowledgedRSeq = rseq;
}
