// The simulated chip: handles and the in-process backend, the event queue,
// hook timing, the request entry with its dispatcher, and the chip start-up
// and event request families. The other request families are in
// ChipSimLines.cpp, ChipSimTones.cpp, ChipSimCoders.cpp, ChipSimMaps.cpp,
// ChipSimPcm.cpp and ChipSimNat.cpp; control lines in ChipSimControl.cpp and
// the views of lines, coders and the chip in ChipSimViews.cpp.
#include "ChipSim.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

const size_t kMaxEvents = 512;
// The log keeps the newest 64 requests, while the trace keeps the first ones and only counts the
// rest.
const size_t kLogSize = 64;
// A start-up takes about a thousand requests; a trace stops growing here.
const size_t kTraceSize = 4096;

// The in-process backend: requests go straight to a ChipSim of this process.
int localOpen(void* ctx, const char* node, int* handle)
{
    auto* sim = static_cast<ChipSim*>(ctx);
    int h = sim->openHandle(node);
    if (h < 0) {
        errno = ENOENT;
        return -1;
    }
    // The caller gets its own duplicate of the event descriptor and can close it without closing
    // the chip's. All duplicates share one counter, so an event makes every client's descriptor
    // readable.
    int fd = fcntl(sim->eventFd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        // Without a descriptor the open fails as a whole, so the handle just taken is given back.
        sim->closeHandle(h);
        return -1;
    }
    *handle = h;
    return fd;
}

int localRequest(void* ctx, int handle, qv_vc_req req, void* record, size_t size, const void* data,
                 uint32_t length)
{
    return static_cast<ChipSim*>(ctx)->request(handle, req, record, size, data, length);
}

// Only the handle ends here; the descriptor returned by localOpen is not touched.
void localClose(void* ctx, int handle)
{
    static_cast<ChipSim*>(ctx)->closeHandle(handle);
}

} // namespace

ChipSim::ChipSim()
{
    // Non-blocking, because the counter is read and written with the mutex held and must never
    // stall the chip.
    evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::lock_guard<std::mutex> guard(mutex);
    resetLocked(1);
}

ChipSim::~ChipSim()
{
    // The ticker signals through evfd, so it has to be joined before the descriptor is closed.
    stopTicker();
    mediaStop();
    if (evfd >= 0)
        close(evfd);
}

// Puts devices, lines, coders, tables, rules, queued events and both request records back to their
// initial state; the caller holds the mutex. Open handles, request counters and the clock are left
// alone, so clients stay connected across a reset.
void ChipSim::resetLocked(int deviceCount)
{
    // The count is clamped to 1..kMaxDevices, so 0 gives one device.
    devices = std::max(1, std::min(deviceCount, kMaxDevices));
    for (int d = 0; d < kMaxDevices; ++d)
        dev[d] = Device();
    // Device 0 carries the lines and coders; further devices lend PCM
    // channels, detectors, generators and echo cancellers only.
    for (int d = 0; d < devices; ++d) {
        uint32_t* c = dev[d].caps;
        c[QV_VC_CAP_DATA] = d == 0 ? kCoders : 0;
        c[QV_VC_CAP_PHONE] = d == 0 ? kLines : 0;
        c[QV_VC_CAP_PCM] = 32;
        c[QV_VC_CAP_SIGDET] = 32;
        c[QV_VC_CAP_SIGGEN] = 32;
        c[QV_VC_CAP_LEC] = 32;
    }
    for (auto& l : lines)
        l = Line();
    for (int c = 0; c < kCoders; ++c) {
        // Sockets and SRTP state are released before the coder is overwritten, since the fresh
        // Coder would forget the descriptors and leak them.
        closeWanLocked(c);
        if (coders[c].linkSock >= 0)
            close(coders[c].linkSock);
        srtpOffLocked(c);
        coders[c] = Coder();
    }
    pcm.clear();
    tones.clear();
    lec.clear();
    toneTable.clear();
    mapList.clear();
    enabled.clear();
    events.clear();
    natRules.clear();
    failRules.clear();
    requestLog.clear();
    trace.clear();
    traceDropped = 0;
    // The queue has just been emptied, so the event descriptor must stop being readable too, or
    // clients would wake for nothing.
    updateEventFdLocked();
}

