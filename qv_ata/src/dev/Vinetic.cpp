/*
 * Manages the life of the single voice device object and passes coder and resource requests on to
 * VineticRM and VineticResources. getInstance() resets and detects the chips, constructs the
 * object and runs init(), ending the process if detection or init() fails; deleteInstance() undoes
 * this through the destructor and cleanup(). The methods here that use the instance, the resource
 * manager or the descriptor share one static lock and take it again in nested calls, so it has to
 * be recursive.
 */
#include "Vinetic.h"

#include "Lock.h"
#include "Timer.h"
#include "VineticInternal.h"
#include "VineticLock.h"
#include "VineticResources.h"
#include "dbgstream.h"
#include "qv_voicechip.h"
#include "svip/svip_lib.h"

#include <cerrno>
#include <cstdlib>
#include <sys/eventfd.h>
#include <unistd.h>

using vinetic::validChannel;
using vinetic::validPort;

// The constructor creates custom ring cadences only for ports of type 0, which this table makes
// every port.
const int Vinetic::port_type[Vinetic::PORTS] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
PMutex& Vinetic::deviceLock = VineticLock::mutex();
Vinetic* Vinetic::instance = nullptr;
Vinetic::WaitFunction Vinetic::waitFunction = nullptr;

namespace {

// Indexed by LINE_STATUS, so the order must match the enumeration; the assertion checks only the
// count.
const char* const kLineStatusNames[] = {"DISABLED", "STANDBY", "ACTIVE", "ACTIVE_REVERSED"};
static_assert(sizeof kLineStatusNames / sizeof kLineStatusNames[0] == Vinetic::LINE_STATUS_COUNT,
              "every line status has its name");

void sleepMs(long ms)
{
    if (ms <= 0)
        return;
    // 1500 ms becomes 1 s and 500000000 ns. When a signal interrupts the sleep, nanosleep() writes
    // the remaining time back into ts, so the retry sleeps only the rest.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace

const char* Vinetic::lineStatusName(LINE_STATUS status)
{
    // Compared as an int, so a value outside the enumeration gives "unknown" and never indexes the
    // table.
    int i = static_cast<int>(status);
    return i >= 0 && i < LINE_STATUS_COUNT ? kLineStatusNames[i] : "unknown";
}

// Replaces the real sleep behind wait(); null brings it back.
void Vinetic::setWaitFunction(WaitFunction f)
{
    waitFunction = f;
}

void Vinetic::wait(long ms)
{
    WaitFunction f = waitFunction;
    if (f)
        f(ms);
    else
        sleepMs(ms);
}

// ---- singleton ----------------------------------------------------------------------

Vinetic* Vinetic::getInstance()
{
    // Held over both the test and the creation, so two threads calling at once cannot each build a
    // device.
    Lock lock(deviceLock);
    if (instance)
        return instance;
    int chips = -1;
    if (resetAndDetect(chips) != 0) {
        QV_LOG(ERROR, "Invalid VINETIC chip detected. Program exits.");
        exit(-1);
    }
    instance = new Vinetic();
    // Set before init() runs, so that init() already sees the detected number of chips.
    instance->chipCount = chips;
    if (!instance->init()) {
        QV_LOG(ERROR, "Failed to initialize VINETIC system. Program exits.");
        exit(-1);
    }
    return instance;
}

// The destructor takes the same lock again through cleanup(). A second call deletes null and does
// nothing; a later getInstance() detects the chips afresh and builds a new object.
void Vinetic::deleteInstance()
{
    Lock lock(deviceLock);
    delete instance;
    instance = nullptr;
}

Vinetic::Vinetic()
    : EventListener("Vinetic"), chipCount(0), fd(-1), mwiState(), cwtTimer(), rtpActive(), t38Active(), t38ErrorSeen(),
      faxPassThrough(), ivrSocket(), rxGain(), txGain(), defaultRingCadence(nullptr), customRingCadence(),
      onhookTimer(), lineReversed(), rtpRandom(), rtpSeqStart(), wanMacAddr(), wanIPAddr(0), chipIPAddr(),
      fullCodecSupport(), inDisconnect(), vineticRM(nullptr), ipAndMacSet(false), portFailed(), ledState(), lecUsers(), lecHeld(),
      lecTakenByT38(), natRule(), wakeFd(-1)
{
    defaultRingCadence = new VineticRingCadence(RingCadence::DEFAULT, VineticRingCadence::DEF_RING_CADENCE);
    for (int chip = 0; chip < CHIPS; ++chip) {
        for (int line = 0; line < LINES_PER_CHIP; ++line) {
            // Slots of a skipped port stay null from the initialiser list, and cleanup() may
            // delete null without harm.
            if (getPortType(chip * LINES_PER_CHIP + line) != 0)
                continue;
            for (int k = 0; k < CUSTOM_RINGS; ++k)
                customRingCadence[chip][line][k] = new VineticRingCadence(
                    static_cast<RingCadence::RING_CADENCE_ID>(k), VineticRingCadence::DEF_RING_CADENCE);
        }
        // Marks the slot as having no socket; the 0 from the initialiser list would be a valid
        // descriptor number.
        for (int& s : ivrSocket[chip])
            s = -1;
    }
    // Non-blocking, so reading it with nothing signalled returns at once. A failure is only
    // logged: the device still starts, and the destructor skips the close.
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

// Takes the device down in dependency order: lines are disabled and coders released while the
// resource manager and the descriptor still exist, then the manager goes, and the descriptor is
// closed last. Pointers and fd are reset on the way, so a repeated call skips what is gone.
// Returns the result of the close, or -1 when no descriptor was open.
int Vinetic::cleanup()
{
    Lock lock(deviceLock);
    // A call-waiting tone still pending must not fire on a deleted device.
    for (Timer*& t : cwtTimer) {
        // Cancelled and not deleted, because the timer queue owns it and deletes it when a scan
        // reaches it.
        if (t)
            t->cancel();
        t = nullptr;
    }
    delete defaultRingCadence;
    defaultRingCadence = nullptr;
    if (vineticRM) {
        for (int port = 0; port < PORTS; ++port) {
            _PHONE_t* phone = vineticRM->getVineticPhone(port);
            if (phone)
                setLineState(phone->dev, phone->ch, DISABLED);
        }
        // A second pass, so every line has been disabled before the first coder is released.
        for (int port = 0; port < PORTS; ++port)
            resourcesReleaseCoder(port);
        VineticRM::deleteInstance();
        vineticRM = nullptr;
    }
    for (auto& chip : customRingCadence) {
        for (auto& line : chip) {
            for (VineticRingCadence*& c : line) {
                delete c;
                c = nullptr;
            }
        }
    }
    // The NAT device goes with the device, so a deleted front-end leaves no
    // descriptor open; the next start-up opens it again (initNAT).
    SVIP_NAT_LibDeInit();
    if (fd == -1)
        return -1;
    int r = qv_vc_close(fd);
    fd = -1;
    return r;
}

// ---- coders ------------------------------------------------------------------------

_CODEC_t* Vinetic::coderOf(int port, int channel)
{
    Lock lock(deviceLock);
    if (!vineticRM || !validPort(port) || !validChannel(channel))
        return nullptr;
    _PHONE_t* phone = vineticRM->getVineticPhone(port);
    // A channel can be valid by number and still lie beyond the coders this phone holds, so
    // callers must expect null.
    if (!phone || channel >= phone->voipIDCount)
        return nullptr;
    return vineticRM->getCodec(phone->voipIDs[channel]);
}

// ---- resources ----------------------------------------------------------------------

bool Vinetic::resourcesGetCoders()
{
    Lock lock(deviceLock);
    // vineticRM is null in a new object until it is set up, and again after cleanup(); the
    // resource methods then answer false.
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
    // stopRTP() goes in as a callback, so the release code can stop a channel's RTP on this object
    // while the device lock is held.
    return VineticResources::releaseCoder(*vineticRM, port, [this](int p, int channel, bool keepLEC) {
        stopRTP(p, channel, keepLEC);
    });
}

// ---- small queries ------------------------------------------------------------------

int Vinetic::getFD(int, int) const
{
    // Both arguments are ignored: one descriptor serves all ports and channels, and it is -1 while
    // the device is closed.
    Lock lock(deviceLock);
    return fd;
}

int Vinetic::getPortType(int port)
{
    // -1 differs from every type in the table, so a test for type 0 also rejects an invalid port.
    if (!validPort(port))
        return -1;
    return port_type[port];
}

bool Vinetic::isSVIP8(int)
{
    return false;
}

// Constant 0, whatever the argument.
int Vinetic::dBmAdjustment(bool)
{
    return 0;
}
