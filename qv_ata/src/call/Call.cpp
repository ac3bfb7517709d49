// Call: the object, its life, the order of its thread's work and its event
// handling. Digit collection is in CallDigits.cpp, media supervision in
// CallMedia.cpp.
#include "Call.h"

#include "ATACallControl.h"
#include "CallEvents.h"
#include "ConfigManager.h"
#include "DialPlan.h"
#include "Event.h"
#include "EventManager.h"
#include "Lock.h"
#include "RTP.h"
#include "SDP.h"
#include "SigEvents.h"
#include "SystemEvents.h"
#include "Vinetic.h"
#include "VoicePrompt.h"
#include "dbgstream.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

std::atomic<int> Call::callCount{0};
std::atomic<unsigned> Call::currentId{0};
std::atomic<Call::Operations*> Call::installedOperations{nullptr};

namespace {

// Changes of the session count and their store key ":cur_call_cnt" in one
// order: two sessions that start or end at once leave the key with the
// count that stays.
std::mutex g_countMutex;

} // namespace

void Call::countSession(int delta)
{
    std::lock_guard<std::mutex> guard(g_countMutex);
    int now = callCount.load() + delta;
    if (delta > 0)
        callCount.fetch_add(delta);
    ConfigManager::getInstance()->set(":cur_call_cnt", now, false);
    // An ending session is counted as gone only after its last use of the
    // store: whoever waits for the count to drop (the tests, the reboot that
    // waits for calls to end) may delete the configuration.
    if (delta < 0)
        callCount.fetch_add(delta);
}

// ---- call control's operations ---------------------------------------------------

Call::Operations::~Operations() = default;

RTP* Call::Operations::call(int port, int channel, CallAttr const* attr, int& statusCode)
{
    return ATACallControl::getInstance()->call(port, channel, attr, statusCode);
}

RTP* Call::Operations::call(int port, int channel, char const* address)
{
    return ATACallControl::getInstance()->call(port, channel, address);
}

RTP* Call::Operations::acceptCall(int port, int channel)
{
    // The two integers are not used; the SIP answer is not skipped.
    return ATACallControl::getInstance()->acceptCall(port, channel, -1, -1, false);
}

void Call::Operations::startRTP(int port, int channel, SDPMedia* media, bool vad, bool inAudioDtmf,
                                SIPAccount::DTMF_METHOD dtmf, bool lecOff, bool fax)
{
    ATACallControl::getInstance()->startRTP(port, channel, media, vad, inAudioDtmf, dtmf, lecOff, fax);
}

void Call::Operations::stopRTP(int port, int channel, bool lecOff)
{
    ATACallControl::getInstance()->stopRTP(port, channel, lecOff);
}

void Call::setOperations(Operations* ops)
{
    installedOperations.store(ops);
}

Call::Operations& Call::operations()
{
    static Operations own;
    Operations* ops = installedOperations.load();
    return ops ? *ops : own;
}

// ---- life ------------------------------------------------------------------------

Call::Call(int port_, int channel_, bool isCaller_) : EventListener("Call"), PThread(true)
{
    init(port_, channel_);
    isCaller = isCaller_;
    if (!isCaller)
        digitsDone = true;
    QV_LOG(INFO, "Call::Call, create " << (isCaller ? "dialling" : "answering") << " call " << id << " on "
                                       << port << ":" << channel);
}

Call::Call(int port_, int channel_, char const* number) : EventListener("Call"), PThread(true)
{
    init(port_, channel_);
    digitsDone = true;
    if (number) {
        strncpy(digits, number, MAX_DIGITS);
        digits[MAX_DIGITS] = '\0';
        digitCount = static_cast<int>(strlen(digits));
    }
    QV_LOG(INFO, "Call::Call, create call " << id << " to " << digits << " on " << port << ":" << channel);
}

Call::Call(int port_, int channel_, char const* target, char const* replacesText)
    : EventListener("Call"), PThread(true)
{
    init(port_, channel_);
    digitsDone = true;
    if (target)
        referTarget = strdup(target);
    if (replacesText)
        replaces = strdup(replacesText);
    QV_LOG(INFO, "Call::Call, create transfer call " << id << " to " << (target ? target : "(none)") << " on "
                                                     << port << ":" << channel);
}

Call::Call(int port_, int channel_, char firstDigit) : EventListener("Call"), PThread(true)
{
    init(port_, channel_);
    directIp = true;
    digits[0] = firstDigit;
    digitCount = 1;
    QV_LOG(INFO, "Call::Call, create direct IP call " << id << " on " << port << ":" << channel);
}

