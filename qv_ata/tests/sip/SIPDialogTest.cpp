// Dialogs: the two ways a dialog is made (from an INVITE and our answer,
// from a response or a NOTIFY), matching, tag/CSeq/route-set upkeep and the
// route order through record-routing proxies, the SDP slots, the session
// timer with and without the account's force-timer, clearTransaction, the
// ACK lookup, the deletion rules that SipHandlesTest does not cover, and the
// in-dialog builders and saved messages, whose output is parsed back. The stack is initialised but idle, except where the saved ACK is
// re-sent to a socket of the test and where a sipp UAS behind two
// record-routing hops checks the ACK and BYE built from its 2xx.
//
// Covered elsewhere: dialog ids and their wrap, the SDP version counter and
// the basic deletion timings (SipHandlesTest.cpp).
#include "CallbackTestHarness.h"
#include "ConfigManager.h"
#include "SDP.h"
#include "SIPDialog.h"
#include "SIPResponse.h"
#include "SIPServerTransaction.h"
#include "SipTestMessages.h"
#include "SippPeer.h"
#include "StackTestUtil.h"
#include "TestRoot.h"
#include "TimerQueue.h"
#include "dbgstream.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace qvtest;
using qvtest::Message;

namespace {

// An INVITE from alice that passed two record-routing proxies: alice -> pa
// -> pb -> us, so pb's Record-Route is on top.
std::string inviteFromAlice(std::string const& recordRoutes =
                                "Record-Route: <sip:pb.example.net;lr>\r\n"
                                "Record-Route: <sip:pa.example.net;lr>\r\n",
                            std::string const& extra = "", std::string const& via = "Via: SIP/2.0/UDP "
                                                                                    "127.0.0.1:5099;branch="
                                                                                    "z9hG4bK-inv1\r\n")
{
    return "INVITE sip:gw@127.0.0.1:5070 SIP/2.0\r\n" + via + recordRoutes +
           "From: \"Alice\" <sip:alice@example.net>;tag=alice1\r\n"
           "To: <sip:gw@127.0.0.1>\r\n"
           "Call-ID: call-in@example.net\r\n"
           "CSeq: 10 INVITE\r\n"
           "Contact: <sip:alice@127.0.0.1:5099>\r\n"
           "Max-Forwards: 70\r\n" +
           extra + "Content-Length: 0\r\n\r\n";
}

// Our provisional answer to it, with our tag.
std::string ringingToAlice(std::string const& recordRoutes =
                               "Record-Route: <sip:pb.example.net;lr>\r\n"
                               "Record-Route: <sip:pa.example.net;lr>\r\n")
{
    return "SIP/2.0 180 Ringing\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bK-inv1\r\n" +
           recordRoutes +
           "From: \"Alice\" <sip:alice@example.net>;tag=alice1\r\n"
           "To: <sip:gw@127.0.0.1>;tag=gw1\r\n"
           "Call-ID: call-in@example.net\r\n"
           "CSeq: 10 INVITE\r\n"
           "Contact: <sip:gw@127.0.0.1:5070>\r\n"
           "Content-Length: 0\r\n\r\n";
}

// Bob's answer to our INVITE (CSeq 5) through us -> pa -> pb -> bob: the
// 2xx carries pb's Record-Route above pa's, here in one header each way.
std::string okFromBob(unsigned short bobPort, std::string const& toTag = "bob1",
                      std::string const& recordRoutes = "Record-Route: <sip:pb.example.net;lr>\r\n"
                                                        "Record-Route: <sip:pa.example.net;lr>\r\n",
                      std::string const& extra = "", std::string const& body = "")
{
    std::string to = "To: <sip:bob@example.net>" + (toTag.empty() ? std::string() : ";tag=" + toTag) + "\r\n";
    return "SIP/2.0 200 OK\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-ours\r\n" +
           recordRoutes +
           "From: <sip:gw@127.0.0.1>;tag=gw1\r\n" + to +
           "Call-ID: call-out@127.0.0.1\r\n"
           "CSeq: 5 INVITE\r\n"
           "Contact: <sip:bob@127.0.0.1:" +
           std::to_string(bobPort) + ">\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string sdpBody(char const* address, int port)
{
    return std::string("v=0\r\no=- 1 1 IN IP4 ") + address + "\r\ns=-\r\nc=IN IP4 " + address +
           "\r\nt=0 0\r\nm=audio " + std::to_string(port) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
}

Message parseOrFail(std::string const& text)
{
    Message m = qvtest::parse(text);
    EXPECT_NE(nullptr, m.get()) << text;
    return m;
}

// The routes of a message as texts, in order.
std::vector<std::string> routesOf(osip_message_t* m)
{
    std::vector<std::string> out;
    for (int i = 0; i < osip_list_size(&m->routes); ++i) {
        char* text = nullptr;
        osip_route_to_str(static_cast<osip_route_t*>(osip_list_get(&m->routes, i)), &text);
        out.emplace_back(text != nullptr ? text : "");
        osip_free(text);
    }
    return out;
}

std::vector<std::string> routeSetOf(osip_dialog_t* d)
{
    std::vector<std::string> out;
    for (int i = 0; i < osip_list_size(&d->route_set); ++i) {
        char* text = nullptr;
        osip_route_to_str(static_cast<osip_route_t*>(osip_list_get(&d->route_set, i)), &text);
        out.emplace_back(text != nullptr ? text : "");
        osip_free(text);
    }
    return out;
}

std::string uriText(osip_uri_t* uri)
{
    char* text = nullptr;
    if (uri == nullptr || osip_uri_to_str(uri, &text) != OSIP_SUCCESS)
        return "";
    std::string out(text);
    osip_free(text);
    return out;
}

std::string tagOf(osip_from_t* header)
{
    osip_generic_param_t* tag = nullptr;
    if (header == nullptr || osip_from_get_tag(header, &tag) != OSIP_SUCCESS || tag == nullptr ||
        tag->gvalue == nullptr)
        return "";
    return tag->gvalue;
}

// A request built by the dialog, rendered and parsed back.
Message roundTrip(SIPMessage* built)
{
    EXPECT_NE(nullptr, built);
    if (built == nullptr)
        return Message();
    std::string text = qvtest::render(built->getMessage());
    built->freeMessage();
    delete built;
    return parseOrFail(text);
}

// Reads the saved copies of a dialog.
class PeekDialog : public SIPClientDialog {
public:
    PeekDialog(SIPStack* s, SIPMessage* m) : SIPClientDialog(s, m) {}
    osip_message_t* ack() const { return savedAck; }
    osip_message_t* ok() const { return saved200OK; }
    osip_message_t* rel() const { return saved100Rel; }
    time_t ackAt() const { return ackTime; }
};

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(stack.ok);
        stack->setContact("<sip:gw@127.0.0.1:5070>");
    }
    void TearDown() override
    {
        qv_clock_reset();
        dbg.setLogLevel(savedLevel);
    }

    // A client transaction of `method` with CSeq `cseq` whose libosip2
    // transaction holds the request as sent (the stack is idle: nothing runs).
    SIPClientTransaction* sentRequest(std::string const& text)
    {
        Message m = parseOrFail(text);
        auto* t = new SIPClientTransaction(stack.get());
        bool invite = strcmp(m->sip_method, "INVITE") == 0;
        EXPECT_TRUE(t->init(invite, m.get()));
        t->getTransaction()->orig_request = m.release();
        return t;
    }

    // An incoming transaction in the given libosip2 state.
    SIPTransaction* received(int state, std::string const& text = "")
    {
        Message m = parseOrFail(text.empty() ? requestText("OPTIONS", uri(5099), stack.get()) : text);
        auto* t = new SIPServerTransaction(stack.get());
        EXPECT_TRUE(t->init(strcmp(m->sip_method, "INVITE") == 0, m.get()));
        t->getTransaction()->state = static_cast<state_t>(state);
        return t;
    }

