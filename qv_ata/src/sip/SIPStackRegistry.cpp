// SIPStack: the lists of call dialogs, subscription dialogs and dialog-less
// transactions, and their lookups. Every list is walked and changed under
// the stack lock; only the loop's collection deletes entries.
#include "SIPStack.h"

#include "Lock.h"
#include "SIPClientTransaction.h"
#include "SIPDialog.h"
#include "SIPRequest.h"
#include "SIPTransaction.h"

#include <algorithm>
#include <cstring>

// Keeps three pointer lists and answers lookups on them by id, Call-ID, tags, port and channel.
// Call dialogs are also filed in a map from Call-ID to dialogs, with a reverse map that remembers
// the key each was filed under, so the list and both maps have to change together. The Call-ID
// lookups for calls go through that map, while the other lookups walk a list and return the first
// match or null. The two index helpers take no lock, so their caller must hold it. The lock is
// released on return, so it does not cover later use of a returned pointer.
void SIPStack::addTransaction(SIPTransaction* transaction)
{
    Lock guard(stackMutex);
    transactions.push_back(transaction);
}

// Files the dialog under the Call-ID it has at this moment. A dialog without a Call-ID still joins
// the list and is found by id or by port and channel, but not by Call-ID.
void SIPStack::addCallDialog(SIPDialog* dialog)
{
    Lock guard(stackMutex);
    callDialogs.push_back(dialog);
    char const* id = dialog->getCallId();
    if (id != nullptr) {
        callDialogsByCallId[id].push_back(dialog);
        callIdOfDialog[dialog] = id;
    }
}

// Takes the dialog out of both maps but leaves callDialogs alone. It looks up the key recorded at
// filing time instead of asking the dialog, so the entry is found even if the dialog's Call-ID has
// changed since. A dialog that was never indexed is ignored.
void SIPStack::unindexCallDialog(SIPDialog* dialog)
{
    auto key = callIdOfDialog.find(dialog);
    if (key == callIdOfDialog.end())
        return;
    auto entry = callDialogsByCallId.find(key->second);
    if (entry != callDialogsByCallId.end()) {
        std::vector<SIPDialog*>& list = entry->second;
        list.erase(std::remove(list.begin(), list.end(), dialog), list.end());
        // An emptied list is dropped with its key, so the map does not grow with each finished
        // call.
        if (list.empty())
            callDialogsByCallId.erase(entry);
    }
    callIdOfDialog.erase(key);
}

// Returns a pointer into the map itself, good only while the caller holds the stack lock, because
// unindexCallDialog may erase the entry. Both callers rule out a null callId first.
std::vector<SIPDialog*> const* SIPStack::callDialogsWithCallId(char const* callId) const
{
    auto entry = callDialogsByCallId.find(callId);
    return entry == callDialogsByCallId.end() ? nullptr : &entry->second;
}

void SIPStack::addSubscriptionsDialog(SIPDialog* dialog)
{
    Lock guard(stackMutex);
    subscriptionDialogs.push_back(dialog);
}

SIPDialog* SIPStack::findCallDialogById(unsigned int id)
{
    Lock guard(stackMutex);
    for (SIPDialog* d : callDialogs) {
        if (d->getId() == id)
            return d;
    }
    return nullptr;
}

SIPDialog* SIPStack::findCallDialogByCallId(char const* callId)
{
    if (callId == nullptr)
        return nullptr;
    Lock guard(stackMutex);
    std::vector<SIPDialog*> const* listed = callDialogsWithCallId(callId);
    if (listed == nullptr)
        return nullptr;
    // The index holds the Call-ID from filing time, so the dialog's present one is compared again
    // before it counts as a match.
    for (SIPDialog* d : *listed) {
        char const* id = d->getCallId();
        if (id != nullptr && strcmp(id, callId) == 0)
            return d;
    }
    return nullptr;
}

// Several dialogs can share one Call-ID, so both tags must match as well. A dialog that still
// lacks a tag is passed over, and so is a call with null arguments.
SIPDialog* SIPStack::findCallDialogByIds(char const* callId, char const* localTag, char const* remoteTag)
{
    if (callId == nullptr || localTag == nullptr || remoteTag == nullptr)
        return nullptr;
    Lock guard(stackMutex);
    std::vector<SIPDialog*> const* listed = callDialogsWithCallId(callId);
    if (listed == nullptr)
        return nullptr;
    for (SIPDialog* d : *listed) {
        char const* id = d->getCallId();
        char const* local = d->getLocalTag();
        char const* remote = d->getRemoteTag();
        if (id != nullptr && local != nullptr && remote != nullptr && strcmp(id, callId) == 0 &&
            strcmp(local, localTag) == 0 && strcmp(remote, remoteTag) == 0)
            return d;
    }
    return nullptr;
}

