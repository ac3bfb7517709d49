// Dialog and transaction handles: use counts and TransactionLock, actions,
// the libosip2 state mapping, waiting and waking (driven from the test,
// as the stack's callbacks would), the deletion rules of transactions and
// dialogs (with the wall clock moved), dialog ids, and the stack's registry
// lookups. The stack here is initialised but not running.
#include "SIPDialog.h"
#include "SIPServerTransaction.h"
#include "SIPTransactionAction.h"
#include "StackTestUtil.h"
#include "TestRoot.h"
#include "TransactionLock.h"
#include "qv_root.h"

#include <climits>
#include <future>
#include <gtest/gtest.h>

using namespace qvtest;

namespace {

// Reports its own deletion by adding one to a counter that belongs to the test. The counter must
// outlive the action, since the destructor writes to it.
class CountingAction : public SIPTransactionAction {
public:
    CountingAction(SIPTransaction* t, int* deletedCount) : SIPTransactionAction(t), deleted(deletedCount) {}
    ~CountingAction() override { ++*deleted; }
    int action() override { return 0; }

private:
    int* deleted;
};

// A libosip2 call id and tags for a dialog made without messages.
osip_dialog_t* osipDialog(char const* callId)
{
    // Struct and call id come from libosip2's own allocator, so osip_dialog_free can release them.
    // Zeroing leaves the tags and other pointers null, which that function accepts.
    osip_dialog_t* d = static_cast<osip_dialog_t*>(osip_malloc(sizeof(osip_dialog_t)));
    memset(d, 0, sizeof(*d));
    d->call_id = osip_strdup(callId);
    // Sequence numbers as for a dialog we opened: one request sent, and -1 because none has come
    // from the other side yet.
    d->local_cseq = 1;
    d->remote_cseq = -1;
    return d;
}

// Each test gets a new fixture and so its own stack. Objects local to a test body are destroyed
// before the stack they refer to.
class HandlesTest : public ::testing::Test {
protected:
    // A fatal failure here makes googletest skip the test body, so no test works with a stack that
    // failed to initialise.
    void SetUp() override { ASSERT_TRUE(stack.ok); }
    // Some tests end with the wall clock still moved. Resetting it here keeps the shift out of the
    // next test's deadlines.
    void TearDown() override { qv_clock_reset(); }

    // A transaction with a libosip2 transaction (not run: the stack is idle).
    SIPTransaction* withOsip(bool client, char const* method = "OPTIONS")
    {
        // The caller owns the returned transaction: it must delete it or hand it to a dialog or
        // the stack.
        std::string text = requestText(method, uri(5099), stack.get());
        osip_message_t* m = SIPParser::parseMessage(text.data(), text.size());
        EXPECT_NE(nullptr, m);
        SIPTransaction* t = client ? static_cast<SIPTransaction*>(new SIPClientTransaction(stack.get()))
                                   : new SIPServerTransaction(stack.get());
        // The first argument picks the INVITE or the non-INVITE state machine. With the default
        // OPTIONS the tests therefore use the NICT and NIST states.
        EXPECT_TRUE(t->init(strcmp(method, "INVITE") == 0, m));
        // The parsed message goes away as soon as init returns, so the transaction has to live on
        // without it.
        osip_message_free(m);
        return t;
    }

