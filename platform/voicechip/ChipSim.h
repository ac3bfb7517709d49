// The simulated voice chip: up to 16 analog lines and 32 coder channels on
// SVIP device 0 (more devices can be configured for the resource manager's
// PCM and DSP units), the tone table, resource unit mappings, PCM links, NAT
// rules and the event queue, driven through the driver interface of
// qv_voicechip.h on one side and through text control lines (the phones, and
// tests) on the other.
//
// The daemon qv_chipsim serves one instance over UNIX sockets; unit tests may
// run one in-process and make the driver library use it:
//
//   ChipSim sim;
//   sim.installLocal();                      // qv_vc_open() now reaches `sim`
//   int fd = qv_vc_open(QV_VC_NODE_VOICE);
//   sim.control("phone 4 offhook");          // "ok"
//   ...
//   ChipSim::uninstallLocal();
//
// Behaviour relied upon by the device layer and its tests:
// - the event descriptor is readable exactly while events are queued;
// - an event is queued only while it is enabled (per line, detector or coder);
// - a short on-hook is classified by the line's hook timing windows: shorter
//   than the flash minimum is ignored, within the flash window it is a flash,
//   longer is an on-hook (reported once the flash window has passed);
// - an off-hook while ringing trips the ring;
// - requests are processed one at a time; a request arriving while another
//   is still in progress is counted as interleaved (stats().interleaved);
// - any request can be made to refuse once or always (control "fail ...").
//
// Observing a start-up: the chip keeps a trace of every request (with its
// record decoded) from the last firmware state query on, which is the first
// request of a start-up ("chip trace"); per line the coefficients received,
// the calibration with the result a test chose ("phone N calibration"), the
// caller-ID standard, hook timing and gains ("phone N show"), and the line
// mode history with times ("phone N history"); the decoded tone table ("chip
// tones"); per coder the RFC 2833 events sent with their durations.
//
// Media (ChipSimMedia.cpp): a running encoder sends real RTP, one frame
// per packet time, from the WAN address and port 50000 + coder to the far
// end of its address record, with the payload number, first sequence number,
// SSRC and first timestamp it was given, RFC 2833 events when asked, and
// SRTP with the loaded keys and tag length (libsrtp2). WAN traffic flows only
// while a NAT rule for the coder's port is installed: the rule binds the
// coder's port on the WAN address (packets of a coder without rule are
// counted as blocked). A far end on the chip itself (chip device 0 with a
// coder port: a hot line, or another port reached through the own WAN
// address) is reached through that port on the WAN, so tshark on lo sees it.
// A prompt stream (far end the host end of the internal link) sends to the
// host's prompt socket and counts what comes back. A running decoder counts
// what arrives; the statistics answer from these counts. One thread carries
// the media of every coder. Packets go only to loopback addresses, or
// anywhere inside a network namespace other than the host's (a test's);
// others are counted as refused.
//
// Thread safety: every public member may be called from any thread.
#pragma once

#include "qv_voicechip.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

class ChipSim {
public:
    // The name of a line mode as views and logs print it ("ACTIVE", "?" for
    // an unknown one).
    static const char* lineModeName(uint32_t mode);
    static constexpr int kLines = 16;
    static constexpr int kCoders = 32;
    static constexpr int kMaxDevices = 4;
    static constexpr size_t kMaxControlLine = 255;

    ChipSim();
    ~ChipSim();
    ChipSim(const ChipSim&) = delete;
    ChipSim& operator=(const ChipSim&) = delete;

    // ---- driver side ----
    // Opens a handle on a node ("/dev/svip" or "/dev/svip_nat"); -1 unknown.
    int openHandle(const char* node);
    void closeHandle(int handle);
    // The event descriptor (owned by the chip; dup it to hand it out).
    int eventFd() const { return evfd; }
    // One request on a handle; record is `size` bytes (checked).
    int request(int handle, qv_vc_req req, void* record, size_t size, const void* data,
                uint32_t length);

    // Makes qv_vc_open() of this process reach this chip / the daemon again.
    void installLocal();
    static void uninstallLocal();

    // ---- control side ----
    // Runs one control line (no newline). The reply is zero or more text
    // lines followed by a last line "ok" or "error: <reason>"; every line ends
    // with '\n'. A line that fails changes nothing. A phone action on a line
    // whose feed is DISABLED is carried out and its reply holds a line
    // "note: the line of phone N is disabled (...)".
    std::string control(const std::string& line);

    // ---- time ----
    // Hook classification and ring counts follow a clock in milliseconds:
    // the monotonic clock, or a manual one that only advanceClock() moves.
    void setManualClock(bool manual);
    void advanceClock(long ms); // also runs what became due
    // Runs what is due (pending on-hooks, finished rings).
    void tick();
    // Starts / stops a thread that calls tick() when something is due (the
    // daemon runs one; in-process tests may use the manual clock instead).
    void startTicker();
    void stopTicker();