void Call::init(int port_, int channel_)
{
    PThread::name = "Call";
    countSession(1);
    unsigned next = ++currentId;
    if (next == 0)
        next = ++currentId;
    id = next;
    port = port_;
    channel = channel_;
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (DialPlan* plan = dialPlan())
        callFeatureFlag = plan->getCallFeatureFlag();
    // The channel's record names this session (no record without call
    // control).
    if (ATACallControl* cc = ATACallControl::peekInstance())
        cc->setCall(port, channel, this);
    EventManager::getInstance()->registerEventListener(this);
}

Call::~Call()
{
    QV_LOG(INFO, "Call::~Call, delete call " << id << " on " << port << ":" << channel);
    // Off the bus before the count drops: a session counted as gone must
    // not take the digits of the next session on its port.
    EventManager::getInstance()->unregisterEventListener(this);
    // The channel's record no longer names a session that is gone.
    if (ATACallControl* cc = ATACallControl::peekInstance())
        cc->releaseCall(port, channel, this);
    delete rtp;
    free(referTarget);
    free(replaces);
    SDP::release(pendingSdp);
    if (wakeFd >= 0)
        close(wakeFd);
    countSession(-1);
}

int Call::getCallCount()
{
    return callCount.load();
}

SIPAccount* Call::account() const
{
    return ConfigManager::getInstance()->getSIPAccountByPort(port);
}

DialPlan* Call::dialPlan() const
{
    SIPAccount* a = account();
    int profile = a ? a->getProfileId() : -1;
    // A record not built from a profile has no plan.
    if (profile < 0 || profile >= 4)
        return nullptr;
    return ConfigManager::getInstance()->getDialplanByProfile(profile);
}

void Call::wake()
{
    cond.signal();
    if (wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t n = write(wakeFd, &one, sizeof one);
        (void)n;
    }
}

void Call::postCallFailed()
{
    EventManager::getInstance()->postEvent(new EventCallFailed(port, channel));
}

// ---- the thread ------------------------------------------------------------------

void Call::run()
{
    SIPAccount* acct = account();
    if (!acct)
        return;
    char lastDialled[MAX_DIGITS + 1] = {};
    char savedStarCode[4] = {};
    // The number of an attempt, worked on in a copy of `digits`: digits
    // dialled meanwhile keep being appended there by the main thread.
    char number[MAX_DIGITS + 1] = {};
    bool forceLECOff = acct->getForceLECOff();
    ATACallControl* cc = ATACallControl::getInstance();

    if (!isCaller) {
        rtp = operations().acceptCall(port, channel);
        processMedia(forceLECOff);
        return;
    }

    for (;;) {
        CallAttr attr;
        attr.hideCallerId = !acct->getSendCallerId();
        attr.callWaitingOff = acct->getDisableCallWaiting();
        attr.srtpMode = acct->getSrtpMode();
        attr.forceLECOff = forceLECOff;
        int statusCode = 0;
        bool earlyDial = acct->getEarlyDial();

        if (earlyDial && savedStarCode[0]) {
            // A star code stripped in the previous attempt applies again.
            Lock lock(cond.getMutex());
            if (digitCount + 3 <= MAX_DIGITS && strncmp(digits, savedStarCode, 3) != 0) {
                memmove(digits + 3, digits, static_cast<size_t>(digitCount) + 1);
                memcpy(digits, savedStarCode, 3);
                digitCount += 3;
            }
        }

        if (referTarget) {
            attr.number = referTarget;
            attr.isRefer = true;
            attr.replaces = replaces;
            attr.referDialogId = referDialogId;
            rtp = operations().call(port, channel, &attr, statusCode);
        } else {
            if (collectDigits(lastDialled) != COLLECT_DIAL)
                return;
            {
                Lock lock(cond.getMutex());
                if (earlyDial)
                    memcpy(lastDialled, digits, sizeof lastDialled);
                else
                    digitsDone = true;
            }
            Processed processed = postCollection(number, savedStarCode, attr);
            // A star code may have turned the echo canceller off for this call.
            forceLECOff = attr.forceLECOff;
            if (processed == PROCESS_END)
                return;
            if (processed == PROCESS_MENU) {
                // Built outside cond's mutex: the menu joins the bus, whose
                // dispatch may be waiting for that mutex in processEvent.
                // The channel stays dialling, so further keys start no
                // session and reach the menu alone.
                QV_LOG(INFO, "Call::run, voice menu on port " << port << ":" << channel);
                (new VoicePrompt(port, channel))->start(PThread::PRIORITY_NORMAL);
                return;
            }
            // Tested and set in one hold of the status lock: a hang-up
            // that idled the line meanwhile keeps it idle, and no INVITE
            // leaves for it.
            if (running && cc->setDialedUnlessIdle(port, channel)) {
                if (processed == PROCESS_DIRECT_IP) {
                    rtp = operations().call(port, channel, number);
                } else {
                    attr.number = number;
                    rtp = operations().call(port, channel, &attr, statusCode);
                }
            }
        }

        // Early dial: a 484 lets the user go on dialling; the longer number
        // goes out in a new INVITE.
        if (earlyDial && !referTarget && isCaller) {
            Lock lock(cond.getMutex());
            if (!rtp && statusCode == 484 && running) {
                digitsDone = false;
                continue;
            }
            digitsDone = true;
        }
        break;
    }
    processMedia(forceLECOff);
}