    std::vector<std::string> logSince(size_t mark)
    {
        std::vector<std::string> out;
        for (auto const& line : qvtest::logLinesSince(mark))
            out.push_back(qvtest::logMessage(line));
        return out;
    }

    static bool contains(std::vector<std::string> const& lines, std::string const& text)
    {
        for (auto const& l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    RunningStack stack{TRANSPORT_UDP, 500, 4000, false};
    int savedLevel = dbg.getLogLevel();
};

// The numbering starts at 1 in a fresh process (the death test re-runs the
// program, so no dialog of another test came first). The re-run program
// ends with _exit and so never removes a root: it works in this process's
// root, not in one of its own.
TEST(DialogIds, FirstDialogOfTheProgramIsOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("QVTEST_SHARED_ROOT", "1", 1);
    EXPECT_EXIT(
        {
            SIPDialog first(nullptr);
            SIPDialog second(nullptr);
            _exit(first.getId() == 1 && second.getId() == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    unsetenv("QVTEST_SHARED_ROOT");
}

// ---------------------------------------------------------------------------
// Making dialogs, matching and upkeep of the record

TEST_F(DialogTest, ServerDialogFromInviteAndOurAnswer)
{
    Message invite = parseOrFail(inviteFromAlice());
    Message ringing = parseOrFail(ringingToAlice());
    SIPRequest inv(invite.get());
    SIPResponse ring(ringing.get());
    SIPServerDialog d(stack.get(), &inv, &ring);

    ASSERT_NE(nullptr, d.getDialog());
    EXPECT_EQ(2, d.getType());
    EXPECT_STREQ("call-in@example.net", d.getCallId());
    EXPECT_STREQ("gw1", d.getLocalTag());
    EXPECT_STREQ("alice1", d.getRemoteTag());
    EXPECT_EQ(10, d.getRemoteCSeq());
    EXPECT_STREQ("sip:alice@127.0.0.1:5099", d.getRemoteContact());
    // A callee keeps the Record-Route order: pb is its first hop.
    EXPECT_EQ((std::vector<std::string>{"<sip:pb.example.net;lr>", "<sip:pa.example.net;lr>"}),
              routeSetOf(d.getDialog()));

    // A BYE from alice in the dialog matches; one of another call does not.
    std::string byeText = "BYE sip:gw@127.0.0.1:5070 SIP/2.0\r\n"
                          "Via: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bK-bye1\r\n"
                          "From: <sip:alice@example.net>;tag=alice1\r\n"
                          "To: <sip:gw@127.0.0.1>;tag=gw1\r\n"
                          "Call-ID: call-in@example.net\r\n"
                          "CSeq: 11 BYE\r\nContent-Length: 0\r\n\r\n";
    Message bye = parseOrFail(byeText);
    SIPRequest byeRequest(bye.get());
    EXPECT_TRUE(d.match(&byeRequest));
    d.updateCSeq(&byeRequest);
    EXPECT_EQ(11, d.getRemoteCSeq());
    std::string other = byeText;
    other.replace(other.find("call-in"), 7, "call-xx");
    Message otherBye = parseOrFail(other);
    SIPRequest otherRequest(otherBye.get());
    EXPECT_FALSE(d.match(&otherRequest));

    // Without a Contact the remote contact is cleared.
    Message noContact = parseOrFail(qvtest::request("INFO"));
    SIPRequest info(noContact.get());
    d.saveRemoteContact(&info);
    EXPECT_EQ(nullptr, d.getRemoteContact());
}

TEST_F(DialogTest, ClientDialogFromResponseAndFromNotify)
{
    Message ok = parseOrFail(okFromBob(5098));
    SIPResponse okResponse(ok.get());
    SIPClientDialog d(stack.get(), &okResponse);
    ASSERT_NE(nullptr, d.getDialog());
    EXPECT_EQ(1, d.getType());
    EXPECT_STREQ("gw1", d.getLocalTag());
    EXPECT_STREQ("bob1", d.getRemoteTag());
    EXPECT_EQ(5, d.getLocalCSeq());
    EXPECT_EQ(nullptr, d.getRemoteContact());  // a client dialog does not store it

    // A NOTIFY for our SUBSCRIBE: its From is the remote side, our CSeq is
    // left to the caller.
    Message notify = parseOrFail("NOTIFY sip:gw@127.0.0.1:5070 SIP/2.0\r\n"
                                 "Via: SIP/2.0/UDP 127.0.0.1:5097;branch=z9hG4bK-n1\r\n"
                                 "From: <sip:vm@example.net>;tag=vm7\r\n"
                                 "To: <sip:gw@example.net>;tag=sub1\r\n"
                                 "Call-ID: sub-call@127.0.0.1\r\n"
                                 "CSeq: 1 NOTIFY\r\n"
                                 "Contact: <sip:vm@127.0.0.1:5097>\r\n"
                                 "Content-Length: 0\r\n\r\n");
    SIPRequest notifyRequest(notify.get());
    SIPClientDialog sub(stack.get(), &notifyRequest);
    ASSERT_NE(nullptr, sub.getDialog());
    EXPECT_EQ(1, sub.getType());
    EXPECT_EQ(-1, sub.getLocalCSeq());
    EXPECT_STREQ("sub1", sub.getLocalTag());
    EXPECT_STREQ("vm7", sub.getRemoteTag());

    SIPDialog bare(stack.get());
    EXPECT_EQ(0, bare.getType());
}

TEST_F(DialogTest, MatchToTagAnswersAndLogs)
{
    dbg.setLogLevel(INFO);
    Message ok = parseOrFail(okFromBob(5098));
    SIPResponse okResponse(ok.get());
    SIPClientDialog d(stack.get(), &okResponse);
    SIPDialog noRecord(stack.get());

    Message sameTag = parseOrFail(okFromBob(5098, "bob1"));
    Message otherTag = parseOrFail(okFromBob(5098, "bob2"));
    Message noTag = parseOrFail(okFromBob(5098, ""));
    Message noTo = parseOrFail(okFromBob(5098));
    osip_to_free(noTo->to);
    noTo->to = nullptr;

    char const* const malformed =
        "SIPDialog::matchToTag, Malformat response: the to tag from a SIP reponse is NULL";
    char const* const missing = "SIPDialog::matchToTag: The remote tag for a dialog is missing";
    struct Case {
        char const* name;
        SIPDialog* dialog;
        osip_message_t* response;
        bool result;
        char const* log;
    } cases[] = {
        {"same tag", &d, sameTag.get(), true, nullptr},
        {"other tag", &d, otherTag.get(), false, nullptr},
        {"To without tag", &d, noTag.get(), false, nullptr},
        {"no To", &d, noTo.get(), false, malformed},
        {"dialog without remote tag", &noRecord, sameTag.get(), false, missing},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        size_t mark = qvtest::logSize();
        SIPResponse r(c.response);
        EXPECT_EQ(c.result, c.dialog->matchToTag(&r));
        auto lines = logSince(mark);
        if (c.log != nullptr)
            EXPECT_TRUE(contains(lines, c.log));
        else
            EXPECT_FALSE(contains(lines, "SIPDialog::matchToTag"));
    }
}

TEST_F(DialogTest, TagIsTakenOnlyOnce)
{
    Message ok = parseOrFail(okFromBob(5098));
    SIPResponse okResponse(ok.get());
    SIPClientDialog d(stack.get(), &okResponse);
    Message forked = parseOrFail(okFromBob(5098, "bob2"));
    SIPResponse forkedResponse(forked.get());
    d.updateTag(&forkedResponse);
    EXPECT_STREQ("bob1", d.getRemoteTag());

    // A dialog made from a response without To tag takes the first one.
    Message early = parseOrFail(okFromBob(5098, ""));
    SIPResponse earlyResponse(early.get());
    SIPClientDialog untagged(stack.get(), &earlyResponse);
    if (untagged.getDialog() == nullptr)
        GTEST_SKIP() << "libosip2 makes no dialog from a response without To tag";
    EXPECT_EQ(nullptr, untagged.getRemoteTag());
    untagged.updateTag(&forkedResponse);
    EXPECT_STREQ("bob2", untagged.getRemoteTag());
}

// ---------------------------------------------------------------------------
// Route sets through record-routing proxies (RFC 3261 12.1.1, 12.1.2, 12.2.1.1)

TEST_F(DialogTest, CallerRouteSetIsTheReversedRecordRouteAndIsUsedAsStored)
{
    struct Case {
        char const* name;
        std::string recordRoutes;
    } cases[] = {
        {"two headers", "Record-Route: <sip:pb.example.net;lr>\r\nRecord-Route: <sip:pa.example.net;lr>\r\n"},
        {"one header, two values", "Record-Route: <sip:pb.example.net;lr>, <sip:pa.example.net;lr>\r\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Message ok = parseOrFail(okFromBob(5098, "bob1", c.recordRoutes));
        SIPResponse okResponse(ok.get());
        SIPClientDialog d(stack.get(), &okResponse);
        ASSERT_NE(nullptr, d.getDialog());
        // us -> pa -> pb -> bob: pa, the proxy next to us, is the first hop.
        EXPECT_EQ((std::vector<std::string>{"<sip:pa.example.net;lr>", "<sip:pb.example.net;lr>"}),
                  routeSetOf(d.getDialog()));
        // Updating from the same 2xx again changes nothing.
        d.updateRouteSet(&okResponse);
        EXPECT_EQ((std::vector<std::string>{"<sip:pa.example.net;lr>", "<sip:pb.example.net;lr>"}),
                  routeSetOf(d.getDialog()));

        Message bye = roundTrip(d.createByeRequest());
        ASSERT_NE(nullptr, bye.get());
        EXPECT_EQ("sip:bob@127.0.0.1:5098", uriText(bye->req_uri));
        EXPECT_EQ((std::vector<std::string>{"<sip:pa.example.net;lr>", "<sip:pb.example.net;lr>"}),
                  routesOf(bye.get()));
    }
}

TEST_F(DialogTest, CalleeRouteSetKeepsRecordRouteOrderAndStrictRoutersWork)
{
    struct Case {
        char const* name;
        std::string recordRoutes;
        std::string requestUri;
        std::vector<std::string> routes;
    } cases[] = {
        {"no proxies", "", "sip:alice@127.0.0.1:5099", {}},
        {"loose routers",
         "Record-Route: <sip:pb.example.net;lr>\r\nRecord-Route: <sip:pa.example.net;lr>\r\n",
         "sip:alice@127.0.0.1:5099",
         {"<sip:pb.example.net;lr>", "<sip:pa.example.net;lr>"}},
        {"strict first hop",
         "Record-Route: <sip:a.example.net>\r\nRecord-Route: <sip:b.example.net;lr>, <sip:c.example.net;lr>\r\n",
         "sip:a.example.net",
         {"<sip:b.example.net;lr>", "<sip:c.example.net;lr>", "<sip:alice@127.0.0.1:5099>"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Message invite = parseOrFail(inviteFromAlice(c.recordRoutes));
        Message ringing = parseOrFail(ringingToAlice(c.recordRoutes));
        SIPRequest inv(invite.get());
        SIPResponse ring(ringing.get());
        SIPServerDialog d(stack.get(), &inv, &ring);
        Message bye = roundTrip(d.createByeRequest());
        ASSERT_NE(nullptr, bye.get());
        EXPECT_EQ(c.requestUri, uriText(bye->req_uri));
        EXPECT_EQ(c.routes, routesOf(bye.get()));
    }
}

// ---------------------------------------------------------------------------
// Session descriptions

TEST_F(DialogTest, SdpGoesToTheCurrentOrThePendingSlot)
{
    Message withSdp = parseOrFail(okFromBob(5098, "bob1", "", "Content-Type: application/sdp\r\n",
                                            sdpBody("10.0.0.1", 4000)));
    Message otherSdp = parseOrFail(okFromBob(5098, "bob1", "", "Content-Type: application/sdp\r\n",
                                             sdpBody("10.0.0.2", 4002)));
    Message noSdp = parseOrFail(okFromBob(5098));
    SIPResponse first(withSdp.get());
    SIPResponse second(otherSdp.get());
    SIPResponse none(noSdp.get());

    // Early: each description replaces the current one.
    SIPDialog early(stack.get());
    early.setState(SIPDialog::STATE_EARLY);
    EXPECT_FALSE(early.setSDP(&none));
    EXPECT_EQ(nullptr, early.getSDP());
    EXPECT_TRUE(early.setSDP(&first));
    SDP* firstSdp = early.getSDP();
    EXPECT_TRUE(early.setSDP(&second));
    EXPECT_NE(firstSdp, early.getSDP());
    EXPECT_EQ(nullptr, early.getReinviteSDP());

    // Confirmed without a current one: it becomes current.
    SIPDialog confirmed(stack.get());
    confirmed.setState(SIPDialog::STATE_CONFIRMED);
    EXPECT_TRUE(confirmed.setSDP(&first));
    SDP* current = confirmed.getSDP();
    ASSERT_NE(nullptr, current);
    // With a current one: the new one waits as pending; a missing body
    // changes nothing.
    EXPECT_TRUE(confirmed.setSDP(&second));
    EXPECT_EQ(current, confirmed.getSDP());
    SDP* pending = confirmed.getReinviteSDP();
    ASSERT_NE(nullptr, pending);
    EXPECT_FALSE(confirmed.setSDP(&none));
    EXPECT_EQ(current, confirmed.getSDP());
    EXPECT_EQ(pending, confirmed.getReinviteSDP());

    // getSDPAndLock hands out a reference of its own.
    SDP* held = confirmed.getSDPAndLock();
    EXPECT_EQ(current, held);
    EXPECT_EQ(2, held->getRefCount());
    SDP::release(held);

    // Promotion; a second promotion without a pending one keeps the current.
    confirmed.setSDP();
    EXPECT_EQ(pending, confirmed.getSDP());
    EXPECT_EQ(nullptr, confirmed.getReinviteSDP());
    confirmed.setSDP();
    EXPECT_EQ(pending, confirmed.getSDP());

    SIPDialog empty(stack.get());
    EXPECT_EQ(nullptr, empty.getSDPAndLock());
}

TEST_F(DialogTest, SdpChangeIsLoggedAtDebug)
{
    dbg.setLogLevel(DEBUG);
    Message withSdp = parseOrFail(okFromBob(5098, "bob1", "", "Content-Type: application/sdp\r\n",
                                            sdpBody("10.0.0.1", 4000)));
    SIPResponse r(withSdp.get());
    SIPDialog d(stack.get());
    size_t mark = qvtest::logSize();
    ASSERT_TRUE(d.setSDP(&r));
    auto lines = logSince(mark);
    EXPECT_TRUE(contains(lines, "SIPDialog, set SDP media to remote 10.0.0.1:4000"));
}

// ---------------------------------------------------------------------------
// Session timer

class SessionTimerTest : public DialogTest {
protected:
    SessionTimerInfo const& record(SIPDialog& d)
    {
        static SessionTimerInfo none{};
        return d.getSessionTimer() != nullptr ? *d.getSessionTimer() : none;
    }
    void apply(SIPDialog& d, std::string const& extra)
    {
        Message m = parseOrFail(qvtest::request("INVITE", extra));
        SIPRequest r(m.get());
        d.setSessionTimer(&r);
    }
    void applyResponse(SIPDialog& d, std::string const& extra)
    {
        Message m = parseOrFail(okFromBob(5098, "bob1", "", extra));
        SIPResponse r(m.get());
        d.setSessionTimer(&r);
    }
    // Force-timer with Session-Expires 1800 and Min-SE 120 on every profile.
    void forceTimer(bool on)
    {
        char const* const force[] = {"264", "430", "664", "4630"};
        char const* const expires[] = {"260", "434", "534", "4634"};
        char const* const minSe[] = {"261", "427", "527", "627"};
        for (int i = 0; i < 4; ++i) {
            nvram_set(force[i], on ? "1" : "0");
            nvram_set(expires[i], "1800");
            nvram_set(minSe[i], "120");
        }
        ConfigManager::getInstance()->load();
    }
};

TEST_F(SessionTimerTest, ForceTimerFillsTheAccountValues)
{
    forceTimer(true);
    SIPDialog d(stack.get());
    d.setPortAndChannel(0, 0);
    apply(d, "");
    ASSERT_NE(nullptr, d.getSessionTimer());
    EXPECT_EQ(1800, record(d).interval);
    EXPECT_EQ(120, record(d).minSe);
    EXPECT_TRUE(record(d).requireTimer && record(d).supportedTimer && record(d).allowUpdate);

    // A request that asks for all of it keeps its own values.
    apply(d, "Require: timer\r\nSupported: timer\r\nAllow: INVITE, UPDATE\r\nSession-Expires: 600\r\n"
             "Min-SE: 90\r\n");
    EXPECT_EQ(600, record(d).interval);
    EXPECT_EQ(90, record(d).minSe);

    // A dialog that serves no port has no account to force it.
    SIPDialog portless(stack.get());
    apply(portless, "");
    EXPECT_EQ(nullptr, portless.getSessionTimer());

    // The response form forces alike.
    SIPDialog caller(stack.get());
    caller.setPortAndChannel(0, 0);
    applyResponse(caller, "");
    EXPECT_EQ(1800, record(caller).interval);
    forceTimer(false);
}

TEST_F(SessionTimerTest, RefresherAndIntervalCarryOverFromTheRunningTimer)
{
    forceTimer(false);
    SIPDialog d(stack.get());
    d.setPortAndChannel(0, 0);
    apply(d, "Supported: timer\r\nSession-Expires: 1800;refresher=uac\r\nAllow: INVITE, UPDATE\r\n");
    ASSERT_NE(nullptr, d.getSessionTimer());
    EXPECT_EQ(1, record(d).refresher);
    EXPECT_EQ(1800, record(d).interval);
    EXPECT_EQ(1800, record(d).minSe);  // Min-SE defaults to the interval
    EXPECT_TRUE(record(d).allowUpdate);

    // Supported timer without Session-Expires: the interval stays and the
    // refresher turns to the other side; Allow UPDATE is kept.
    apply(d, "Supported: timer\r\n");
    EXPECT_EQ(2, record(d).refresher);
    EXPECT_EQ(1800, record(d).interval);
    EXPECT_TRUE(record(d).allowUpdate);
    apply(d, "Supported: timer\r\n");
    EXPECT_EQ(1, record(d).refresher);

    // Nothing of the timer: the record stays as it was.
    SessionTimerInfo* before = d.getSessionTimer();
    apply(d, "Session-Expires: 90\r\n");
    EXPECT_EQ(before, d.getSessionTimer());
    EXPECT_EQ(1800, record(d).interval);

    // The 2xx form takes no refresher or interval over.
    applyResponse(d, "Supported: timer\r\n");
    EXPECT_EQ(0, record(d).refresher);
    EXPECT_EQ(0, record(d).interval);
    EXPECT_TRUE(record(d).allowUpdate);
}

// ---------------------------------------------------------------------------
// Transactions of the dialog

// A confirmed dialog hands its finished transactions but the two newest of
// each list to the stack, and those forget the dialog.
TEST_F(DialogTest, ClearTransactionKeepsTheTwoNewestOfAConfirmedDialog)
{
    SIPDialog d(stack.get());
    std::vector<SIPTransaction*> in;
    for (int i = 0; i < 5; ++i) {
        in.push_back(received(NIST_TERMINATED));
        d.addInTransaction(in.back());
    }
    SIPTransaction* busy = received(NIST_PROCEEDING);
    SIPTransaction* out1 = received(NIST_TERMINATED);
    SIPTransaction* out2 = received(NIST_TERMINATED);
    SIPTransaction* out3 = received(NIST_TERMINATED);
    d.addOutTransaction(busy);
    d.addOutTransaction(out1);
    d.addOutTransaction(out2);
    d.addOutTransaction(out3);
    for (SIPTransaction* t : {in[0], in[1], in[2], in[3], in[4], busy, out1, out2, out3})
        t->setDialog(&d);

    int listed = stack->getNumTransactions();
    d.setState(SIPDialog::STATE_EARLY);
    d.clearTransaction();
    EXPECT_EQ(listed, stack->getNumTransactions());

    d.setState(SIPDialog::STATE_CONFIRMED);
    d.clearTransaction();
    // Incoming: three handed over, the two newest stay. Outgoing: the busy
    // oldest one is passed over, the next two go, the list keeps two.
    EXPECT_EQ(listed + 5, stack->getNumTransactions());
    int inId = in[3]->getTransactionId();
    EXPECT_EQ(in[4], d.findTransactionById(in[4]->getTransactionId()));
    EXPECT_EQ(in[3], d.findTransactionById(inId));
    EXPECT_EQ(nullptr, d.findTransactionById(in[0]->getTransactionId()));
    EXPECT_EQ(busy, d.findTransactionById(busy->getTransactionId()));
    EXPECT_EQ(nullptr, d.findTransactionById(out1->getTransactionId()));
    EXPECT_EQ(nullptr, d.findTransactionById(out2->getTransactionId()));
    EXPECT_EQ(out3, d.findTransactionById(out3->getTransactionId()));
    // What the stack keeps no longer points at the dialog, which may go
    // first; what the dialog keeps still does.
    for (SIPTransaction* t : {in[0], in[1], in[2], out1, out2})
        EXPECT_EQ(nullptr, t->getDialog());
    for (SIPTransaction* t : {in[3], in[4], busy, out3})
        EXPECT_EQ(&d, t->getDialog());
}

TEST_F(DialogTest, AckLookupAndCancelMatching)
{
    SIPDialog d(stack.get());
    SIPClientTransaction* invite5 = sentRequest(requestText("INVITE", uri(5099), stack.get()));
    d.addOutTransaction(invite5);
    std::string cseq = std::to_string(invite5->getCSeq());
    SIPClientTransaction* info = sentRequest(requestText("INFO", uri(5099), stack.get()));
    d.addOutTransaction(info);

    Message ok = parseOrFail(okFromBob(5098));
    osip_free(ok->cseq->number);
    ok->cseq->number = osip_strdup(cseq.c_str());
    SIPResponse okResponse(ok.get());
    EXPECT_EQ(invite5, d.findTransactionToAck(&okResponse));
    osip_free(ok->cseq->number);
    ok->cseq->number = osip_strdup(std::to_string(info->getCSeq()).c_str());
    EXPECT_EQ(nullptr, d.findTransactionToAck(&okResponse));  // not an INVITE

    // CANCEL matching by branch: a branch on one side only finds nothing;
    // with none on either side the RFC 2543 comparison decides.
    SIPDialog callee(stack.get());
    std::string noBranchVia = "Via: SIP/2.0/UDP 127.0.0.1:5099\r\n";
    SIPTransaction* withBranch = received(IST_PROCEEDING, inviteFromAlice("", ""));
    callee.addInTransaction(withBranch);
    std::string cancelBase = "CANCEL sip:gw@127.0.0.1:5070 SIP/2.0\r\n"
                             "From: \"Alice\" <sip:alice@example.net>;tag=alice1\r\n"
                             "To: <sip:gw@127.0.0.1>\r\n"
                             "Call-ID: call-in@example.net\r\n"
                             "CSeq: 10 CANCEL\r\nContent-Length: 0\r\n\r\n";
    auto cancelWith = [&](std::string const& via) {
        std::string text = cancelBase;
        text.insert(text.find("\r\n") + 2, via);
        return parseOrFail(text);
    };
    {
        Message cancel = cancelWith(noBranchVia);
        SIPRequest r(cancel.get());
        EXPECT_EQ(nullptr, callee.findTransactionToCancel(&r));
        Message same = cancelWith("Via: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bK-inv1\r\n");
        SIPRequest sameRequest(same.get());
        EXPECT_EQ(withBranch, callee.findTransactionToCancel(&sameRequest));
    }
    SIPDialog old(stack.get());
    SIPTransaction* noBranch = received(IST_PROCEEDING, inviteFromAlice("", "", noBranchVia));
    old.addInTransaction(noBranch);
    {
        Message branched = cancelWith("Via: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bK-inv1\r\n");
        SIPRequest r(branched.get());
        EXPECT_EQ(nullptr, old.findTransactionToCancel(&r));
        Message plain = cancelWith(noBranchVia);
        SIPRequest plainRequest(plain.get());
        EXPECT_EQ(noBranch, old.findTransactionToCancel(&plainRequest));
        Message otherCall = cancelWith(noBranchVia);
        osip_free(otherCall->call_id->number);
        osip_call_id_set_number(otherCall->call_id, osip_strdup("other-call"));
        SIPRequest otherRequest(otherCall.get());
        EXPECT_EQ(nullptr, old.findTransactionToCancel(&otherRequest));
        Message noVia = parseOrFail(cancelBase);
        SIPRequest noViaRequest(noVia.get());
        EXPECT_EQ(nullptr, old.findTransactionToCancel(&noViaRequest));
    }
}

// ---------------------------------------------------------------------------
// Deletion rules not covered by SipHandlesTest

TEST_F(DialogTest, DeletionRulesOfTransfersAndHeldDialogs)
{
    // Leaving the transfer (final response to BYE or CANCEL) brings back the
    // 3-s rule.
    SIPDialog transfer(stack.get());
    transfer.setInTransfer();
    transfer.setState(SIPDialog::STATE_TERMINATED);
    EXPECT_FALSE(transfer.canDelete());  // now + 120 s
    transfer.clearInTransfer();
    transfer.resetDeleteTimer();
    EXPECT_FALSE(transfer.canDelete());  // now + 3 s
    qv_clock_shift_wall(3);
    EXPECT_TRUE(transfer.canDelete());
    qv_clock_reset();

    // A cancelled dialog goes 120 s after the first ask, not while held.
    SIPDialog cancelled(stack.get());
    cancelled.setState(SIPDialog::STATE_CANCELLED);
    EXPECT_FALSE(cancelled.canDelete());
    qv_clock_shift_wall(118);  // whole seconds: under 120 s whatever the test takes
    EXPECT_FALSE(cancelled.canDelete());
    qv_clock_shift_wall(2);
    cancelled.lock();
    EXPECT_FALSE(cancelled.canDelete());
    cancelled.unlock();
    EXPECT_TRUE(cancelled.canDelete());
    qv_clock_reset();

    for (SIPDialog::STATE s : {SIPDialog::STATE_NEW, SIPDialog::STATE_EARLY, SIPDialog::STATE_CONFIRMED}) {
        SCOPED_TRACE(static_cast<int>(s));
        SIPDialog d(stack.get());
        d.setState(s);
        EXPECT_FALSE(d.canDelete());
        qv_clock_shift_wall(100000);
        EXPECT_FALSE(d.canDelete());
        qv_clock_reset();
    }

    // A terminated dialog whose outgoing transaction has not finished waits
    // without a delete time.
    SIPDialog ending(stack.get());
    SIPClientTransaction* bye = sentRequest(requestText("BYE", uri(5099), stack.get()));
    ending.addOutTransaction(bye);
    ending.setState(SIPDialog::STATE_TERMINATED);
    bye->lock();
    EXPECT_FALSE(ending.canDelete());
    qv_clock_shift_wall(10);
    EXPECT_FALSE(ending.canDelete());
    bye->unlock();
    bye->getTransaction()->state = NICT_TERMINATED;
    EXPECT_FALSE(ending.canDelete());
    qv_clock_shift_wall(3);
    EXPECT_TRUE(ending.canDelete());
}

// ---------------------------------------------------------------------------
// In-dialog builders and saved messages

TEST_F(DialogTest, BuiltRequestsParseBackWithTheDialogsHeaders)
{
    Message ok = parseOrFail(okFromBob(5098));
    SIPResponse okResponse(ok.get());
    SIPClientDialog d(stack.get(), &okResponse);

    Message bye1 = roundTrip(d.createByeRequest());
    Message bye2 = roundTrip(d.createByeRequest());
    Message prack = roundTrip(d.createPRackRequest());
    ASSERT_TRUE(bye1 && bye2 && prack);

    EXPECT_STREQ("BYE", bye1->sip_method);
    EXPECT_STREQ("6", bye1->cseq->number);
    EXPECT_STREQ("BYE", bye1->cseq->method);
    EXPECT_STREQ("7", bye2->cseq->number);
    EXPECT_STREQ("PRACK", prack->sip_method);
    EXPECT_STREQ("8", prack->cseq->number);
    EXPECT_STREQ("call-out", bye1->call_id->number);
    EXPECT_STREQ("127.0.0.1", bye1->call_id->host);
    EXPECT_EQ("bob1", tagOf(bye1->to));
    EXPECT_EQ("gw1", tagOf(bye1->from));
    EXPECT_EQ("sip:bob@example.net", uriText(bye1->to->url));
    EXPECT_EQ("sip:gw@127.0.0.1", uriText(bye1->from->url));

    osip_via_t* via = nullptr;
    ASSERT_EQ(0, osip_message_get_via(bye1.get(), 0, &via));
    EXPECT_EQ(1, osip_list_size(&bye1->vias));
    EXPECT_STREQ("UDP", via->protocol);
    EXPECT_STREQ("127.0.0.1", via->host);
    EXPECT_EQ(std::to_string(stack->getPort()), via->port);
    osip_generic_param_t* branch = nullptr;
    osip_generic_param_t* rport = nullptr;
    ASSERT_EQ(0, osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch));
    EXPECT_EQ(0u, std::string(branch->gvalue).find("z9hG4bK"));
    EXPECT_EQ(0, osip_via_param_get_byname(via, const_cast<char*>("rport"), &rport));
    osip_via_t* via2 = nullptr;
    osip_message_get_via(bye2.get(), 0, &via2);
    osip_via_param_get_byname(via2, const_cast<char*>("branch"), &rport);
    EXPECT_STRNE(branch->gvalue, rport->gvalue);  // a new branch each time

    osip_header_t* h = nullptr;
    ASSERT_GE(osip_message_header_get_byname(bye1.get(), "Max-Forwards", 0, &h), 0);
    EXPECT_STREQ("70", h->hvalue);
    ASSERT_GE(osip_message_header_get_byname(bye1.get(), "User-Agent", 0, &h), 0);
    EXPECT_EQ(0u, std::string(h->hvalue).find("Quorvantel"));
    osip_contact_t* contact = nullptr;
    ASSERT_GE(osip_message_get_contact(bye1.get(), 0, &contact), 0);
    EXPECT_EQ("sip:gw@127.0.0.1:5070", uriText(contact->url));

    // The ACK repeats the last number without its INVITE transaction, and
    // takes the INVITE's number and proxy credentials with it.
    Message ackPlain = roundTrip(d.createAckRequest(&okResponse));
    ASSERT_TRUE(ackPlain);
    EXPECT_STREQ("ACK", ackPlain->sip_method);
    EXPECT_STREQ("8", ackPlain->cseq->number);
    EXPECT_STREQ("ACK", ackPlain->cseq->method);

    std::string inviteText = "INVITE sip:bob@example.net SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-ours\r\n"
                             "From: <sip:gw@127.0.0.1>;tag=gw1\r\nTo: <sip:bob@example.net>\r\n"
                             "Call-ID: call-out@127.0.0.1\r\nCSeq: 5 INVITE\r\n"
                             "Proxy-Authorization: Digest username=\"gw\", realm=\"pa\", nonce=\"1\", "
                             "uri=\"sip:bob@example.net\", response=\"00000000000000000000000000000000\"\r\n"
                             "Proxy-Authorization: Digest username=\"gw\", realm=\"pb\", nonce=\"2\", "
                             "uri=\"sip:bob@example.net\", response=\"11111111111111111111111111111111\"\r\n"
                             "Authorization: Digest username=\"gw\", realm=\"bob\", nonce=\"3\", "
                             "uri=\"sip:bob@example.net\", response=\"22222222222222222222222222222222\"\r\n"
                             "Content-Length: 0\r\n\r\n";
    d.addOutTransaction(sentRequest(inviteText));
    Message ack = roundTrip(d.createAckRequest(&okResponse));
    ASSERT_TRUE(ack);
    EXPECT_STREQ("5", ack->cseq->number);
    EXPECT_STREQ("ACK", ack->cseq->method);
    ASSERT_EQ(2, osip_list_size(&ack->proxy_authorizations));
    auto* first = static_cast<osip_proxy_authorization_t*>(osip_list_get(&ack->proxy_authorizations, 0));
    auto* second = static_cast<osip_proxy_authorization_t*>(osip_list_get(&ack->proxy_authorizations, 1));
    EXPECT_STREQ("\"pa\"", first->realm);
    EXPECT_STREQ("\"pb\"", second->realm);
    // The INVITE's own Authorization goes with it too (RFC 3261 13.2.2.4).
    ASSERT_EQ(1, osip_list_size(&ack->authorizations));
    auto* own = static_cast<osip_authorization_t*>(osip_list_get(&ack->authorizations, 0));
    EXPECT_STREQ("\"bob\"", own->realm);
    EXPECT_EQ(8, d.getLocalCSeq());  // the ACK took no number
}

// The headers every in-dialog request carries, and those of some methods
// only: Accept for OPTIONS and INVITE, the account's Proxy-Require but for
// ACK, CANCEL, UPDATE and PRACK, Allow, Supported (with 100rel when the
// account has it; "k" with compact names), User-Agent, and the dialog's
// session timer on INVITE and UPDATE only.
TEST_F(DialogTest, InDialogRequestsCarryTheirHeaders)
{
    stack->setProxyRequire("com.example.qv");
    Message ok = parseOrFail(okFromBob(5098, "bob1", "", "Supported: timer\r\nSession-Expires: 1800;refresher=uac\r\n"
                                                          "Min-SE: 90\r\n"));
    SIPResponse okResponse(ok.get());
    SIPClientDialog d(stack.get(), &okResponse);
    d.setSessionTimer(&okResponse);
    ASSERT_NE(nullptr, d.getSessionTimer());
    ASSERT_EQ(1, d.getSessionTimer()->refresher);

    struct Row {
        SIPStack::METHOD method;
        char const* accept;
        bool proxyRequire;
        bool sessionTimer;
    } rows[] = {
        {SIPStack::METHOD_INVITE, "application/sdp, application/dtmf-relay", true, true},
        {SIPStack::METHOD_UPDATE, "", false, true},
        {SIPStack::METHOD_OPTIONS, "application/sdp", true, false},
        {SIPStack::METHOD_BYE, "", true, false},
        {SIPStack::METHOD_INFO, "", true, false},
        {SIPStack::METHOD_REFER, "", true, false},
        {SIPStack::METHOD_NOTIFY, "", true, false},
        {SIPStack::METHOD_SUBSCRIBE, "", true, false},
        {SIPStack::METHOD_PRACK, "", false, false},
        {SIPStack::METHOD_ACK, "", false, false},
    };
    for (bool compact : {false, true}) {
        stack->setCompactHeader(compact);
        stack->setEnable100rel(compact);
        for (Row const& r : rows) {
            char const* name = SIPStack::getMethodString(r.method);
            SCOPED_TRACE(std::string(name) + (compact ? " compact" : ""));
            SIPMessage* built = d.createRequest(r.method);
            ASSERT_NE(nullptr, built);
            std::string text = qvtest::render(built->getMessage());
            built->freeMessage();
            delete built;
            EXPECT_EQ(r.accept, qvtest::header(text, "Accept"));
            EXPECT_EQ(r.proxyRequire ? "com.example.qv" : "", qvtest::header(text, "Proxy-Require"));
            std::string allowed;
            for (size_t at = text.find("\r\nAllow: "); at != std::string::npos; at = text.find("\r\nAllow: ", at + 2))
                allowed += text.substr(at + 9, text.find("\r\n", at + 2) - at - 9) + ",";
            EXPECT_EQ("INVITE,ACK,OPTIONS,CANCEL,BYE,SUBSCRIBE,NOTIFY,INFO,REFER,UPDATE,", allowed);
            std::string supported = compact ? "replaces, path, timer, 100rel, eventlist" : "replaces, path, timer, eventlist";
            EXPECT_EQ(compact ? "" : supported, qvtest::header(text, "Supported"));
            EXPECT_EQ(compact ? supported : "", qvtest::header(text, "k"));
            EXPECT_EQ(0u, qvtest::header(text, "User-Agent").find("Quorvantel"));
            EXPECT_EQ(r.sessionTimer ? "1800;refresher=uac" : "", qvtest::header(text, "Session-Expires"));
            EXPECT_EQ(r.sessionTimer ? "90" : "", qvtest::header(text, "Min-SE"));
            EXPECT_EQ("70", qvtest::header(text, "Max-Forwards"));
            EXPECT_NE("", qvtest::header(text, "Content-Length"));
        }
    }
    stack->setCompactHeader(false);

    // The refresher 0 or 2 is the peer's (uas); without Min-SE no
    // session-timer header at all.
    d.getSessionTimer()->refresher = 0;
    Message reinvite = roundTrip(d.createInviteRequest());
    ASSERT_TRUE(reinvite);
    EXPECT_EQ("1800;refresher=uas", qvtest::header(qvtest::render(reinvite.get()), "Session-Expires"));
    d.getSessionTimer()->minSe = 0;
    Message update = roundTrip(d.createUpdateRequest());
    ASSERT_TRUE(update);
    EXPECT_EQ("", qvtest::header(qvtest::render(update.get()), "Session-Expires"));
    EXPECT_EQ("", qvtest::header(qvtest::render(update.get()), "Min-SE"));
}

// The method builders: what each adds to the general request.
TEST_F(DialogTest, MethodBuildersAddTheirHeadersAndBodies)
{
    Message ok = parseOrFail(okFromBob(5098));
    SIPResponse okResponse(ok.get());
    SIPClientDialog d(stack.get(), &okResponse);
    auto text = [](SIPRequest* r) {
        EXPECT_NE(nullptr, r);
        if (r == nullptr)
            return std::string();
        std::string t = qvtest::render(r->getMessage());
        r->freeMessage();
        delete r;
        return t;
    };
    struct Row {
        char const* name;
        bool compact;
        int feature;
        std::function<SIPRequest*()> build;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };
    std::vector<Row> rows = {
        {"SUBSCRIBE refresh", false, 100, [&] { return d.createMWISubscribeRequest(1800); },
         {{"Expires", "1800"}, {"Event", "message-summary"}, {"Accept", "application/simple-message-summary"}}, ""},
        {"SUBSCRIBE refresh, compact", true, 100, [&] { return d.createMWISubscribeRequest(0); },
         {{"Expires", "0"}, {"o", "message-summary"}, {"Event", ""}}, ""},
        {"REFER", false, 100, [&] { return d.createReferRequest("<sip:300@127.0.0.1>", "<sip:gw@127.0.0.1>"); },
         {{"Refer-To", "<sip:300@127.0.0.1>"}, {"Referred-By", "<sip:gw@127.0.0.1>"}}, ""},
        {"REFER, compact", true, 100, [&] { return d.createReferRequest("<sip:300@127.0.0.1>", "<sip:gw@127.0.0.1>"); },
         {{"r", "<sip:300@127.0.0.1>"}, {"b", "<sip:gw@127.0.0.1>"}, {"Refer-To", ""}}, ""},
        {"NOTIFY with sipfrag", false, 100,
         [&] { return d.createNotifyRequest("refer", "active;expires=60", "message/sipfrag;version=2.0",
                                            "SIP/2.0 100 Trying"); },
         {{"Event", "refer"}, {"Subscription-State", "active;expires=60"}, {"Content-Length", "18"}},
         "SIP/2.0 100 Trying"},
        {"NOTIFY without body", false, 100,
         [&] { return d.createNotifyRequest("refer", "terminated", nullptr, nullptr); },
         {{"Subscription-State", "terminated"}, {"Content-Length", "0"}, {"Content-Type", ""}}, ""},
        {"hook flash", false, 100, [&] { return d.createHookFlashInfoRequest(); },
         {{"Content-Type", "application/hook-flash"}, {"Content-Length", "9"}}, "signal=hf"},
        {"hook flash, feature 111", false, 111, [&] { return d.createHookFlashInfoRequest(); },
         {{"Content-Type", "application/sscc"}, {"Content-Length", "17"}}, "event=flashhook\r\n"},
        {"DTMF 5 for 100 ms", false, 100, [&] { return d.createDTMFInfoRequest('5', 100); },
         {{"Content-Type", "application/dtmf-relay"}, {"Content-Length", "24"}}, "Signal=5\r\nDuration=100\r\n"},
        {"DTMF, feature 111", false, 111, [&] { return d.createDTMFInfoRequest('#', 100); },
         {{"Content-Type", "application/sscc"}, {"Content-Length", "9"}}, "digit=#\r\n"},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.name);
        stack->setCompactHeader(r.compact);
        stack->setSpecialFeature(static_cast<SIPAccount::SPECIAL_FEATURE>(r.feature));
        std::string t = text(r.build());
        for (auto const& h : r.headers)
            EXPECT_EQ(h.second, qvtest::header(t, h.first)) << h.first;
        size_t end = t.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, end);
        EXPECT_EQ(r.body, t.substr(end + 4));
    }
    stack->setCompactHeader(false);
    stack->setSpecialFeature(SIPAccount::SF_STANDARD);
}

TEST_F(DialogTest, BuildersRefuseWithoutRecordOrTarget)
{
    dbg.setLogLevel(INFO);
    SIPDialog bare(stack.get());
    size_t mark = qvtest::logSize();
    EXPECT_EQ(nullptr, bare.createByeRequest());
    EXPECT_TRUE(contains(logSince(mark), "SIPDialog::createRequest (BYE), dialog is NULL."));

    Message ok = parseOrFail(okFromBob(5098));
    SIPResponse okResponse(ok.get());
    SIPClientDialog d(stack.get(), &okResponse);
    osip_contact_free(d.getDialog()->remote_contact_uri);
    d.getDialog()->remote_contact_uri = nullptr;
    mark = qvtest::logSize();
    EXPECT_EQ(nullptr, d.createAckRequest(&okResponse));
    EXPECT_TRUE(contains(logSince(mark), "SIPDialog::createRequest (ACK), dialog remote_contact_uri is NULL."));
}

TEST_F(DialogTest, NotifyMatchesOurSubscribeByCallIdAndTag)
{
    Message ok = parseOrFail(okFromBob(5098));
    SIPResponse okResponse(ok.get());
    SIPClientDialog sub(stack.get(), &okResponse);
    std::string notifyBase = "NOTIFY sip:gw@127.0.0.1:5070 SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 127.0.0.1:5097;branch=z9hG4bK-n2\r\n"
                             "From: <sip:vm@example.net>;tag=vm-new\r\n"
                             "To: <sip:gw@example.net>;tag=subtag\r\n"
                             "Call-ID: sub-call@127.0.0.1\r\n"
                             "CSeq: 1 NOTIFY\r\nContent-Length: 0\r\n\r\n";
    auto matches = [&](std::string const& text) {
        Message n = parseOrFail(text);
        SIPRequest r(n.get());
        return sub.matchNotifyForSubscribe(&r);
    };
    EXPECT_FALSE(matches(notifyBase));  // no SUBSCRIBE sent yet

    sub.addOutTransaction(sentRequest("SUBSCRIBE sip:vm@example.net SIP/2.0\r\n"
                                      "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-s1\r\n"
                                      "From: <sip:gw@example.net>;tag=subtag\r\nTo: <sip:gw@example.net>\r\n"
                                      "Call-ID: sub-call@127.0.0.1\r\nCSeq: 20 SUBSCRIBE\r\n"
                                      "Event: message-summary\r\nContent-Length: 0\r\n\r\n"));
    auto variant = [&](char const* from, char const* to) {
        std::string text = notifyBase;
        text.replace(text.find(from), strlen(from), to);
        return text;
    };
    struct Case {
        char const* name;
        std::string text;
        bool result;
    } cases[] = {
        {"our Call-ID and tag", notifyBase, true},
        {"other Call-ID", variant("sub-call@", "other@"), false},
        {"other To tag", variant(";tag=subtag", ";tag=else"), false},
        {"To without tag", variant(";tag=subtag", ""), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, matches(c.text));
    }
}

TEST_F(DialogTest, SavedMessagesAreCopiesAndHandlersTakeTheEvent)
{
    Message ok = parseOrFail(okFromBob(5098));
    SIPResponse okResponse(ok.get());
    PeekDialog d(stack.get(), &okResponse);

    d.save200OK(&okResponse);
    d.save100REL(&okResponse);
    ASSERT_NE(nullptr, d.ok());
    EXPECT_NE(ok.get(), d.ok());
    EXPECT_NE(nullptr, d.rel());
    // The re-send timer of the reliable response holds the dialog until the
    // timer queue lets it go; leaving the early state cancels it.
    EXPECT_EQ(1, d.getRefCount());
    d.setState(SIPDialog::STATE_CONFIRMED);
    TimerQueue::getInstance()->run();
    EXPECT_EQ(0, d.getRefCount());
    SIPRequest* ack = d.createAckRequest(&okResponse);
    ASSERT_NE(nullptr, ack);
    time_t before = qv_time();
    d.saveAck(ack);
    d.saveAck(ack);  // the copy before is freed
    EXPECT_NE(ack->getMessage(), d.ack());
    EXPECT_LE(before, d.ackAt());
    EXPECT_GE(qv_time(), d.ackAt());
    ack->freeMessage();
    delete ack;
    d.save200OK(nullptr);
    EXPECT_EQ(nullptr, d.ok());

    // The handlers take the event they are given: LeakSanitizer reports a
    // handler that neither frees nor keeps it.
    for (int i = 0; i < 3; ++i) {
        std::string text = requestText("BYE", uri(5099), stack.get());
        osip_event_t* e = osip_parse(text.data(), text.size());
        ASSERT_NE(nullptr, e);
        if (i == 0)
            d.processInCall(nullptr, e);
        else if (i == 1)
            d.processInSubscription(nullptr, e);
        else
            d.processInNotify(nullptr, e);
    }
}

// The saved ACK goes out again to the peer while it is younger than 64 x T1.
TEST(DialogAckResend, SavedAckIsResentWithinSixtyFourT1)
{
    RunningStack stack;  // running: T1 500 ms
    ASSERT_TRUE(stack.ok);
    UdpPeer bob;
    Message ok = parseOrFail(okFromBob(bob.port, "bob1", ""));  // no proxies: straight to bob
    SIPResponse okResponse(ok.get());
    auto* d = new SIPClientDialog(stack.get(), &okResponse);
    std::unique_ptr<SIPDialog> owner(d);

    // sendAck sends on the calling thread: what it sent is in bob's socket
    // when it returns.
    int savedLevel = dbg.getLogLevel();
    dbg.setLogLevel(INFO);
    size_t mark = qvtest::logSize();
    std::string data;
    d->sendAck();  // nothing saved: logged only
    EXPECT_FALSE(bob.receive(data, 0));
    bool logged = false;
    std::string expected = " SIPDialog::sendAck(), ack is NULL, st=0 id=" + std::to_string(d->getId());
    for (auto const& line : qvtest::logLinesSince(mark))
        logged = logged || qvtest::logMessage(line).find(expected) != std::string::npos;
    EXPECT_TRUE(logged);
    dbg.setLogLevel(savedLevel);

    SIPRequest* ack = d->createAckRequest(&okResponse);
    ASSERT_NE(nullptr, ack);
    d->saveAck(ack);
    ack->freeMessage();
    delete ack;

    // The age is counted in whole seconds of the wall clock: 30 s in, it
    // is under 32 s whatever part of a second the test itself takes.
    qv_clock_shift_wall(30);
    d->sendAck();
    ASSERT_TRUE(bob.receive(data, 0)) << "the ACK did not arrive";
    Message got = parseOrFail(data);
    ASSERT_TRUE(got);
    EXPECT_STREQ("ACK", got->sip_method);
    EXPECT_STREQ("5", got->cseq->number);
    EXPECT_STREQ("call-out", got->call_id->number);
    EXPECT_FALSE(bob.receive(data, 0));  // once

    qv_clock_shift_wall(2);  // 32 s or more: too old
    d->sendAck();
    EXPECT_FALSE(bob.receive(data, 0));
    qv_clock_reset();
    owner.reset();
    EXPECT_TRUE(stack.stop());
}

// A sipp UAS answers an INVITE with a 2xx that names two record-routing
// hops (both sipp itself, told apart by their user parts, pb above pa). It
// fails the call unless the ACK repeats the INVITE's CSeq number, the BYE
// takes the next one and both carry the Routes pa then pb, the BYE with
// bob's Contact as its Request-URI.
const std::string DIALOG_UAS = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="2xx with Record-Route, then ACK and BYE checked">
  <recv request="INVITE"/>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]bob[call_number]
[last_Call-ID:]
[last_CSeq:]
Record-Route: <sip:pb@[local_ip]:[local_port];lr>, <sip:pa@[local_ip]:[local_port];lr>
Contact: <sip:bob@[local_ip]:[local_port]>
Content-Length: 0

]]></send>
  <recv request="ACK">
    <action>
      <ereg regexp="^[[:space:]]*7 ACK" search_in="hdr" header="CSeq:" check_it="true" assign_to="ackCSeq"/>
      <ereg regexp="Route: &lt;sip:pa@[^&gt;]*&gt;[[:space:]]+Route: &lt;sip:pb@" search_in="msg"
            check_it="true" assign_to="ackRoute"/>
    </action>
  </recv>
  <recv request="BYE">
    <action>
      <ereg regexp="^[[:space:]]*8 BYE" search_in="hdr" header="CSeq:" check_it="true" assign_to="byeCSeq"/>
      <ereg regexp="Route: &lt;sip:pa@[^&gt;]*&gt;[[:space:]]+Route: &lt;sip:pb@" search_in="msg"
            check_it="true" assign_to="byeRoute"/>
      <ereg regexp="^BYE sip:bob@" search_in="msg" check_it="true" assign_to="byeUri"/>
    </action>
  </recv>
)" + qvtest::sippInDialogReply("200 OK", "Subject: [$ackCSeq] [$ackRoute] [$byeCSeq] [$byeRoute] [$byeUri]\n") +
                             "</scenario>\n";

TEST(DialogWithSipp, AckAndByeFollowTheRouteSetOfTheAnswer)
{
    qvtest::SippPeer sipp;
    ASSERT_TRUE(sipp.start(qvtest::root() + "/sipp_dialog", "uas.xml", DIALOG_UAS)) << sipp.error;
    int sippPort = sipp.port;

    RunningStack stack;
    ASSERT_TRUE(stack.ok);
    stack->setContact(("<sip:gw@127.0.0.1:" + std::to_string(stack->getLocalPort()) + ">").c_str());

    // The INVITE leaves from a socket of the test, so that only the dialog's
    // own requests go through the stack.
    UdpPeer caller;
    std::string invite = "INVITE sip:bob@127.0.0.1:" + std::to_string(sippPort) +
                         " SIP/2.0\r\n"
                         "Via: SIP/2.0/UDP 127.0.0.1:" +
                         std::to_string(caller.port) +
                         ";branch=z9hG4bK-dlg-sipp\r\n"
                         "Max-Forwards: 70\r\n"
                         "From: <sip:gw@127.0.0.1>;tag=gwsipp\r\n"
                         "To: <sip:bob@127.0.0.1>\r\n"
                         "Call-ID: dialog-sipp-" +
                         std::to_string(getpid()) +
                         "@127.0.0.1\r\n"
                         "CSeq: 7 INVITE\r\n"
                         "Contact: <sip:gw@127.0.0.1:" +
                         std::to_string(stack->getLocalPort()) + ">\r\nContent-Length: 0\r\n\r\n";
    caller.sendTo(invite, static_cast<unsigned short>(sippPort));
    std::string answer;
    ASSERT_TRUE(caller.receive(answer, 10000)) << "no answer from sipp";
    Message ok = parseOrFail(answer);
    ASSERT_TRUE(ok);
    ASSERT_EQ(200, ok->status_code);
    SIPResponse okResponse(ok.get());
    std::unique_ptr<SIPDialog> d(new SIPClientDialog(stack.get(), &okResponse));
    ASSERT_NE(nullptr, d->getDialog());
    d->setState(SIPDialog::STATE_CONFIRMED);

    SIPRequest* ack = d->createAckRequest(&okResponse);
    ASSERT_NE(nullptr, ack);
    d->saveAck(ack);
    ack->freeMessage();
    delete ack;
    d->sendAck();

    SIPRequest* bye = d->createByeRequest();
    ASSERT_NE(nullptr, bye);
    SIPClientTransaction* t = d->createTransaction();
    ASSERT_TRUE(t->sendRequest(bye));
    delete bye;
    // sipp answers every message of the call toward the address its INVITE
    // came from: the 200 to the BYE arrives at the test's socket.
    std::string byeAnswer;
    EXPECT_TRUE(caller.receive(byeAnswer, 10000)) << "no answer to the BYE";
    EXPECT_EQ(0u, byeAnswer.find("SIP/2.0 200")) << byeAnswer;
    int rc = sipp.process.wait(10000);
    EXPECT_EQ(0, rc) << "sipp refused the ACK or BYE:\n" << sipp.file("sipp.out");
    d.reset();
    EXPECT_TRUE(stack.stop());
}

} // namespace