    // ---- inspection and test hooks ----
    struct Stats {
        long requests = 0;
        long refused = 0;
        long interleaved = 0;  // requests that arrived while another was in progress
        long doubleBooked = 0; // PCM activations refused for a timeslot in use
        int handlesVoice = 0;
        int handlesNat = 0;
        int eventsQueued = 0;
    };
    Stats stats();
    long requestCount(qv_vc_req req);

    struct MapEdge {
        int dev;
        int srcType; // QV_VC_UNIT_*
        int srcCh;
        int dstType; // QV_VC_UNIT_*
        int dstCh;
        bool operator<(const MapEdge& o) const
        {
            return std::tie(dev, srcType, srcCh, dstType, dstCh) <
                   std::tie(o.dev, o.srcType, o.srcCh, o.dstType, o.dstCh);
        }
    };
    std::vector<MapEdge> maps();
    // The start-up trace: one line per request since the last firmware state
    // query, as "chip trace" prints them (without the final "ok").
    std::vector<std::string> startupTrace();
    // A line's mode changes, oldest first: (chip clock in ms, QV_VC_LINE_*).
    std::vector<std::pair<long long, int>> lineModeHistory(int ch);
    // A tone-table entry; false when the index was never loaded.
    bool toneEntry(int index, qv_vc_tone* out);
    // RFC 2833 events a coder sent, oldest first: (event, duration byte).
    std::vector<std::pair<uint32_t, int>> rfc2833Sent(int coder);
    // Whether event id is enabled for a unit (module class: QV_VC_UNIT_ALM for
    // lines and detectors, QV_VC_UNIT_COD for coders), and its flags.
    bool eventEnabled(int unitType, int dev, int ch, uint32_t id, uint32_t* flags = nullptr);
    int lineMode(int ch);
    // PCM channels currently active: (dev, ch) -> {highway, slotTx, slotRx}.
    std::map<std::pair<int, int>, std::tuple<int, int, int>> activePcm();

    // Media counters of a coder (ChipSimMedia.cpp).
    struct MediaCounts {
        uint32_t sent = 0;        // packets the encoder produced this session
        bool countHeld = false;   // a test set `sent`: the encoder sends nothing more until its next start
        uint64_t received = 0;    // packets the decoder took
        uint64_t badReceived = 0; // not RTP, or SRTP that did not unprotect
        uint64_t blocked = 0;     // produced without a NAT rule to carry them
        uint64_t refused = 0;     // far end not reachable from here
        uint64_t ignored = 0;     // arrived while the decoder was stopped
        uint64_t events = 0;      // RFC 2833 packets sent
        int32_t lost = 0;
        uint32_t jitter = 0;
        bool wanBound = false;    // the NAT rule's port is bound on the WAN address
    };
    MediaCounts mediaCounts(int coder);
    // The WAN address the media use (network byte order): the WAN device's,
    // or on loopback the simulation's own (store key "wan_address",
    // qv_loopback_wan_address); 0 when unknown.
    uint32_t wanAddress();

