// The device event poll (call control's thread) and the front-end's own
// listener (main thread), with the line primitives both use.
//
// The poll turns each driver event into a bus event: hook, flash and digits
// into phone events (the unauthenticated variants for the RADIUS client when
// a RADIUS server is configured), fax and modem tones into detection events,
// a T.38 data error into the end of the fax or of the call, and faults into
// log lines, D-Bus "lcdgui" signals and lines on standard output. The
// listener follows the phone events with the line's mode, its hook status
// text, its LED, its detectors and the 2 s on-hook timer after which the poll
// puts an on-hook line back into STANDBY.
#include "ConfigManager.h"
#include "DBusIntf.h"
#include "DeviceCallControl.h"
#include "EventManager.h"
#include "Lock.h"
#include "SIPAccount.h"
#include "SystemEvents.h"
#include "Vinetic.h"
#include "VineticInternal.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <cstdio>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>
#include <vector>

using vinetic::validPort;

struct Vinetic::Deferred {
    // (port, channel) whose call status becomes CALL_HANGUP.
    std::vector<std::pair<int, int>> hangUps;
};

namespace {

bool radiusConfigured()
{
    ConfigManager* config = ConfigManager::getInstance();
    for (int i = 0; i < ConfigManager::RADIUS_SERVERS; ++i) {
        char const* server = config->getRadiusServer(i);
        if (server && *server)
            return true;
    }
    return false;
}

void post(Event* event)
{
    EventManager::getInstance()->postEvent(event);
}

void sendLcdGui(int value)
{
    if (DBusIntf* bus = DBusIntf::getInstance())
        bus->sendLCDGUI(value);
}

} // namespace

// ---- line primitives ---------------------------------------------------------------

bool Vinetic::setLineState(int device, int lineChannel, LINE_STATUS status)
{
    Lock lock(deviceLock);
    qv_vc_value rec{};
    rec.dev = static_cast<uint16_t>(device);
    rec.ch = static_cast<uint16_t>(lineChannel);
    rec.value = vinetic::driverLineMode(status);
    if (qv_vc_request(fd, QV_VC_LINE_MODE_SET, &rec) != 0) {
        QV_LOG(ERROR, "Vinetic::setLineState, Failed to set line state on "
                          << device << ":" << lineChannel << " to " << static_cast<int>(status) << " ("
                          << lineStatusName(status) << ")");
        return false;
    }
    if (device >= 0 && device < CHIPS && lineChannel >= 0 && lineChannel < LINES_PER_CHIP)
        lineReversed[device][lineChannel] = status == ACTIVE_REVERSED;
    QV_LOG(DEBUG, "Vinetic::setLineState, Set line state on " << device << ":" << lineChannel << " to "
                                                              << static_cast<int>(status) << " ("
                                                              << lineStatusName(status) << ")");
    return true;
}

int Vinetic::getHookStatus(int device, int lineChannel)
{
    Lock lock(deviceLock);
    qv_vc_value rec{};
    rec.dev = static_cast<uint16_t>(device);
    rec.ch = static_cast<uint16_t>(lineChannel);
    if (qv_vc_request(fd, QV_VC_HOOK_GET, &rec) != 0) {
        QV_LOG(ERROR, "Failed to read hook status");
        return 2;
    }
    return rec.value <= 1 ? static_cast<int>(rec.value) : 2;
}

char Vinetic::mapFromVineticDigitEvent(unsigned code)
{
    if (code >= 1 && code <= 9)
        return static_cast<char>('0' + code);
    switch (code) {
    case 10: return '*';
    case 11: return '0';
    case 12: return '#';
    case 28: return 'A';
    case 29: return 'B';
    case 30: return 'C';
    case 31: return 'D';
    default: return 0;
    }
}

// ---- the poll --------------------------------------------------------------------