    RunningStack stack{TRANSPORT_UDP, 500, 4000, false};
};

TEST_F(HandlesTest, UseCountAndTransactionLock)
{
    SIPClientTransaction t(stack.get());
    // Both lock and unlock return the count as it was before the call: lock gives 0 and leaves 1,
    // unlock gives 1 and leaves 0.
    EXPECT_EQ(0, t.lock());
    EXPECT_EQ(1, t.getRefCount());
    EXPECT_TRUE(t.isPending());
    EXPECT_EQ(1, t.unlock());
    {
        TransactionLock hold(&t);
        EXPECT_EQ(1, t.getRefCount());
        {
            // Guards nest: each adds one hold and its destructor drops just that one, so the count
            // goes 1, 2, 1, 0.
            TransactionLock again(&t);
            EXPECT_EQ(2, t.getRefCount());
        }
        EXPECT_EQ(1, t.getRefCount());
    }
    EXPECT_EQ(0, t.getRefCount());
    EXPECT_FALSE(t.isPending());

    SIPDialog d(stack.get());
    EXPECT_EQ(0, d.lock());
    EXPECT_EQ(1, d.unlock());
    EXPECT_EQ(0, d.getRefCount());
}

TEST_F(HandlesTest, NewActionReplacesAndDeletesTheOldOne)
{
    // Declared outside the inner scope because the transaction's destructor still deletes actions
    // that write to it.
    int deleted = 0;
    {
        SIPClientTransaction t(stack.get());
        // The transaction takes ownership of the action. Setting the same slot again deletes the
        // earlier one, which makes the count 1.
        t.setActionOn2xx(new CountingAction(&t, &deleted));
        t.setActionOn2xx(new CountingAction(&t, &deleted));
        EXPECT_EQ(1, deleted);
        // The 4xx slot is separate from the 2xx slot, so filling it deletes nothing.
        t.setActionOn4xx(new CountingAction(&t, &deleted));
        EXPECT_EQ(1, deleted);
        EXPECT_EQ(&t, t.getActionOn2xx()->getTransaction());
        EXPECT_EQ(nullptr, t.getActionOnKill());
        EXPECT_EQ(nullptr, t.getActionOn1xx());
        EXPECT_EQ(nullptr, t.getActionOn3xx());
    }
    // One action was replaced and two went with the transaction: 1 + 2 = 3.
    EXPECT_EQ(3, deleted);
}

TEST_F(HandlesTest, StartValues)
{
    SIPClientTransaction t(stack.get());
    // -1 stands for "not known yet" in status, port and channel, as 0 could be taken for a real
    // port or channel.
    EXPECT_EQ(-1, t.getStatusCode());
    EXPECT_EQ(-1, t.getPort());
    EXPECT_EQ(-1, t.getChannel());
    EXPECT_TRUE(t.hasMoreDestinationToRetry());
    EXPECT_TRUE(t.isNotifyOnKill());
    EXPECT_EQ(0, t.getRetry());
    // With no libosip2 transaction there is no state to map, hence STATE_NONE and not in progress.
    EXPECT_EQ(SIPTransaction::STATE_NONE, t.getState());
    EXPECT_FALSE(t.isInProgress());
    EXPECT_EQ(0, t.getCSeq());
    EXPECT_EQ(nullptr, t.getOrigMessage());
    EXPECT_EQ(nullptr, t.getLastResponse());
    // A CANCEL is built from the original request. There is none yet, so the result is null.
    EXPECT_EQ(nullptr, t.createCancel());
    EXPECT_EQ(nullptr, t.getTargetHost());
    t.setTargetIP("proxy.example", 0x0100007f);
    EXPECT_STREQ("proxy.example", t.getTargetHost());
    EXPECT_EQ(0x0100007fu, t.getTargetIP());
    t.setRetry(3);
    // Any response clears the retry count, here from 3 to 0, and sets the received flag.
    t.responseReceived();
    EXPECT_EQ(0, t.getRetry());
    EXPECT_TRUE(t.getRespRec());
}

TEST_F(HandlesTest, LibraryStatesMapByMeaning)
{
    // The expected values are plain numbers, so a renumbered enumeration in SIPTransaction would
    // fail here. Completed counts as finished except for IST_COMPLETED, where the server still
    // waits for the ACK.
    struct Case {
        int osipState;
        int state;
        bool inProgress;
    };
    Case cases[] = {
        {ICT_PRE_CALLING, 0, true},   {ICT_CALLING, 1, true},       {ICT_PROCEEDING, 3, true},
        {ICT_COMPLETED, 4, false},    {ICT_TERMINATED, 6, false},   {IST_PRE_PROCEEDING, 0, true},
        {IST_PROCEEDING, 3, true},    {IST_COMPLETED, 4, true},     {IST_CONFIRMED, 5, false},
        {IST_TERMINATED, 6, false},   {NICT_PRE_TRYING, 0, true},   {NICT_TRYING, 2, true},
        {NICT_PROCEEDING, 3, true},   {NICT_COMPLETED, 4, false},   {NICT_TERMINATED, 6, false},
        {NIST_PRE_TRYING, 0, true},   {NIST_TRYING, 2, true},       {NIST_PROCEEDING, 3, true},
        {NIST_COMPLETED, 4, false},   {NIST_TERMINATED, 6, false},
    };
    // One non-INVITE server transaction serves for all four state machines, because the mapping
    // looks at the state value alone and not at the kind of transaction.
    SIPTransaction* t = withOsip(false);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.osipState);
        // Written straight into the library's structure. This works because the idle stack runs no
        // state machine that could change it in between.
        t->getTransaction()->state = static_cast<state_t>(c.osipState);
        EXPECT_EQ(c.state, t->getState());
        EXPECT_EQ(c.inProgress, t->isInProgress());
    }
    delete t;
}

