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
// Where each part lives: start-up and chip detection in VineticStartup.cpp;
// the event poll, the front-end's own listener and the line primitives in
// VineticEvents.cpp; line signalling, detectors, LEDs and gains in
// VineticLine.cpp; tones and ring cadences in VineticTones.cpp; tone
// playback, ringing with caller ID, the call-waiting tone and message
// waiting in VineticTonePlay.cpp; jitter buffer, VAD, echo canceller and
// fax pass-through in VineticCoder.cpp; the coder configuration of a stream
// in VineticCoderConfig.cpp; RTP/SRTP, T.38, prompt streams and the hot line
// in VineticMedia.cpp; the NAT device and the WAN address in VineticNat.cpp;
// the rest here.
//
// Call control: the few calls back into call control (call status, new
// voice-mail count, message waiting, the negotiated SRTP status and key) go
// through DeviceCallControl, which call control installs before it creates
// the device.
//
// Concurrency: `deviceLock` (VineticLock::mutex(), recursive) serialises the
// driver, the chip resource manager and this object's tables. Every public
// operation holds it for its whole body; run() takes it only once the device
// is readable (and for its on-hook timer pass), never while it waits;
// currentDisconnect releases it for its sleep. Code holding it may post
// events and log, but never takes a lock of call control or signalling
// control: calls into call control are made after releasing it.
#pragma once

#include "EventListener.h"
#include "PMutex.h"
#include "RingCadence.h"
#include "SIPAccount.h"
#include "Tone.h"
#include "VineticRM.h"
#include "VineticRingCadence.h"
#include "VineticTone.h"
#include "dbgstream.h"

#include <cstdint>
#include <ctime>

class SDPMedia;
namespace vinetic {
struct CoderConfig;
}
class SDPPayload;
class Timer;

// Statistics of a coder's stream.
struct RTPStat {
    uint32_t sent;   // RTP packets sent in the current session
    int32_t lost;    // packets lost (24-bit counter, sign-extended)
    uint32_t jitter; // interarrival jitter as the chip reports it
};

class Vinetic : public EventListener {
public:
    static constexpr int CHIPS = 1;
    static constexpr int PORTS = 16;
    static constexpr int LINES_PER_CHIP = 16;
    static constexpr int CODERS_PER_CHIP = 32;
    static constexpr int CUSTOM_RINGS = 10;
    // Longest wait of one poll step, in milliseconds.
    static constexpr int POLL_WAIT_MS = 3000;
    // Pause of a poll step whose ready device gave no event, in milliseconds.
    static constexpr int IDLE_PAUSE_MS = 100;
    // An on-hook line goes back to STANDBY this long after the hook went on.
    static constexpr int ONHOOK_STANDBY_SECONDS = 2;
    // Start-up waits for the lines' calibration, and after each port.
    static constexpr int CALIBRATION_WAIT_MS = 4800;
    static constexpr int PORT_START_WAIT_MS = 100;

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

    // The waits of start-up and of the loop-current disconnect go through
    // this function (a real sleep by default). Tests install their own to
    // move a simulated clock instead of waiting; null restores the sleep.
    typedef void (*WaitFunction)(long ms);
    static void setWaitFunction(WaitFunction wait);

