// ATACallControl: off-hook and dialled digits, the two dial-tone operations,
// the not-registered announcement, a REFER received in a call, and the
// channel's session record.
//
// Off-hook answers a ringing call, resumes a held one, gives dial tone (the
// stutter dial tone while new voice mail waits), starts the off-hook
// auto-dial with the confirmation tone, or, when the line may not place
// calls, plays the not-registered announcement instead of any dial tone.
// The first digit on an idle channel starts a digit-collecting session
// (the session also receives that digit: the bus hands the event being
// dispatched to listeners added meanwhile); digits of an established call
// leave the coder as RFC 2833 events where that was agreed. All of it runs
// on the main thread; the announcement is played there synchronously, paced
// by the chip's own prompt packets, and ends early when the chip sends
// nothing for ANNOUNCEMENT_SILENCE_SECONDS.
#include "ATACallControl.h"

#include "Call.h"
#include "ClockWait.h"
#include "ConfigManager.h"
#include "Lock.h"
#include "SIPAccount.h"
#include "SigEvents.h"
#include "SipSigControl.h"
#include "SystemEvents.h"
#include "UDPMessageChannel.h"
#include "Vinetic.h"
#include "VoicePromptClip.h"
#include "dbgstream.h"

#include <cstdlib>
#include <cstring>

bool ATACallControl::lineMayCall(int port) const
{
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    if (!account)
        return false;
    if (account->getEnableDialingWithoutRegistration())
        return true;
    // Not created here: without signalling control no account is registered.
    int index = ConfigManager::getInstance()->getAccountFromPort(port);
    return SipSigControl::isReady() && SipSigControl::getInstance()->getRegistered(index);
}

void ATACallControl::playDialTone(int port)
{
    if (!validPort(port) || !lineMayCall(port))
        return;
    canDialOut[port].store(true);
    playTone(port, newVMCount[port].load() > 0 ? Tone::ID_STUTTER_DIAL : Tone::ID_DIAL, TONE_LOCAL);
}

void ATACallControl::playDialToneOrConfirmationTone(int port)
{
    if (!validPort(port))
        return;
    playTone(port, lineMayCall(port) ? Tone::ID_DIAL : Tone::ID_CONFIRMATION, TONE_LOCAL);
}

// ---- off-hook --------------------------------------------------------------------

void ATACallControl::processPhoneOffHook(int port, int c)
{
    if (!validLine(port, c))
        return;
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    if (!account || !account->getEnableFxsPort()) {
        QV_LOG(INFO, "ATACtrl::processPhoneOffHook, Port " << port << ":" << c << " not enabled, Offhook ignored.");
        return;
    }
    phoneOffHook[port].store(true);
    cancelIdleTimer(port);

    int o = 1 - c;
    enum Action { NONE, AUTO_DIAL, DIAL_TONE, ANNOUNCE, ANSWER, RESUME, BUSY, STOP_DIALLING } action = NONE;
    int target = c;
    char const* autoDial = account->getOffhookAutoDial();
    // Asked of signalling control before statusLock is taken: the lock is
    // never held across a call into it.
    bool mayCall = lineMayCall(port);
    {
        Lock lock(statusLock);
        CallStatus sc = statusOf(port, c);
        CallStatus so = statusOf(port, o);
        if (sc == CALL_IDLE && so == CALL_IDLE) {
            if (autoDial && *autoDial) {
                action = AUTO_DIAL;
                // Set while the lock is held: a digit dispatched meanwhile
                // starts no second session.
                callStatus[port][c] = CALL_DIALING;
            } else {
                action = mayCall ? DIAL_TONE : ANNOUNCE;
            }
        } else if (sc == CALL_RINGING || so == CALL_RINGING) {
            target = sc == CALL_RINGING ? c : o;
            CallInfo& info = callInfo[port][target];
            if (!info.isCaller && !info.call)
                action = ANSWER;
        } else if (sc == CALL_ONHOLD || so == CALL_ONHOLD) {
            target = sc == CALL_ONHOLD ? c : o;
            action = statusOf(port, 1 - target) == CALL_ONHOLD_WAIT ? BUSY : RESUME;
        } else if (sc == CALL_DIALING) {
            action = STOP_DIALLING;
            callStatus[port][c] = CALL_IDLE;
        } else if (sc == CALL_TRANSFERRED) {
            action = BUSY;
        }
    }

    switch (action) {
    case AUTO_DIAL: {
        Call* call = new Call(port, c, autoDial);
        playTone(port, Tone::ID_CONFIRMATION, TONE_LOCAL);
        call->start(PThread::PRIORITY_NORMAL);
        break;
    }
    case DIAL_TONE:
        playDialTone(port);
        break;
    case ANNOUNCE:
        playNotRegisteredAnnouncement(port, c);
        break;
    case ANSWER: {
        Call* call = new Call(port, target, false);
        stopRing(port);
        call->start(PThread::PRIORITY_NORMAL);
        break;
    }
    case RESUME:
        // The reminder ring that on-hook started.
        stopRing(port);
        unhold(port, target);
        break;
    case BUSY:
        playTone(port, Tone::ID_BUSY, TONE_LOCAL);
        break;
    case STOP_DIALLING:
        stopRing(port);
        break;
    case NONE:
        break;
    }
}

