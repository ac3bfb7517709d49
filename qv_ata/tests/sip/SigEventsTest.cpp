// Call and signalling events: numbers, port binding, copied texts, and the
// references they hold. Every class that holds a transaction, a dialog or a
// session description takes exactly one count of each when it is made and
// gives it back when it is deleted; the counts are read on the real objects.
// Not covered: who posts the events and what listeners do with them.
#include "ATACallControl.h"
#include "CallEvents.h"
#include "ChipSim.h"
#include "SDP.h"
#include "Vinetic.h"
#include "SIPDialog.h"
#include "SIPServerTransaction.h"
#include "SigEvents.h"
#include "StackTestUtil.h"
#include "TestRoot.h"
#include "dbgstream.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>

using namespace qvtest;

namespace {

// Builds event objects straight from their constructors and checks what their getters return and
// how reference counts move while the events live. The fixture supplies a fresh running stack, an
// initialised INVITE server transaction, two dialogs and one description per test, while the
// simulated chip is shared by the whole suite. Tests read a count, create an event, read again,
// destroy it and read once more, so an event has to be gone before TearDown deletes what it holds.
// The last two tests use no fixture, because their events carry only numbers and copied texts.
class EventsTest : public ::testing::Test {
protected:
    // SDP::release takes call control's description lock; call control
    // comes with the voice device, here on an in-process simulated chip.
    static void SetUpTestSuite()
    {
        // The simulated chip is installed before the first getInstance call, since that call
        // brings up the voice device which has to find it.
        sim = new ChipSim();
        sim->installLocal();
        ATACallControl::getInstance();
    }
    static void TearDownTestSuite()
    {
        // Reverse order of the set-up: the device goes while the simulated chip is still
        // installed, then the chip is uninstalled, and only then is its object freed.
        Vinetic::deleteInstance();
        ChipSim::uninstallLocal();
        delete sim;
        sim = nullptr;
    }

    void SetUp() override
    {
        // A fatal assertion here leaves SetUp at once; the test body is then skipped, but TearDown
        // still runs.
        ASSERT_TRUE(stack.ok);
        transaction = new SIPServerTransaction(stack.get());
        std::string text = requestText("INVITE", uri(5060), stack.get());
        osip_message_t* m = SIPParser::parseMessage(text.data(), text.size());
        ASSERT_NE(nullptr, m);
        ASSERT_TRUE(transaction->init(true, m));
        // The libosip2 transaction copied what it needs; the request was never
        // handed to it as an event, so it stays ours.
        osip_message_free(m);
        dialog = new SIPDialog(stack.get());
        other = new SIPDialog(stack.get());
        sdp = new SDP();
    }
    void TearDown() override
    {
        // The transaction goes before the dialogs because a test may leave it pointing at one
        // through setDialog, and that pointer carries no count that would keep the dialog alive.
        delete transaction;
        delete dialog;
        delete other;
        // The description starts with a count of one that belongs to its creator, so it is given
        // back with release, whereas the transaction and dialogs start at zero and are deleted
        // directly.
        SDP::release(sdp);
    }

