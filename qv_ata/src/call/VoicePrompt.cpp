// The voice menu object: its life, its events, the main level, the code
// table and the browsing ring. The items are in VoicePromptItems.cpp, the
// playback and the key queue in VoicePromptPlayback.cpp.
#include "VoicePrompt.h"

#include "ATACallControl.h"
#include "ConfigManager.h"
#include "Event.h"
#include "EventManager.h"
#include "HotlineCall.h"
#include "Lock.h"
#include "SystemEvents.h"
#include "Tone.h"
#include "VoicePromptClip.h"
#include "dbgstream.h"

#include <cstring>

namespace {

const int HOTLINE_ALL_PORTS = 700;
const int HOTLINE_LAST_PORT = 716;

} // namespace

// The browsing ring, in order; a code opens the ring at its item.
const VoicePrompt::RingEntry VoicePrompt::ring[] = {
    {1, &VoicePrompt::vpDHCP, HIDDEN_NEVER},
    {2, &VoicePrompt::vpIPAddress, HIDDEN_NEVER},
    {3, &VoicePrompt::vpSubnet, HIDDEN_NEVER},
    {4, &VoicePrompt::vpRouter, HIDDEN_NEVER},
    {5, &VoicePrompt::vpDNS, HIDDEN_NEVER},
    {7, &VoicePrompt::vpVocoder, HIDDEN_BY_KEYPAD_LOCK},
    {10, &VoicePrompt::vpMacAddress, HIDDEN_NEVER},
    {13, &VoicePrompt::vpFirmwareIP, HIDDEN_BY_KEYPAD_LOCK},
    {14, &VoicePrompt::vpConfigIP, HIDDEN_BY_KEYPAD_LOCK},
    {15, &VoicePrompt::vpUpgradeProtocol, HIDDEN_BY_KEYPAD_LOCK},
    {16, &VoicePrompt::vpFirmwareVersion, HIDDEN_NEVER},
    {17, &VoicePrompt::vpFirmwareUpgrade, HIDDEN_BY_KEYPAD_LOCK},
    {47, &VoicePrompt::vpDirectIPCalling, HIDDEN_BY_NO_DIRECT_IP},
    {86, &VoicePrompt::vpVoiceMail, HIDDEN_NEVER},
    {99, &VoicePrompt::vpReset, HIDDEN_NEVER},
};
const int VoicePrompt::RING_SIZE = static_cast<int>(sizeof ring / sizeof ring[0]);

VoicePrompt::VoicePrompt(int port_, int channel_)
    : PThread(true), EventListener("VoicePrompt"), port(port_), channel(channel_), digitCount(0), playing(false),
      rtpTimestamp(0), rtpSequence(0), rtpSsrc(0)
{
    PThread::name = "VoicePrompt";
    memset(digitQueue, 0, sizeof digitQueue);
    EventManager::getInstance()->registerEventListener(this);
    QV_LOG(INFO, "Creating VoicePrompt object on port " << port << ":" << channel);
}

VoicePrompt::~VoicePrompt()
{
    EventManager::getInstance()->unregisterEventListener(this);
    QV_LOG(INFO, "Deleting VoicePrompt object on port " << port);
}

void VoicePrompt::stopMenu()
{
    Lock lock(cond.getMutex());
    running = false;
    cond.signal();
}

void VoicePrompt::processEvent(Event const* event)
{
    switch (event->getType()) {
    case Event::PHONE_ON_HOOK:
        if (event->getPort() == port)
            stopMenu();
        break;
    case Event::SYS_EXIT:
        stopMenu();
        break;
    case Event::PHONE_DIALING: {
        if (event->getPort() != port)
            break;
        char key = static_cast<EventDialing const*>(event)->getDigit();
        Lock lock(cond.getMutex());
        if (digitCount >= DIGIT_QUEUE_SIZE) {
            // A full queue always ends in '#', so the items waiting for
            // more keys than fit give up instead of waiting forever.
            digitCount = DIGIT_QUEUE_SIZE - 1;
            key = '#';
        }
        digitQueue[digitCount++] = key;
        playing = false;  // barge-in: the clip stops before its next packet
        cond.signal();
        break;
    }
    default:
        break;
    }
}

void VoicePrompt::run()
{
    ATACallControl* cc = ATACallControl::getInstance();
    if (cc->getStatus(port, 0) != CallControl::CALL_DIALING || cc->getStatus(port, 1) != CallControl::CALL_IDLE) {
        cc->playTone(port, Tone::ID_REORDER, CallControl::TONE_LOCAL);
        return;
    }
    // Keys pressed before the menu's thread ran are dropped.
    removeDigits(DIGIT_QUEUE_SIZE);

    while (running) {
        vpMain(true);
        int result = vpMain(false);
        if (!running)
            break;
        char code[4] = {0, 0, 0, 0};
        if (result == 1) {
            // '*' at the main level: browsing starts at the ring's first item.
            runFrom(0);
            continue;
        }
        if (result == 3) {
            copyDigits(3, code);
            removeDigits(3);
        } else {
            // '#': the keys up to it are gone; keys queued behind it make
            // the code (fewer than three: an invalid one).
            if (queuedDigits() == 0)
                continue;
            copyDigits(3, code);
            removeDigits(3);
        }
        dispatch(code);
    }
}

int VoicePrompt::ringIndexOf(int code)
{
    for (int i = 0; i < RING_SIZE; ++i) {
        if (ring[i].code == code)
            return i;
    }
    return -1;
}

bool VoicePrompt::hidden(int index) const
{
    ConfigManager* config = ConfigManager::getInstance();
    switch (ring[index].hiddenBy) {
    case HIDDEN_BY_KEYPAD_LOCK:
        return config->getLockKeypad();
    case HIDDEN_BY_NO_DIRECT_IP:
        return config->getDisableDirectIPCall();
    default:
        return false;
    }
}

void VoicePrompt::dispatch(char const* code)
{
    int number = -1;
    if (strlen(code) == 3 && code[0] >= '0' && code[0] <= '9' && code[1] >= '0' && code[1] <= '9' &&
        code[2] >= '0' && code[2] <= '9')
        number = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');

    if (number >= HOTLINE_ALL_PORTS && number <= HOTLINE_LAST_PORT) {
        int target = number == HOTLINE_ALL_PORTS ? -1 : number - (HOTLINE_ALL_PORTS + 1);
        QV_LOG(DEBUG, "VoicePrompt::dispatch, hot-line call from port " << port << ":" << channel << " to "
                                                                         << target);
        (new HotlineCall(port, channel, target))->start(PThread::PRIORITY_NORMAL);
        stopMenu();
        return;
    }
    int index = number < 0 ? -1 : ringIndexOf(number);
    if (index < 0 || hidden(index)) {
        playClip(VoicePromptClip::CLIP_INVALID_ENTRY);
        return;
    }
    runFrom(index);
}

void VoicePrompt::runFrom(int index)
{
    for (;;) {
        Item item = ring[index].item;
        int result;
        do {
            (this->*item)(true);
            result = (this->*item)(false);
        } while (result == 0 && running);
        if (result != 1 || !running)
            return;
        // '*': the next item that is not hidden (001 never is).
        do {
            index = (index + 1) % RING_SIZE;
        } while (hidden(index));
    }
}

int VoicePrompt::vpMain(bool announce)
{
    if (announce) {
        playClip(VoicePromptClip::CLIP_MAIN_MENU);
        return 0;
    }
    char c = collectDigits(3);
    if (c == '*')
        return 1;
    if (c == '#')
        return 2;
    return 3;
}
