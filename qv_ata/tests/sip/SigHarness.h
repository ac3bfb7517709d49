// A stand-in for signalling control in the SIP stack tests: it sets a stack
// up like an account, builds REGISTER, OPTIONS, SUBSCRIBE and INVITE with the
// stack's own builders, hands each to a client transaction of the stack with
// a use count held, waits on it the way signalling control does (the
// automatic retries on 401/407/3xx/422 happen inside waitForResponse) and
// records the events the stack posts. For incoming calls it does what
// signalling control does with the dialogs and transactions the stack
// hands it: gives the call a line, rings (reliably with 100rel), accepts
// with a 2xx it saves and re-sends until the ACK (BYE when none comes),
// answers a re-INVITE or UPDATE, and keeps the hold flag the ACK handler
// sets.
//
//   qvtest::EventPump pump;                 // one per process, before the stacks
//   qvtest::SigHarness gw(account);         // a running stack with the account's settings
//   qvtest::Outcome o = gw.registerAccount(3600);
//   ... o.status, o.firstRequest, o.lastRequest ...
//   pump.sync();                                // every event posted so far is recorded
//   pump.count(Event::SIG_REGISTERED, gw.netPort(), from)
//
//   SeenEvent call;                             // an incoming call
//   pump.waitFor(Event::SIG_REMOTE_CONNECT, gw.netPort(), from, 5000, &call);
//   gw.takeCall(call.transactionId, 0, 0);      // the call gets port 0, line 0
//   gw.ring(call.transactionId);                // 180 (reliable when both sides do 100rel)
//   bool acked = gw.acceptCall(0, 0, sdp);      // 200, then the wait for the ACK
//
// Events are dispatched by the pump's own thread (the test process has no
// main loop), which also runs the wall-clock timer queue (the PRACK timer);
// the bus keeps posting order, so after sync() every event the stack posted
// before a waiter was woken is in the record.
// Header-only; test code.
#pragma once

#include "CallAnswer.h"
#include "CallEvents.h"
#include "Event.h"
#include "EventManager.h"
#include "EventRecorder.h"
#include "OsipInclude.h"
#include "SDP.h"
#include "SIPClientTransaction.h"
#include "SIPDialog.h"
#include "SIPRequest.h"
#include "SIPResponse.h"
#include "SIPStack.h"
#include "SigEvents.h"
#include "SipTestMessages.h"
#include "StackTestUtil.h"
#include "TimerQueue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

namespace qvtest {

// The hold bits of the lines as signalling control keeps them, set and
// cleared by the stack's ACK handler through the hooks of SIPDialog.
class HoldFlags {
public:
    static void install() { SIPDialog::setHoldFlagHooks(&set, &clear); }
    static void set(int port, int channel, int bits)
    {
        if (valid(port, channel))
            bitsOf(port, channel).fetch_or(bits);
    }
    static void clear(int port, int channel, int bits)
    {
        if (valid(port, channel))
            bitsOf(port, channel).fetch_and(~bits);
    }
    static int get(int port, int channel) { return valid(port, channel) ? bitsOf(port, channel).load() : 0; }

private:
    static bool valid(int port, int channel) { return port >= 0 && port < 16 && channel >= 0 && channel < 2; }
    static std::atomic<int>& bitsOf(int port, int channel)
    {
        static std::atomic<int> bits[16][2] = {};
        return bits[port][channel];
    }
};

// The recorder in signalling control's place ("SigControl"), with a
// dispatcher thread of its own that also runs the wall-clock timers (as the
// main loop does). It installs the hold-bit hooks (HoldFlags).
class EventPump : public EventRecorder {
public:
    EventPump() : EventRecorder("SigControl")
    {
        HoldFlags::install();
        dispatcher = std::make_unique<BusDispatcher>();
    }

private:
    // Ends (joined) before the recorder leaves the bus.
    std::unique_ptr<BusDispatcher> dispatcher;
};

// The account settings signalling control gives a stack.
struct Account {
    std::string proxy;     // the registrar, "host:port"
    std::string userId;    // user part of the account URI
    std::string authId;    // digest user name (empty: the user id)
    std::string password;
    TRANSPORT transport = TRANSPORT_UDP;
};

// What came of one request.
struct Outcome {
    bool sent = false;      // the transaction took the request
    int result = -1;        // the last waitForResponse result (0, 1 cancelled, 2 killed)
    int status = -1;        // final status code seen by the waiter (-1: none)
    int retryAfter = 0;
    bool timedOut = false;  // no final answer within the harness's bound
    std::string firstRequest;  // the request as built (before the first send)
    std::string lastRequest;   // the request the transaction holds at the end (a retry's)
    std::string lastResponse;  // the last response the transaction holds
};


// The value of the first header line of a message text with this name
// (case-insensitive, trimmed); empty when absent.
inline std::string headerValue(std::string const& text, std::string const& name)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos)
            end = text.size();
        if (end == pos)
            break;
        std::string line = text.substr(pos, end - pos);
        if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
            line[name.size()] == ':') {
            size_t v = line.find_first_not_of(" \t", name.size() + 1);
            return v == std::string::npos ? std::string() : line.substr(v);
        }
        pos = end + 2;
    }
    return std::string();
}

