// What the signalling and SIP stack tests see of the event bus.
//
// EventRecorder: a listener (by default in call control's place, after
// "SigControl") that records every event with the fields the tests read
// (the event itself is gone after its dispatch). The events are dispatched
// either by a BusDispatcher thread, which plays the main thread (the bus and
// the wall-clock timer queue), or by the test thread itself (drain,
// dispatchQueued; a recorder made with DISPATCH_HERE also dispatches while
// it waits).
//
//   qvtest::EventRecorder tap;                 // "CallControl"
//   qvtest::BusDispatcher dispatcher;          // the main thread
//   ASSERT_TRUE(tap.waitFor(Event::SIG_LOCAL_RING));
//   tap.settle();                              // everything posted so far is in
//   std::vector<qvtest::SeenEvent> rings = tap.of(Event::SIG_LOCAL_RING);
//
// Markers (an event number no part of the gateway uses) go round the bus for
// sync() and settle(); the recorder does not record them.
// Header-only; test code.
#pragma once

#include "CallEvents.h"
#include "Event.h"
#include "EventListener.h"
#include "EventManager.h"
#include "OsipInclude.h"
#include "Poll.h"
#include "SDP.h"
#include "SDPMedia.h"
#include "SigEvents.h"
#include "TimerQueue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qvtest {

// What a recorded event's null text reads as.
const char* const NONE = "(none)";

inline std::string textOf(char const* text)
{
    return text != nullptr ? std::string(text) : std::string(NONE);
}

// One recorded event: its number, port and line, and what the events of
// registrations and calls carry (the defaults where the event has no such
// field).
struct SeenEvent {
    int type = -1;
    int port = -1;
    int channel = -1;
    // The account's local SIP port (registered, subscribed, min-expires,
    // failover, remote connect, message waiting).
    int netPort = -1;
    int expires = 0;             // registered, subscribed, min-expires
    int isRegisterRequest = -1;  // failover
    int transactionId = -1;      // remote connect, reconnect, update, replaces
    int dialogId = -1;           // replaces (the new dialog), refer
    int origDialogId = -1;       // replaces: the dialog replaced
    // Remote connect: caller name and number, Alert-Info URI and its info
    // parameter, user parts of the Request-URI and of From; local and info
    // ring: name, number, Alert-Info. NONE where the event holds no text.
    std::string name, number, alertInfoUri, alertInfoParam, reqUriUser, fromUser;
    bool callWaiting = false;        // local ring
    int code = 0;                    // call busy
    std::string contact, replaces;   // refer
    char digit = 0;                  // remote DTMF
    int newVM = -1, oldVM = -1;      // message waiting
    bool hasInfo = false;            // early media
    // Early media, media change: the description as text, and the port of
    // its supported media line (-1 none).
    std::string sdp;
    int mediaPort = -1;
};

const Event::EventType MARKER_EVENT = static_cast<Event::EventType>(150);

class MarkerEvent : public Event {
public:
    explicit MarkerEvent(long n) : Event(MARKER_EVENT), number(n) {}
    long number;
};

class EventRecorder : public EventListener {
public:
    // DISPATCH_HERE: no dispatcher thread runs; waiting dispatches on the
    // waiting thread.
    enum Dispatch { DISPATCHER_THREAD, DISPATCH_HERE };

    explicit EventRecorder(char const* name = "CallControl", Dispatch dispatch = DISPATCHER_THREAD)
        : EventListener(name), dispatchHere(dispatch == DISPATCH_HERE)
    {
        EventManager::getInstance()->registerEventListener(this);
    }
    ~EventRecorder() override { EventManager::getInstance()->unregisterEventListener(this); }
    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;

    void processEvent(Event const* event) override
    {
        if (event->getType() == MARKER_EVENT) {
            std::lock_guard<std::mutex> guard(mutex);
            lastMarker = std::max(lastMarker, static_cast<MarkerEvent const*>(event)->number);
            changed.notify_all();
            return;
        }
        SeenEvent seen = describe(event);
        std::lock_guard<std::mutex> guard(mutex);
        seen_.push_back(seen);
        changed.notify_all();
    }