// ---- events (main thread) --------------------------------------------------------

void Call::processEvent(Event const* event)
{
    int type = event->getType();
    if (event->getPort() != port)
        return;
    if (type == Event::PHONE_DIALING) {
        char digit = static_cast<EventDialing const*>(event)->getDigit();
        bool done;
        bool sendable;
        {
            Lock lock(cond.getMutex());
            // Digits beyond MAX_DIGITS are ignored: the number never wraps.
            bool stored = digitCount < MAX_DIGITS;
            if (stored) {
                digits[digitCount++] = digit;
                digits[digitCount] = '\0';
            }
            done = digitsDone;
            if (!done && stored) {
                if (dialPlanEngine())
                    digitsDone = true;
                wake();
            }
            sendable = canSend;
        }
        if (!done)
            return;
        CallControl* cc = ATACallControl::getInstance();
        SIPAccount* acct = account();
        bool started = mediaStarted.load();
        bool forward = (started && sendable) ||
                       (started && !sendable && acct && acct->getSpecialFeature() == SIPAccount::SF_111) ||
                       (!started && cc->getEarlyMedia(port, channel) != nullptr);
        if (forward)
            EventManager::getInstance()->postEvent(new EventSigDTMF(digit, port, channel));
        return;
    }
    if (event->getChannel() != channel)
        return;
    switch (type) {
    case Event::PHONE_FAX_TX_DETECTED:
    case Event::PHONE_FAX_RX_DETECTED: {
        Lock lock(cond.getMutex());
        isFax = true;
        break;
    }
    case Event::CALL_STARTED: {
        Lock lock(cond.getMutex());
        if (inTransfer)
            stop();
        wake();
        break;
    }
    case Event::CALL_FAILED: {
        if (inTransfer.exchange(false)) {
            // The transfer call failed: this call goes on, and the channel's
            // record names its session again.
            ATACallControl::getInstance()->setCall(port, channel, this);
            break;
        }
        SIPAccount* acct = account();
        int code = static_cast<EventCallFailed const*>(event)->getStatusCode();
        if (code == 484 && acct && acct->getEarlyDial())
            break;
        Lock lock(cond.getMutex());
        stop();
        wake();
        break;
    }
    case Event::CALL_CANCELLED: {
        SIPAccount* acct = account();
        bool keep;
        {
            Lock lock(cond.getMutex());
            keep = acct && acct->getEnableCallFeatures() && digitCount > 2 && strncmp(digits, "*87", 3) == 0;
        }
        if (keep && ATACallControl::getInstance()->getStatus(port, channel) != CallControl::CALL_IDLE)
            break;
        Lock lock(cond.getMutex());
        stop();
        wake();
        break;
    }
    case Event::CALL_HOLD: {
        Vinetic::getInstance()->updateRTPSeq(port, channel);
        Lock lock(cond.getMutex());
        canSend = false;
        canReceive = false;
        wake();
        break;
    }
    case Event::CALL_UNHOLD: {
        Lock lock(cond.getMutex());
        canSend = true;
        canReceive = true;
        wake();
        break;
    }
    case Event::CALL_COMPLETED: {
        Lock lock(cond.getMutex());
        stop();
        wake();
        break;
    }
    case Event::SIG_MEDIA_CHANGE: {
        SDP* sdp = static_cast<EventSigMediaChange const*>(event)->getSDP();
        Lock lock(cond.getMutex());
        SDP::release(pendingSdp);
        if (sdp) {
            sdp->use();
            pendingSdp = sdp;
        }
        wake();
        break;
    }
    case Event::SIG_REFER:
        if (mediaStarted)
            inTransfer = true;
        break;
    case Event::XFER_ORIG_CALL_COMPLETED: {
        if (referDialogId != 0)
            break;
        SIPAccount* acct = account();
        Lock lock(cond.getMutex());
        stop();
        if (acct && acct->getEnableRingTransfer()) {
            ATACallControl* cc = ATACallControl::getInstance();
            cc->stopTone(port, CallControl::TONE_BOTH);
            cc->setStatus(port, channel, CallControl::CALL_TRANSFERRED);
        }
        wake();
        break;
    }
    default:
        break;
    }
}