// One parameter of a digest header value (quotes kept as sent); empty when absent.
inline std::string digestParam(std::string const& header, std::string const& name)
{
    size_t pos = 0;
    while ((pos = header.find(name + "=", pos)) != std::string::npos) {
        bool boundary = pos == 0 || header[pos - 1] == ' ' || header[pos - 1] == ',';
        if (!boundary) {
            pos += name.size();
            continue;
        }
        size_t start = pos + name.size() + 1;
        size_t end;
        if (start < header.size() && header[start] == '"')
            end = header.find('"', start + 1) + 1;
        else
            end = header.find(',', start);
        if (end == std::string::npos || end == 0)
            end = header.size();
        return header.substr(start, end - start);
    }
    return std::string();
}

class SigHarness {
public:
    // A running stack on 127.0.0.1 (a TLS stack reads the CA file under the
    // simulation root when it is made) with the account's settings.
    explicit SigHarness(Account const& a, int t1 = 500, int t2 = 4000) : account(a), stack(a.transport, t1, t2)
    {
        if (!stack.ok)
            return;
        SIPStack* s = stack.get();
        s->setProxyUrl(a.proxy.c_str());
        s->setUserId(a.userId.c_str());
        s->setAuthId(a.authId.c_str());
        s->setPassword(a.password.c_str());
        char const* suffix = a.transport == TRANSPORT_TCP ? ";transport=tcp"
                             : a.transport == TRANSPORT_TLS ? ";transport=tls"
                                                            : "";
        contact = "<sip:" + a.userId + "@127.0.0.1:" + std::to_string(s->getLocalPort()) + suffix + ">";
        s->setContact(contact.c_str());
    }
    SigHarness(const SigHarness&) = delete;
    SigHarness& operator=(const SigHarness&) = delete;

    bool ok() const { return stack.ok; }
    SIPStack* get() const { return stack.get(); }
    unsigned short netPort() const { return stack.get()->getLocalPort(); }
    std::string const& contactText() const { return contact; }
    // Shuts the stack down; true once its thread has deleted it.
    bool stop() { return stack.stop(); }

    // ---------------------------------------------------------------------
    // Incoming calls, as signalling control handles them

    // Gives the call of a SIG_REMOTE_CONNECT (its INVITE transaction) the
    // port and line, and the dialog with it. False when the transaction is
    // gone.
    bool takeCall(int transactionId, int port, int channel)
    {
        stack->lock();
        SIPTransaction* t = stack->findTransactionById(transactionId);
        SIPDialog* d = t != nullptr ? t->getDialog() : nullptr;
        if (t != nullptr)
            t->setPortAndChannel(port, channel);
        if (d != nullptr)
            d->setPortAndChannel(port, channel);
        stack->unlock();
        return t != nullptr && d != nullptr;
    }

    // A provisional answer to the INVITE of the call in its dialog; a 180
    // becomes reliable (Require 100rel, RSeq 100, saved for re-sending)
    // when the account has 100rel on and the INVITE says Supported 100rel.
    // True when it went out reliable.
    bool ring(int transactionId, int code = 180)
    {
        bool reliable = false;
        stack->lock();
        SIPTransaction* t = stack->findTransactionById(transactionId);
        SIPDialog* d = t != nullptr ? t->getDialog() : nullptr;
        osip_message_t* invite = t != nullptr ? t->getOrigMessage() : nullptr;
        if (invite != nullptr && d != nullptr) {
            SIPRequest request(invite);
            SIPResponse* response = request.createResponse(d, code, nullptr);
            std::string supported = supportedOf(invite);
            reliable = code == 180 && stack->getEnable100rel() && supported.find("100rel") != std::string::npos;
            if (reliable) {
                response->addHeader("Require", "100rel");
                response->addHeader("RSeq", "100");
                d->save100REL(response);
            }
            t->sendResponse(response);
            delete response;
        }
        stack->unlock();
        return reliable;
    }