    // What the record keeps of an event.
    static SeenEvent describe(Event const* event)
    {
        SeenEvent seen;
        seen.type = event->getType();
        seen.port = event->getPort();
        seen.channel = event->getChannel();
        SDP* sdp = nullptr;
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
        case Event::SIG_FAILOVER: {
            auto const* e = static_cast<EventSigFailover const*>(event);
            seen.netPort = e->getNetPort();
            seen.isRegisterRequest = e->getIsRegisterRequest();
            break;
        }
        case Event::SIG_REMOTE_CONNECT: {
            auto const* e = static_cast<EventSigRemoteConnect const*>(event);
            seen.netPort = e->getNetPort();
            seen.transactionId = e->getTransactionId();
            seen.name = textOf(e->getName());
            seen.number = textOf(e->getNumber());
            seen.alertInfoUri = textOf(e->getAlertInfoUri());
            seen.alertInfoParam = textOf(e->getAlertInfoParam());
            seen.reqUriUser = textOf(e->getReqUriUsrId());
            seen.fromUser = textOf(e->getFromUsrId());
            break;
        }
        case Event::SIG_LOCAL_RING:
        case Event::SIG_INFO_RING: {
            auto const* e = static_cast<EventSigLocalRing const*>(event);
            seen.name = textOf(e->getName());
            seen.number = textOf(e->getNumber());
            seen.alertInfoUri = textOf(e->getAlertInfoUri());
            seen.alertInfoParam = textOf(e->getAlertInfoParam());
            seen.callWaiting = e->isCallWaiting();
            break;
        }
        case Event::CALL_BUSY:
            seen.code = static_cast<EventCallBusy const*>(event)->getCode();
            break;
        case Event::SIG_REMOTE_RECONNECT:
            seen.transactionId = static_cast<EventSigRemoteReconnect const*>(event)->getTransactionId();
            break;
        case Event::SIG_REMOTE_UPDATE:
            seen.transactionId = static_cast<EventSigRemoteUpdate const*>(event)->getTransactionId();
            break;
        case Event::SIG_DIALOG_REPLACES: {
            auto const* e = static_cast<EventSigDialogReplaces const*>(event);
            seen.transactionId = e->getTransactionId();
            seen.dialogId = e->getDialogId();
            seen.origDialogId = e->getOrigDialogId();
            break;
        }
        case Event::SIG_REFER: {
            auto const* e = static_cast<EventSigRefer const*>(event);
            seen.dialogId = static_cast<int>(e->getDialogId());
            seen.contact = textOf(e->getContact());
            seen.replaces = textOf(e->getReplaces());
            break;
        }
        case Event::SIG_REMOTE_DTMF:
            seen.digit = static_cast<EventSigRemoteDTMF const*>(event)->getDigit();
            break;
        case Event::SIG_MWI: {
            auto const* e = static_cast<EventSigMwi const*>(event);
            seen.netPort = e->getNetPort();
            seen.newVM = e->getNewVM();
            seen.oldVM = e->getOldVM();
            break;
        }
        case Event::SIG_EARLY_MEDIA: {
            auto const* e = static_cast<EventSigEarlyMedia const*>(event);
            seen.hasInfo = e->getHasInfoMethodFlag();
            sdp = e->getSDP();
            break;
        }
        case Event::SIG_MEDIA_CHANGE:
            sdp = static_cast<EventSigMediaChange const*>(event)->getSDP();
            break;
        default:
            break;
        }
        if (sdp != nullptr) {
            char* text = sdp->getString();
            seen.sdp = textOf(text);
            osip_free(text);
            SDPMedia* media = sdp->getSupportedMedia();
            if (media != nullptr)
                seen.mediaPort = media->getPort();
            delete media;
        }
        return seen;
    }

    // ---- queries (any thread) ----

    // Number of events recorded so far (a starting point for the queries).
    size_t mark()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return seen_.size();
    }
    // Events of this type (and local SIP port, unless -1) recorded from
    // index on.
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
    std::vector<SeenEvent> of(int type) { return find(type); }
    size_t count(int type, int netPort = -1, size_t from = 0) { return find(type, netPort, from).size(); }
    // Events of this type for the port and line.
    int countOn(int type, int port, int channel)
    {
        std::lock_guard<std::mutex> guard(mutex);
        int n = 0;
        for (SeenEvent const& s : seen_)
            n += s.type == type && s.port == port && s.channel == channel ? 1 : 0;
        return n;
    }
    // The first event of the type (a default one when none).
    SeenEvent first(int type)
    {
        std::vector<SeenEvent> all = find(type);
        return all.empty() ? SeenEvent() : all.front();
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex);
        seen_.clear();
    }

    // ---- waiting (real time, a generous bound) ----

    // The first event of the type.
    bool waitFor(int type, int ms = 15000, SeenEvent* out = nullptr) { return waitForNth(type, 1, ms, out); }
    // The n-th event of the type (1 the first).
    bool waitForNth(int type, size_t n, int ms = 15000, SeenEvent* out = nullptr)
    {
        return waitMatch(ms, out, [&](std::vector<SeenEvent> const& all) -> SeenEvent const* {
            size_t k = 0;
            for (SeenEvent const& s : all) {
                if (s.type == type && ++k == n)
                    return &s;
            }
            return nullptr;
        });
    }
    // An event of the type (and local SIP port, unless -1) at or after
    // index from.
    bool waitFor(int type, int netPort, size_t from, int ms, SeenEvent* out = nullptr)
    {
        return waitMatch(ms, out, [&](std::vector<SeenEvent> const& all) -> SeenEvent const* {
            for (size_t i = from; i < all.size(); ++i) {
                if (all[i].type == type && (netPort == -1 || all[i].netPort == netPort))
                    return &all[i];
            }
            return nullptr;
        });
    }

    // ---- with a dispatcher thread ----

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
    // Every event posted before the call has been handed to the listeners,
    // and what their handlers and the timers posted meanwhile: markers go
    // round until a round brings no new event (at least three rounds).
    void settle()
    {
        size_t before = 0;
        for (int i = 0; i < 10; ++i) {
            size_t now = mark();
            if (i >= 3 && now == before)
                return;
            before = now;
            sync();
        }
    }

    // ---- without one: the test thread dispatches ----

    // Dispatches what is posted within ms (up to the first event when
    // untilOne).
    void drain(int ms = 100, bool untilOne = false)
    {
        double end = nowMs() + ms;
        do {
            if (EventManager::getInstance()->pending() > 0) {
                EventManager::getInstance()->run();
                if (untilOne)
                    return;
            } else {
                usleep(5000);
            }
        } while (nowMs() < end);
    }
    // Dispatches what has been posted so far.
    void dispatchQueued()
    {
        while (EventManager::getInstance()->pending() > 0)
            EventManager::getInstance()->run();
    }

