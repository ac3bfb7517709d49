// A stand-in for signalling control in the SIP stack tests: it sets a stack
// up like an account, builds REGISTER, OPTIONS, SUBSCRIBE and INVITE with the
// stack's own builders, hands each to a client transaction of the stack with
// a use count held, waits on it the way signalling control does (the
// automatic retries on 401/407/3xx/422 happen inside waitForResponse) and
// records the events the stack posts.
//
//   qvtest::EventPump pump;                 // one per process, before the stacks
//   qvtest::SigHarness gw(account);         // a running stack with the account's settings
//   qvtest::Outcome o = gw.registerAccount(3600);
//   ... o.status, o.firstRequest, o.lastRequest ...
//   pump.sync();                                // every event posted so far is recorded
//   pump.count(Event::SIG_REGISTERED, gw.netPort(), from)
//
// Events are dispatched by the pump's own thread (the test process has no
// main loop); the bus keeps posting order, so after sync() every event the
// stack posted before a waiter was woken is in the record.
// Header-only; test code.
#pragma once

#include "Event.h"
#include "EventListener.h"
#include "EventManager.h"
#include "OsipInclude.h"
#include "SIPClientTransaction.h"
#include "SIPDialog.h"
#include "SIPRequest.h"
#include "SIPStack.h"
#include "SigEvents.h"
#include "SipTestMessages.h"
#include "StackTestUtil.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

// One recorded event: its number, the account's local port where the event
// names one (-1 otherwise) and its expiry (registered, subscribed,
// min-expires; 0 otherwise).
struct SeenEvent {
    int type = -1;
    int netPort = -1;
    int expires = 0;
};

// An event number no part of the gateway uses: the pump's own marker.
const Event::EventType MARKER_EVENT = static_cast<Event::EventType>(150);

class MarkerEvent : public Event {
public:
    explicit MarkerEvent(long n) : Event(MARKER_EVENT), number(n) {}
    long number;
};

// Registers as "SigControl" on the bus and dispatches on a thread of its own.
class EventPump : public EventListener {
public:
    EventPump() : EventListener("SigControl")
    {
        EventManager::getInstance()->registerEventListener(this);
        dispatcher = std::thread([this] {
            while (!stopping.load())
                EventManager::getInstance()->run();
        });
    }
    ~EventPump() override
    {
        stopping.store(true);
        EventManager::getInstance()->postEvent(new MarkerEvent(-1));
        dispatcher.join();
        EventManager::getInstance()->unregisterEventListener(this);
    }
    EventPump(const EventPump&) = delete;
    EventPump& operator=(const EventPump&) = delete;

    void processEvent(Event const* event) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (event->getType() == MARKER_EVENT) {
            lastMarker = static_cast<MarkerEvent const*>(event)->number;
            changed.notify_all();
            return;
        }
        SeenEvent seen;
        seen.type = event->getType();
        switch (event->getType()) {
        case Event::SIG_REGISTERED: {
            auto const* e = static_cast<EventSigRegistered const*>(event);
            seen.netPort = e->getNetPort();
            seen.expires = e->getExpires();
            break;
        }
        case Event::SIG_MIN_EXPIRES: {
            auto const* e = static_cast<EventSigMinExpires const*>(event);
            seen.netPort = e->getNetPort();
            seen.expires = e->getExpires();
            break;
        }
        case Event::SIG_SUBSCRIBED: {
            auto const* e = static_cast<EventSigSubscribed const*>(event);
            seen.netPort = e->getNetPort();
            seen.expires = e->getExpires();
            break;
        }
        case Event::SIG_FAILOVER:
            seen.netPort = static_cast<EventSigFailover const*>(event)->getNetPort();
            break;
        default:
            break;
        }
        seen_.push_back(seen);
        changed.notify_all();
    }

    // Number of events recorded so far (a starting point for the queries).
    size_t mark()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return seen_.size();
    }

    // Waits until every event posted before this call has been recorded
    // (false only when the dispatcher is stuck for ms).
    bool sync(int ms = 10000)
    {
        long n;
        {
            std::lock_guard<std::mutex> guard(mutex);
            n = ++markers;
        }
        EventManager::getInstance()->postEvent(new MarkerEvent(n));
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return lastMarker >= n; });
    }

    // Events of this type (and local port, unless -1) recorded from index on.
    std::vector<SeenEvent> find(int type, int netPort = -1, size_t from = 0)
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<SeenEvent> out;
        for (size_t i = from; i < seen_.size(); ++i) {
            if (seen_[i].type == type && (netPort == -1 || seen_[i].netPort == netPort))
                out.push_back(seen_[i]);
        }
        return out;
    }
    size_t count(int type, int netPort = -1, size_t from = 0) { return find(type, netPort, from).size(); }

    // Waits up to ms for such an event at or after index from; true with it in out.
    bool waitFor(int type, int netPort, size_t from, int ms, SeenEvent* out = nullptr)
    {
        std::unique_lock<std::mutex> guard(mutex);
        auto match = [&]() -> SeenEvent const* {
            for (size_t i = from; i < seen_.size(); ++i) {
                if (seen_[i].type == type && (netPort == -1 || seen_[i].netPort == netPort))
                    return &seen_[i];
            }
            return nullptr;
        };
        if (!changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return match() != nullptr; }))
            return false;
        if (out != nullptr)
            *out = *match();
        return true;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SeenEvent> seen_;
    long markers = 0;
    long lastMarker = 0;
    std::atomic<bool> stopping{false};
    std::thread dispatcher;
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

    // Hands a built request to a new client transaction and waits for its
    // final answer (the waiter's retries included), at most timeoutSeconds.
    Outcome send(SIPRequest* request, bool isInvite, int timeoutSeconds, bool ackOn2xx = false)
    {
        Outcome out;
        if (request == nullptr)
            return out;
        out.firstRequest = render(request->getMessage());
        SIPClientTransaction* t = stack->createTransaction();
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

private:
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
