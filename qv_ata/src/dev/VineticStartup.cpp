// Chip detection and start-up of the voice device front-end.
//
// Start-up runs once, inside getInstance on the main thread, before any other
// thread uses the device: it starts the chip, downloads each line's
// coefficients (the port account's country; a port whose file cannot be
// downloaded twice is marked failed, its account disabled and its status
// "BBD Failure", and is left out of every later step), calibrates the lines,
// brings them to STANDBY (ACTIVE when the phone is already off hook), takes
// the ports' resources, enables their events, configures the PCM interface
// and the caller-ID standard, loads the tone table and cadences, sets hook
// timings, gains and LEDs, and opens the NAT device. A refused caller-ID
// configuration or NAT device ends start-up (and with it the process).
#include "ConfigManager.h"
#include "DBusIntf.h"
#include "Lock.h"
#include "SIPAccount.h"
#include "Vinetic.h"
#include "VineticInternal.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

using vinetic::validPort;

namespace {

// The chip's address on its internal link.
const char* const CHIP0_ADDRESS = "10.2.1.82";

// The position in this list is the SLIC setting of the account, so entries must not be reordered
// and new ones belong at the end.
const char* const kCoefficientFiles[] = {
    "/opt/lantiq/downloads/USA10.BIN",    "/opt/lantiq/downloads/AUSTRA10.BIN", "/opt/lantiq/downloads/BLGIUM10.BIN",
    "/opt/lantiq/downloads/FINLND10.BIN", "/opt/lantiq/downloads/FRANCE10.BIN", "/opt/lantiq/downloads/GERMNY10.BIN",
    "/opt/lantiq/downloads/GREECE10.BIN", "/opt/lantiq/downloads/ITALY10.BIN",  "/opt/lantiq/downloads/JAPAN10.BIN",
    "/opt/lantiq/downloads/NORWAY10.BIN", "/opt/lantiq/downloads/SPAN10.BIN",   "/opt/lantiq/downloads/SWEDEN10.BIN",
    "/opt/lantiq/downloads/UK10.BIN",     "/opt/lantiq/downloads/NZLAND10.BIN", "/opt/lantiq/downloads/CHINA10.BIN",
};
const int SLIC_SETTINGS = sizeof kCoefficientFiles / sizeof kCoefficientFiles[0];
// The file a port of another type than FXS would get.
const char* const kOtherPortFile = "/opt/lantiq/downloads/bbd_svip_r.bin";

// Events of every started line, in the order they are enabled.
const uint32_t kLineEvents[] = {
    QV_VC_EV_FAULT_OVERTEMP, QV_VC_EV_FAULT_OVERCURRENT, QV_VC_EV_FAULT_OVERTEMP_END,
    QV_VC_EV_FAULT_GENERAL,  QV_VC_EV_FAULT_CH_INFO,     QV_VC_EV_FAULT_DEV_INFO,
    QV_VC_EV_FAULT_FIFO_OVERFLOW, QV_VC_EV_FAULT_HW_SYNC, QV_VC_EV_FAULT_HW_RESET,
    QV_VC_EV_FAULT_HW_SSI,   QV_VC_EV_ONHOOK,            QV_VC_EV_OFFHOOK,
    QV_VC_EV_FLASH,          QV_VC_EV_FAULT_DRIVER,      0x43000001u,
    0x32000001u,             0x32000002u,                0x32000003u,
    0x32000004u,             0x35000014u,                0x32000022u,
    0x32000023u,
};
// Enabled last, with the local direction flag.
const uint32_t kLastLineEvent = 0x34000003u;

// Module word of the calibration-end enable for all lines.
const uint32_t MODULE_ALL_LINES = 255;

// Copies the value in the processor's own byte order. memcpy is used because the block is a byte
// array with no promised alignment for a 32-bit access; the caller must keep offset + 4 within the
// block.
void putWord(uint8_t* block, size_t offset, uint32_t value)
{
    memcpy(block + offset, &value, sizeof value);
}

} // namespace

// The result points to a constant string, never null. Setting 12 gives the UK file; 0, negative
// values and values from 15 upwards all give the first entry.
const char* vinetic::coefficientFile(int slicSetting)
{
    if (slicSetting >= 1 && slicSetting < SLIC_SETTINGS)
        return kCoefficientFiles[slicSetting];
    return kCoefficientFiles[0];
}