TEST_F(HandlesTest, DeletionRulesOfTransactions)
{
    // Without a libosip2 transaction: 120 s after the first ask.
    SIPClientTransaction bare(stack.get());
    // Asking has a side effect: the first call fixes the deadline, so it must come before the
    // clock is moved.
    EXPECT_FALSE(bare.canDelete());
    qv_clock_shift_wall(118);  // whole seconds: under 120 s whatever the test takes
    EXPECT_FALSE(bare.canDelete());
    // Shifts add up: 118 + 2 = 120 s, which reaches the deadline.
    qv_clock_shift_wall(2);
    EXPECT_TRUE(bare.canDelete());
    // A hold outweighs an expired deadline. The transaction stays until the last user lets go.
    bare.lock();
    EXPECT_FALSE(bare.canDelete());
    bare.unlock();
    qv_clock_reset();

    // Terminated libosip2 transaction: at once, unless held.
    SIPTransaction* done = withOsip(true);
    EXPECT_FALSE(done->canDelete());
    // Set by hand in place of a real exchange. NICT fits because withOsip(true) makes an OPTIONS
    // client transaction.
    done->getTransaction()->state = NICT_TERMINATED;
    done->lock();
    EXPECT_FALSE(done->canDelete());
    done->unlock();
    EXPECT_TRUE(done->canDelete());
    delete done;

    // Dialog terminated: 64 x T1 (32 s with 500 ms) after the first ask.
    SIPDialog dialog(stack.get());
    SIPTransaction* inDialog = withOsip(true);
    // The transaction keeps a pointer to the dialog, so it is deleted below while the dialog still
    // exists.
    inDialog->setDialog(&dialog);
    EXPECT_FALSE(inDialog->canDelete());
    dialog.setState(SIPDialog::STATE_TERMINATED);
    // This is the first ask since the dialog ended, and it starts the 32 s.
    EXPECT_FALSE(inDialog->canDelete());
    // Whole seconds of the wall clock: 30 s in is under 32 s whatever part
    // of a second the test itself takes.
    qv_clock_shift_wall(30);
    EXPECT_FALSE(inDialog->canDelete());
    qv_clock_shift_wall(2);
    EXPECT_TRUE(inDialog->canDelete());
    delete inDialog;
}