// Milliseconds from a steady clock, which a change of the system time cannot move. Only
// differences between two values mean anything.
long long ChipSim::nowLocked() const
{
    if (manualClock)
        return manualNow;
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---- handles and the in-process backend -------------------------------------

int ChipSim::openHandle(const char* node)
{
    // The kinds 0 and 1 are the numbers request() compares with qv_vc_req_node(), so the two must
    // stay in step. An unknown or null node gives -1.
    int kind;
    if (node && strcmp(node, QV_VC_NODE_VOICE) == 0)
        kind = 0;
    else if (node && strcmp(node, QV_VC_NODE_NAT) == 0)
        kind = 1;
    else
        return -1;
    std::lock_guard<std::mutex> guard(mutex);
    // Numbers count upwards and a closed one is not handed out again here, so a stale handle meets
    // EBADF instead of someone else's connection.
    int h = nextHandle++;
    handles[h] = kind;
    return h;
}

void ChipSim::closeHandle(int handle)
{
    std::lock_guard<std::mutex> guard(mutex);
    // Erasing an unknown handle does nothing, so closing twice is harmless.
    handles.erase(handle);
}

void ChipSim::installLocal()
{
    qv_vc_backend b{};
    b.ctx = this;
    b.open = localOpen;
    b.request = localRequest;
    b.close = localClose;
    qv_vc_set_backend(&b);
}

void ChipSim::uninstallLocal()
{
    qv_vc_set_backend(nullptr);
}

// ---- events ------------------------------------------------------------------

void ChipSim::updateEventFdLocked()
{
    // Keeps the descriptor readable exactly while events are queued. Whoever changes the queue
    // calls this before giving up the mutex.
    if (evfd < 0)
        return;
    // The counter is written only when the queue goes from empty to filled and read only when it
    // becomes empty again. Three queued events cause one write, and the read comes after the third
    // fetch.
    if (!events.empty() && !evSignalled) {
        uint64_t one = 1;
        // The flag follows a successful write only, so a failed one is tried again on the next
        // call.
        if (write(evfd, &one, sizeof one) == sizeof one)
            evSignalled = true;
    } else if (events.empty() && evSignalled) {
        uint64_t v;
        if (read(evfd, &v, sizeof v) == sizeof v)
            evSignalled = false;
    }
}

// Looks for an entry of this very channel first, then for the chip-wide one, which is stored under
// class 0 with ANY for device and channel. Disabling a single channel therefore does not silence
// an event that is enabled chip-wide. The flags are written only on success.
bool ChipSim::enabledLocked(int cls, int d, int ch, uint32_t id, uint32_t* flags) const
{
    auto it = enabled.find(EvKey{cls, d, ch, id});
    if (it == enabled.end())
        it = enabled.find(EvKey{0, QV_VC_ANY, QV_VC_ANY, id});
    if (it == enabled.end())
        return false;
    if (flags)
        *flags = it->second;
    return true;
}

// Events are filtered when they occur: enabling one later does not bring back what was missed, and
// disabling one leaves those already queued. The event descriptor is not updated here; the caller
// does that once it has finished.
void ChipSim::queueEventLocked(int cls, int d, int ch, uint32_t id, uint32_t data)
{
    uint32_t flags = 0;
    if (!enabledLocked(cls, d, ch, id, &flags))
        return;
    if (events.size() >= kMaxEvents)
        return; // a full queue loses the newest events, as a real FIFO does
    qv_vc_event ev{};
    ev.dev = static_cast<uint16_t>(d);
    ev.ch = static_cast<uint16_t>(ch);
    // Any class other than the coder is reported as the line module.
    ev.module = cls == QV_VC_UNIT_COD ? QV_VC_UNIT_COD : QV_VC_UNIT_ALM;
    ev.id = id;
    // Direction flags go with the event, except into the 16-bit code that
    // T.38 errors and some faults carry in the same bits.
    bool carriesCode = id == QV_VC_EV_T38_ERROR || id == QV_VC_EV_FAULT_GENERAL || id == QV_VC_EV_FAULT_DRIVER;
    ev.data = carriesCode ? data : data | (flags & (QV_VC_EVDATA_LOCAL | QV_VC_EVDATA_NETWORK));
    events.push_back(ev);
}

// ---- time ------------------------------------------------------------------------

void ChipSim::setManualClock(bool manual)
{
    std::lock_guard<std::mutex> guard(mutex);
    // The manual clock starts from the current real time, so pending hook and ring times stay
    // comparable. A second call while it is already manual does not move it. The time has to be
    // read before the flag changes, since nowLocked() depends on that flag.
    if (manual && !manualClock)
        manualNow = nowLocked();
    manualClock = manual;
}

// On the real clock the milliseconds are ignored and this is just a tick.
void ChipSim::advanceClock(long ms)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (manualClock)
        manualNow += ms;
    tickLocked();
    updateEventFdLocked();
}