    // Makes the next request of kind `req` wait inside the chip (in progress)
    // until releaseHeld(); waitHeld() waits until one is waiting.
    void holdNext(qv_vc_req req);
    bool waitHeld(int timeoutMs);
    void releaseHeld();

private:
    struct CidSent {
        uint32_t hookMode = 0;
        uint32_t msgType = 0;
        std::string number;
        std::string name;
        bool numberAbsent = false;
        bool nameAbsent = false;
        int month = 0, day = 0, hour = 0, minute = 0;
        int mwi = -1;
    };
    struct Tone {
        int index = 0;
        uint32_t dir = 0;
    };
    struct Line {
        bool offHook = false;
        bool onhookPending = false; // on hook, not yet classified
        long long onhookAt = 0;
        uint32_t mode = QV_VC_LINE_DISABLED;
        uint32_t timing[3][2] = {{40, 41}, {400, 401}, {80, 200}}; // off-hook, on-hook, flash
        int rxGain = 0, txGain = 0;
        qv_vc_ring_cadence cadence{};
        bool cadenceSet = false;
        uint32_t maxRings = 0;
        bool ringing = false;
        long long ringEnd = -1;
        int ringTrips = 0;
        bool lamp = false;
        bool calibrated = false;
        // What the next calibration reports: ok, an error, or no result.
        enum Calibration { CAL_OK, CAL_ERROR, CAL_SILENT } calibration = CAL_OK;
        std::string calibrationResult = "not-run"; // of the last calibration
        uint32_t coefBytes = 0;
        std::string coefTag; // first line of the coefficients received
        bool cidCfgSet = false;
        uint32_t cidStandard = 0;
        qv_vc_cid_cfg cidCfg{};
        bool timingSet = false;
        bool gainSet = false;
        std::deque<std::pair<long long, uint32_t>> modeHistory; // newest last, at most 32
        std::deque<CidSent> cidSent; // newest last, at most 8
    };
    struct Coder {
        qv_vc_payload_table payload{};
        bool payloadSet = false;
        qv_vc_rtp_cfg rtp{};
        bool rtpSet = false;
        uint32_t dtmfTx = 0;
        qv_vc_enc_cfg enc{};
        bool encSet = false;
        qv_vc_dec_cfg dec{};
        bool encRunning = false;
        bool decRunning = false;
        qv_vc_coder_addr addr{};
        bool addrSet = false;
        bool srtpKeySet[2][2] = {{false, false}, {false, false}};
        qv_vc_srtp_cfg srtp{};
        qv_vc_jb jb{};
        bool jbSet = false;
        bool vad = false;
        int encGain = 0, decGain = 0;
        bool datapumpSet = false;
        qv_vc_fax_datapump datapump{};
        bool faxCfgSet = false;
        qv_vc_fax_cfg faxCfg{};
        qv_vc_t38 t38{};
        bool t38Running = false;
        uint32_t rfc2833Sent = 0;
        std::deque<std::pair<uint32_t, uint8_t>> rfc2833Events; // newest last, at most 16
        // SRTP keys as loaded: [direction][part], salt in the first 14 bytes.
        uint8_t srtpKey[2][2][16] = {};
        // Media (ChipSimMedia.cpp).
        MediaCounts media;
        int wanSock = -1;           // WAN:port while the NAT rule is installed
        int linkSock = -1;          // chip link end:port while a prompt stream runs
        long long nextSendNs = 0;   // monotonic
        uint16_t seq = 0;
        uint32_t timestamp = 0;
        bool firstPacket = true;
        std::deque<std::pair<uint32_t, uint8_t>> pendingEvents; // RFC 2833 to send
        int eventPackets = 0;       // packets of the current event sent
        uint32_t eventTimestamp = 0;
        bool recvSeqValid = false;
        uint16_t maxSeq = 0;
        uint32_t cycles = 0;
        uint32_t baseSeq = 0;
        long long lastTransit = 0;
        bool transitValid = false;
        double jitterEstimate = 0;
        void* srtpTx = nullptr;     // srtp_t
        void* srtpRx = nullptr;
        uint64_t promptReturned = 0;
    };
    struct Device {
        bool started = false;
        uint32_t caps[16] = {}; // by capability type
        qv_vc_pcm_if pcmIf[4]{};
    };
    struct PcmChan {
        bool cfgSet = false;
        qv_vc_pcm_cfg cfg{};
        bool active = false;
    };
    struct EvKey {
        int cls; // QV_VC_UNIT_ALM (lines, detectors), _PCM, _COD
        int dev;
        int ch;
        uint32_t id;
        bool operator<(const EvKey& o) const
        {
            return std::tie(cls, dev, ch, id) < std::tie(o.cls, o.dev, o.ch, o.id);
        }
    };
    struct FailRule {
        qv_vc_req req;
        int ch; // -1 any
        bool always;
    };

    // Everything below is guarded by `mutex`.
    void resetLocked(int devices);
    long long nowLocked() const;

    // Driver requests: one dispatcher, one handler per request family. Each
    // handler is given only requests of its family with a record of the
    // right size, and answers as request() does (0 or 1 done, -1 refused).
    template <class T>
    static T& as(void* record)
    {
        return *static_cast<T*>(record);
    }
    int handleRequestLocked(int node, qv_vc_req req, void* record, const void* data,
                            uint32_t length);
    int chipRequestLocked(qv_vc_req req, void* record);   // start-up, capabilities (ChipSim.cpp)
    int eventRequestLocked(qv_vc_req req, void* record);  // event and detector enables, fetch (ChipSim.cpp)
    int lineRequestLocked(qv_vc_req req, void* record, const void* data,
                          uint32_t length);               // analog lines (ChipSimLines.cpp)
    int cidSendLocked(qv_vc_cid_msg& r);
    int toneRequestLocked(qv_vc_req req, void* record);   // ChipSimTones.cpp
    int coderRequestLocked(qv_vc_req req, void* record);  // coder settings (ChipSimCoders.cpp)
    int streamRequestLocked(qv_vc_req req, void* record); // RTP, SRTP and fax streams (ChipSimCoders.cpp)
    int mapRequestLocked(qv_vc_req req, void* record);    // ChipSimMaps.cpp
    int pcmRequestLocked(qv_vc_req req, void* record);    // ChipSimPcm.cpp
    int natRequestLocked(qv_vc_req req, void* record);    // ChipSimNat.cpp
    bool injectedFailureLocked(qv_vc_req req, const void* record);
    void tickLocked();
    void updateEventFdLocked();
    void queueEventLocked(int cls, int dev, int ch, uint32_t id, uint32_t data);
    bool enabledLocked(int cls, int dev, int ch, uint32_t id, uint32_t* flags) const;
    void startRingingLocked(int ch);
    void logLocked(const std::string& text);
    // One request as the log and the trace print it (ChipSimTrace.cpp).
    std::string describeLocked(qv_vc_req req, const void* record, size_t size, int node, const void* data,
                               uint32_t length, int result) const;
    bool lineOk(const void* record) const;
    bool coderOk(const void* record) const;
    bool devOk(int dev) const { return dev >= 0 && dev < devices; }