TEST_F(HandlesTest, DialogIdsSkipZeroAndSdpVersionCounts)
{
    SIPDialog first(stack.get());
    SIPDialog second(stack.get());
    EXPECT_EQ(first.getId() + 1, second.getId());
    unsigned int saved = SIPDialog::currentId.load();
    // The counter holds the last id given out. The next step wraps UINT_MAX to 0, which is
    // skipped, so the new dialog gets 1.
    SIPDialog::currentId = UINT_MAX;
    SIPDialog wrapped(stack.get());
    EXPECT_EQ(1u, wrapped.getId());
    // The counter is static and shared by all dialogs of the process, so later tests need the old
    // value back.
    SIPDialog::currentId = saved;
    // Reading the version also advances it: two calls in a row give 8001 and 8002.
    EXPECT_EQ(8001, first.getSDPVersion());
    EXPECT_EQ(8002, first.getSDPVersion());
}

TEST_F(HandlesTest, DeletionRulesOfDialogs)
{
    SIPDialog confirmed(stack.get());
    confirmed.setState(SIPDialog::STATE_CONFIRMED);
    // A dialog that is still confirmed gets no delete time at all.
    EXPECT_FALSE(confirmed.canDelete());

    SIPDialog ended(stack.get());
    ended.setState(SIPDialog::STATE_TERMINATED);
    EXPECT_FALSE(ended.canDelete());  // sets the delete time: now + 3 s
    qv_clock_shift_wall(2);
    EXPECT_FALSE(ended.canDelete());
    qv_clock_shift_wall(1);
    // 2 + 1 = 3 s have passed, so only the hold can be the reason for the refusal that follows.
    ended.lock();
    EXPECT_FALSE(ended.canDelete());
    ended.unlock();
    EXPECT_TRUE(ended.canDelete());
    qv_clock_reset();

    SIPDialog proceeding(stack.get());
    SIPTransaction* incoming = withOsip(false);
    incoming->getTransaction()->state = NIST_PROCEEDING;
    proceeding.addInTransaction(incoming);  // owned by the dialog
    proceeding.setState(SIPDialog::STATE_TERMINATED);
    qv_clock_shift_wall(10);
    EXPECT_FALSE(proceeding.canDelete());  // no delete time while proceeding
    incoming->getTransaction()->state = NIST_COMPLETED;
    // The delay starts only now, with the 10 s shift already in place, so the dialog becomes
    // deletable at a shift of 13 s.
    EXPECT_FALSE(proceeding.canDelete());
    qv_clock_shift_wall(3);
    EXPECT_TRUE(proceeding.canDelete());
    qv_clock_reset();

    SIPDialog transfer(stack.get());
    // A transfer stretches the delay after termination from 3 s to 120 s.
    transfer.setInTransfer();
    transfer.setState(SIPDialog::STATE_TERMINATED);
    EXPECT_FALSE(transfer.canDelete());
    qv_clock_shift_wall(118);  // whole seconds: under 120 s whatever the test takes
    EXPECT_FALSE(transfer.canDelete());
    qv_clock_shift_wall(2);
    EXPECT_TRUE(transfer.canDelete());
    qv_clock_reset();

    SIPDialog after422(stack.get());
    after422.setState(SIPDialog::STATE_TERMINATED);
    // This flag removes the delay: the very first ask already allows deletion.
    after422.setCheck422(true);
    EXPECT_TRUE(after422.canDelete());

    SIPDialog cancelled(stack.get());
    cancelled.setState(SIPDialog::STATE_CANCELLED);
    EXPECT_FALSE(cancelled.canDelete());
    qv_clock_shift_wall(60);
    cancelled.setState(SIPDialog::STATE_TERMINATED);  // the terminated rules start afresh
    // The new state drops the earlier deadline. Another 3 s run from the 60 s shift, so deletion
    // is allowed at 63 s.
    EXPECT_FALSE(cancelled.canDelete());
    qv_clock_shift_wall(3);
    EXPECT_TRUE(cancelled.canDelete());
}