void ChipSim::tick()
{
    std::lock_guard<std::mutex> guard(mutex);
    tickLocked();
    updateEventFdLocked();
}

// Carries out what has become due by now. It depends only on the current time, not on how often it
// is called, so the ticker, the requests and the tests can all call it.
void ChipSim::tickLocked()
{
    long long now = nowLocked();
    for (int ch = 0; ch < kLines; ++ch) {
        Line& l = lines[ch];
        if (l.onhookPending) {
            // An on-hook is reported only once it is too long to be a flash and has also lasted
            // its own minimum time. With 800 as the upper flash limit and 400 as the on-hook
            // minimum, the event comes after 801 ms.
            long long wait = std::max<long long>(l.timing[QV_VC_TIMING_FLASH][1] + 1,
                                                 l.timing[QV_VC_TIMING_ONHOOK][0]);
            if (now - l.onhookAt >= wait) {
                // Clearing the mark makes this happen once for each time the phone is hung up.
                l.onhookPending = false;
                queueEventLocked(QV_VC_UNIT_ALM, 0, ch, QV_VC_EV_ONHOOK, 0);
            }
        }
        // A negative ringEnd means no time limit, so such ringing goes on until something else
        // stops it.
        if (l.ringing && l.ringEnd >= 0 && now >= l.ringEnd) {
            l.ringing = false;
            l.ringEnd = -1;
        }
    }
}

void ChipSim::startTicker()
{
    std::lock_guard<std::mutex> guard(mutex);
    // A second start while the thread exists does nothing.
    if (ticker.joinable())
        return;
    tickerStop = false;
    ticker = std::thread([this] {
        // The mutex is given up only inside the wait, so a tick never runs in the middle of a
        // request's handling. Requests notify the same condition, so the loop may come round
        // sooner than 10 ms, which does no harm.
        std::unique_lock<std::mutex> lk(mutex);
        while (!tickerStop) {
            tickLocked();
            updateEventFdLocked();
            // Hook classification needs a resolution of a few milliseconds.
            cond.wait_for(lk, std::chrono::milliseconds(10));
        }
    });
}

void ChipSim::stopTicker()
{
    {
        // The flag is set under the mutex so that the ticker cannot miss it between its check and
        // its wait. The block ends before the join, because the thread needs the mutex to finish.
        std::lock_guard<std::mutex> guard(mutex);
        tickerStop = true;
    }
    cond.notify_all();
    if (ticker.joinable())
        ticker.join();
}

// ---- inspection ----------------------------------------------------------------

ChipSim::Stats ChipSim::stats()
{
    std::lock_guard<std::mutex> guard(mutex);
    Stats s = counters;
    // This count is kept in an atomic because request() raises it before it takes the mutex.
    s.interleaved = interleavedCount.load();
    s.handlesVoice = 0;
    s.handlesNat = 0;
    for (auto& h : handles)
        (h.second == 0 ? s.handlesVoice : s.handlesNat)++;
    s.eventsQueued = static_cast<int>(events.size());
    return s;
}

long ChipSim::requestCount(qv_vc_req req)
{
    std::lock_guard<std::mutex> guard(mutex);
    // The range check comes before the index, so an unknown request gives 0.
    return req > QV_VC_REQ_NONE && req < QV_VC_REQ_COUNT ? reqCounts[req] : 0;
}

std::vector<ChipSim::MapEdge> ChipSim::maps()
{
    std::lock_guard<std::mutex> guard(mutex);
    return mapList;
}

std::vector<std::string> ChipSim::startupTrace()
{
    std::lock_guard<std::mutex> guard(mutex);
    return trace;
}

std::vector<std::pair<long long, int>> ChipSim::lineModeHistory(int ch)
{
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<std::pair<long long, int>> out;
    if (ch >= 0 && ch < kLines) {
        for (auto& m : lines[ch].modeHistory)
            out.emplace_back(m.first, static_cast<int>(m.second));
    }
    return out;
}