    // A final failure answer to the INVITE of a call.
    void reject(int transactionId, int code)
    {
        stack->lock();
        SIPTransaction* t = stack->findTransactionById(transactionId);
        osip_message_t* invite = t != nullptr ? t->getOrigMessage() : nullptr;
        if (invite != nullptr) {
            SIPRequest request(invite);
            SIPResponse* response = request.createResponse(t->getDialog(), code, nullptr);
            t->sendResponse(response);
            delete response;
        }
        stack->unlock();
    }

    // Answers the incoming call of the line: the 200 (with the SDP text when
    // given) saved in the dialog, the dialog confirmed, the 200 sent, then
    // the wait for its ACK. When none came and the dialog has not ended, a
    // BYE leaves and the dialog ends. The wait's result; false when the
    // line has no early call.
    bool acceptCall(int port, int channel, std::string const& sdp = std::string())
    {
        return answerEarlyCall(stack.get(), port, channel, sdp, true);
    }

    // Answers a re-INVITE or UPDATE of a SIG_REMOTE_RECONNECT/UPDATE: a new
    // description pending in the dialog that differs from the current one
    // posts SIG_MEDIA_CHANGE and is promoted; then the answer goes (the SDP
    // text as body when given). False when the transaction is gone.
    bool answerReconnect(int transactionId, int code, std::string const& sdp = std::string())
    {
        stack->lock();
        SIPTransaction* t = stack->findTransactionById(transactionId);
        SIPDialog* d = t != nullptr ? t->getDialog() : nullptr;
        osip_message_t* req = t != nullptr ? t->getOrigMessage() : nullptr;
        if (req == nullptr || d == nullptr) {
            stack->unlock();
            return false;
        }
        if (code >= 200 && code < 300 && d->getReinviteSDP() != nullptr) {
            SDP* current = d->getSDPAndLock();
            SDP* pending = d->getReinviteSDP();
            SDPMedia* oldMedia = current != nullptr ? current->getSupportedMedia() : nullptr;
            SDPMedia* newMedia = pending->getSupportedMedia();
            bool same = oldMedia != nullptr && newMedia != nullptr && oldMedia->compare(newMedia);
            delete oldMedia;
            delete newMedia;
            if (!same)
                EventManager::getInstance()->postEvent(new EventSigMediaChange(pending, d->getPort(), d->getChannel()));
            SDP::release(current);
            d->setSDP();
        }
        SIPRequest request(req);
        SIPResponse* response = request.createResponse(d, code, nullptr);
        if (!sdp.empty())
            response->addSdpText(sdp.c_str());
        t->sendResponse(response);
        delete response;
        stack->unlock();
        return true;
    }

    // A request of the call dialog of the line, built with the dialog's
    // builder `build`, sent on a new client transaction of the dialog and
    // waited for like any other.
    template <class Build>
    Outcome sendInCall(int port, int channel, Build build, int timeoutSeconds = 40)
    {
        stack->lock();
        SIPDialog* d = stack->findCallDialogByPortAndChannel(port, channel);
        if (d != nullptr)
            d->lock();
        stack->unlock();
        if (d == nullptr)
            return Outcome();
        SIPRequest* request = build(d);
        Outcome out;
        if (request != nullptr) {
            out.firstRequest = render(request->getMessage());
            SIPClientTransaction* t = d->createTransaction();
            out = wait(t, request, strcmp(request->getMessage()->sip_method, "INVITE") == 0, timeoutSeconds, false,
                       out.firstRequest);
        }
        d->unlock();
        return out;
    }

    // The hold flag signalling control keeps for the line.
    static int holdFlag(int port, int channel) { return HoldFlags::get(port, channel); }

    // The value of the INVITE's Supported header (long or compact form).
    static std::string supportedOf(osip_message_t* m)
    {
        std::string out;
        for (int i = 0; i < osip_list_size(&m->headers); ++i) {
            auto* h = static_cast<osip_header_t*>(osip_list_get(&m->headers, i));
            if (h != nullptr && h->hname != nullptr && h->hvalue != nullptr &&
                (strcasecmp(h->hname, "supported") == 0 || strcasecmp(h->hname, "k") == 0))
                out += std::string(out.empty() ? "" : ", ") + h->hvalue;
        }
        return out;
    }