TEST_F(HandlesTest, WaitingAndWaking)
{
    // A final response recorded before the wait is reported at once.
    SIPTransaction* t = withOsip(true);
    t->setStatusCode(486);
    t->setRetryAfter(30);
    int status = 0;
    int retryAfter = 0;
    // A time-out of 0 is enough, since the wait checks the recorded status before it blocks.
    EXPECT_EQ(0, t->waitForResponse(status, retryAfter, 0));
    EXPECT_EQ(486, status);
    EXPECT_EQ(30, retryAfter);
    // The wait leaves no hold behind that would block deletion later.
    EXPECT_EQ(0, t->getRefCount());

    // A provisional response wakes the waiter, who waits on for the final one.
    SIPTransaction* u = withOsip(true);
    auto waiter = std::async(std::launch::async, [u] {
        int s = 0;
        int r = 0;
        int result = u->waitForResponse(s, r, 20);
        return std::make_pair(result, s);
    });
    // Gives the other thread time to block. If it starts late it simply finds the final status,
    // and the wake-up goes untested without a failure.
    usleep(100000);
    // The status is stored before the notification because the woken waiter reads it to decide
    // whether to go on waiting.
    u->setStatusCode(180);
    u->notifyForResponse(SIPTransaction::ERROR_RESPONSE);
    usleep(100000);
    // The id does not match, so the waiter must ignore this one and keep waiting for the 200.
    u->notifyForResponse(SIPTransaction::ERROR_KILLED, u->getTransactionId() + 1);  // another transaction's death
    usleep(100000);
    u->setStatusCode(200);
    u->notifyForResponse(SIPTransaction::ERROR_RESPONSE);
    auto got = waiter.get();
    EXPECT_EQ(0, got.first);
    EXPECT_EQ(200, got.second);

    // Cancelled before the final response: 1; killed after it: the response.
    SIPTransaction* v = withOsip(true);
    auto cancelled = std::async(std::launch::async, [v] { return v->waitForResponse(20); });
    usleep(100000);
    v->notifyForResponse(SIPTransaction::ERROR_CANCELLED);
    EXPECT_EQ(1, cancelled.get());
    EXPECT_TRUE(v->isCancelled());

    SIPTransaction* w = withOsip(true);
    w->setStatusCode(200);
    // Nobody is waiting yet. The recorded 200 takes precedence over the kill when the wait comes.
    w->notifyForResponse(SIPTransaction::ERROR_KILLED, w->getTransactionId());
    EXPECT_EQ(0, w->waitForResponse(status, retryAfter, 5));
    EXPECT_EQ(200, status);

    // Killed without a final response: 2. Time-out: 0 with no status.
    SIPTransaction* x = withOsip(true);
    // A kill notified before the wait is remembered and not lost.
    x->notifyForResponse(SIPTransaction::ERROR_KILLED, x->getTransactionId());
    EXPECT_EQ(2, x->waitForResponse(status, retryAfter, 5));
    SIPTransaction* y = withOsip(true);
    // A result of 0 alone does not mean an answer came: after a time-out the caller has to look at
    // the status, which is -1.
    EXPECT_EQ(0, y->waitForResponse(status, retryAfter, 1));
    EXPECT_EQ(-1, status);

    // Never sent: 2 at once.
    SIPClientTransaction unsent(stack.get());
    EXPECT_EQ(2, unsent.waitForResponse(status, retryAfter, 0));
    EXPECT_EQ(-1, status);
    // Deleted only after both futures have been collected, so no thread still uses a transaction.
    for (SIPTransaction* each : {t, u, v, w, x, y})
        delete each;
}