bool ChipSim::toneEntry(int index, qv_vc_tone* out)
{
    std::lock_guard<std::mutex> guard(mutex);
    // The output record is written only when the index is in the table.
    auto it = toneTable.find(static_cast<uint32_t>(index));
    if (it == toneTable.end())
        return false;
    *out = it->second;
    return true;
}

std::vector<std::pair<uint32_t, int>> ChipSim::rfc2833Sent(int coder)
{
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<std::pair<uint32_t, int>> out;
    if (coder >= 0 && coder < kCoders) {
        for (auto& e : coders[coder].rfc2833Events)
            out.emplace_back(e.first, e.second);
    }
    return out;
}

bool ChipSim::eventEnabled(int unitType, int d, int ch, uint32_t id, uint32_t* flags)
{
    std::lock_guard<std::mutex> guard(mutex);
    return enabledLocked(unitType, d, ch, id, flags);
}

int ChipSim::lineMode(int ch)
{
    std::lock_guard<std::mutex> guard(mutex);
    return ch >= 0 && ch < kLines ? static_cast<int>(lines[ch].mode) : -1;
}

std::map<std::pair<int, int>, std::tuple<int, int, int>> ChipSim::activePcm()
{
    std::lock_guard<std::mutex> guard(mutex);
    std::map<std::pair<int, int>, std::tuple<int, int, int>> out;
    for (auto& p : pcm) {
        // Channels that are configured but not active are left out.
        if (p.second.active)
            out[p.first] = std::make_tuple(static_cast<int>(p.second.cfg.highway),
                                           static_cast<int>(p.second.cfg.slotTx),
                                           static_cast<int>(p.second.cfg.slotRx));
    }
    return out;
}

// Arms a stop for the next request of this kind. A test calls this, sends the request from another
// thread, waits with waitHeld() and lets it go with releaseHeld(). Resetting holdRelease keeps an
// earlier release from letting the new request straight through.
void ChipSim::holdNext(qv_vc_req req)
{
    std::lock_guard<std::mutex> guard(mutex);
    holdReq = req;
    holdRelease = false;
}

bool ChipSim::waitHeld(int timeoutMs)
{
    std::unique_lock<std::mutex> lk(mutex);
    // The predicate is checked before waiting, so a request that is already held returns true at
    // once; false means the timeout passed.
    return cond.wait_for(lk, std::chrono::milliseconds(timeoutMs), [this] { return holding; });
}

void ChipSim::releaseHeld()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        holdRelease = true;
        // This also disarms a hold that no request has reached yet.
        holdReq = QV_VC_REQ_NONE;
    }
    cond.notify_all();
}

// ---- requests ---------------------------------------------------------------------

void ChipSim::logLocked(const std::string& text)
{
    requestLog.push_back(text);
    while (requestLog.size() > kLogSize)
        requestLog.pop_front();
}

int ChipSim::unitCount(int d, int unitType) const
{
    // A bad device has 0 units, so callers that compare a channel with the count reject device and
    // channel in one test.
    if (!devOk(d))
        return 0;
    switch (unitType) {
    case QV_VC_UNIT_ALM:
        // On device 0 the channel indexes the line array, so the count never exceeds the array
        // even if the capability says more.
        return d == 0 ? std::min<int>(kLines, dev[d].caps[QV_VC_CAP_PHONE]) : dev[d].caps[QV_VC_CAP_PHONE];
    case QV_VC_UNIT_COD:
        return d == 0 ? std::min<int>(kCoders, dev[d].caps[QV_VC_CAP_DATA]) : dev[d].caps[QV_VC_CAP_DATA];
    case QV_VC_UNIT_PCM:
        return dev[d].caps[QV_VC_CAP_PCM];
    default:
        return 0;
    }
}

bool ChipSim::lineOk(const void* record) const
{
    // Request records begin with the device and channel laid out as in qv_vc_line, which is what
    // lets one check serve records of different types.
    auto* r = static_cast<const qv_vc_line*>(record);
    return r->dev == 0 && r->ch < unitCount(0, QV_VC_UNIT_ALM);
}

bool ChipSim::coderOk(const void* record) const
{
    auto* r = static_cast<const qv_vc_line*>(record);
    return r->dev == 0 && r->ch < unitCount(0, QV_VC_UNIT_COD);
}