    Outcome registerAccount(int expires, int timeoutSeconds = 40)
    {
        return send(stack->createRegisterRequest(expires), false, timeoutSeconds);
    }
    Outcome unregister(int timeoutSeconds = 40) { return send(stack->createUnRegisterRequest(), false, timeoutSeconds); }
    Outcome subscribeMWI(int expires, int timeoutSeconds = 40)
    {
        return send(stack->createMWISubscribeRequest(expires), false, timeoutSeconds);
    }
    // An OPTIONS from the account to target (a SIP URI text), built on the
    // stack's request skeleton.
    Outcome options(std::string const& target, int timeoutSeconds = 40)
    {
        SIPRequest* request = dynamicRequest(stack->createRequest(SIPStack::METHOD_OPTIONS));
        if (request == nullptr)
            return Outcome();
        osip_message_t* m = request->getMessage();
        osip_uri_t* uri = nullptr;
        std::string from = "<sip:" + account.userId + "@" + account.proxy + ">";
        if (osip_uri_init(&uri) != OSIP_SUCCESS || osip_uri_parse(uri, target.c_str()) != OSIP_SUCCESS ||
            osip_message_set_to(m, ("<" + target + ">").c_str()) != OSIP_SUCCESS ||
            osip_message_set_from(m, from.c_str()) != OSIP_SUCCESS) {
            if (uri != nullptr)
                osip_uri_free(uri);
            request->freeMessage();
            delete request;
            return Outcome();
        }
        osip_message_set_uri(m, uri);
        osip_from_set_tag(m->from, osip_strdup(("h" + std::to_string(++tagCounter)).c_str()));
        osip_message_set_contact(m, contact.c_str());
        return send(request, false, timeoutSeconds);
    }
    // An INVITE through the proxy to `to` (a To header value). A 2xx is
    // acknowledged with the dialog's saved ACK, as signalling control does.
    Outcome invite(std::string const& to, int timeoutSeconds = 40)
    {
        return send(stack->createInviteRequest(to.c_str(), false), true, timeoutSeconds, true);
    }
    // The same for a call of port and line (the dialog serves them).
    Outcome invite(std::string const& to, int port, int channel, int timeoutSeconds = 40)
    {
        SIPRequest* request = stack->createInviteRequest(to.c_str(), false);
        if (request == nullptr)
            return Outcome();
        SIPClientTransaction* t = stack->createTransaction();
        t->setPortAndChannel(port, channel);
        return wait(t, request, true, timeoutSeconds, true, render(request->getMessage()));
    }

    // Hands a built request to a new client transaction and waits for its
    // final answer (the waiter's retries included), at most timeoutSeconds.
    Outcome send(SIPRequest* request, bool isInvite, int timeoutSeconds, bool ackOn2xx = false)
    {
        if (request == nullptr)
            return Outcome();
        std::string first = render(request->getMessage());
        return wait(stack->createTransaction(), request, isInvite, timeoutSeconds, ackOn2xx, first);
    }

private:
    Outcome wait(SIPClientTransaction* t, SIPRequest* request, bool isInvite, int timeoutSeconds, bool ackOn2xx,
                 std::string const& first)
    {
        Outcome out;
        out.firstRequest = first;
        t->lock();
        out.sent = isInvite ? t->sendICT(request) : t->sendRequest(request);
        delete request;  // the wrapper; the message is the transaction's now
        if (!out.sent) {
            out.result = SIPTransaction::ERROR_KILLED;
            t->unlock();
            return out;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
        int status = -1;
        int retryAfter = 0;
        int r = 0;
        for (;;) {
            r = t->waitForResponse(status, retryAfter, 1);
            if (r != SIPTransaction::ERROR_RESPONSE || status >= 200)
                break;
            if (std::chrono::steady_clock::now() >= deadline) {
                out.timedOut = true;
                break;
            }
        }
        out.result = r;
        out.status = status;
        out.retryAfter = retryAfter;
        if (ackOn2xx && status >= 200 && status < 300) {
            // The dialog made from the answer keeps the ACK; signalling
            // control sends it (a use count keeps the dialog meanwhile).
            stack->lock();
            SIPDialog* dialog = t->getDialog();
            if (dialog != nullptr)
                dialog->lock();
            stack->unlock();
            if (dialog != nullptr) {
                dialog->sendAck();
                dialog->unlock();
            }
        }
        stack->lock();
        out.lastRequest = render(t->getOrigMessage());
        out.lastResponse = render(t->getLastResponse());
        stack->unlock();
        t->unlock();
        return out;
    }

    static SIPRequest* dynamicRequest(SIPMessage* m)
    {
        SIPRequest* r = dynamic_cast<SIPRequest*>(m);
        if (r == nullptr && m != nullptr) {
            m->freeMessage();
            delete m;
        }
        return r;
    }

    Account account;
    qvtest::RunningStack stack;
    std::string contact;
    int tagCounter = 0;
};

} // namespace qvtest