private:
    template <class Match>
    bool waitMatch(int ms, SeenEvent* out, Match match)
    {
        std::unique_lock<std::mutex> guard(mutex);
        if (dispatchHere) {
            double end = nowMs() + ms;
            while (match(seen_) == nullptr) {
                if (nowMs() >= end)
                    return false;
                guard.unlock();
                drain(20);
                guard.lock();
            }
        } else if (!changed.wait_for(guard, std::chrono::milliseconds(ms),
                                     [&] { return match(seen_) != nullptr; })) {
            return false;
        }
        if (out != nullptr)
            *out = *match(seen_);
        return true;
    }

    bool const dispatchHere;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SeenEvent> seen_;
    long markers = 0;
    long lastMarker = 0;
};

// The main thread of a test process: a thread that runs the bus and the
// wall-clock timer queue (BUS_ONLY: the bus alone) until the object ends.
class BusDispatcher {
public:
    enum Timers { WITH_TIMERS, BUS_ONLY };

    explicit BusDispatcher(Timers timers = WITH_TIMERS)
    {
        bool runTimers = timers == WITH_TIMERS;
        thread = std::thread([this, runTimers] {
            while (!stopping.load()) {
                EventManager::getInstance()->run();
                if (runTimers)
                    TimerQueue::getInstance()->run();
                ++rounds;
            }
        });
    }
    ~BusDispatcher()
    {
        stopping.store(true);
        EventManager::getInstance()->postEvent(new MarkerEvent(-1));
        thread.join();
    }
    BusDispatcher(const BusDispatcher&) = delete;
    BusDispatcher& operator=(const BusDispatcher&) = delete;

    // Waits (real time) until the timers have been run twice after the
    // call: every timer due now has fired.
    void timersRun()
    {
        long until = rounds.load() + 2;
        while (rounds.load() < until) {
            EventManager::getInstance()->postEvent(new MarkerEvent(0));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    std::atomic<bool> stopping{false};
    std::atomic<long> rounds{0};
    std::thread thread;
};

} // namespace qvtest