    // Constructed with the fixture and destroyed after TearDown, so the stack outlives the
    // transaction and dialogs made on it.
    RunningStack stack{TRANSPORT_UDP, 500, 4000, false};
    // Null until SetUp gets far enough; deleting a null pointer does nothing, so TearDown's
    // deletes also work after an early failure.
    SIPServerTransaction* transaction = nullptr;
    SIPDialog* dialog = nullptr;
    SIPDialog* other = nullptr;
    SDP* sdp = nullptr;
    static ChipSim* sim;
};

ChipSim* EventsTest::sim = nullptr;

// One table row: an event factory with the type and the kind of port binding expected from its
// product.
struct Holder {
    char const* name;
    Event::EventType type;
    // True expects port 2 and channel 1, the values the factories pass; false expects -1 for both.
    bool portBound;
    // Returns a new event that the caller owns and must delete.
    std::function<Event*(SIPTransaction*)> make;
};

// Runs each factory twice, first with no dialog on the transaction and then with one, so the null
// dialog path is exercised as well.
TEST_F(EventsTest, TransactionHoldersTakeAndReturnOneCountOfTransactionAndDialog)
{
    std::vector<Holder> holders = {
        {"CallBusy", Event::CALL_BUSY, false,
         [](SIPTransaction* t) { return new EventCallBusy(3, t, 4242, 486); }},
        {"RemoteConnect", Event::SIG_REMOTE_CONNECT, false,
         [](SIPTransaction* t) {
             return new EventSigRemoteConnect(5060, "Alice", "100", nullptr, "ring2", "200", "100", t);
         }},
        {"RemoteReconnect", Event::SIG_REMOTE_RECONNECT, true,
         [](SIPTransaction* t) { return new EventSigRemoteReconnect(t, 777, 2, 1); }},
        {"RemoteUpdate", Event::SIG_REMOTE_UPDATE, true,
         [](SIPTransaction* t) { return new EventSigRemoteUpdate(t, 777, 2, 1); }},
    };
    for (bool withDialog : {false, true}) {
        // Setting the dialog does not itself raise the dialog's count; otherwise the zero expected
        // after the event is gone would fail in the second pass.
        transaction->setDialog(withDialog ? dialog : nullptr);
        for (Holder const& h : holders) {
            SCOPED_TRACE(std::string(h.name) + (withDialog ? " with dialog" : " without dialog"));
            std::unique_ptr<Event> e(h.make(transaction));
            EXPECT_EQ(h.type, e->getType());
            EXPECT_EQ(1, transaction->getRefCount());
            EXPECT_EQ(withDialog ? 1 : 0, dialog->getRefCount());
            if (!h.portBound) {
                EXPECT_EQ(-1, e->getPort());
                EXPECT_EQ(-1, e->getChannel());
            } else {
                EXPECT_EQ(2, e->getPort());
                EXPECT_EQ(1, e->getChannel());
            }
            // Deletes through the base pointer, so the counts return only if the derived
            // destructor runs. The explicit reset lets them be read within the same pass.
            e.reset();
            EXPECT_EQ(0, transaction->getRefCount());
            EXPECT_EQ(0, dialog->getRefCount());
        }
    }
}

// The busy event reports the id it was given, 4242, while the other three report the transaction's
// own id.
TEST_F(EventsTest, TransactionIdComesFromTheLibraryTransactionExceptForCallBusy)
{
    int id = transaction->getTransactionId();
    ASSERT_GT(id, 0);
    EventCallBusy busy(1, transaction, 4242, 433);
    EXPECT_EQ(4242, busy.getTransactionId());
    EXPECT_EQ(433, busy.getCode());
    EXPECT_EQ(1, busy.getAccount());
    // The id passed in is deliberately off by 100, so a getter that returned the argument instead
    // of the transaction's id would fail.
    EventSigRemoteReconnect reconnect(transaction, id + 100, 0, 0);
    EXPECT_EQ(id, reconnect.getTransactionId());
    EventSigRemoteUpdate update(transaction, id + 100, 0, 0);
    EXPECT_EQ(id, update.getTransactionId());
    EventSigRemoteConnect connect(5062, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, transaction);
    EXPECT_EQ(id, connect.getTransactionId());
    EXPECT_EQ(5062, connect.getNetPort());
    // The four events above are all still alive and hold one count each. They are destroyed at the
    // end of the test body, before TearDown deletes the transaction.
    EXPECT_EQ(4, transaction->getRefCount());
}

// The inner block ends the event's life, so the counts can be read again while the three objects
// still exist.
TEST_F(EventsTest, DialogReplacesHoldsThreeObjects)
{
    // The transaction's dialog is the same one handed to the event, yet its count below is 1 and
    // not 2: the event does not count it a second time by way of the transaction.
    transaction->setDialog(dialog);
    {
        EventSigDialogReplaces e(transaction, dialog, other, 4, 0);
        EXPECT_EQ(Event::SIG_DIALOG_REPLACES, e.getType());
        EXPECT_EQ(1, transaction->getRefCount());
        EXPECT_EQ(1, dialog->getRefCount());
        EXPECT_EQ(1, other->getRefCount());
        EXPECT_EQ(static_cast<int>(dialog->getId()), e.getDialogId());
        EXPECT_EQ(static_cast<int>(other->getId()), e.getOrigDialogId());
        EXPECT_EQ(transaction->getTransactionId(), e.getTransactionId());
    }
    EXPECT_EQ(0, transaction->getRefCount());
    EXPECT_EQ(0, dialog->getRefCount());
    EXPECT_EQ(0, other->getRefCount());
}

// This event belongs to no line, hence port -1; it carries the network port 5070 instead.
TEST_F(EventsTest, SubscribedHoldsItsDialog)
{
    {
        EventSigSubscribed e(dialog, 5070, 3600);
        EXPECT_EQ(Event::SIG_SUBSCRIBED, e.getType());
        EXPECT_EQ(-1, e.getPort());
        EXPECT_EQ(1, dialog->getRefCount());
        EXPECT_EQ(5070, e.getNetPort());
        EXPECT_EQ(3600, e.getExpires());
        EXPECT_EQ(static_cast<int>(dialog->getId()), e.getDialogId());
    }
    EXPECT_EQ(0, dialog->getRefCount());
}

TEST_F(EventsTest, SdpHoldersTakeOneReferenceAndTheDescriptionOutlivesThem)
{
    ASSERT_EQ(1, sdp->getRefCount());
    // The two constructors take their arguments in different orders: port, channel, description
    // for early media, but description, port, channel for a media change.
    std::vector<std::pair<char const*, std::function<Event*()>>> holders = {
        {"EarlyMedia", [this] { return new EventSigEarlyMedia(1, 0, sdp, true); }},
        {"MediaChange", [this] { return new EventSigMediaChange(sdp, 1, 0); }},
    };
    for (auto const& h : holders) {
        SCOPED_TRACE(h.first);
        Event* e = h.second();
        // One count from the fixture plus one from the event; deleting the event must bring it
        // back to 1, not free the description.
        EXPECT_EQ(2, sdp->getRefCount());
        delete e;
        EXPECT_EQ(1, sdp->getRefCount());
    }
    EventSigEarlyMedia early(3, 1, sdp, false);
    EXPECT_EQ(sdp, early.getSDP());
    EXPECT_FALSE(early.getHasInfoMethodFlag());
    EventSigMediaChange change(sdp, 3, 1);
    EXPECT_EQ(sdp, change.getSDP());
    // One for the fixture and one for each of the two live events. The getSDP calls above added
    // nothing, so their callers get a pointer without a count of its own.
    EXPECT_EQ(3, sdp->getRefCount());
}

// Creating and deleting one event at debug level must log exactly one locking and one unlocking
// line.
TEST_F(EventsTest, TraceLinesAtDebugLevel)
{
    int level = dbg.getLogLevel();
    dbg.setLogLevel(DEBUG);
    // Marks the present end of the log, so only lines written from here on are examined.
    size_t offset = qvtest::logSize();
    // Port 5080 is used by no other test in this file, which ties the matched lines to this event.
    delete new EventSigRemoteConnect(5080, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, transaction);
    // The level is restored before the checks, so a failed expectation cannot leave debug logging
    // on for later tests.
    dbg.setLogLevel(level);
    int locking = 0;
    int unlocking = 0;
    for (std::string const& line : qvtest::logLinesSince(offset)) {
        std::string m = qvtest::logMessage(line);
        bool trace = m.find("--rbalder: Thread ") != std::string::npos;
        // The space before "locking" matters: without it the search text would also match inside
        // "unlocking" and the first counter would reach 2.
        if (trace && m.find(", netPort 5080 locking RemoteConnect.") != std::string::npos)
            ++locking;
        if (trace && m.find(", netPort 5080 unlocking RemoteConnect.") != std::string::npos)
            ++unlocking;
    }
    EXPECT_EQ(1, locking);
    EXPECT_EQ(1, unlocking);
}

// Overwrites the caller's buffers after construction; an event that had kept the pointer would
// then show "Xlice" instead of "Alice".
TEST(EventTexts, CopiedAtConstructionNullStaysNull)
{
    char name[] = "Alice";
    char number[] = "1001";
    char target[] = "sip:bob@example.com";
    EventSigLocalRing ring(name, number, "<http://127.0.0.1>", "ring3", false, 5, 1);
    EventSigInfoRing info(name, number, 6, 0);
    EventSigRefer refer(9, target, nullptr, 2, 0);
    EventCallTransfer transfer(target, true, 1, 1);
    name[0] = 'X';
    number[0] = 'X';
    target[0] = 'X';
    EXPECT_STREQ("Alice", ring.getName());
    EXPECT_STREQ("1001", ring.getNumber());
    EXPECT_STREQ("<http://127.0.0.1>", ring.getAlertInfoUri());
    EXPECT_STREQ("ring3", ring.getAlertInfoParam());
    EXPECT_FALSE(ring.isCallWaiting());
    EXPECT_EQ(Event::SIG_LOCAL_RING, ring.getType());

    EXPECT_EQ(Event::SIG_INFO_RING, info.getType());
    EXPECT_STREQ("Alice", info.getName());
    EXPECT_EQ(nullptr, info.getAlertInfoUri());
    EXPECT_EQ(nullptr, info.getAlertInfoParam());
    // The constructor takes neither alert texts nor a waiting flag, so the alert getters give null
    // and call waiting is reported as true.
    EXPECT_TRUE(info.isCallWaiting());
    // Binding to the base type shows that the number is also readable by code that knows only the
    // local ring event.
    EventSigLocalRing const& asRing = info;
    EXPECT_STREQ("1001", asRing.getNumber());

    EXPECT_STREQ("sip:bob@example.com", refer.getContact());
    EXPECT_EQ(nullptr, refer.getReplaces());
    EXPECT_EQ(9u, refer.getDialogId());
    EXPECT_STREQ("sip:bob@example.com", transfer.getTo());
    EXPECT_TRUE(transfer.getAttended());

    // A null text is kept as null and not turned into an empty string, so readers of these getters
    // have to check for it.
    EventSigLocalRing empty(nullptr, nullptr, nullptr, nullptr, true, 0, 0);
    EXPECT_EQ(nullptr, empty.getName());
    EXPECT_EQ(nullptr, empty.getNumber());
}

// The ports in the table mostly differ from row to row and from the channel, so swapped
// constructor arguments would show up as a wrong port.
TEST(EventPlain, NumbersPortsAndValues)
{
    struct Case {
        char const* name;
        Event* event;
        Event::EventType type;
        // Expected port, or -1 for events that name a network port instead of a line.
        int port;
    };
    Case cases[] = {
        {"CallStarted", new EventCallStarted(true, 1, 0), Event::CALL_STARTED, 1},
        {"CallFailed", new EventCallFailed(2, 1), Event::CALL_FAILED, 2},
        {"CallCancelled", new EventCallCancelled(3, 0), Event::CALL_CANCELLED, 3},
        {"CallTimeout", new EventCallTimeout(4, 0), Event::CALL_TIMEOUT, 4},
        {"CallHold", new EventCallHold(5, 0), Event::CALL_HOLD, 5},
        {"CallUnHold", new EventCallUnHold(6, 0), Event::CALL_UNHOLD, 6},
        {"CallCompleted", new EventCallCompleted(7, 0), Event::CALL_COMPLETED, 7},
        {"CallTransferFailed", new EventCallTransferFailed(8, 0), Event::CALL_TRANSFER_FAILED, 8},
        {"CallFailedInComm", new EventCallFailedInComm(9, 0), Event::CALL_FAILED_IN_COMM, 9},
        {"XferOrigCallCompleted", new EventXferOrigCallCompleted(10, 0), Event::XFER_ORIG_CALL_COMPLETED, 10},
        {"Registered", new EventSigRegistered(5060, 3600), Event::SIG_REGISTERED, -1},
        {"RemoteRing", new EventSigRemoteRing(11, 0), Event::SIG_REMOTE_RING, 11},
        {"RemoteDisconnect", new EventSigRemoteDisconnect(12, 0), Event::SIG_REMOTE_DISCONNECT, 12},
        {"DTMF", new EventSigDTMF('#', 13, 0), Event::SIG_DTMF, 13},
        {"RemoteDTMF", new EventSigRemoteDTMF('D', 14, 0), Event::SIG_REMOTE_DTMF, 14},
        {"Mwi", new EventSigMwi(5060, 2, 5), Event::SIG_MWI, -1},
        {"EventTalk", new EventSigEventTalk(15, 1), Event::SIG_EVENT_TALK, 15},
        {"EventHold", new EventSigEventHold(15, 1), Event::SIG_EVENT_HOLD, 15},
        {"MinExpires", new EventSigMinExpires(5060, 600), Event::SIG_MIN_EXPIRES, -1},
        {"Failover", new EventSigFailover(5060, 1), Event::SIG_FAILOVER, -1},
    };
    // The events were all created with the table and are freed here one by one; the checks are
    // non-fatal, so a mismatch does not stop the loop before the rest are deleted.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.type, c.event->getType());
        EXPECT_EQ(c.port, c.event->getPort());
        delete c.event;
    }
    // Without a third argument the status code is 0, which marks a failure that carries no code.
    EXPECT_EQ(0, EventCallFailed(0, 0).getStatusCode());
    EXPECT_EQ(503, EventCallFailed(0, 0, 503).getStatusCode());
    EXPECT_TRUE(EventCallStarted(true, 0, 0).isCaller());
    EXPECT_EQ('#', EventSigDTMF('#', 0, 0).getDigit());
    EXPECT_EQ('D', EventSigRemoteDTMF('D', 0, 0).getDigit());
    EventSigMwi mwi(5061, 2, 5);
    EXPECT_EQ(5061, mwi.getNetPort());
    EXPECT_EQ(2, mwi.getNewVM());
    EXPECT_EQ(5, mwi.getOldVM());
    EXPECT_EQ(600, EventSigMinExpires(5060, 600).getExpires());
    EXPECT_EQ(1, EventSigFailover(5060, 1).getIsRegisterRequest());
    EXPECT_EQ(3600, EventSigRegistered(5060, 3600).getExpires());
}

} // namespace