int Vinetic::run()
{
    int dev;
    {
        Lock lock(deviceLock);
        dev = fd;
        // On-hook lines whose timer has expired go back to STANDBY, unless a
        // loop-current disconnect holds the line.
        time_t now = qv_time();
        for (int chip = 0; chip < CHIPS; ++chip) {
            for (int line = 0; line < LINES_PER_CHIP; ++line) {
                time_t& timer = onhookTimer[chip][line];
                int port = chip * LINES_PER_CHIP + line;
                if (timer == 0 || now < timer || inDisconnect[port])
                    continue;
                timer = 0;
                setLineState(chip, line, STANDBY);
            }
        }
    }
    // A closed device (-1) is left out by poll: the step then only waits.
    struct pollfd p[2] = {{dev, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = poll(p, 2, POLL_WAIT_MS);
    if (n <= 0 || dev < 0 || p[0].revents == 0)
        return 0;

    int count = 0;
    Deferred later;
    if (p[0].revents & POLLIN) {
        Lock lock(deviceLock);
        if (fd != dev)
            return 0;
        for (;;) {
            qv_vc_event ev{};
            ev.dev = QV_VC_ANY;
            ev.ch = QV_VC_ANY;
            if (qv_vc_request(fd, QV_VC_EVENT_FETCH, &ev) != 0 || ev.id == 0)
                break;
            ++count;
            handleEvent(ev, later);
            if (ev.more == 0)
                break;
        }
    }
    // Call control is called only without the device lock.
    if (!later.hangUps.empty()) {
        DeviceCallControl* callControl = DeviceCallControl::installed();
        for (auto& line : later.hangUps) {
            if (callControl)
                callControl->setStatus(line.first, line.second, DeviceCallControl::CALL_HANGUP);
            else
                QV_LOG(DEBUG, "Vinetic::run, No call control to set port " << line.first << ":" << line.second
                                                                           << " to hang-up");
        }
    }
    if (count == 0) {
        // The device reported something but gave no event (a refused fetch,
        // a driver that went away): pause, so a descriptor that stays ready
        // cannot keep call control's thread spinning.
        struct pollfd wake = {wakeFd, POLLIN, 0};
        poll(&wake, 1, IDLE_PAUSE_MS);
    }
    return count;
}

void Vinetic::stop()
{
    if (wakeFd < 0)
        return;
    uint64_t one = 1;
    ssize_t r = write(wakeFd, &one, sizeof one);
    (void)r; // a full counter is still readable
}

void Vinetic::handleEvent(const qv_vc_event& ev, Deferred& later)
{
    int port = 0, channel = 0;
    if (ev.module == QV_VC_UNIT_ALM) {
        port = ev.dev * LINES_PER_CHIP + ev.ch;
    } else if (ev.module == QV_VC_UNIT_COD) {
        if (ev.ch < LINES_PER_CHIP) {
            port = ev.dev * LINES_PER_CHIP + ev.ch;
        } else {
            port = ev.dev * LINES_PER_CHIP + ev.ch - LINES_PER_CHIP;
            channel = 1;
        }
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    long sec = static_cast<long>(tv.tv_sec), usec = static_cast<long>(tv.tv_usec);
    unsigned code = QV_VC_EVDATA_CODE16(ev.data);

    switch (ev.id) {
    case QV_VC_EV_ONHOOK:
        post(new EventOnHook(port, channel));
        break;
    case QV_VC_EV_OFFHOOK:
        if (radiusConfigured())
            post(new EventOffHookUnauthed(port, channel));
        else
            post(new EventOffHook(port, channel));
        break;
    case QV_VC_EV_FLASH:
        QV_LOG(DEBUG, "IFX_TAPI_EVENT_FXS_FLASH received");
        if (radiusConfigured())
            post(new EventFlashUnauthed(port, channel));
        else
            post(new EventFlash(port, channel));
        break;
    case QV_VC_EV_PULSE_DIGIT:
        if (ev.data & QV_VC_EVDATA_LOCAL)
            break;
        post(new EventDialing(mapFromVineticDigitEvent(QV_VC_EVDATA_DIGIT_CODE(ev.data)), port, channel));
        break;
    case QV_VC_EV_DTMF_DIGIT: {
        unsigned digitCode = QV_VC_EVDATA_DIGIT_CODE(ev.data);
        char digit = static_cast<char>(QV_VC_EVDATA_DIGIT_CHAR(ev.data));
        QV_LOG(DEBUG, "DTMF_DIGIT event received: local " << ((ev.data & QV_VC_EVDATA_LOCAL) ? 1 : 0)
                                                         << ", network "
                                                         << ((ev.data & QV_VC_EVDATA_NETWORK) ? 1 : 0) << ", digit "
                                                         << digitCode << ", mapped to " << digit);
        post(new EventDialing(digit, port, channel));
        break;
    }
    case QV_VC_EV_FAX_DIS:
        QV_LOG(INFO, "Vinetic, DIS TX signal detected on port " << port);
        post(new EventFaxRxDetected(port, channel));
        break;
    case QV_VC_EV_FAX_CED:
        QV_LOG(INFO, "Vinetic, CED TX signal detected on port " << port);
        post(new EventFaxRxCedDetected(port, channel));
        break;
    case QV_VC_EV_FAX_CNG:
        QV_LOG(INFO, "Vinetic, CNG TX signal detected on port " << port);
        post(new EventFaxTxDetected(port, channel));
        break;
    case QV_VC_EV_FAX_MODEM:
        QV_LOG(INFO, "Vinetic, CND MOD TX signal detected on port " << port);
        post(new EventModemDetected(port, channel));
        break;
    case QV_VC_EV_FAX_HOLDEND:
        QV_LOG(INFO, "Vinetic, FAXMODEM_HOLDEND signal detected on port " << port);
        post(new EventFaxSilenceDetected(port, channel));
        break;
    case QV_VC_EV_T38_ERROR: {
        QV_LOG(INFO, "Vinetic, T38 data error 0x" << std::hex << code << std::dec << " on port " << port << ":"
                                                  << channel);
        if (!validCoder(ev.dev, ev.ch))
            break;
        bool& seen = t38ErrorSeen[ev.dev][ev.ch];
        if (seen) {
            QV_LOG(INFO, "Vinetic, Already processed previous T38 data error on port " << port << ":" << channel);
            break;
        }
        seen = true;
        SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
        if (account && account->getSendReInviteAfterFax()) {
            post(new EventFaxEnd(port, channel));
        } else if (DeviceCallControl* callControl = DeviceCallControl::installed()) {
            post(callControl->newCallCompleted(port, channel));
            later.hangUps.emplace_back(port, channel);
        } else {
            QV_LOG(DEBUG, "Vinetic, No call control to end the call on port " << port << ":" << channel);
        }
        break;
    }
    case QV_VC_EV_FAULT_GENERAL:
        QV_LOG(INFO, "Vinetic, General fault detected on dev/ch " << ev.ch << " (0x" << std::hex << (code >> 8)
                                                                  << ")" << ", type 0x" << (code & 0xff) << std::dec
                                                                  << " at time " << sec << "." << usec);
        break;
    case QV_VC_EV_FAULT_CH_INFO:
        QV_LOG(DEBUG, "FAULT: GENERAL CH INFO on port " << port << " at time " << sec << "." << usec);
        break;
    case QV_VC_EV_FAULT_DEV_INFO:
        QV_LOG(DEBUG, "FAULT: GENERAL DEV INFO on port " << port << " at time " << sec << "." << usec);
        break;
    case QV_VC_EV_FAULT_FIFO_OVERFLOW:
        QV_LOG(DEBUG, "FAULT: GENERAL EVT FIFO OVERFLOW on port " << port << " at time " << sec << "." << usec);
        sendLcdGui(128);
        break;
    case QV_VC_EV_FAULT_OVERTEMP:
        QV_LOG(DEBUG, "FAULT: OVERTEMP on port " << port << " at time " << sec << "." << usec);
        sendLcdGui(245);
        break;
    case QV_VC_EV_FAULT_OVERCURRENT:
        QV_LOG(DEBUG, "FAULT: OVERCURRENT on port " << port << " at time " << sec << "." << usec);
        printf("FAULT: OVERCURRENT on port %d at time %ld.%ld.\n", port, sec, usec);
        fflush(stdout);
        sendLcdGui(246);
        break;
    case QV_VC_EV_FAULT_OVERTEMP_END:
        QV_LOG(DEBUG, "FAULT: OVERTEMP END on port " << port << " at time " << sec << "." << usec);
        printf("FAULT: OVERTEMP END on port %d at time %ld.%ld.\n", port, sec, usec);
        fflush(stdout);
        break;
    case QV_VC_EV_FAULT_DRIVER:
        QV_LOG(ERROR, "Vinetic, Driver Event detected on device " << ev.ch << ", type 0x" << std::hex << code
                                                                  << std::dec << " at time " << sec << "." << usec);
        break;
    case QV_VC_EV_FAULT_HW_SYNC:
        QV_LOG(DEBUG, "FAULT: HW SYNC on port " << port << " at time " << sec << "." << usec);
        break;
    case QV_VC_EV_FAULT_HW_RESET:
        QV_LOG(DEBUG, "FAULT: HW RESET on port " << port << " at time " << sec << "." << usec);
        break;
    case QV_VC_EV_FAULT_HW_SSI:
        QV_LOG(DEBUG, "FAULT: HW SSI ERR on port " << port << " at time " << sec << "." << usec);
        sendLcdGui(144);
        break;
    default:
        // Events enabled for other purposes (calibration end, caller-ID and
        // tone detectors) are read and dropped, so the queue keeps draining.
        break;
    }
}

// ---- the front-end's own listener --------------------------------------------------

void Vinetic::processEvent(Event const* event)
{
    int port = event->getPort();
    int channel = event->getChannel();
    bool refreshLamp = false;
    {
        Lock lock(deviceLock);
        _PHONE_t* phone = validPort(port) && vineticRM ? vineticRM->getVineticPhone(port) : nullptr;
        if (!phone)
            return;
        ConfigManager* config = ConfigManager::getInstance();
        time_t& timer = onhookTimer[phone->dev][phone->ch];
        switch (event->getType()) {
        case Event::PHONE_ON_HOOK: {
            disableDetectFaxSilence(port, channel);
            if (!inDisconnect[port])
                setLineState(phone->dev, phone->ch, STANDBY);
            QV_LOG(DEBUG, "Vinetic::processEvent, Phone at port " << port << " is on-hook");
            config->set(port, "On Hook", 0);
            setLED(port, 0);
            timer = qv_time() + ONHOOK_STANDBY_SECONDS;
            SIPAccount* account = config->getSIPAccountByPort(port);
            refreshLamp = account && account->getMWIType() == 2;
            break;
        }
        case Event::PHONE_OFF_HOOK:
            timer = 0;
            // The answer's call may have reversed the line before this
            // listener's turn came (call control hears the off-hook first
            // and its session connects on a thread of its own): a reversed
            // line is active already and keeps its polarity.
            if (!inDisconnect[port] && !lineReversed[phone->dev][phone->ch])
                setLineState(phone->dev, phone->ch, ACTIVE);
            QV_LOG(DEBUG, "Vinetic::processEvent, Phone at port " << port << " is off-hook");
            config->set(port, "Off Hook", 0);
            setLED(port, 1);
            break;
        case Event::PHONE_FLASH:
            QV_LOG(DEBUG, "Vinetic::processEvent, Phone at port " << port << " flashed");
            break;
        case Event::PHONE_FAX_TX_DETECTED:
        case Event::PHONE_FAX_RX_DETECTED:
        case Event::PHONE_MODEM_DETECTED:
            QV_LOG(INFO, "Vinetic::processEvent, Fax/Modem signal detected on port " << port);
            disableDetectFaxModem(port, channel);
            break;
        case Event::PHONE_FAX_SILENCE_DETECTED:
            disableDetectFaxSilence(port, channel);
            break;
        default:
            break;
        }
    }
    if (!refreshLamp)
        return;
    // The lamp follows the voice mail once both call channels are idle; call
    // control is asked without the device lock.
    DeviceCallControl* callControl = DeviceCallControl::installed();
    if (!callControl) {
        QV_LOG(DEBUG, "Vinetic::processEvent, No call control to refresh the lamp of port " << port);
        return;
    }
    if (callControl->getStatus(port, 0) == DeviceCallControl::CALL_IDLE &&
        callControl->getStatus(port, 1) == DeviceCallControl::CALL_IDLE)
        callControl->setMWI(port, callControl->getNewVMCount(port) > 0);
}