// ---- the not-registered announcement ---------------------------------------------

void ATACallControl::playNotRegisteredAnnouncement(int port, int channel)
{
    unsigned length = 0;
    VoicePromptClip::CLIP id = VoicePromptClip::CLIP_NOT_REGISTERED;
    unsigned char const* clip = VoicePromptClip::getInstance()->getClip(id, length);
    vinetic->startRTPForVP(port, channel);
    playVPDeviceNotRegistered(port, channel, clip, length);
    vinetic->stopRTP(port, channel, false);
}

void ATACallControl::buildAnnouncementPacket(unsigned char* out, unsigned short seq, unsigned int timestamp,
                                             unsigned int ssrc, unsigned char const* frame)
{
    out[0] = 0x80;
    out[1] = 0x04;
    out[2] = static_cast<unsigned char>(seq >> 8);
    out[3] = static_cast<unsigned char>(seq);
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = static_cast<unsigned char>(timestamp >> (24 - 8 * i));
        out[8 + i] = static_cast<unsigned char>(ssrc >> (24 - 8 * i));
    }
    for (unsigned i = 0; i + 1 < ANNOUNCEMENT_FRAME_SIZE; i += 2) {
        out[12 + i] = frame[i + 1];
        out[12 + i + 1] = frame[i];
    }
}

unsigned ATACallControl::playVPDeviceNotRegistered(int port, int channel, unsigned char const* clip,
                                                   unsigned int length)
{
    if (!validLine(port, channel) || !clip)
        return 0;
    int socket = vinetic->getIVRsocket(port, channel);
    if (socket < 0) {
        QV_LOG(INFO, "ATACtrl::playVPDeviceNotRegistered, no prompt socket on " << port << ":" << channel);
        return 0;
    }
    unsigned int address = static_cast<unsigned int>(vinetic->getPhoneIP(port));
    unsigned short coderPort = static_cast<unsigned short>(vinetic->getPhonePort(port, channel));
    unsigned short seq = static_cast<unsigned short>(random());
    unsigned int timestamp = static_cast<unsigned int>(random());
    unsigned int ssrc = static_cast<unsigned int>(random());
    UDPMessageChannel link(socket);
    link.conn(address, coderPort);

    unsigned sent = 0;
    unsigned offset = 0;
    int silent = 0;
    unsigned char packet[ANNOUNCEMENT_PACKET_SIZE];
    // A trailing partial frame is not sent.
    while (offset + ANNOUNCEMENT_FRAME_SIZE <= length) {
        ClockWait wait(1000);
        if (!wait.readable(socket)) {
            if (++silent >= ANNOUNCEMENT_SILENCE_SECONDS) {
                QV_LOG(INFO, "ATACtrl::playVPDeviceNotRegistered, no packet from the chip for "
                                 << ANNOUNCEMENT_SILENCE_SECONDS << " s on " << port << ":" << channel
                                 << ", announcement ended");
                break;
            }
            continue;
        }
        unsigned char in[64];
        unsigned int got = sizeof in;
        if (!link.recv(in, got) || got == 0)
            continue;
        silent = 0;
        buildAnnouncementPacket(packet, seq, timestamp, ssrc, clip + offset);
        link.send(packet, sizeof packet);
        ++sent;
        offset += ANNOUNCEMENT_FRAME_SIZE;
        ++seq;
        timestamp += 240;
    }
    QV_LOG(DEBUG, "ATACtrl::playVPDeviceNotRegistered, " << sent << " packets sent on " << port << ":" << channel);
    return sent;
}

// ---- dialled digits --------------------------------------------------------------

