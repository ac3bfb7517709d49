#include "Vinetic.h"

#include "DBusIntf.h"
#include "Lock.h"
#include "VineticLock.h"
#include "VineticResources.h"
#include "dbgstream.h"
#include "qv_voicechip.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

const int Vinetic::port_type[Vinetic::PORTS] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
PMutex& Vinetic::deviceLock = VineticLock::mutex();
Vinetic* Vinetic::instance = nullptr;

namespace {

// The chip's address on its internal link.
const char* const CHIP0_ADDRESS = "10.2.1.82";

// Driver line feed of a line status; any value outside the enumeration
// gives standby.
uint32_t driverLineMode(Vinetic::LINE_STATUS status)
{
    switch (status) {
    case Vinetic::DISABLED: return QV_VC_LINE_DISABLED;
    case Vinetic::STANDBY: return QV_VC_LINE_STANDBY;
    case Vinetic::ACTIVE: return QV_VC_LINE_ACTIVE;
    case Vinetic::ACTIVE_REVERSED: return QV_VC_LINE_ACTIVE_REVERSED;
    case Vinetic::LINE_STATUS_COUNT: break;
    }
    return QV_VC_LINE_STANDBY;
}

const char* const kLineStatusNames[] = {"DISABLED", "STANDBY", "ACTIVE", "ACTIVE_REVERSED"};
static_assert(sizeof kLineStatusNames / sizeof kLineStatusNames[0] == Vinetic::LINE_STATUS_COUNT,
              "every line status has its name");

bool validPort(int port)
{
    return port >= 0 && port < Vinetic::PORTS;
}

} // namespace

const char* Vinetic::lineStatusName(LINE_STATUS status)
{
    int i = static_cast<int>(status);
    return i >= 0 && i < LINE_STATUS_COUNT ? kLineStatusNames[i] : "unknown";
}

// ---- singleton ----------------------------------------------------------------------

Vinetic* Vinetic::getInstance()
{
    Lock lock(deviceLock);
    if (instance)
        return instance;
    int chips = -1;
    if (resetAndDetect(chips) != 0) {
        QV_LOG(ERROR, "Invalid VINETIC chip detected. Program exits.");
        exit(-1);
    }
    instance = new Vinetic();
    instance->chipCount = chips;
    if (!instance->init()) {
        QV_LOG(ERROR, "Failed to initialize VINETIC system. Program exits.");
        exit(-1);
    }
    return instance;
}

void Vinetic::deleteInstance()
{
    Lock lock(deviceLock);
    delete instance;
    instance = nullptr;
}

Vinetic::Vinetic()
    : EventListener("Vinetic"), chipCount(0), fd(-1), mwiState(), rtpActive(), t38Active(), t38ErrorSeen(),
      faxPassThrough(), ivrSocket(), rxGain(), txGain(), onhookTimer(), rtpRandom(), rtpSeqStart(),
      wanMacAddr(), wanIPAddr(0), chipIPAddr(), fullCodecSupport(), inDisconnect(), vineticRM(nullptr),
      ipAndMacSet(false), portFailed(), ledState(), lecUsers(), wakeFd(-1)
{
    for (auto& chip : ivrSocket) {
        for (int& s : chip)
            s = -1;
    }
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0)
        QV_LOG(ERROR, "Vinetic::Vinetic, Failed to create the poll wake-up descriptor, errno " << errno);
}

Vinetic::~Vinetic()
{
    cleanup();
    if (wakeFd >= 0)
        close(wakeFd);
}

int Vinetic::cleanup()
{
    Lock lock(deviceLock);
    if (vineticRM) {
        for (int port = 0; port < PORTS; ++port) {
            _PHONE_t* phone = vineticRM->getVineticPhone(port);
            if (phone)
                setLineState(phone->dev, phone->ch, DISABLED);
        }
        for (int port = 0; port < PORTS; ++port)
            resourcesReleaseCoder(port);
        VineticRM::deleteInstance();
        vineticRM = nullptr;
    }
    if (fd == -1)
        return -1;
    int r = qv_vc_close(fd);
    fd = -1;
    return r;
}

// ---- start-up -----------------------------------------------------------------------

int Vinetic::resetAndDetect(int& chips)
{
    Lock lock(deviceLock);
    chips = -1;
    int dev = qv_vc_open(QV_VC_NODE_VOICE);
    if (dev < 0) {
        QV_LOG(ERROR, "err: open vinetic device failed");
        return 1;
    }
    chips = 1;
    QV_LOG(INFO, "Set the number of Vinetic to " << chips);
    qv_vc_value state{};
    qv_vc_request(dev, QV_VC_FW_STATE_GET, &state);
    if (state.value == 0)
        QV_LOG(ERROR, "err: vinetic fw not ready, trigger start");
    qv_vc_close(dev);
    return 0;
}