    // ---- device interface (in this order) ----
    ~Vinetic() override;
    // The front-end's own listener (main thread, after call control's): it
    // follows the phone events with line modes, hook status texts, LEDs and
    // detector switches.
    void processEvent(Event const* event) override;
    // One poll step on call control's thread: puts on-hook lines whose timer
    // has expired back into STANDBY, waits up to POLL_WAIT_MS for the device,
    // then turns every queued driver event into a bus event or a fault
    // report. A ready device that gives no event costs a pause of
    // IDLE_PAUSE_MS. Returns the number of events read.
    virtual int run();
    // Tones towards the phone (TONE_LOCAL) or the far end (TONE_NETWORK);
    // TONE_BOTH plays nothing (it only stops the tone that played). Any tone
    // of the port stops first, and a pending call-waiting tone is cancelled.
    virtual void playTone(int port, VineticTone const& tone, TONE_DIRECTION direction);
    // Call-waiting caller ID now (the phone is off hook), the tone 3 s later
    // (none for TONE_NONE) unless a tone operation of the port comes first.
    virtual void playCallWaitingTone(int port, char const* number, char const* name, VineticTone const& tone);
    // Message-waiting indication: the FSK indicator message or the neon lamp,
    // by the account's type; nothing for an off-hook port.
    virtual void setMWI(int port, bool on);
    // Stops whatever tone plays on the port in the direction(s); the tone
    // form stops that tone in both directions. Both cancel a pending
    // call-waiting tone.
    virtual void stopTone(int port, TONE_DIRECTION direction);
    virtual void stopTone(int port, VineticTone const& tone);
    // Ringing with the cadence; the second form sends the caller ID (number
    // and name may be null) and falls back to a plain ring when the chip
    // refuses the caller-ID sequence. Ignored on a port marked failed.
    virtual void startRing(int port, VineticRingCadence const* cadence);
    virtual void startRing(int port, VineticRingCadence const* cadence, char const* number, char const* name);
    virtual void stopRing(int port);
    // Ring-count limit of a port (0: ring until stopped).
    virtual void setMaxRing(int port, int count);
    // Coder settings of a call channel: jitter buffer (voice mode from the
    // account's type and length class, or the data set for fax and modem
    // pass-through) and voice activity detection.
    virtual void setJB(int port, int channel, int type, int lengthClass, bool voice);
    virtual void setVAD(int port, int channel, bool on);
    // Media of a call channel's coder: codec configuration from the
    // negotiated media and the port's account, far end and NAT rule, SRTP,
    // gains, echo canceller, then the encoder (when the far end can receive)
    // and the decoder. hotlinePeer -1 for a call through the network, else
    // the port whose channel-0 coder is the other end. A media without a far
    // end (address 0.0.0.0, none, or port 0) leaves the coder configured and
    // idle. A negotiated SRTP suite with a key missing starts no stream.
    virtual void startRTP(int port, int channel, SDPMedia* media, bool vad, bool dtmfInAudio,
                          SIPAccount::DTMF_METHOD dtmf, bool noLEC, bool fax, int hotlinePeer);
    // A voice-prompt stream: the coder streams G.723.1 to a host socket on
    // the chip's internal link (getIVRsocket) and decodes what comes back.
    virtual void startRTPForVP(int port, int channel);
    // T.38 fax relay on the call channel's coder from the peer's T.38 media.
    virtual void startT38(int port, int channel, SDPMedia* media);
    // Stops the media of a port's call channel (closes a prompt socket,
    // switches SRTP off, removes the NAT rule); keepLEC leaves the line echo
    // canceller as it is. Nothing for a coder that does not stream.
    virtual void stopRTP(int port, int channel, bool keepLEC);
    // Ends the T.38 session of the call channel; the echo canceller comes
    // back on only when the session's start switched it off.
    virtual void stopT38(int port, int channel);
    // RFC 2833 digit ('0'-'9', '*', '#', 'A'-'D' in either case) on the coder
    // of a call channel with RTP running.
    virtual void sendRFC2833(int port, int channel, char digit);
    // RFC 2833 hook flash (event 16) of durationMs on the call channel's coder.
    virtual void sendHookFlashEvent(int port, int channel, int durationMs);
    // Line ACTIVE_REVERSED, or ACTIVE again.
    virtual void polarityReversal(int port, int channel, bool reversed);
    // Loop-current disconnect: the line is DISABLED for durationMs (the
    // caller's thread waits) without that being seen as on-hook or flash.
    virtual void currentDisconnect(int port, int channel, long durationMs);
    virtual void enableDetectFaxModem(int port, int channel);
    virtual void disableDetectFaxModem(int port, int channel);
    virtual void enableDetectFaxSilence(int port, int channel);
    virtual void disableDetectFaxSilence(int port, int channel);
    // Port LED: 0 off, 1 on, 2 flashing; an unchanged state writes nothing.
    virtual void setLED(int port, int state);
    // No effect (nothing calls them).
    virtual void enableDtmfEvent(int port, int channel, TONE_DIRECTION direction);
    virtual void disableDtmfEvent(int port, int channel, TONE_DIRECTION direction);
    // Fax and modem pass-through settings of a call channel: detectors, echo
    // canceller, VAD off and the data jitter buffer; postFaxXmit reverts to
    // the account's voice settings.
    virtual void preFaxXmit(int port, int channel);
    // Chip start-up: true when the chip is started; false after a failure,
    // with everything released by cleanup().
    virtual int init();
    // The port's line echo canceller, shared by both call channels: each
    // call channel holds it at most once, and it is on while any channel
    // holds it. An enable by a channel that already holds it, or a disable
    // by one that does not, changes nothing.
    virtual void enableLEC(int port, int channel, bool);
    virtual void disableLEC(int port, int channel, bool);
    // Hook timing windows of a chip line; true when the driver accepted.
    virtual bool setHookOnTiming(int device, int lineChannel, int ms);
    virtual bool setHookOffTiming(int device, int lineChannel, int ms);
    virtual bool setHookFlashTiming(int device, int lineChannel, int minMs, int maxMs);
    virtual void postFaxXmit(int port, int channel);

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
    // Hook state of a chip line: 0 on hook, 1 off hook, 2 anything else or
    // a failed request.
    int getHookStatus(int device, int lineChannel);
    // The chip's digit code to its character ('1'-'9', '*', '0', '#',
    // 'A'-'D'); 0 for any other code.
    static char mapFromVineticDigitEvent(unsigned code);