void ATACallControl::processPhoneDialing(Event const* event, int port, int c)
{
    if (!validLine(port, c))
        return;
    char digit = static_cast<EventDialing const*>(event)->getDigit();
    int o = 1 - c;
    if (!canDialOut[port].load()) {
        QV_LOG(INFO, "ATACtrl Dial Out Not Allowed. Ignore Digit " << digit << " on port " << port << ":" << c
                                                                   << ", status = "
                                                                   << getCallStatus(getStatus(port, c)) << "/"
                                                                   << getCallStatus(getStatus(port, o)));
        return;
    }
    cancelIdleTimer(port);

    int rfc2833Channel = -1;
    bool startSession = false;
    int t = c;
    {
        Lock lock(statusLock);
        if (statusOf(port, c) == CALL_COMMUNICATION) {
            rfc2833Channel = c;
        } else if (statusOf(port, o) == CALL_COMMUNICATION) {
            rfc2833Channel = o;
        } else {
            t = statusOf(port, c) == CALL_ONHOLD ? o : c;
            if (statusOf(port, t) == CALL_IDLE) {
                startSession = true;
                callStatus[port][t] = CALL_DIALING;
            }
        }
    }
    if (rfc2833Channel >= 0) {
        if (getDTMFMethodNegotiated(port, rfc2833Channel) == SIPAccount::RFC_2833)
            vinetic->sendRFC2833(port, rfc2833Channel, digit);
        return;
    }
    if (!startSession)
        return;
    Call* call = new Call(port, t, true);
    stopTone(port, TONE_BOTH);
    call->start(PThread::PRIORITY_NORMAL);
}

// ---- REFER received in a call ----------------------------------------------------

void ATACallControl::processSigRefer(Event const* event, int port, int channel)
{
    if (!validLine(port, channel))
        return;
    auto const* refer = static_cast<EventSigRefer const*>(event);
    QV_LOG(INFO, "ATACtrl::processSigRefer on " << port << ":" << channel << ", status "
                                                << getCallStatus(getStatus(port, channel)) << "/"
                                                << getCallStatus(getStatus(port, 1 - channel)));
    {
        Lock lock(statusLock);
        if (statusOf(port, channel) != CALL_COMMUNICATION)
            return;
        callStatus[port][channel] = CALL_DIALING;
    }
    // A blind transfer has an empty Replaces text: no header to send.
    char const* replaces = refer->getReplaces();
    if (replaces && !*replaces)
        replaces = nullptr;
    Call* call = new Call(port, channel, refer->getContact(), replaces);
    call->setReferDialogId(refer->getDialogId());
    call->start(PThread::PRIORITY_NORMAL);
}

// ---- the channel's session record ------------------------------------------------

Call* ATACallControl::getCall(int port, int channel) const
{
    if (!validLine(port, channel))
        return nullptr;
    Lock lock(statusLock);
    return callInfo[port][channel].call;
}

void ATACallControl::releaseCall(int port, int channel, Call* call)
{
    if (!validLine(port, channel))
        return;
    Lock lock(statusLock);
    if (callInfo[port][channel].call == call)
        callInfo[port][channel].call = nullptr;
}

// ---- line signals at the start and the end of a call -----------------------------

namespace {

// The other channel still carries a call.
bool carriesCall(CallControl::CallStatus s)
{
    return s == CallControl::CALL_ONHOLD || s == CallControl::CALL_ONHOLD_WAIT ||
           s == CallControl::CALL_COMMUNICATION;
}

} // namespace

void ATACallControl::lineConnectSignal(int port, int channel)
{
    if (!validLine(port, channel) || vinetic->getPortType(port) != 0)
        return;
    bool busyLine = carriesCall(getStatus(port, 1 - channel));
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    if (busyLine)
        return;
    if (account && account->getEnablePolarityReversal()) {
        QV_LOG(INFO, "Polarity reversal on port " << port);
        vinetic->polarityReversal(port, channel, true);
    }
    vinetic->initRTPSessData(port, channel);
}

void ATACallControl::lineDisconnectSignal(int port, int channel)
{
    if (!validLine(port, channel) || vinetic->getPortType(port) != 0)
        return;
    if (carriesCall(getStatus(port, 1 - channel)))
        return;
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    if (account && account->getEnableCurrentDisconnect() && phoneOffHook[port].load()) {
        QV_LOG(INFO, "ATACtrl Loop current disconnect on port " << port);
        vinetic->currentDisconnect(port, channel, account->getCurrectDiscThreshold());
    } else if (account && account->getEnablePolarityReversal()) {
        QV_LOG(INFO, "ATACtrl Polarity revert to normal on port " << port);
        vinetic->polarityReversal(port, channel, false);
    }
    vinetic->resetRTPSessData(port, channel);
}
