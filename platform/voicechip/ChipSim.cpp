// The simulated chip: driver requests, events, hook timing and the in-process
// backend. Control commands and the views of the lines are in ChipSimControl.cpp.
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
const size_t kLogSize = 64;

template <class T>
T& as(void* record)
{
    return *static_cast<T*>(record);
}

// The in-process backend: requests go straight to a ChipSim of this process.
int localOpen(void* ctx, const char* node, int* handle)
{
    auto* sim = static_cast<ChipSim*>(ctx);
    int h = sim->openHandle(node);
    if (h < 0) {
        errno = ENOENT;
        return -1;
    }
    int fd = fcntl(sim->eventFd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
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

void localClose(void* ctx, int handle)
{
    static_cast<ChipSim*>(ctx)->closeHandle(handle);
}

bool validTxMode(uint32_t m)
{
    return m == 1 || m == 2 || m == 4;
}

bool validCoderCode(uint32_t c)
{
    switch (c) {
    case 1: case 2: case 7: case 8: case 9: case 12: case 13: case 14: case 15: case 16: case 17: case 18:
        return true;
    default:
        return false;
    }
}

bool validPtimeCode(uint32_t c)
{
    // 0 leaves the device's default packet time (20 ms).
    return c == 0 || c == 2 || (c >= 4 && c <= 10);
}

bool builtinDtmfTone(int index)
{
    return (index >= 1 && index <= 12) || (index >= 28 && index <= 31);
}

} // namespace

ChipSim::ChipSim()
{
    evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::lock_guard<std::mutex> guard(mutex);
    resetLocked(1);
}

ChipSim::~ChipSim()
{
    stopTicker();
    if (evfd >= 0)
        close(evfd);
}

void ChipSim::resetLocked(int deviceCount)
{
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
    for (auto& c : coders)
        c = Coder();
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
    updateEventFdLocked();
}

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
    int kind;
    if (node && strcmp(node, QV_VC_NODE_VOICE) == 0)
        kind = 0;
    else if (node && strcmp(node, QV_VC_NODE_NAT) == 0)
        kind = 1;
    else
        return -1;
    std::lock_guard<std::mutex> guard(mutex);
    int h = nextHandle++;
    handles[h] = kind;
    return h;
}

void ChipSim::closeHandle(int handle)
{
    std::lock_guard<std::mutex> guard(mutex);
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
    if (evfd < 0)
        return;
    if (!events.empty() && !evSignalled) {
        uint64_t one = 1;
        if (write(evfd, &one, sizeof one) == sizeof one)
            evSignalled = true;
    } else if (events.empty() && evSignalled) {
        uint64_t v;
        if (read(evfd, &v, sizeof v) == sizeof v)
            evSignalled = false;
    }
}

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
    ev.module = cls == QV_VC_UNIT_COD ? QV_VC_UNIT_COD : QV_VC_UNIT_ALM;
    ev.id = id;
    ev.data = data | (flags & (QV_VC_EVDATA_LOCAL | QV_VC_EVDATA_NETWORK));
    events.push_back(ev);
}

// ---- time ------------------------------------------------------------------------

void ChipSim::setManualClock(bool manual)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (manual && !manualClock)
        manualNow = nowLocked();
    manualClock = manual;
}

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

void ChipSim::tickLocked()
{
    long long now = nowLocked();
    for (int ch = 0; ch < kLines; ++ch) {
        Line& l = lines[ch];
        if (l.onhookPending) {
            long long wait = std::max<long long>(l.timing[QV_VC_TIMING_FLASH][1] + 1,
                                                 l.timing[QV_VC_TIMING_ONHOOK][0]);
            if (now - l.onhookAt >= wait) {
                l.onhookPending = false;
                queueEventLocked(QV_VC_UNIT_ALM, 0, ch, QV_VC_EV_ONHOOK, 0);
            }
        }
        if (l.ringing && l.ringEnd >= 0 && now >= l.ringEnd) {
            l.ringing = false;
            l.ringEnd = -1;
        }
    }
}