    // Media (ChipSimMedia.cpp), mutex held unless said otherwise.
    void mediaStartLocked();                  // the media thread, once
    void mediaStop();                         // ends it (mutex not held)
    void mediaWakeLocked();
    void mediaRun();
    void openWanLocked(int coder);
    void closeWanLocked(int coder);
    void coderStartedLocked(int coder, bool encoder);
    void coderStoppedLocked(int coder);
    bool srtpOnLocked(int coder, uint32_t tagLen);
    void srtpOffLocked(int coder);
    void sendDueLocked(long long nowNs);
    void sendPacketLocked(int coder);
    void receiveLocked(int coder, bool link, const uint8_t* data, size_t len);
    // Takes what waits in the coder's sockets (before its decoder stops).
    void receiveQueuedLocked(int coder);
    bool promptStreamLocked(int coder) const;
    int unitCount(int dev, int unitType) const;

    // Control lines (ChipSimControl.cpp): one dispatcher, one handler per
    // command; each takes the whole line's words and gives the whole reply.
    std::string controlLocked(const std::vector<std::string>& words);
    std::string helpCommandLocked(const std::vector<std::string>& words);
    std::string phoneCommandLocked(const std::vector<std::string>& words);
    std::string coderCommandLocked(const std::vector<std::string>& words);
    std::string failCommandLocked(const std::vector<std::string>& words);
    std::string chipCommandLocked(const std::vector<std::string>& words);
    std::string phoneActionLocked(int ch, const std::vector<std::string>& words);
    std::string hookEventLocked(int ch, bool offHook);
    std::string flashLocked(int ch, long ms);
    std::string dialLocked(int ch, const std::string& digits, bool pulse);
    std::string faxLocked(int ch, const std::string& signal);
    std::string faultLocked(int ch, const std::string& name);
    std::string calibrationLocked(int ch, const std::string& result);

    // Views, as the control lines print them (ChipSimViews.cpp).
    std::string showPhoneLocked(int ch);
    std::string showCoderLocked(int coder);
    std::string showChipLocked();
    std::string showMapsLocked();
    std::string showEventsLocked();
    std::string showPcmLocked();
    std::string showNatLocked();
    std::string showStatsLocked();
    std::string showLogLocked();
    std::string showTraceLocked();
    std::string showTonesLocked();
    std::string showHistoryLocked(int ch);
    std::string toneTextLocked(int index);
    std::vector<int> codersOfLineLocked(int ch);

    std::mutex mutex;
    std::condition_variable cond;
    int evfd = -1;
    bool evSignalled = false;
    int devices = 1;
    Device dev[kMaxDevices];
    Line lines[kLines];
    Coder coders[kCoders];
    std::map<std::pair<int, int>, PcmChan> pcm; // (dev, ch)
    std::map<std::tuple<int, int, int>, Tone> tones; // (dev, unitType, ch) -> tone playing
    std::map<std::pair<int, int>, bool> lec;         // (dev, ch of carrying unit) -> on
    std::map<uint32_t, qv_vc_tone> toneTable;
    std::vector<MapEdge> mapList;
    std::map<EvKey, uint32_t> enabled; // -> direction flags
    std::deque<qv_vc_event> events;
    std::map<uint16_t, qv_vc_nat_rule> natRules; // by port, host order
    std::map<int, int> handles;                  // handle -> node
    int nextHandle = 1;
    std::vector<FailRule> failRules;
    std::deque<std::string> requestLog;
    std::vector<std::string> trace; // since the last firmware state query
    long traceDropped = 0;
    long reqCounts[QV_VC_REQ_COUNT] = {};
    Stats counters;
    long delayUs = 0;
    bool manualClock = false;
    long long manualNow = 0;
    qv_vc_req holdReq = QV_VC_REQ_NONE;
    bool holding = false;     // a request waits inside the chip
    bool holdRelease = false;
    std::atomic<int> inFlight{0};
    std::atomic<long> interleavedCount{0};
    std::thread ticker;
    bool tickerStop = false;
    // The media thread and its descriptors.
    std::thread mediaThread;
    bool mediaQuit = false;
    int epollFd = -1;
    int mediaWakeFd = -1;
    int mediaTimerFd = -1;
};
