// The voice menu's playback and keypad primitives: prompt streams, clips
// paced by the chip's own packets, spelled texts and spoken numbers, the key
// queue, and the digit forms of addresses and MAC addresses.
#include "VoicePrompt.h"

#include "Lock.h"
#include "UDPMessageChannel.h"
#include "Vinetic.h"
#include "VoicePromptClip.h"
#include "dbgstream.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>

namespace {

// Bytes read of one packet of the chip's coder (its content is not used).
const unsigned int CHIP_PACKET_MAX = 64;
// The buffer of one clip's packets.
const unsigned int PACKET_BUFFER = 128;
// The playback re-tests its end conditions at least this often (ms).
const int PACKET_WAIT_MS = 1000;
const uint32_t TIMESTAMP_STEP = 240;  // 30 ms at 8 kHz
const uint8_t RTP_VERSION_2 = 0x80;
const uint8_t PAYLOAD_G723 = 4;

bool isEndKey(char c)
{
    return c == '*' || c == '#';
}

// The clip of a character of a spelled text; -1 for one that is skipped.
int clipOfCharacter(char c)
{
    if (c >= '0' && c <= '9')
        return VoicePromptClip::CLIP_DIGIT_0 + (c - '0');
    if (c >= 'A' && c <= 'Z')
        return VoicePromptClip::CLIP_LETTER_A + (c - 'A');
    if (c >= 'a' && c <= 'z')
        return VoicePromptClip::CLIP_LETTER_A + (c - 'a');
    switch (c) {
    case '.': return VoicePromptClip::CLIP_DOT;
    case ':': return VoicePromptClip::CLIP_COLON;
    case '-': return VoicePromptClip::CLIP_MINUS;
    case '/': return VoicePromptClip::CLIP_SLASH;
    case '_': return VoicePromptClip::CLIP_UNDERSCORE;
    default: return -1;
    }
}

void put16(unsigned char* p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

void put32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

} // namespace

void VoicePrompt::startVoicePrompt()
{
    rtpTimestamp = static_cast<uint32_t>(random());
    rtpSequence = static_cast<uint16_t>(random() & 0xffff);
    rtpSsrc = static_cast<uint32_t>(random());
    Vinetic::getInstance()->startRTPForVP(port, channel);
}

void VoicePrompt::stopVoicePrompt()
{
    Vinetic::getInstance()->stopRTP(port, channel, false);
}

bool VoicePrompt::playVoicePrompt(unsigned char const* data, unsigned int length)
{
    Vinetic* vinetic = Vinetic::getInstance();
    int sock = vinetic->getIVRsocket(port, channel);
    if (sock < 0) {
        // No prompt stream on this channel: nothing can be played.
        playing = false;
        return false;
    }
    UDPMessageChannel link(sock);
    link.conn(static_cast<unsigned int>(vinetic->getPhoneIP(port)),
              static_cast<unsigned short>(vinetic->getPhonePort(port, channel)));
    playing = true;

    unsigned char* packet = new unsigned char[PACKET_BUFFER];
    unsigned int sent = 0;
    while (sent + FRAME_BYTES <= length && running && playing) {
        struct pollfd p = {sock, POLLIN, 0};
        if (poll(&p, 1, PACKET_WAIT_MS) <= 0)
            continue;
        unsigned int got = CHIP_PACKET_MAX;
        if (!link.recv(packet, got) || got == 0)
            continue;
        packet[0] = RTP_VERSION_2;
        packet[1] = PAYLOAD_G723;
        put16(packet + 2, rtpSequence);
        put32(packet + 4, rtpTimestamp);
        put32(packet + 8, rtpSsrc);
        // The clip keeps the two bytes of each word swapped.
        for (unsigned int i = 0; i < FRAME_BYTES; i += 2) {
            packet[12 + i] = data[sent + i + 1];
            packet[12 + i + 1] = data[sent + i];
        }
        link.send(packet, PACKET_BYTES);  // a failed send is not retried
        rtpTimestamp += TIMESTAMP_STEP;
        ++rtpSequence;
        sent += FRAME_BYTES;
    }
    delete[] packet;
    // Whole only when every frame went out and neither a key nor the end
    // of the menu came first.
    bool whole = playing && running && sent + FRAME_BYTES > length;
    playing = false;
    return whole;
}

bool VoicePrompt::playCatalogueClip(int id)
{
    unsigned int length = 0;
    unsigned char const* data = VoicePromptClip::getInstance()->getClip(id, length);
    QV_LOG(DEBUG, "VoicePrompt::play, clip " << id << " starts on port " << port << ":" << channel);
    bool whole = playVoicePrompt(data, length);
    QV_LOG(DEBUG, "VoicePrompt::play, clip " << id << " on port " << port << ":" << channel
                                            << (whole ? " played" : " cut short"));
    return whole;
}

void VoicePrompt::playString(char const* text)
{
    playing = true;
    for (char const* c = text; c && *c && running && playing; ++c) {
        int clip = clipOfCharacter(*c);
        if (clip < 0)
            continue;
        playing = playCatalogueClip(clip);
    }
    playing = false;
}

void VoicePrompt::playNumber(int number)
{
    if (number >= 0 && number <= 19) {
        playCatalogueClip(VoicePromptClip::CLIP_DIGIT_0 + number);
    } else if (number >= 20 && number <= 99) {
        playCatalogueClip(VoicePromptClip::CLIP_TWENTY + number / 10 - 2);
        if (number % 10 != 0)
            playCatalogueClip(VoicePromptClip::CLIP_DIGIT_0 + number % 10);
    } else {
        char text[16];
        snprintf(text, sizeof text, "%d", number);
        playString(text);
    }
}

bool VoicePrompt::playClip(int id)
{
    startVoicePrompt();
    bool whole = playCatalogueClip(id);
    stopVoicePrompt();
    return whole;
}

void VoicePrompt::speakString(char const* text)
{
    startVoicePrompt();
    playString(text);
    stopVoicePrompt();
}

void VoicePrompt::speakNumber(int number)
{
    startVoicePrompt();
    playNumber(number);
    stopVoicePrompt();
}

// ---- the key queue ------------------------------------------------------------------------

void VoicePrompt::removeDigits(unsigned int count)
{
    Lock lock(cond.getMutex());
    count = std::min(count, DIGIT_QUEUE_SIZE);
    if (count < digitCount) {
        memmove(digitQueue, digitQueue + count, digitCount - count);
        memset(digitQueue + digitCount - count, 0, DIGIT_QUEUE_SIZE - (digitCount - count));
        digitCount -= count;
    } else {
        memset(digitQueue, 0, sizeof digitQueue);
        digitCount = 0;
    }
}

char VoicePrompt::collectDigits(unsigned int count)
{
    Lock lock(cond.getMutex());
    count = std::min(count, DIGIT_QUEUE_SIZE);
    unsigned int examined = std::min(count, digitCount);
    for (unsigned int i = 0; i < examined; ++i) {
        char c = digitQueue[i];
        if (isEndKey(c)) {
            removeDigits(i + 1);
            return c;
        }
    }
    while (digitCount < count) {
        if (!running)
            return '#';
        unsigned int before = digitCount;
        cond.wait(0);
        if (!running)
            return '#';
        // Only keys up to the count-th count: several keys may arrive
        // before this thread wakes, and a '*' or '#' after the count-th key
        // belongs to what the caller does next (a direct-IP address).
        for (unsigned int i = before; i < std::min(digitCount, count); ++i) {
            char c = digitQueue[i];
            if (isEndKey(c)) {
                removeDigits(DIGIT_QUEUE_SIZE);
                return c;
            }
        }
    }
    return 0;
}

char VoicePrompt::headDigit()
{
    Lock lock(cond.getMutex());
    return digitQueue[0];
}

void VoicePrompt::copyDigits(unsigned int count, char* out)
{
    Lock lock(cond.getMutex());
    count = std::min(count, DIGIT_QUEUE_SIZE);
    memcpy(out, digitQueue, count);
    out[count] = '\0';
}

unsigned int VoicePrompt::queuedDigits()
{
    Lock lock(cond.getMutex());
    return digitCount;
}

char VoicePrompt::queuedDigit(unsigned int place)
{
    Lock lock(cond.getMutex());
    return place < DIGIT_QUEUE_SIZE ? digitQueue[place] : '\0';
}

// ---- digit forms ----------------------------------------------------------------------------

void VoicePrompt::translateIPAddress(char const* digits, unsigned char* octets)
{
    for (int i = 0; i < 4; ++i) {
        char const* g = digits + 3 * i;
        int value = (g[0] - '0') * 100 + (g[1] - '0') * 10 + (g[2] - '0');
        octets[i] = static_cast<unsigned char>(static_cast<unsigned int>(value) % 256);
    }
}

void VoicePrompt::translateVPMac(unsigned char const* mac, char* text)
{
    static char const* const forms[16] = {"0", "1", "2",  "3",   "4",    "5",  "6",   "7",
                                          "8", "9", "22", "222", "2222", "33", "333", "3333"};
    text[0] = '\0';
    size_t at = 0;
    for (int i = 0; i < 6; ++i) {
        for (int half : {mac[i] >> 4, mac[i] & 0x0f}) {
            char const* form = forms[half];
            size_t n = strlen(form);
            memcpy(text + at, form, n);
            at += n;
        }
    }
    text[at] = '\0';
}