// Pure function of its arguments: it builds the record and sends nothing. The layout of the
// parameter block depends on the standard, so the same setting sits at different offsets in each
// case.
qv_vc_cid_cfg vinetic::callerIdConfig(int scheme, uint16_t device, uint16_t lineChannel)
{
    // The whole record starts at zero, so each case writes only the words that differ from zero.
    qv_vc_cid_cfg r{};
    r.dev = device;
    r.ch = lineChannel;
    r.paramsPresent = 1;
    uint8_t* p = r.params;
    switch (scheme) {
    case 1: case 2: case 3: case 4: {
        // FSK: during ring, or before it with DTAS, line reversal or a ring pulse.
        static const uint32_t kWords[5][2] = {{0, 0}, {0, 2}, {1, 1}, {3, 3}, {2, 0}};
        r.standard = 1;
        // The scheme indexes the table directly and row 0 is only padding. Scheme 3, for example,
        // puts 3 at offset 8 and 3 at offset 12.
        putWord(p, 8, kWords[scheme][0]);
        putWord(p, 12, kWords[scheme][1]);
        putWord(p, 24, 500);
        p[28] = 68;
        break;
    }
    case 5: case 6: case 7: case 8: {
        // DTMF, likewise; the DTMF block belongs to the parameters.
        static const uint32_t kWords[9][2] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 1}, {3, 3}, {2, 0}};
        r.standard = 2;
        r.dtmfPresent = 1;
        // Rows 0 to 4 are padding so that schemes 5 to 8 index the table directly; scheme 7 gives
        // 3 and 3. Each parameter sits four bytes further on than in the FSK block: 12, 16, 28 and
        // 32 instead of 8, 12, 24 and 28.
        putWord(p, 12, kWords[scheme][0]);
        putWord(p, 16, kWords[scheme][1]);
        putWord(p, 28, 500);
        p[32] = 68;
        r.dtmf[0] = 'A';
        r.dtmf[1] = 'C';
        r.dtmf[2] = 'B';
        r.dtmf[3] = 'D';
        // The four digit characters fill bytes 0 to 3 of this block, so the two words follow at 4
        // and 8.
        putWord(r.dtmf, 4, 70);
        putWord(r.dtmf, 8, 70);
        break;
    }
    case 9: // SIN 227: no parameter block
        r.standard = 3;
        // Undoes the value set for all schemes above, since this standard sends no parameters.
        r.paramsPresent = 0;
        break;
    case 10: // NTT
        r.standard = 4;
        putWord(p, 16, 500);
        putWord(p, 20, 5);
        putWord(p, 24, 500);
        putWord(p, 28, 7000);
        break;
    // Unknown schemes fall back to this one, so the function gives a usable standard for any
    // configured number.
    default: // 0 Bellcore, and any other value
        r.standard = 0;
        putWord(p, 12, 200);
        p[24] = 68;
        break;
    }
    return r;
}

// ---- detection ------------------------------------------------------------------------

int Vinetic::resetAndDetect(int& chips)
{
    // Returns 0 on success and 1 on failure. `chips` stays -1 unless the device could be opened.
    Lock lock(deviceLock);
    chips = -1;
    int dev = qv_vc_open(QV_VC_NODE_VOICE);
    if (dev < 0) {
        QV_LOG(ERROR, "err: open vinetic device failed");
        return 1;
    }
    chips = 1;
    QV_LOG(INFO, "Set the number of Vinetic to " << chips);
    // The firmware state affects only the log. It starts at zero, and a zero state is reported but
    // does not make detection fail.
    qv_vc_value state{};
    qv_vc_request(dev, QV_VC_FW_STATE_GET, &state);
    if (state.value == 0)
        QV_LOG(ERROR, "err: vinetic fw not ready, trigger start");
    // The descriptor is used for detection only; init() opens its own and keeps it in `fd`.
    qv_vc_close(dev);
    return 0;
}

// ---- start-up -------------------------------------------------------------------------