    // The port account's on-hook time and hook-flash window on its line.
    void setHookOnTiming(int port);
    void setHookFlashTiming(int port);
    // Analog line gains of a port in dB.
    void setVolume(int port, int channel, int rxGainDb, int txGainDb);

    // Tones and ring cadences. getTone: the tone of an id 1-30, TONE_NONE
    // for any other. getRingCadence: ids 0-9 the port's custom rings, 10 the
    // reminder, 11-15 Bellcore dr1-dr5, anything else the device default.
    static VineticTone const& getTone(Tone::TONE_ID const& id);
    VineticRingCadence const* getRingCadence(RingCadence::RING_CADENCE_ID const& id, int port);
    // Hands the cadence to the driver for the port's line; true when accepted.
    bool setRingCadence(int port, VineticRingCadence const* cadence);
    // Loads tone-table entries 32-45 and every cadence of the device from the
    // configured texts (start-up).
    void loadToneTable();
    // One ring text into a cadence (2000/4000 ms when it does not parse). It
    // uses nothing of the device's state, so it needs no started device.
    static void loadRing(char const* text, VineticRingCadence* cadence);

    // The chip resources of the ports.
    bool resourcesGetCoders();
    bool resourcesGetAndEnableDigit(int port);
    bool resourcesReleaseCoder(int port);

    // The NAT device, reopened (start-up, and after a WAN address change;
    // rules of running streams stay as they are). False when it cannot be
    // opened.
    bool initNAT();
    // Records the network monitor's WAN address and MAC; always true.
    bool setIPAndMAC();

    // RTP numbering of a call channel: a fresh random sequence base and SSRC
    // when the line connects, both 0 when it disconnects, and the base moved
    // past the packets sent so far before a restart for hold.
    void initRTPSessData(int port, int channel);
    void resetRTPSessData(int port, int channel);
    void updateRTPSeq(int port, int channel);
    // Statistics of a streaming coder; false (stat untouched) when the
    // channel has no coder or it does not stream, false with stat zero when
    // the chip refused.
    bool getRTPStat(int port, int channel, RTPStat& stat);
    bool getFullCodecSupport(int port, int channel);
    // Bridges channel 0 of two ports coder to coder (PCMU media, DTMF in the
    // audio), and undoes it.
    void mapHotline(int portA, int portB, SDPMedia* media);
    void unmapHotline(int portA, int portB);
    // The chip coder's end of a call channel as the host reaches it: the
    // prompt socket (-1 none), the coder's UDP port (0xffff without coder)
    // and the chip's address on the internal link (network byte order; in
    // the host simulation the loopback address standing for it when the
    // link address is not configured here, qv_vc_link_address).
    int getIVRsocket(int port, int channel);
    int getPhonePort(int port, int channel);
    int getPhoneIP(int port);
    // The chip's coder code of a codec (8 PCMU for every codec the chip has
    // no code of).
    static int getEncType(SDPPayload* codec);
    // Whether a NAT rule of the call channel's coder is installed (test and
    // view aid; the rule is removed by the stop that follows its start).
    bool natRuleInstalled(int port, int channel);
    // Users of the port's echo canceller (0-2).
    int lecCount(int port);

private:
    Vinetic();
    Vinetic(const Vinetic&) = delete;
    Vinetic& operator=(const Vinetic&) = delete;