bool ChipSim::injectedFailureLocked(qv_vc_req req, const void* record)
{
    // Requests of the NAT node carry no channel. They get -1 and so match only rules that are not
    // tied to one.
    int ch = qv_vc_req_node(req) == 0 ? static_cast<const qv_vc_line*>(record)->ch : -1;
    for (size_t i = 0; i < failRules.size(); ++i) {
        const FailRule& r = failRules[i];
        if (r.req != req || (r.ch >= 0 && r.ch != ch))
            continue;
        // A rule not marked as permanent is used up by its first match. The reference into the
        // list is dead after the erase, so the function returns without touching it.
        if (!r.always)
            failRules.erase(failRules.begin() + static_cast<long>(i));
        return true;
    }
    return false;
}

// The entry for every request, whether it comes from the in-process backend or elsewhere. It
// returns the handler's result, or -1 with errno set to EBADF for an unknown handle, EINVAL for a
// malformed request and EIO for a refusal by the chip or by a failure rule.
int ChipSim::request(int handle, qv_vc_req req, void* record, size_t size, const void* data,
                     uint32_t length)
{
    // Counted before any lock, so requests queuing for the mutex count as overlapping. If a second
    // thread enters while one is inside, fetch_add returns 1 and the second is counted.
    if (inFlight.fetch_add(1) > 0)
        interleavedCount++;
    long delay;
    {
        std::lock_guard<std::mutex> guard(mutex);
        delay = delayUs;
    }
    // The delay is slept without the mutex. Holding it would also stall the ticker, the inspection
    // calls and other clients.
    if (delay > 0)
        usleep(static_cast<useconds_t>(delay));

    int result = -1;
    int err = 0;
    {
        std::unique_lock<std::mutex> lk(mutex);
        // Malformed and refused requests count as well, since this comes before the checks.
        counters.requests++;
        bool known = req > QV_VC_REQ_NONE && req < QV_VC_REQ_COUNT;
        if (known)
            reqCounts[req]++;
        if (known && holdReq == req) {
            // Disarmed before waiting, so a second request of the same kind passes while this one
            // is held.
            holdReq = QV_VC_REQ_NONE;
            holding = true;
            cond.notify_all();
            // The wait gives up the mutex, which lets other requests and releaseHeld() run
            // meanwhile.
            cond.wait(lk, [this] { return holdRelease; });
            holding = false;
        }
        // The handle is looked up after the hold because it may have been closed during it; an
        // iterator taken earlier could be dangling.
        auto h = handles.find(handle);
        // Brings lines up to date first, so the handler does not see ringing that has already run
        // out or miss an on-hook that is due.
        tickLocked();
        if (h == handles.end()) {
            // The size is checked before anything reads the record; the failure rules and the
            // handlers below rely on that.
            err = EBADF;
        } else if (!known || !record || size != qv_vc_record_size(req) ||
                   qv_vc_req_node(req) != h->second) {
            err = EINVAL;
        } else if (injectedFailureLocked(req, record)) {
            err = EIO;
        } else {
            result = handleRequestLocked(h->second, req, record, data, length);
            if (result < 0)
                err = EIO;
        }
        if (result < 0)
            counters.refused++;
        int node = h == handles.end() ? -1 : h->second;
        // Described after handling, so the text is made from the record as the handler left it,
        // together with the result.
        std::string text = describeLocked(known ? req : QV_VC_REQ_NONE, record, size, node, data, length, result);
        logLocked(text);
        // Asking for the firmware state starts a new trace. As the text is added afterwards, this
        // request becomes its first entry.
        if (req == QV_VC_FW_STATE_GET) {
            trace.clear();
            traceDropped = 0;
        }
        if (trace.size() < kTraceSize)
            trace.push_back(text);
        else
            traceDropped++;
        updateEventFdLocked();
    }
    cond.notify_all();
    inFlight.fetch_sub(1);
    // Set last, because the unlocking and notifying above might change errno.
    if (result < 0)
        errno = err;
    return result;
}