TEST_F(HandlesTest, RegistryLookups)
{
    SIPStack* s = stack.get();
    SIPDialog* old = new SIPDialog(s);
    old->setPortAndChannel(3, 0);
    old->setState(SIPDialog::STATE_TERMINATED);
    old->setDialog(osipDialog("call-old"));
    SIPDialog* fresh = new SIPDialog(s);
    fresh->setPortAndChannel(3, 0);
    fresh->setState(SIPDialog::STATE_EARLY);
    fresh->setDialog(osipDialog("call-new"));
    // The ended dialog goes in first and has the same port and channel, so a lookup that took the
    // first match in order of adding would return the wrong one.
    s->addCallDialog(old);
    s->addCallDialog(fresh);
    SIPDialog* subscription = new SIPDialog(s);
    subscription->setDialog(osipDialog("mwi-1"));
    s->addSubscriptionsDialog(subscription);

    EXPECT_EQ(fresh, s->findCallDialogByPortAndChannel(3, 0));
    EXPECT_EQ(nullptr, s->findCallDialogByPortAndChannel(3, 1));
    // One dialog is terminated and the other only early, so neither counts as confirmed.
    EXPECT_EQ(nullptr, s->findConfirmedDialogByPortAndChannel(3, 0));
    fresh->setState(SIPDialog::STATE_CONFIRMED);
    EXPECT_EQ(fresh, s->findConfirmedDialogByPortAndChannel(3, 0));
    // The lookup by id ignores the state and still finds an ended dialog.
    EXPECT_EQ(old, s->findCallDialogById(old->getId()));
    EXPECT_EQ(fresh, s->findCallDialogByCallId("call-new"));
    // Call ids are compared whole; a leading part does not match.
    EXPECT_EQ(nullptr, s->findCallDialogByCallId("call-ne"));
    EXPECT_EQ(nullptr, s->findCallDialogByCallId("mwi-1"));
    EXPECT_EQ(subscription, s->findSubscribeDialogByCallId("mwi-1"));
    EXPECT_EQ(nullptr, s->findSubscribeDialogByCallId(nullptr));
    // The count includes the terminated dialog but not the subscription, which is kept in a
    // separate list.
    EXPECT_EQ(2, s->getNumCallDialogs());

    EXPECT_EQ(nullptr, s->findMWISubscriberDialog());
    // The stack remembers only the call id and looks the dialog up with it, so clearing the id
    // hides the subscription without removing it.
    s->setMWISubscribeCallId("mwi-1");
    EXPECT_EQ(subscription, s->findMWISubscriberDialog());
    s->resetMWISubscribeCallId();
    EXPECT_EQ(nullptr, s->findMWISubscriberDialog());

    // Transactions: the stack's list first, then call and subscription dialogs.
    SIPTransaction* listed = withOsip(true);
    s->addTransaction(listed);
    SIPTransaction* inCall = withOsip(true);
    fresh->addOutTransaction(inCall);
    SIPTransaction* inSubscription = withOsip(false, "NOTIFY");
    subscription->addInTransaction(inSubscription);
    EXPECT_EQ(listed, s->findTransactionById(listed->getTransactionId()));
    EXPECT_EQ(inCall, s->findTransactionById(inCall->getTransactionId()));
    EXPECT_EQ(inSubscription, s->findTransactionById(inSubscription->getTransactionId()));
    EXPECT_EQ(nullptr, s->findTransactionById(-5));
    EXPECT_EQ(inSubscription, subscription->findLastTransaction(SIPStack::METHOD_NOTIFY));
    EXPECT_EQ(nullptr, subscription->findLastTransaction(SIPStack::METHOD_NOTIFY, true));
    EXPECT_EQ(inCall, fresh->getOutTransaction());

    EXPECT_EQ(1, s->getNumTransactions());
    // Removing only takes the transaction off the list. Ownership returns to the caller, who
    // deletes it below.
    s->removeTransaction(listed);
    EXPECT_EQ(0, s->getNumTransactions());
    s->removeTransaction(listed);  // not listed: nothing
    delete listed;
    // Unlike a transaction made with new, this one is already on the stack's list. It has no
    // libosip2 transaction until init is called.
    SIPClientTransaction* created = s->createTransaction();
    EXPECT_EQ(1, s->getNumTransactions());
    EXPECT_EQ(nullptr, created->getTransaction());
    // The stack's destructor deletes what nobody holds.
}