bool Vinetic::downloadCoefficients(int chip, int line, const char* file)
{
    // Needs `fd` to be open already. A file that cannot be opened gives false, which init() counts
    // as a failed attempt just like a refusal by the driver.
    std::ifstream in(qv_path(file), std::ios::binary);
    if (!in)
        return false;
    // Reads the whole file into memory in one go. The extra parentheses around the first iterator
    // keep the compiler from reading this line as a function declaration.
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return false;
    qv_vc_coef rec{};
    rec.dev = static_cast<uint16_t>(chip);
    rec.ch = static_cast<uint16_t>(line);
    // The record carries only the target line and the size; the bytes themselves are passed beside
    // it in the request, so the two lengths must agree.
    rec.length = static_cast<uint32_t>(data.size());
    return qv_vc_request_data(fd, QV_VC_COEF_DOWNLOAD, &rec, data.data(), rec.length) == 0;
}

// Works in separate passes over the ports so that the lines calibrate side by side and share one
// wait. Nothing here is fatal: a line that fails to start, reports an error or gives no result is
// logged and start-up goes on. It needs `vineticRM` and the portFailed flags to be set.
void Vinetic::calibrateLines()
{
    // One request with wildcard device and channel covers all lines. It comes before the
    // calibration is started, so that the end event of a quick line is not missed.
    qv_vc_event all{};
    all.dev = QV_VC_ANY;
    all.ch = QV_VC_ANY;
    all.module = MODULE_ALL_LINES;
    all.id = QV_VC_EV_CALIBRATION_END;
    if (qv_vc_request(fd, QV_VC_EVENT_ENABLE, &all) != 0)
        QV_LOG(INFO, "Vinetic::init, Failed to enable calibration end event");

    // All usable lines are put in DISABLED before the first calibration starts; init() brings them
    // to STANDBY afterwards.
    for (int port = 0; port < PORTS; ++port) {
        _PHONE_t* phone = vineticRM->getVineticPhone(port);
        if (!portFailed[port] && phone)
            setLineState(phone->dev, phone->ch, DISABLED);
    }
    for (int port = 0; port < PORTS; ++port) {
        _PHONE_t* phone = vineticRM->getVineticPhone(port);
        if (portFailed[port] || !phone)
            continue;
        qv_vc_line rec{};
        rec.dev = phone->dev;
        rec.ch = static_cast<uint16_t>(phone->ch);
        int ret = qv_vc_request(fd, QV_VC_LINE_CALIBRATE, &rec);
        if (ret != 0)
            QV_LOG(DEBUG, "Failed to start calibration on port " << port << " ret " << ret);
        else
            QV_LOG(DEBUG, "Calibrating port " << port);
    }

    // A single pause for all lines. Waiting inside the loop above would multiply it by the number
    // of ports.
    wait(CALIBRATION_WAIT_MS);

    // The calibration results; whatever else a line reported meanwhile (a
    // phone taken off hook) is dropped: the hook state is read afterwards.
    for (int port = 0; port < PORTS; ++port) {
        _PHONE_t* phone = vineticRM->getVineticPhone(port);
        if (portFailed[port] || !phone)
            continue;
        // Kept apart from `result` because a result of 0 means success; without the flag a line
        // that never answered would look calibrated.
        bool done = false;
        uint32_t result = 0;
        // Fetches this line's events one by one until the calibration end turns up. A failed fetch
        // or event id 0, meaning nothing is queued, ends the loop as well, so a silent line cannot
        // block start-up.
        for (;;) {
            // A fresh record for each fetch, since the driver overwrites it with the event.
            qv_vc_event ev{};
            ev.dev = phone->dev;
            ev.ch = static_cast<uint16_t>(phone->ch);
            if (qv_vc_request(fd, QV_VC_EVENT_FETCH, &ev) != 0 || ev.id == 0)
                break;
            if (ev.id == QV_VC_EV_CALIBRATION_END) {
                done = true;
                result = ev.data;
                break;
            }
        }
        if (!done)
            QV_LOG(DEBUG, "Vinetic::init, No calibration result on " << phone->dev << ":" << phone->ch);
        else if (result != 0)
            QV_LOG(DEBUG, "Vinetic::init, Calibration error on " << phone->dev << ":" << phone->ch);
    }
}