// Hands a request to the handler of its family. Every request of qv_vc_req
// has its family here; the families' handlers check the record and act.
int ChipSim::handleRequestLocked(int node, qv_vc_req req, void* record, const void* data,
                                 uint32_t length)
{
    (void)node; // request() checked that the request belongs to the node
    // There is no default, so a compiler that checks switches over enums can point out a new
    // request without a family.
    switch (req) {
    case QV_VC_FW_STATE_GET:
    case QV_VC_DEV_START:
    case QV_VC_CAP_QUERY:
        return chipRequestLocked(req, record);
    case QV_VC_EVENT_ENABLE:
    case QV_VC_EVENT_DISABLE:
    case QV_VC_EVENT_FETCH:
    case QV_VC_DETECT_ENABLE:
    case QV_VC_DETECT_DISABLE:
        return eventRequestLocked(req, record);
    case QV_VC_COEF_DOWNLOAD:
    case QV_VC_LINE_CALIBRATE:
    case QV_VC_CID_CFG:
    case QV_VC_LINE_MODE_SET:
    case QV_VC_HOOK_GET:
    case QV_VC_LINE_TIMING_SET:
    case QV_VC_LINE_GAIN_SET:
    case QV_VC_RING_CADENCE_SET:
    case QV_VC_RING_MAX_SET:
    case QV_VC_RING_START:
    case QV_VC_RING_STOP:
    case QV_VC_CID_SEND:
    case QV_VC_LAMP_GET:
    case QV_VC_LAMP_SET:
        return lineRequestLocked(req, record, data, length);
    case QV_VC_TONE_TABLE_SET:
    case QV_VC_TONE_PLAY:
    case QV_VC_TONE_STOP:
        return toneRequestLocked(req, record);
    case QV_VC_JB_SET:
    case QV_VC_VAD_SET:
    case QV_VC_LEC_SET:
    case QV_VC_RFC2833_SEND:
    case QV_VC_PAYLOAD_TABLE_SET:
    case QV_VC_RTP_CFG_SET:
    case QV_VC_DTMF_TX_SET:
    case QV_VC_ENC_CFG_SET:
    case QV_VC_DEC_CFG_SET:
    case QV_VC_CODER_ADDR_SET:
    case QV_VC_CODER_GAIN_SET:
        return coderRequestLocked(req, record);
    case QV_VC_SRTP_KEY_SET:
    case QV_VC_SRTP_CFG_SET:
    case QV_VC_ENC_START:
    case QV_VC_ENC_STOP:
    case QV_VC_DEC_START:
    case QV_VC_DEC_STOP:
    case QV_VC_RTP_STATS_GET:
    case QV_VC_FAX_DATAPUMP_SET:
    case QV_VC_FAX_CFG_SET:
    case QV_VC_T38_START:
    case QV_VC_T38_STOP:
        return streamRequestLocked(req, record);
    case QV_VC_MAP_ALM_ADD:
    case QV_VC_MAP_ALM_REMOVE:
    case QV_VC_MAP_COD_ADD:
    case QV_VC_MAP_COD_REMOVE:
    case QV_VC_MAP_PCM_ADD:
    case QV_VC_MAP_PCM_REMOVE:
        return mapRequestLocked(req, record);
    case QV_VC_PCM_IF_CFG:
    case QV_VC_PCM_CFG_SET:
    case QV_VC_PCM_ACTIVATE:
        return pcmRequestLocked(req, record);
    case QV_VC_NAT_RULE_ADD:
    case QV_VC_NAT_RULE_REMOVE:
        return natRequestLocked(req, record);
    case QV_VC_REQ_NONE:
    case QV_VC_REQ_COUNT:
        break;
    }
    return -1;
}

// ---- chip start-up ------------------------------------------------------------------

int ChipSim::chipRequestLocked(qv_vc_req req, void* record)
{
    auto& hdr = as<qv_vc_line>(record);
    switch (req) {
    case QV_VC_FW_STATE_GET:
        if (!devOk(hdr.dev))
            return -1;
        // The answer goes into the caller's record, and it is 1 for every valid device, started or
        // not.
        as<qv_vc_value>(record).value = 1;
        return 0;
    case QV_VC_DEV_START: {
        auto& r = as<qv_vc_dev_start>(record);
        // Only a start value of 1 is accepted; starting a device again succeeds.
        if (!devOk(r.dev) || r.start != 1)
            return -1;
        dev[r.dev].started = true;
        return 0;
    }
    case QV_VC_CAP_QUERY: {
        auto& r = as<qv_vc_cap>(record);
        if (!devOk(r.dev))
            return -1;
        // For the device type the caller puts the type in question into the value and gets 1 for
        // yes or 0 for no. It is handled first because it does not index the capability array.
        if (r.type == QV_VC_CAP_DEVTYPE)
            return r.value == QV_VC_DEV_SVIP ? 1 : 0;
        // Only these types may index the array below; anything else is refused.
        switch (r.type) {
        case QV_VC_CAP_PCM: case QV_VC_CAP_DATA: case QV_VC_CAP_PHONE:
        case QV_VC_CAP_SIGDET: case QV_VC_CAP_SIGGEN: case QV_VC_CAP_LEC:
            break;
        default:
            return -1;
        }
        // The number goes into the record, at most 255, and the return value says whether there
        // are any. After a reset, device 1 answers 32 and 1 for PCM, but 0 and 0 for phones.
        uint32_t count = std::min<uint32_t>(dev[r.dev].caps[r.type], 255);
        r.value = count;
        return count ? 1 : 0;
    }
    default:
        return -1;
    }
}