// Ended dialogs can stay listed for a while, so terminated and cancelled ones are skipped;
// otherwise an old call could hide the current one on the same port and channel.
SIPDialog* SIPStack::findCallDialogByPortAndChannel(int p, int channel)
{
    Lock guard(stackMutex);
    for (SIPDialog* d : callDialogs) {
        SIPDialog::STATE s = d->getState();
        if (d->getPort() == p && d->getChannel() == channel && s != SIPDialog::STATE_TERMINATED &&
            s != SIPDialog::STATE_CANCELLED)
            return d;
    }
    return nullptr;
}

SIPDialog* SIPStack::findConfirmedDialogByPortAndChannel(int p, int channel)
{
    Lock guard(stackMutex);
    for (SIPDialog* d : callDialogs) {
        if (d->getPort() == p && d->getChannel() == channel && d->getState() == SIPDialog::STATE_CONFIRMED)
            return d;
    }
    return nullptr;
}

SIPDialog* SIPStack::findSubscribeDialogByCallId(char const* callId)
{
    if (callId == nullptr)
        return nullptr;
    Lock guard(stackMutex);
    for (SIPDialog* d : subscriptionDialogs) {
        char const* id = d->getCallId();
        if (id != nullptr && strcmp(id, callId) == 0)
            return d;
    }
    return nullptr;
}

// An empty kept Call-ID means no message-summary SUBSCRIBE has been built yet, so there is nothing
// to look for.
SIPDialog* SIPStack::findMWISubscriberDialog()
{
    if (mwiSubscribeCallId[0] == '\0')
        return nullptr;
    return findSubscribeDialogByCallId(mwiSubscribeCallId);
}

// Searches the dialog-less transactions first, then asks the call dialogs and last the
// subscription dialogs for theirs. Listed entries without an underlying transaction are skipped
// before their id is read.
SIPTransaction* SIPStack::findTransactionById(int id)
{
    Lock guard(stackMutex);
    for (SIPTransaction* t : transactions) {
        if (t->getTransaction() != nullptr && t->getTransactionId() == id)
            return t;
    }
    for (std::list<SIPDialog*>* l : {&callDialogs, &subscriptionDialogs}) {
        for (SIPDialog* d : *l) {
            SIPTransaction* t = d->findTransactionById(id);
            if (t != nullptr)
                return t;
        }
    }
    return nullptr;
}

SIPTransaction* SIPStack::findCallTransactionToCancel(SIPRequest* cancel)
{
    Lock guard(stackMutex);
    for (SIPDialog* d : callDialogs) {
        SIPTransaction* t = d->findTransactionToCancel(cancel);
        if (t != nullptr)
            return t;
    }
    return nullptr;
}

int SIPStack::getNumCallDialogs()
{
    Lock guard(stackMutex);
    return static_cast<int>(callDialogs.size());
}

int SIPStack::getNumLiveCallDialogs()
{
    return getNumLiveCallDialogsUpTo(nullptr);
}

// Counts live dialogs in list order, up to and including the given one. With A live, B terminated
// and C live, the answer is 1 for B and 2 for C. A null or unlisted dialog never stops the walk,
// so the whole list is counted.
int SIPStack::getNumLiveCallDialogsUpTo(SIPDialog const* dialog)
{
    Lock guard(stackMutex);
    int live = 0;
    for (SIPDialog* d : callDialogs) {
        int state = d->getState();
        if (state != SIPDialog::STATE_TERMINATED && state != SIPDialog::STATE_CANCELLED)
            ++live;
        if (d == dialog)
            break;
    }
    return live;
}

int SIPStack::getNumTransactions()
{
    Lock guard(stackMutex);
    return static_cast<int>(transactions.size());
}

// Matches by transaction id, not by pointer, and unlinks the first hit without deleting it. The
// object stays the caller's concern.
void SIPStack::removeTransaction(SIPTransaction* transaction)
{
    if (transaction == nullptr || transaction->getTransaction() == nullptr)
        return;
    int id = transaction->getTransactionId();
    Lock guard(stackMutex);
    for (auto it = transactions.begin(); it != transactions.end(); ++it) {
        if ((*it)->getTransaction() != nullptr && (*it)->getTransactionId() == id) {
            transactions.erase(it);
            return;
        }
    }
}

// The new transaction is already listed when it is returned, so lookups on other threads can meet
// it before the caller has filled it in.
SIPClientTransaction* SIPStack::createTransaction()
{
    SIPClientTransaction* t = new SIPClientTransaction(this);
    addTransaction(t);
    return t;
}