// Called after calibration and after the ports' resources have been taken. A port without a phone
// entry is skipped.
void Vinetic::enableLineEvents(int port)
{
    _PHONE_t* phone = vineticRM->getVineticPhone(port);
    if (!phone)
        return;
    // A refused event is logged and the rest are still tried, so one unsupported event does not
    // cost the line its hook events.
    auto enable = [&](uint32_t id, uint32_t data) {
        qv_vc_event ev{};
        ev.dev = phone->dev;
        ev.ch = static_cast<uint16_t>(phone->ch);
        ev.id = id;
        ev.data = data;
        if (qv_vc_request(fd, QV_VC_EVENT_ENABLE, &ev) != 0)
            QV_LOG(DEBUG, "Vinetic::init, Failed to enable event 0x" << std::hex << id << std::dec << " on port "
                                                                      << port);
    };
    for (uint32_t id : kLineEvents)
        enable(id, 0);
    enable(kLastLineEvent, QV_VC_EVDATA_LOCAL);
}

// False covers both a missing phone or account and a refusal by the driver. init() treats either
// as fatal, so it must not be called for a failed port without meaning to stop start-up.
bool Vinetic::configureCallerId(int port)
{
    _PHONE_t* phone = vineticRM->getVineticPhone(port);
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    if (!phone || !account)
        return false;
    qv_vc_cid_cfg rec = vinetic::callerIdConfig(account->getCallerIdScheme(), phone->dev,
                                                static_cast<uint16_t>(phone->ch));
    return qv_vc_request(fd, QV_VC_CID_CFG, &rec) == 0;
}

