// Vinetic: the front-end of the voice chip.
//
// One object owns the open voice device ("/dev/svip"), the per-port,
// per-call-channel and per-coder state of the voice device layer, and the
// virtual operations through which call control drives the analog lines and
// the media (the device interface). It is a singleton: call control's
// constructor creates it (getInstance detects the chip and starts it; when
// either fails the process exits with status -1), call control registers it
// with the event bus as the listener "Vinetic" and calls run() on its thread.
//
// Numbering: ports 0-15 are the analog lines, each with call channels 0 and
// 1; one chip (device 0) with 16 lines and 32 coders; coders 0-15 serve call
// channel 0 of ports 0-15, coders 16-31 call channel 1. A port's device and
// line channel come from VineticRM::getVineticPhone, which has no record for
// a port of 16 or more; every operation taking a port refuses such a port.
//
// Start-up here opens the device, starts the chip resource manager and gives
// every port its resources (two VoIP ids with coders, a connection, a signal
// detector with DTMF and pulse digits, a generator and the echo canceller).
// Deleting the singleton puts every line into DISABLED, gives every port's
// resources back, deletes the resource manager and closes the device.
//
// Concurrency: `deviceLock` (VineticLock::mutex(), recursive) serialises the
// driver, the chip resource manager and this object's tables. Every public
// operation holds it for its whole body; run() takes it only once the device
// is readable, never while it waits. Code holding it may post events and log,
// but never takes a lock of call control or signalling control.
#pragma once

#include "EventListener.h"
#include "PMutex.h"
#include "VineticRM.h"

#include <cstdint>
#include <ctime>

class Vinetic : public EventListener {
public:
    static constexpr int CHIPS = 1;
    static constexpr int PORTS = 16;
    static constexpr int LINES_PER_CHIP = 16;
    static constexpr int CODERS_PER_CHIP = 32;
    // Longest wait of one poll step, in milliseconds.
    static constexpr int POLL_WAIT_MS = 3000;
    // Pause of a poll step whose ready device gave no event, in milliseconds.
    static constexpr int IDLE_PAUSE_MS = 100;

    // Line feed of a chip line.
    enum LINE_STATUS {
        DISABLED = 0,
        STANDBY = 1,
        ACTIVE = 2,
        ACTIVE_REVERSED = 3,
        LINE_STATUS_COUNT // not a status
    };
    // "DISABLED", "STANDBY", "ACTIVE", "ACTIVE_REVERSED"; "unknown" for any
    // other value.
    static const char* lineStatusName(LINE_STATUS status);
    // Direction of a tone or a digit detector.
    enum TONE_DIRECTION {
        TONE_BOTH = 0,
        TONE_LOCAL = 1,   // towards the phone
        TONE_NETWORK = 2, // towards the far end
    };

    // The type of each port; every port is FXS (0).
    static const int port_type[PORTS];
    // The device lock (VineticLock::mutex()).
    static PMutex& deviceLock;

    // The singleton; created, detected and started on first use. Ends the
    // process with exit(-1) when there is no chip or it cannot be started.
    static Vinetic* getInstance();
    // Deletes the singleton (lines DISABLED, resources released, device
    // closed) and clears the pointer; nothing when there is none.
    static void deleteInstance();

    // ---- device interface (in this order) ----
    ~Vinetic() override;
    // The front-end's own event listener; it does not follow phone events yet.
    void processEvent(Event const* event) override;
    // One poll step on call control's thread: waits up to POLL_WAIT_MS for the
    // device, then reads every queued driver event. Events are not turned
    // into phone events yet: each is logged at debug priority and dropped, so
    // the driver's queue keeps draining. A ready device that gives no event
    // costs a pause of IDLE_PAUSE_MS. Returns the number of events read.
    virtual int run();
    // Stops the media of a port's call channel; keepLEC leaves the line echo
    // canceller as it is. No stream is started on the coders yet, so there is
    // nothing to stop.
    virtual void stopRTP(int port, int channel, bool keepLEC);
    // Start-up, a temporary stand-in (see Vinetic.cpp): opens the device,
    // starts the chip resource manager and takes the ports' resources. True
    // when that is done; false after a failure, with everything released.
    virtual int init();

    // Ends the current and every later poll wait at once (call control's
    // thread is stopping); run() still reads events already queued.
    void stop();

    // Releases everything the object holds: the result of closing the
    // device, -1 when it was not open.
    int cleanup();
    // The device descriptor (the same for every port and channel).
    int getFD(int port, int channel) const;
    // The port's entry of port_type; -1 for a port outside 0-15.
    int getPortType(int port);
    // Whether a chip has only 8 lines: never.
    bool isSVIP8(int chip);
    // Correction in 0.1 dB added to tone levels: none.
    int dBmAdjustment(bool);

    // Chip detection: sets `chips` (-1, then 1 once the device opens);
    // 0 when a chip was found, 1 when the device cannot be opened.
    static int resetAndDetect(int& chips);

    // Line feed of a chip line; true when the driver accepted it.
    bool setLineState(int device, int lineChannel, LINE_STATUS status);

    // The chip resources of the ports.
    bool resourcesGetCoders();
    bool resourcesGetAndEnableDigit(int port);
    bool resourcesReleaseCoder(int port);

private:
    Vinetic();
    Vinetic(const Vinetic&) = delete;
    Vinetic& operator=(const Vinetic&) = delete;

    static Vinetic* instance;

    int chipCount;
    int fd;
    bool mwiState[PORTS];
    bool rtpActive[CHIPS][CODERS_PER_CHIP];
    bool t38Active[CHIPS][CODERS_PER_CHIP];
    bool t38ErrorSeen[CHIPS][CODERS_PER_CHIP];
    bool faxPassThrough[PORTS][2];
    int ivrSocket[CHIPS][CODERS_PER_CHIP];
    int rxGain[CHIPS][LINES_PER_CHIP];
    int txGain[CHIPS][LINES_PER_CHIP];
    time_t onhookTimer[CHIPS][LINES_PER_CHIP];
    uint32_t rtpRandom[PORTS][2];
    uint16_t rtpSeqStart[PORTS][2];
    uint8_t wanMacAddr[6];
    uint32_t wanIPAddr;          // network byte order
    uint32_t chipIPAddr[CHIPS];  // network byte order
    bool fullCodecSupport[PORTS][2];
    bool inDisconnect[PORTS];
    VineticRM* vineticRM;
    bool ipAndMacSet;
    bool portFailed[PORTS];
    int ledState[PORTS];
    int lecUsers[PORTS];

    // Wakes the poll wait (stop); never drained once written.
    int wakeFd;
};