void ChipSim::startTicker()
{
    std::lock_guard<std::mutex> guard(mutex);
    if (ticker.joinable())
        return;
    tickerStop = false;
    ticker = std::thread([this] {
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
    return req > QV_VC_REQ_NONE && req < QV_VC_REQ_COUNT ? reqCounts[req] : 0;
}

std::vector<ChipSim::MapEdge> ChipSim::maps()
{
    std::lock_guard<std::mutex> guard(mutex);
    return mapList;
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
        if (p.second.active)
            out[p.first] = std::make_tuple(static_cast<int>(p.second.cfg.highway),
                                           static_cast<int>(p.second.cfg.slotTx),
                                           static_cast<int>(p.second.cfg.slotRx));
    }
    return out;
}

void ChipSim::holdNext(qv_vc_req req)
{
    std::lock_guard<std::mutex> guard(mutex);
    holdReq = req;
    holdRelease = false;
}

bool ChipSim::waitHeld(int timeoutMs)
{
    std::unique_lock<std::mutex> lk(mutex);
    return cond.wait_for(lk, std::chrono::milliseconds(timeoutMs), [this] { return holding; });
}

void ChipSim::releaseHeld()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        holdRelease = true;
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
    if (!devOk(d))
        return 0;
    switch (unitType) {
    case QV_VC_UNIT_ALM:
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
    int ch = qv_vc_req_node(req) == 0 ? static_cast<const qv_vc_line*>(record)->ch : -1;
    for (size_t i = 0; i < failRules.size(); ++i) {
        const FailRule& r = failRules[i];
        if (r.req != req || (r.ch >= 0 && r.ch != ch))
            continue;
        if (!r.always)
            failRules.erase(failRules.begin() + static_cast<long>(i));
        return true;
    }
    return false;
}

int ChipSim::request(int handle, qv_vc_req req, void* record, size_t size, const void* data,
                     uint32_t length)
{
    if (inFlight.fetch_add(1) > 0)
        interleavedCount++;
    long delay;
    {
        std::lock_guard<std::mutex> guard(mutex);
        delay = delayUs;
    }
    if (delay > 0)
        usleep(static_cast<useconds_t>(delay));

    int result = -1;
    int err = 0;
    {
        std::unique_lock<std::mutex> lk(mutex);
        counters.requests++;
        bool known = req > QV_VC_REQ_NONE && req < QV_VC_REQ_COUNT;
        if (known)
            reqCounts[req]++;
        if (known && holdReq == req) {
            holdReq = QV_VC_REQ_NONE;
            holding = true;
            cond.notify_all();
            cond.wait(lk, [this] { return holdRelease; });
            holding = false;
        }
        auto h = handles.find(handle);
        tickLocked();
        if (h == handles.end()) {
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
        char text[96];
        if (known && record && size == qv_vc_record_size(req) && qv_vc_req_node(req) == 0) {
            auto* l = static_cast<const qv_vc_line*>(record);
            snprintf(text, sizeof text, "%s dev %u ch %u -> %d", qv_vc_req_name(req), l->dev, l->ch, result);
        } else {
            snprintf(text, sizeof text, "%s -> %d", known ? qv_vc_req_name(req) : "unknown", result);
        }
        logLocked(text);
        updateEventFdLocked();
    }
    cond.notify_all();
    inFlight.fetch_sub(1);
    if (result < 0)
        errno = err;
    return result;
}

void ChipSim::startRingingLocked(int ch)
{
    Line& l = lines[ch];
    if (l.offHook) {
        // Ringing an off-hook phone trips at once.
        l.ringing = false;
        l.ringTrips++;
        return;
    }
    uint32_t bits = l.cadenceSet ? l.cadence.periodicBits + l.cadence.initialBits : 120;
    long long cycle = static_cast<long long>(bits) * 50;
    l.ringing = true;
    l.ringEnd = l.maxRings > 0 && cycle > 0 ? nowLocked() + cycle * l.maxRings : -1;
}

int ChipSim::handleRequestLocked(int node, qv_vc_req req, void* record, const void* data,
                                 uint32_t length)
{
    (void)node;
    auto& hdr = as<qv_vc_line>(record);
    switch (req) {
    // ---- chip and start-up
    case QV_VC_FW_STATE_GET:
        if (!devOk(hdr.dev))
            return -1;
        as<qv_vc_value>(record).value = 1;
        return 0;
    case QV_VC_DEV_START: {
        auto& r = as<qv_vc_dev_start>(record);
        if (!devOk(r.dev) || r.start != 1)
            return -1;
        dev[r.dev].started = true;
        return 0;
    }
    case QV_VC_CAP_QUERY: {
        auto& r = as<qv_vc_cap>(record);
        if (!devOk(r.dev))
            return -1;
        if (r.type == QV_VC_CAP_DEVTYPE)
            return r.value == QV_VC_DEV_SVIP ? 1 : 0;
        switch (r.type) {
        case QV_VC_CAP_PCM: case QV_VC_CAP_DATA: case QV_VC_CAP_PHONE:
        case QV_VC_CAP_SIGDET: case QV_VC_CAP_SIGGEN: case QV_VC_CAP_LEC:
            break;
        default:
            return -1;
        }
        uint32_t count = std::min<uint32_t>(dev[r.dev].caps[r.type], 255);
        r.value = count;
        return count ? 1 : 0;
    }
    case QV_VC_COEF_DOWNLOAD: {
        auto& r = as<qv_vc_coef>(record);
        if (!lineOk(record) || r.length == 0 || r.length != length || !data)
            return -1;
        lines[r.ch].coefBytes = r.length;
        return 0;
    }
    case QV_VC_LINE_CALIBRATE:
        if (!lineOk(record))
            return -1;
        lines[hdr.ch].calibrated = true;
        queueEventLocked(QV_VC_UNIT_ALM, 0, hdr.ch, QV_VC_EV_CALIBRATION_END, 0);
        return 0;
    case QV_VC_PCM_IF_CFG: {
        auto& r = as<qv_vc_pcm_if>(record);
        if (!devOk(r.dev) || r.index > 3)
            return -1;
        dev[r.dev].pcmIf[r.index] = r;
        return 0;
    }
    case QV_VC_CID_CFG: {
        auto& r = as<qv_vc_cid_cfg>(record);
        if (!lineOk(record) || r.standard > 4)
            return -1;
        lines[r.ch].cidCfgSet = true;
        lines[r.ch].cidStandard = r.standard;
        return 0;
    }
    // ---- events
    case QV_VC_EVENT_ENABLE:
    case QV_VC_EVENT_DISABLE: {
        auto& r = as<qv_vc_event>(record);
        if (r.id == 0)
            return -1;
        EvKey key{0, QV_VC_ANY, QV_VC_ANY, r.id};
        if (r.dev != QV_VC_ANY || r.ch != QV_VC_ANY) {
            int cls = r.module == QV_VC_UNIT_COD ? QV_VC_UNIT_COD
                      : r.module == QV_VC_UNIT_PCM ? QV_VC_UNIT_PCM : QV_VC_UNIT_ALM;
            if (r.ch >= unitCount(r.dev, cls))
                return -1;
            key = EvKey{cls, r.dev, r.ch, r.id};
        }
        if (req == QV_VC_EVENT_ENABLE)
            enabled[key] = r.data & (QV_VC_EVDATA_LOCAL | QV_VC_EVDATA_NETWORK);
        else
            enabled.erase(key);
        return 0;
    }
    case QV_VC_EVENT_FETCH: {
        auto& r = as<qv_vc_event>(record);
        bool any = r.dev == QV_VC_ANY && r.ch == QV_VC_ANY;
        auto match = [&](const qv_vc_event& e) { return any || (e.dev == r.dev && e.ch == r.ch); };
        auto it = std::find_if(events.begin(), events.end(), match);
        uint16_t dv = r.dev, c = r.ch;
        r = qv_vc_event{};
        if (it == events.end()) {
            r.dev = dv;
            r.ch = c;
            return 0;
        }
        r = *it;
        events.erase(it);
        size_t more = static_cast<size_t>(std::count_if(events.begin(), events.end(), match));
        r.more = static_cast<uint16_t>(std::min<size_t>(more, 0xffff));
        return 0;
    }
    case QV_VC_DETECT_ENABLE:
    case QV_VC_DETECT_DISABLE: {
        auto& r = as<qv_vc_detect>(record);
        if (!lineOk(record) || r.count == 0 || r.count > QV_VC_DETECT_MAX)
            return -1;
        for (int i = 0; i < r.count; ++i) {
            if (r.entries[i].id == 0)
                return -1;
        }
        for (int i = 0; i < r.count; ++i) {
            EvKey key{QV_VC_UNIT_ALM, 0, r.ch, r.entries[i].id};
            if (req == QV_VC_DETECT_ENABLE)
                enabled[key] = r.entries[i].flags & (QV_VC_EVDATA_LOCAL | QV_VC_EVDATA_NETWORK);
            else
                enabled.erase(key);
        }
        return 0;
    }
    // ---- analog line
    case QV_VC_LINE_MODE_SET: {
        auto& r = as<qv_vc_value>(record);
        if (!lineOk(record))
            return -1;
        if (r.value != QV_VC_LINE_ACTIVE && r.value != QV_VC_LINE_ACTIVE_REVERSED &&
            r.value != QV_VC_LINE_STANDBY && r.value != QV_VC_LINE_DISABLED)
            return -1;
        lines[r.ch].mode = r.value;
        if (r.value == QV_VC_LINE_DISABLED)
            lines[r.ch].ringing = false; // no feed, no ringing
        return 0;
    }
    case QV_VC_HOOK_GET: {
        auto& r = as<qv_vc_value>(record);
        if (!lineOk(record))
            return -1;
        // An on-hook still within the flash window reads off hook.
        r.value = lines[r.ch].offHook || lines[r.ch].onhookPending ? 1 : 0;
        return 0;
    }
    case QV_VC_LINE_TIMING_SET: {
        auto& r = as<qv_vc_line_timing>(record);
        if (!lineOk(record) || r.kind > QV_VC_TIMING_FLASH || r.minMs > r.maxMs || r.maxMs > 60000)
            return -1;
        lines[r.ch].timing[r.kind][0] = r.minMs;
        lines[r.ch].timing[r.kind][1] = r.maxMs;
        return 0;
    }
    case QV_VC_LINE_GAIN_SET: {
        auto& r = as<qv_vc_line_gain>(record);
        if (!lineOk(record) || r.rxDb < -24 || r.rxDb > 24 || r.txDb < -24 || r.txDb > 24)
            return -1;
        lines[r.ch].rxGain = r.rxDb;
        lines[r.ch].txGain = r.txDb;
        return 0;
    }
    case QV_VC_RING_CADENCE_SET: {
        auto& r = as<qv_vc_ring_cadence>(record);
        if (!lineOk(record) || r.periodicBits == 0 || r.periodicBits > 320 || r.initialBits > 320)
            return -1;
        lines[r.ch].cadence = r;
        lines[r.ch].cadenceSet = true;
        return 0;
    }
    case QV_VC_RING_MAX_SET:
        if (!lineOk(record))
            return -1;
        lines[hdr.ch].maxRings = as<qv_vc_value>(record).value;
        return 0;
    case QV_VC_RING_START:
        if (!lineOk(record))
            return -1;
        startRingingLocked(hdr.ch);
        return 0;
    case QV_VC_RING_STOP:
        if (!lineOk(record))
            return -1;
        lines[hdr.ch].ringing = false;
        lines[hdr.ch].ringEnd = -1;
        return 0;
    case QV_VC_TONE_TABLE_SET: {
        auto& r = as<qv_vc_tone>(record);
        if (r.index == 0 || r.index > 255 || (r.format != 1 && r.format != 2))
            return -1;
        if (r.format == 2 && (r.composedCount == 0 || r.composedCount > QV_VC_TONE_COMPOSED_MAX))
            return -1;
        toneTable[r.index] = r;
        return 0;
    }
    case QV_VC_TONE_PLAY:
    case QV_VC_TONE_STOP: {
        auto& r = as<qv_vc_tone_play>(record);
        if (r.unitType < QV_VC_UNIT_ALM || r.unitType > QV_VC_UNIT_COD ||
            r.ch >= unitCount(r.dev, r.unitType))
            return -1;
        auto key = std::make_tuple(static_cast<int>(r.dev), r.unitType, static_cast<int>(r.ch));
        uint32_t dirs = r.dir & (QV_VC_TONE_DIR_LOCAL | QV_VC_TONE_DIR_NETWORK);
        if (req == QV_VC_TONE_PLAY) {
            if (dirs == 0 || r.index <= 0 ||
                (!builtinDtmfTone(r.index) && toneTable.count(static_cast<uint32_t>(r.index)) == 0))
                return -1;
            tones[key] = Tone{r.index, dirs};
            return 0;
        }
        auto it = tones.find(key);
        if (it != tones.end() && (r.index == 0 || r.index == it->second.index)) {
            it->second.dir &= ~dirs;
            if (it->second.dir == 0)
                tones.erase(it);
        }
        return 0;
    }
    case QV_VC_CID_SEND: {
        auto& r = as<qv_vc_cid_msg>(record);
        if (!lineOk(record) || r.count == 0 || r.count > QV_VC_CID_ELEMENTS_MAX || r.hookMode > 1 ||
            (r.msgType != 128 && r.msgType != 130))
            return -1;
        Line& l = lines[r.ch];
        // On-hook transmission needs the phone on hook, call waiting needs it off hook.
        if ((r.hookMode == 0) == (l.offHook || l.onhookPending))
            return -1;
        CidSent c;
        c.hookMode = r.hookMode;
        c.msgType = r.msgType;
        for (uint32_t i = 0; i < r.count; ++i) {
            const qv_vc_cid_element& e = r.elements[i];
            switch (e.type) {
            case QV_VC_CID_NUMBER:
            case QV_VC_CID_NAME:
                if (e.length > sizeof e.text)
                    return -1;
                (e.type == QV_VC_CID_NUMBER ? c.number : c.name).assign(e.text, e.length);
                break;
            case QV_VC_CID_NUMBER_ABSENT: c.numberAbsent = true; break;
            case QV_VC_CID_NAME_ABSENT: c.nameAbsent = true; break;
            case QV_VC_CID_DATETIME:
                c.month = static_cast<int>(e.month);
                c.day = static_cast<int>(e.day);
                c.hour = static_cast<int>(e.hour);
                c.minute = static_cast<int>(e.minute);
                break;
            case QV_VC_CID_MWI: c.mwi = e.value ? 1 : 0; break;
            default: return -1;
            }
        }
        l.cidSent.push_back(c);
        while (l.cidSent.size() > 8)
            l.cidSent.pop_front();
        if (r.hookMode == 0 && r.msgType == 128)
            startRingingLocked(r.ch);
        return 0;
    }
    case QV_VC_LAMP_GET:
        if (!lineOk(record))
            return -1;
        as<qv_vc_value>(record).value = lines[hdr.ch].lamp ? 1 : 0;
        return 0;
    case QV_VC_LAMP_SET: {
        auto& r = as<qv_vc_value>(record);
        if (!lineOk(record) || r.value > 1)
            return -1;
        lines[r.ch].lamp = r.value == 1;
        return 0;
    }
    // ---- coders
    case QV_VC_JB_SET: {
        auto& r = as<qv_vc_jb>(record);
        if (!coderOk(record) || r.minimum > r.maximum)
            return -1;
        coders[r.ch].jb = r;
        coders[r.ch].jbSet = true;
        return 0;
    }
    case QV_VC_VAD_SET: {
        auto& r = as<qv_vc_value>(record);
        if (!coderOk(record) || r.value > 1)
            return -1;
        coders[r.ch].vad = r.value == 1;
        return 0;
    }
    case QV_VC_LEC_SET: {
        auto& r = as<qv_vc_lec>(record);
        if (!devOk(r.dev) || r.on > 1)
            return -1;
        if (r.ch >= std::max(unitCount(r.dev, QV_VC_UNIT_ALM), unitCount(r.dev, QV_VC_UNIT_PCM)))
            return -1;
        lec[{r.dev, r.ch}] = r.on == 1;
        return 0;
    }
    case QV_VC_RFC2833_SEND: {
        auto& r = as<qv_vc_rfc2833>(record);
        if (!coderOk(record) || r.event > 16)
            return -1;
        coders[r.ch].rfc2833Sent++;
        return 0;
    }
    case QV_VC_PAYLOAD_TABLE_SET:
        if (!coderOk(record))
            return -1;
        coders[hdr.ch].payload = as<qv_vc_payload_table>(record);
        coders[hdr.ch].payloadSet = true;
        return 0;
    case QV_VC_RTP_CFG_SET: {
        auto& r = as<qv_vc_rtp_cfg>(record);
        if (!coderOk(record) || !validTxMode(r.eventMode))
            return -1;
        coders[r.ch].rtp = r;
        coders[r.ch].rtpSet = true;
        return 0;
    }
    case QV_VC_DTMF_TX_SET: {
        auto& r = as<qv_vc_value>(record);
        if (!coderOk(record) || !validTxMode(r.value))
            return -1;
        coders[r.ch].dtmfTx = r.value;
        return 0;
    }
    case QV_VC_ENC_CFG_SET: {
        auto& r = as<qv_vc_enc_cfg>(record);
        if (!coderOk(record) || !validCoderCode(r.coder) || !validPtimeCode(r.ptime) || r.packing > 1)
            return -1;
        coders[r.ch].enc = r;
        coders[r.ch].encSet = true;
        return 0;
    }
    case QV_VC_DEC_CFG_SET: {
        auto& r = as<qv_vc_dec_cfg>(record);
        if (!coderOk(record) || r.packing > 1)
            return -1;
        coders[r.ch].dec = r;
        return 0;
    }
    case QV_VC_CODER_ADDR_SET:
        if (!coderOk(record))
            return -1;
        coders[hdr.ch].addr = as<qv_vc_coder_addr>(record);
        coders[hdr.ch].addrSet = true;
        return 0;
    case QV_VC_SRTP_KEY_SET: {
        auto& r = as<qv_vc_srtp_key>(record);
        if (!coderOk(record) || r.dir > 1 || r.part > 1)
            return -1;
        coders[r.ch].srtpKeySet[r.dir][r.part] = true;
        return 0;
    }
    case QV_VC_SRTP_CFG_SET: {
        auto& r = as<qv_vc_srtp_cfg>(record);
        if (!coderOk(record) || r.on > 1)
            return -1;
        Coder& c = coders[r.ch];
        if (r.on) {
            bool keys = c.srtpKeySet[0][0] && c.srtpKeySet[0][1] && c.srtpKeySet[1][0] && c.srtpKeySet[1][1];
            if (!keys || (r.tagLen != 4 && r.tagLen != 10))
                return -1;
            c.srtp = r;
        } else {
            c.srtp = qv_vc_srtp_cfg{};
            memset(c.srtpKeySet, 0, sizeof c.srtpKeySet);
        }
        return 0;
    }
    case QV_VC_CODER_GAIN_SET: {
        auto& r = as<qv_vc_coder_gain>(record);
        if (!coderOk(record) || r.encDb < -24 || r.encDb > 24 || r.decDb < -24 || r.decDb > 24)
            return -1;
        coders[r.ch].encGain = r.encDb;
        coders[r.ch].decGain = r.decDb;
        return 0;
    }
    case QV_VC_ENC_START:
    case QV_VC_ENC_STOP:
    case QV_VC_DEC_START:
    case QV_VC_DEC_STOP: {
        if (!coderOk(record))
            return -1;
        Coder& c = coders[hdr.ch];
        bool on = req == QV_VC_ENC_START || req == QV_VC_DEC_START;
        if (on && c.t38Running)
            return -1; // a coder in fax relay carries no voice
        if (req == QV_VC_ENC_START || req == QV_VC_ENC_STOP)
            c.encRunning = on;
        else
            c.decRunning = on;
        if (on && req == QV_VC_ENC_START)
            c.sent = 0;
        return 0;
    }
    case QV_VC_RTP_STATS_GET: {
        auto& r = as<qv_vc_rtp_stats>(record);
        if (!coderOk(record))
            return -1;
        const Coder& c = coders[r.ch];
        r.sent = c.sent;
        r.lost24 = c.lost24 & 0xffffffu;
        r.jitter = c.jitter;
        return 0;
    }
    case QV_VC_FAX_DATAPUMP_SET:
        if (!coderOk(record))
            return -1;
        coders[hdr.ch].datapumpSet = true;
        return 0;
    case QV_VC_FAX_CFG_SET: {
        auto& r = as<qv_vc_fax_cfg>(record);
        if (!coderOk(record) || (r.ecMode != 0 && r.ecMode != 2))
            return -1;
        coders[r.ch].faxCfgSet = true;
        return 0;
    }
    case QV_VC_T38_START: {
        auto& r = as<qv_vc_t38>(record);
        Coder* c = coderOk(record) ? &coders[r.ch] : nullptr;
        if (!c || !c->datapumpSet || !c->faxCfgSet || (r.tcf != 1 && r.tcf != 2) || r.ec > 1 ||
            r.maxBitRate == 0 || r.maxBitRate > 14400 || c->encRunning || c->decRunning)
            return -1;
        c->t38 = r;
        c->t38Running = true;
        return 0;
    }
    case QV_VC_T38_STOP:
        if (!coderOk(record))
            return -1;
        coders[hdr.ch].t38Running = false;
        return 0;
    // ---- resource units
    case QV_VC_MAP_ALM_ADD:
    case QV_VC_MAP_ALM_REMOVE:
    case QV_VC_MAP_COD_ADD:
    case QV_VC_MAP_COD_REMOVE:
    case QV_VC_MAP_PCM_ADD:
    case QV_VC_MAP_PCM_REMOVE: {
        auto& r = as<qv_vc_map>(record);
        int srcType = req <= QV_VC_MAP_ALM_REMOVE ? QV_VC_UNIT_ALM
                      : req <= QV_VC_MAP_COD_REMOVE ? QV_VC_UNIT_COD : QV_VC_UNIT_PCM;
        int dstType;
        switch (r.dstType) {
        case QV_VC_MAPDST_COD: dstType = QV_VC_UNIT_COD; break;
        case QV_VC_MAPDST_PCM: dstType = QV_VC_UNIT_PCM; break;
        case QV_VC_MAPDST_ALM: dstType = QV_VC_UNIT_ALM; break;
        default: return -1;
        }
        if (!devOk(r.dev) || r.ch >= unitCount(r.dev, srcType) || r.dstCh >= unitCount(r.dev, dstType) ||
            (srcType == dstType && r.ch == r.dstCh))
            return -1;
        // A mapping joins two units both ways: removing it names either end
        // as the source.
        MapEdge e{r.dev, srcType, r.ch, dstType, r.dstCh};
        auto same = [&](const MapEdge& m) {
            return m.dev == e.dev && ((m.srcType == e.srcType && m.srcCh == e.srcCh && m.dstType == e.dstType &&
                                       m.dstCh == e.dstCh) ||
                                      (m.srcType == e.dstType && m.srcCh == e.dstCh && m.dstType == e.srcType &&
                                       m.dstCh == e.srcCh));
        };
        auto it = std::find_if(mapList.begin(), mapList.end(), same);
        bool add = req == QV_VC_MAP_ALM_ADD || req == QV_VC_MAP_COD_ADD || req == QV_VC_MAP_PCM_ADD;
        if (add) {
            if (it != mapList.end())
                return -1;
            mapList.push_back(e);
        } else {
            if (it == mapList.end())
                return -1;
            mapList.erase(it);
        }
        return 0;
    }
    case QV_VC_PCM_CFG_SET: {
        auto& r = as<qv_vc_pcm_cfg>(record);
        if (!devOk(r.dev) || r.ch >= unitCount(r.dev, QV_VC_UNIT_PCM) || r.highway > 3 || r.slotTx > 255 ||
            r.slotRx > 255)
            return -1;
        PcmChan& p = pcm[{r.dev, r.ch}];
        if (p.active)
            return -1; // reconfiguring a running channel is refused
        p.cfg = r;
        p.cfgSet = true;
        return 0;
    }
    case QV_VC_PCM_ACTIVATE: {
        auto& r = as<qv_vc_value>(record);
        if (!devOk(r.dev) || r.ch >= unitCount(r.dev, QV_VC_UNIT_PCM) || r.value > 1)
            return -1;
        PcmChan& p = pcm[{r.dev, r.ch}];
        if (r.value == 0) {
            p.active = false;
            return 0;
        }
        if (!p.cfgSet)
            return -1;
        for (auto& o : pcm) {
            if (&o.second == &p || !o.second.active)
                continue;
            if (o.second.cfg.highway == p.cfg.highway && o.second.cfg.slotTx == p.cfg.slotTx) {
                counters.doubleBooked++;
                return -1;
            }
        }
        p.active = true;
        return 0;
    }
    // ---- NAT
    case QV_VC_NAT_RULE_ADD:
    case QV_VC_NAT_RULE_REMOVE: {
        auto& r = as<qv_vc_nat_rule>(record);
        uint16_t port = ntohs(r.port);
        if (port == 0)
            return -1;
        if (req == QV_VC_NAT_RULE_ADD) {
            natRules[port] = r;
            return 0;
        }
        return natRules.erase(port) ? 0 : -1;
    }
    default:
        return -1;
    }
}
