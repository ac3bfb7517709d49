#include "SIPDialog.h"

#include "Lock.h"
#include "SDP.h"
#include "SIPClientTransaction.h"
#include "SIPMessage.h"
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
    unsigned int id = SIPDialog::currentId.fetch_add(1) + 1;
    while (id == 0)
        id = SIPDialog::currentId.fetch_add(1) + 1;
    return id;
}

char const* branchOf(osip_via_t* via)
{
    osip_generic_param_t* branch = nullptr;
    if (via == nullptr || osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch) != OSIP_SUCCESS ||
        branch == nullptr)
        return nullptr;
    return branch->gvalue;
}

} // namespace

SIPDialog::SIPDialog(SIPStack* stack_)
    : stack(stack_), dialog(nullptr), state(STATE_NEW), sdp(nullptr), reinviteSdp(nullptr), port(-1),
      channel(-1), inTransfer(false), finalNotifySent(false), deleteTime(0), remoteContact(nullptr),
      referredBy(nullptr), id(nextDialogId()), sdpVersion(SDP_VERSION_START), cancelInProgress(false),
      sessionTimer(nullptr), faxState(FAX_NONE), inviteWithReplaceNoSdp(false), useCount(0),
      dialogReplaced(false), check422(false), saved200OK(nullptr), savedAck(nullptr), saved100Rel(nullptr),
      ackTime(0)
{
}

SIPDialog::~SIPDialog()
{
    if (dialog != nullptr) {
        osip_dialog_free(dialog);
        dialog = nullptr;
    }
    delete sessionTimer;
    sessionTimer = nullptr;
    for (SIPTransaction* t : inTransactions)
        delete t;
    inTransactions.clear();
    for (SIPTransaction* t : outTransactions)
        delete t;
    outTransactions.clear();
    QV_LOG(INFO, "SIPDialog::~SIPDialog, Deleting SDP in the dialog");
    SDP::release(sdp);
    SDP::release(reinviteSdp);
    osip_free(remoteContact);
    osip_free(referredBy);
}

SIPClientTransaction* SIPDialog::createTransaction()
{
    SIPClientTransaction* t = new SIPClientTransaction(stack);
    t->setDialog(this);
    t->setPortAndChannel(port, channel);
    addOutTransaction(t);
    return t;
}

void SIPDialog::addInTransaction(SIPTransaction* transaction)
{
    Lock guard(mutex);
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
    int wanted = transaction->getTransactionId();
    Lock guard(mutex);
    for (std::list<SIPTransaction*>* l : {&inTransactions, &outTransactions}) {
        for (auto it = l->begin(); it != l->end(); ++it) {
            if ((*it)->getTransaction() != nullptr && (*it)->getTransactionId() == wanted) {
                l->erase(it);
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
        osip_transaction_t* tr = (*it)->getTransaction();
        if (tr != nullptr && tr->cseq != nullptr && tr->cseq->method != nullptr &&
            strcasecmp(tr->cseq->method, name) == 0)
            return *it;
    }
    return nullptr;
}

SIPTransaction* SIPDialog::findLastTransaction(SIPStack::METHOD method)
{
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
        if (branch != nullptr && cancelBranch != nullptr) {
            if (strcmp(branch, cancelBranch) == 0)
                return t;
            continue;
        }
        if (branch != nullptr || cancelBranch != nullptr)
            continue;
        if (osip_call_id_match(tr->callid, msg->call_id) == 0 && osip_to_tag_match(tr->to, msg->to) == 0 &&
            osip_from_tag_match(tr->from, msg->from) == 0 && osip_via_match(tr->topvia, cancelVia) == 0)
            return t;
    }
    return nullptr;
}

void SIPDialog::setState(STATE s)
{
    Lock guard(mutex);
    if (state.load() == STATE_CANCELLED && s == STATE_TERMINATED)
        deleteTime = 0;
    state.store(s);
    if (s == STATE_CONFIRMED && dialog != nullptr)
        osip_dialog_set_state(dialog, DIALOG_CONFIRMED);
}

bool SIPDialog::canDelete()
{
    if (useCount.load() != 0)
        return false;
    time_t now = qv_time();
    switch (state.load()) {
    case STATE_TERMINATED:
        if (inTransfer) {
            if (deleteTime == 0)
                deleteTime = now + DELETE_DELAY_TRANSFER;
            return now >= deleteTime;
        }
        if (deleteTime == 0 && !check422) {
            Lock guard(mutex);
            for (SIPTransaction* t : outTransactions) {
                if (!t->canDelete())
                    return false;
            }
            for (SIPTransaction* t : inTransactions) {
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
    default:
        return false;
    }
}

char const* SIPDialog::getCallId() const
{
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

// Placeholders until the dialog is complete.
bool SIPDialog::match(SIPRequest*) { return false; }
bool SIPDialog::matchToTag(SIPResponse*) { return false; }
void SIPDialog::updateRouteSet(SIPResponse*) {}
void SIPDialog::updateRouteSet(SIPRequest*) {}
void SIPDialog::updateTag(SIPResponse*) {}
void SIPDialog::updateCSeq(SIPRequest*) {}
void SIPDialog::saveRemoteContact(SIPMessage*) {}
int SIPDialog::getType() const { return 0; }
bool SIPDialog::setSDP(SIPMessage*) { return false; }
void SIPDialog::setSDP() {}
SDP* SIPDialog::getSDPAndLock() { return nullptr; }
void SIPDialog::setSessionTimer(SIPRequest*) {}
void SIPDialog::setSessionTimer(SIPResponse*) {}
void SIPDialog::clearTransaction() {}
SIPTransaction* SIPDialog::findTransactionToAck(SIPResponse*) { return nullptr; }
SIPServerDialog::SIPServerDialog(SIPStack* s, SIPMessage*, SIPMessage*) : SIPDialog(s) {}
SIPServerDialog::~SIPServerDialog() = default;
SIPClientDialog::SIPClientDialog(SIPStack* s, SIPMessage*) : SIPDialog(s) {}
SIPClientDialog::~SIPClientDialog() = default;