// The call-dialog limits count the dialogs that are not over: a terminated
// or cancelled dialog stays listed (until its delay has passed) but is no
// call any more.
TEST_F(HandlesTest, LiveCallDialogsLeaveOutEndedOnes)
{
    SIPStack* s = stack.get();
    struct Row {
        SIPDialog::STATE state;
        bool live;
    } const rows[] = {
        {SIPDialog::STATE_NEW, true},         {SIPDialog::STATE_EARLY, true},
        {SIPDialog::STATE_CONFIRMED, true},   {SIPDialog::STATE_TERMINATED, false},
        {SIPDialog::STATE_CANCELLED, false},
    };
    int listed = 0;
    int live = 0;
    for (Row const& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.state));
        SIPDialog* d = new SIPDialog(s);
        d->setState(r.state);
        // The call id carries the numeric value of the state, which the lookup of "call-2" further
        // down relies on: value 2 must belong to a live state.
        d->setDialog(osipDialog(("call-" + std::to_string(static_cast<int>(r.state))).c_str()));
        s->addCallDialog(d);
        ++listed;
        live += r.live ? 1 : 0;
        // Checked after each addition, so a failure points to the state that was miscounted. At
        // the end 5 dialogs are listed and 3 are live.
        EXPECT_EQ(listed, s->getNumCallDialogs());
        EXPECT_EQ(live, s->getNumLiveCallDialogs());
    }
    // A call that ends leaves the count at once.
    SIPDialog* ending = s->findCallDialogByCallId("call-2");
    ASSERT_NE(nullptr, ending);
    ending->setState(SIPDialog::STATE_TERMINATED);
    // 3 - 1 = 2 live dialogs, while the list keeps all 5.
    EXPECT_EQ(live - 1, s->getNumLiveCallDialogs());
    EXPECT_EQ(listed, s->getNumCallDialogs());
    // The stack's destructor deletes what nobody holds.
}

TEST_F(HandlesTest, CancelMatchesTheIncomingTransactionByBranch)
{
    SIPDialog dialog(stack.get());
    SIPTransaction* invite = withOsip(false, "INVITE");
    // The dialog now owns the INVITE transaction, so the test does not delete it.
    dialog.addInTransaction(invite);
    osip_message_t* orig = nullptr;
    osip_generic_param_t* b = nullptr;
    // The branch is read from the Via that libosip2 keeps in the transaction, since the parsed
    // request is already freed. The cast is there because the library takes a non-const name.
    osip_via_param_get_byname(invite->getTransaction()->topvia, const_cast<char*>("branch"), &b);
    ASSERT_NE(nullptr, b);
    // Only the branch is taken from the INVITE. Call-ID and From tag are made up, so a match can
    // rest on the branch alone.
    std::string cancelText = "CANCEL sip:uas@127.0.0.1:5099 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=" +
                             std::string(b->gvalue) +
                             "\r\nFrom: <sip:gw@127.0.0.1>;tag=x\r\nTo: <sip:uas@127.0.0.1>\r\n"
                             "Call-ID: c\r\nCSeq: 1 CANCEL\r\nContent-Length: 0\r\n\r\n";
    orig = SIPParser::parseMessage(cancelText.data(), cancelText.size());
    ASSERT_NE(nullptr, orig);
    SIPRequest cancel(orig);
    EXPECT_EQ(invite, dialog.findTransactionToCancel(&cancel));
    // SIPRequest does not own the message, so it is freed here and the request object must not be
    // used afterwards.
    osip_message_free(orig);

    std::string other = cancelText;
    // The same text with only the branch value changed, so the missing match below can have no
    // other cause.
    other.replace(other.find(b->gvalue), strlen(b->gvalue), "z9hG4bK-other");
    orig = SIPParser::parseMessage(other.data(), other.size());
    SIPRequest otherCancel(orig);
    EXPECT_EQ(nullptr, dialog.findTransactionToCancel(&otherCancel));
    osip_message_free(orig);
}

} // namespace