// ---- events -----------------------------------------------------------------------

int ChipSim::eventRequestLocked(qv_vc_req req, void* record)
{
    switch (req) {
    case QV_VC_EVENT_ENABLE:
    case QV_VC_EVENT_DISABLE: {
        auto& r = as<qv_vc_event>(record);
        // Id 0 is what a fetch returns for an empty queue, so it cannot name an event.
        if (r.id == 0)
            return -1;
        // This chip-wide key is used only when both device and channel are ANY, and the module is
        // then ignored.
        EvKey key{0, QV_VC_ANY, QV_VC_ANY, r.id};
        if (r.dev != QV_VC_ANY || r.ch != QV_VC_ANY) {
            int cls = r.module == QV_VC_UNIT_COD ? QV_VC_UNIT_COD
                      : r.module == QV_VC_UNIT_PCM ? QV_VC_UNIT_PCM : QV_VC_UNIT_ALM;
            // This also refuses a bad device, for which unitCount() is 0.
            if (r.ch >= unitCount(r.dev, cls))
                return -1;
            key = EvKey{cls, r.dev, r.ch, r.id};
        }
        // Enabling again replaces the direction flags, and disabling something that was not
        // enabled still succeeds.
        if (req == QV_VC_EVENT_ENABLE)
            enabled[key] = r.data & (QV_VC_EVDATA_LOCAL | QV_VC_EVDATA_NETWORK);
        else
            enabled.erase(key);
        return 0;
    }
    case QV_VC_EVENT_FETCH: {
        auto& r = as<qv_vc_event>(record);
        bool any = r.dev == QV_VC_ANY && r.ch == QV_VC_ANY;
        // Matching goes by device and channel only, so a line and a coder with the same number are
        // fetched together. The lambda reads the caller's record by reference, so the search has
        // to run before that record is cleared.
        auto match = [&](const qv_vc_event& e) { return any || (e.dev == r.dev && e.ch == r.ch); };
        auto it = std::find_if(events.begin(), events.end(), match);
        // Saved because the next line clears the record; an empty reply gives both back, so the
        // caller can send the same record again.
        uint16_t dv = r.dev, c = r.ch;
        r = qv_vc_event{};
        if (it == events.end()) {
            r.dev = dv;
            r.ch = c;
            return 0;
        }
        r = *it;
        events.erase(it);
        // Counts what is still waiting for the same question. The record now holds the fetched
        // event, whose device and channel equal the ones asked for unless ANY was asked, and that
        // was settled beforehand.
        size_t more = static_cast<size_t>(std::count_if(events.begin(), events.end(), match));
        // The field has 16 bits, so a larger count is cut to 65535 instead of wrapping.
        r.more = static_cast<uint16_t>(std::min<size_t>(more, 0xffff));
        return 0;
    }
    case QV_VC_DETECT_ENABLE:
    case QV_VC_DETECT_DISABLE: {
        auto& r = as<qv_vc_detect>(record);
        if (!lineOk(record) || r.count == 0 || r.count > QV_VC_DETECT_MAX)
            return -1;
        // All entries are checked before the first one is applied, so a refused request changes
        // nothing.
        for (int i = 0; i < r.count; ++i) {
            if (r.entries[i].id == 0)
                return -1;
        }
        for (int i = 0; i < r.count; ++i) {
            // This is the key that EVENT_ENABLE uses for a single line, so either kind of request
            // can undo the other.
            EvKey key{QV_VC_UNIT_ALM, 0, r.ch, r.entries[i].id};
            if (req == QV_VC_DETECT_ENABLE)
                enabled[key] = r.entries[i].flags & (QV_VC_EVDATA_LOCAL | QV_VC_EVDATA_NETWORK);
            else
                enabled.erase(key);
        }
        return 0;
    }
    default:
        return -1;
    }
}