// Non-zero means success here, the opposite of resetAndDetect(). The order of steps matters: the
// descriptor comes first, then chip start and coefficients, then the resource manager, because
// every later step looks up its phone there. The early exits after the opening attempt go through
// cleanup().
int Vinetic::init()
{
    Lock lock(deviceLock);
    ConfigManager* config = ConfigManager::getInstance();
    chipIPAddr[0] = inet_addr(CHIP0_ADDRESS);
    QV_LOG(DEBUG, "Vinetic::init, Start Vinetic initialization");
    QV_LOG(INFO, "Vinetic::init, Load VINETIC-SVIP16 V1.1 firmware");

    fd = qv_vc_open(QV_VC_NODE_VOICE);
    if (fd < 0) {
        // Any negative result is stored as -1, so the member has one value for "not open".
        fd = -1;
        QV_LOG(ERROR, "err: open Vinetic failed");
        cleanup();
        return false;
    }

    // Bounded by both the detected number and the array size, so a larger chip count cannot run
    // past the per-chip tables.
    for (int chip = 0; chip < chipCount && chip < CHIPS; ++chip) {
        qv_vc_dev_start start{};
        start.dev = static_cast<uint16_t>(chip);
        start.start = 1;
        if (qv_vc_request(fd, QV_VC_DEV_START, &start) != 0) {
            QV_LOG(ERROR, "err: start dev " << chip << " failed");
            cleanup();
            return false;
        }
        const char* file = kOtherPortFile;
        for (int line = 0; line < LINES_PER_CHIP; ++line) {
            // Ports are numbered chip by chip; setVolume's gain tables below use the reverse
            // split, port / LINES_PER_CHIP and port % LINES_PER_CHIP.
            int port = chip * LINES_PER_CHIP + line;
            // Cleared before the download, so the flag reflects this start-up only.
            portFailed[port] = false;
            SIPAccount* account = config->getSIPAccountByPort(port);
            if (getPortType(port) == 0) {
                QV_LOG(DEBUG, "Vinetic::init, init port " << port << " SLIC: " << account->getSLICSetting());
                file = vinetic::coefficientFile(account->getSLICSetting());
            }
            // At most two attempts. A first failure logs and goes round again; a second one marks
            // the port and leaves the loop, so the other lines still get their coefficients.
            for (int attempt = 1;; ++attempt) {
                if (downloadCoefficients(chip, line, file))
                    break;
                QV_LOG(ERROR, "Vinetic::init, err: failed to download bbd to channel " << chip << ":" << line);
                if (attempt == 2) {
                    portFailed[port] = true;
                    account->setEnabled(false);
                    break;
                }
                QV_LOG(DEBUG, "Vinetic::init, REDO last port BBD");
            }
        }
    }

    // Exits the process when the resource manager cannot start.
    vineticRM = VineticRM::getInstance();

    // Must follow the line above, since it finds the lines through `vineticRM`.
    calibrateLines();

    for (int port = 0; port < PORTS; ++port) {
        if (portFailed[port]) {
            // A failed port gets its status here and is skipped before any line state is set or
            // any start delay is spent on it.
            config->set(port, "BBD Failure", 0);
            continue;
        }
        _PHONE_t* phone = vineticRM->getVineticPhone(port);
        if (phone) {
            // The line is put in STANDBY before its hook state is read, because calibration left
            // it DISABLED. If the phone is already lifted, it is moved on to ACTIVE at once.
            setLineState(phone->dev, phone->ch, STANDBY);
            if (getHookStatus(phone->dev, phone->ch) == 1) {
                setLineState(phone->dev, phone->ch, ACTIVE);
                config->set(port, "Off Hook", 0);
            } else {
                config->set(port, "On Hook", 0);
            }
        }
        inDisconnect[port] = false;
        wait(PORT_START_WAIT_MS);
    }

    // Not fatal: lines whose resources are missing still get their events, caller ID and hook
    // timings.
    if (!resourcesGetCoders())
        QV_LOG(DEBUG, "Vinetic::init, Failed to get resources and/or enable digits.");

    for (int port = 0; port < PORTS; ++port) {
        if (!portFailed[port])
            enableLineEvents(port);
    }

    // Configures four PCM interfaces on each chip. Only chip 0 gets 2 in the first word, the
    // others get 0; words not written stay zero. The result is logged and does not stop start-up.
    for (int chip = 0; chip < chipCount && chip < CHIPS; ++chip) {
        for (uint16_t index = 0; index < 4; ++index) {
            qv_vc_pcm_if rec{};
            rec.dev = static_cast<uint16_t>(chip);
            rec.index = index;
            rec.word[0] = chip == 0 ? 2 : 0;
            rec.word[1] = 4;
            rec.word[4] = 1;
            int ret = qv_vc_request(fd, QV_VC_PCM_IF_CFG, &rec);
            QV_LOG(ERROR, "return from PCM IF CFG SET " << ret << " vin:" << chip);
        }
    }

    // The first port that cannot be configured ends start-up, even when the earlier ones
    // succeeded.
    for (int port = 0; port < PORTS; ++port) {
        if (portFailed[port])
            continue;
        if (!configureCallerId(port)) {
            QV_LOG(ERROR, "err: failed to set Caller ID configuration on port " << port);
            cleanup();
            return false;
        }
    }

    loadToneTable();

    // Hook timings are set per port, and failed ports are left out as in the other passes.
    for (int port = 0; port < PORTS; ++port) {
        if (portFailed[port])
            continue;
        setHookFlashTiming(port);
        setHookOnTiming(port);
    }

    for (int port = 0; port < PORTS; ++port) {
        if (portFailed[port])
            continue;
        SIPAccount* account = config->getSIPAccountByPort(port);
        int chip = port / LINES_PER_CHIP, line = port % LINES_PER_CHIP;
        bool fxs = getPortType(port) == 0;
        // The offset of 3 on the receive side applies to FXS ports only, while the transmit side
        // gets it on every port. Configured gains of -6 and -6 become -3 and -3 on an FXS port,
        // but -6 and -3 on another type.
        rxGain[chip][line] = account->getRxGain() + (fxs ? 3 : 0);
        txGain[chip][line] = account->getTxGain() + 3;
        // Runs once the port's two gains are stored.
        setVolume(port, 0, 0, 0);
    }

    for (int port = 0; port < PORTS; ++port) {
        // The LED state is not known yet: force the write of "0".
        ledState[port] = 1;
        // This pass includes failed ports, so their LEDs are switched off and their canceller
        // counts start at zero too.
        setLED(port, 0);
        lecUsers[port] = 0;
    }

    // Last step that can fail. Everything set up so far is given back through cleanup() when it
    // does.
    if (!initNAT()) {
        cleanup();
        return false;
    }

    QV_LOG(DEBUG, "Vinetic::init, Initialization done.");
    // The boot message is skipped when there is no bus object; start-up still counts as
    // successful.
    if (DBusIntf* bus = DBusIntf::getInstance())
        bus->sendBoot(2);
    return true;
}