// Temporary stand-in for the chip start-up until the device-event issue
// lands: it opens the device, starts the chip resource manager and takes the
// ports' resources. It does not start the chip, load firmware or line
// coefficients, calibrate the lines, put them into STANDBY, enable their
// events, configure the PCM interface or caller ID, load the tone table or
// the hook timings, set gains and LEDs, or open the NAT path.
int Vinetic::init()
{
    Lock lock(deviceLock);
    chipIPAddr[0] = inet_addr(CHIP0_ADDRESS);
    QV_LOG(DEBUG, "Vinetic::init, Start Vinetic initialization");
    QV_LOG(INFO, "Vinetic::init, Start-up stand-in: opening the device and taking the ports' resources "
                 "(no firmware, coefficients, calibration or line set-up)");

    fd = qv_vc_open(QV_VC_NODE_VOICE);
    if (fd < 0) {
        fd = -1;
        QV_LOG(ERROR, "err: open Vinetic failed");
        cleanup();
        return false;
    }
    for (int port = 0; port < PORTS; ++port)
        portFailed[port] = false;

    // Exits the process when the resource manager cannot start.
    vineticRM = VineticRM::getInstance();

    for (int port = 0; port < PORTS; ++port)
        inDisconnect[port] = false;
    if (!resourcesGetCoders())
        QV_LOG(DEBUG, "Vinetic::init, Failed to get resources and/or enable digits.");
    for (int port = 0; port < PORTS; ++port)
        lecUsers[port] = 0;

    QV_LOG(DEBUG, "Vinetic::init, Initialization done.");
    if (DBusIntf* bus = DBusIntf::getInstance())
        bus->sendBoot(2);
    return true;
}

// ---- events -------------------------------------------------------------------------

void Vinetic::processEvent(Event const*) {}

int Vinetic::run()
{
    int dev;
    {
        Lock lock(deviceLock);
        dev = fd;
    }
    // A closed device (-1) is left out by poll: the step then only waits.
    struct pollfd p[2] = {{dev, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = poll(p, 2, POLL_WAIT_MS);
    if (n <= 0 || dev < 0 || p[0].revents == 0)
        return 0;

    int count = 0;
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
            char id[16];
            snprintf(id, sizeof id, "0x%08x", static_cast<unsigned>(ev.id));
            QV_LOG(DEBUG, "Vinetic::run, Event " << id << " on dev/ch " << ev.dev << ":" << ev.ch << " module "
                                                 << ev.module << " not handled");
            if (ev.more == 0)
                break;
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

// ---- lines --------------------------------------------------------------------------

bool Vinetic::setLineState(int device, int lineChannel, LINE_STATUS status)
{
    Lock lock(deviceLock);
    qv_vc_value rec{};
    rec.dev = static_cast<uint16_t>(device);
    rec.ch = static_cast<uint16_t>(lineChannel);
    rec.value = driverLineMode(status);
    if (qv_vc_request(fd, QV_VC_LINE_MODE_SET, &rec) != 0) {
        QV_LOG(ERROR, "Vinetic::setLineState, Failed to set line state on "
                          << device << ":" << lineChannel << " to " << static_cast<int>(status) << " ("
                          << lineStatusName(status) << ")");
        return false;
    }
    QV_LOG(DEBUG, "Vinetic::setLineState, Set line state on " << device << ":" << lineChannel << " to "
                                                              << static_cast<int>(status) << " ("
                                                              << lineStatusName(status) << ")");
    return true;
}

// ---- media --------------------------------------------------------------------------

void Vinetic::stopRTP(int port, int channel, bool keepLEC)
{
    Lock lock(deviceLock);
    (void)keepLEC;
    if (!validPort(port) || channel < 0 || channel > 1)
        return;
    // No stream is ever started on a coder yet: nothing runs to be stopped.
}

// ---- resources ----------------------------------------------------------------------

bool Vinetic::resourcesGetCoders()
{
    Lock lock(deviceLock);
    if (!vineticRM)
        return false;
    return VineticResources::getCoders(*vineticRM, fd, fullCodecSupport);
}

bool Vinetic::resourcesGetAndEnableDigit(int port)
{
    Lock lock(deviceLock);
    if (!vineticRM || !validPort(port))
        return false;
    return VineticResources::getAndEnableDigit(*vineticRM, fd, port);
}

bool Vinetic::resourcesReleaseCoder(int port)
{
    Lock lock(deviceLock);
    if (!vineticRM || !validPort(port))
        return false;
    return VineticResources::releaseCoder(*vineticRM, port, [this](int p, int channel, bool keepLEC) {
        stopRTP(p, channel, keepLEC);
    });
}

// ---- small queries ------------------------------------------------------------------

int Vinetic::getFD(int, int) const
{
    Lock lock(deviceLock);
    return fd;
}

int Vinetic::getPortType(int port)
{
    if (!validPort(port))
        return -1;
    return port_type[port];
}

bool Vinetic::isSVIP8(int)
{
    return false;
}

int Vinetic::dBmAdjustment(bool)
{
    return 0;
}