    static void wait(long ms);
    // The coder serving a port's call channel, or null.
    _CODEC_t* coderOf(int port, int channel);
    // Whether a coder (device, channel) is one of the chip's.
    static bool validCoder(int dev, int ch) { return dev >= 0 && dev < CHIPS && ch >= 0 && ch < CODERS_PER_CHIP; }
    // Calls into call control that the poll makes once the device lock is
    // released (VineticEvents.cpp).
    struct Deferred;
    // One driver event of the poll (device lock held).
    void handleEvent(const qv_vc_event& ev, Deferred& later);
    // Detector switches of the port's line (device lock held).
    void switchFaxModemDetection(int port, int channel, bool on);
    void switchFaxSilenceDetection(int port, int channel, bool on);
    // Start-up steps.
    bool downloadCoefficients(int chip, int line, const char* file);
    void calibrateLines();
    void enableLineEvents(int port);
    bool configureCallerId(int port);
    // Media helpers (VineticMedia.cpp; device lock held).
    void installNatRule(_CODEC_t* coder, qv_vc_nat_rule& rule, const char* who, int port, int channel);
    void removeNatRule(_CODEC_t* coder, const char* who);
    bool sendCoderStart(_CODEC_t* coder, qv_vc_req req);
    // Steps of a stream start (VineticMedia.cpp; device lock held): the
    // coder's payload table, RTP session, DTMF mode, encoder and decoder;
    // its far end (the hot-line peer's coder or the media's address) and
    // NAT rule, false when the hot-line peer has no coder; the far end's
    // address record of the media for startRTP and startT38 (who names the
    // caller in log lines), the SVIP_libVoIP_CFG_Set result; the SRTP keys
    // and switch; the coder's gains; the encoder (when asked) and decoder
    // starts, failures logged at the given priority.
    void loadCoderConfig(_CODEC_t* coder, vinetic::CoderConfig& cfg, int port, int channel);
    bool connectStream(_CODEC_t* coder, SDPMedia* media, int hotlinePeer, int port, int channel);
    int farEndConfig(_CODEC_t* coder, SDPMedia* media, qv_vc_coder_addr& addr, qv_vc_nat_rule& rule,
                     const char* who, int port, int channel);
    void loadSrtpKeys(_CODEC_t* coder, int srtpStatus, char const* localKey, char const* peerKey);
    void setCoderGain(_CODEC_t* coder, _PHONE_t* phone, const char* who, int port, int channel);
    void startCoders(_CODEC_t* coder, bool encoder, LOG_PRIORITY failure, const char* who, int port, int channel);
    // Cancels the port's call-waiting tone timer and sends a tone stop of
    // that index and direction (TONE_DIRECTION) to its line; false when the
    // port has no line (nothing sent), else result is the request's
    // (VineticTonePlay.cpp; device lock held, port valid).
    bool sendToneStop(int port, int index, int direction, int& result);
    // A caller-ID message (VineticTonePlay.cpp; device lock held).
    int sendCallerId(_PHONE_t* phone, uint32_t hookMode, char const* number, bool stripPlus, char const* name);

    friend class CWTTimer;

    static Vinetic* instance;
    static WaitFunction waitFunction;

    int chipCount;
    int fd;
    bool mwiState[PORTS];
    // Pending call-waiting tone timer of each port (owned by the timer queue).
    Timer* cwtTimer[PORTS];
    bool rtpActive[CHIPS][CODERS_PER_CHIP];
    bool t38Active[CHIPS][CODERS_PER_CHIP];
    bool t38ErrorSeen[CHIPS][CODERS_PER_CHIP];
    bool faxPassThrough[PORTS][2];
    int ivrSocket[CHIPS][CODERS_PER_CHIP];
    int rxGain[CHIPS][LINES_PER_CHIP];
    int txGain[CHIPS][LINES_PER_CHIP];
    VineticRingCadence* defaultRingCadence;
    VineticRingCadence* customRingCadence[CHIPS][LINES_PER_CHIP][CUSTOM_RINGS];
    time_t onhookTimer[CHIPS][LINES_PER_CHIP];
    // The line mode last set is ACTIVE_REVERSED (a connected call's polarity).
    bool lineReversed[CHIPS][LINES_PER_CHIP];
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
    // Which call channels of a port hold its echo canceller; lecUsers is
    // their sum.
    bool lecHeld[PORTS][2];
    // The T.38 start of the call channel released its hold of the echo
    // canceller; the T.38 stop gives it back (and only then: a call whose
    // voice stream released it before the fax ends with it off).
    bool lecTakenByT38[PORTS][2];
    // A NAT rule of the coder is installed (added by a start, removed by the
    // stop or by a start that fails after adding it).
    bool natRule[CHIPS][CODERS_PER_CHIP];

    // Wakes the poll wait (stop); never drained once written.
    int wakeFd;
};
