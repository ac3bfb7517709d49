// VoicePrompt: the voice menu spoken to a handset, one object and one
// detached thread per menu.
//
// The dialling session of a port creates it when "***" was dialled and voice
// prompts are not disabled, and starts its thread. The menu plays its main
// prompt and reads three-digit codes from the keypad; a code opens an item
// that announces a setting or value and may change it, reports something,
// hands the line over (direct IP call, hot-line call) or restarts the
// device. '*' in an item moves to the next item of the browsing ring, '#'
// back to the main level; hidden and invalid codes play the invalid-entry
// clip. There is no time-out and no PIN: the menu waits until the handset
// goes on hook.
//
// Playback: each clip, spelled text or spoken number is a prompt stream of
// its own (startVoicePrompt ... stopVoicePrompt): the channel's coder is
// started for prompts and sends one G.723.1 packet per 30 ms frame to the
// host's prompt socket; the menu answers every packet it receives with one
// 32-byte RTP packet carrying the next frame of the clip (payload type 4,
// timestamp +240, sequence +1), so the chip paces the prompt. A key pressed
// during a clip stops it before its next packet and stays queued; the
// items take their input from the queue of up to 32 keys.
//
// Life: the object registers with the event bus when it is built; on-hook
// of its port or process exit clears its running flag (a playing clip stops
// within a second, a waiting key collection at once); when run() returns
// the thread deletes the object, which leaves the bus.
//
// Thread safety: run(), the items and the playback run on the menu's thread;
// processEvent runs on the main thread. They share the key queue (under the
// mutex of `cond`), `playing` and the running flag.
#pragma once

#include "EventListener.h"
#include "PCond.h"
#include "PThread.h"

#include <atomic>
#include <cstdint>

class VoicePrompt : public PThread, public EventListener {
public:
    static constexpr unsigned int DIGIT_QUEUE_SIZE = 32;
    // Bytes of one G.723.1 5.3 kbit/s frame and of one prompt packet.
    static constexpr unsigned int FRAME_BYTES = 20;
    static constexpr unsigned int PACKET_BYTES = 32;
    // Text of a MAC address in digit form: at most four digits per half-byte.
    static constexpr unsigned int MAC_TEXT_SIZE = 49;

    VoicePrompt(int port, int channel);
    ~VoicePrompt() override;

    void run() override;
    // Main thread: on-hook of the port and process exit stop the menu, keys
    // of the port are queued. Every other event is ignored.
    void processEvent(Event const* event) override;

    // ---- playback and keys ----
    // A new prompt stream: fresh random timestamp, sequence and SSRC; the
    // channel's coder started for prompts.
    void startVoicePrompt();
    // Stops the coder and closes the prompt socket.
    void stopVoicePrompt();
    // Sends one clip (stored form) paced by the chip; true when the whole
    // clip was sent, false when a key or the end of the menu cut it short,
    // or when the channel has no prompt socket.
    bool playVoicePrompt(unsigned char const* data, unsigned int length);
    // Spells a text clip by clip ('0'-'9', letters, '.', ':', '-', '/', '_';
    // other characters are skipped) until a key cuts a clip.
    void playString(char const* text);
    // Speaks a number: 0-99 in words, anything else spelled digit by digit.
    void playNumber(int number);
    // Waits until count keys are queued (0 then, the keys stay queued), or
    // returns '*' or '#' as soon as one comes first (it and the keys before
    // it are removed); '#' when the menu stops.
    char collectDigits(unsigned int count);
    // Drops count keys from the head of the queue.
    void removeDigits(unsigned int count);
    // Twelve digit characters to four bytes, three digits a byte, modulo 256.
    static void translateIPAddress(char const* digits, unsigned char* octets);
    // A 6-byte MAC address to its digit form (0-9 themselves, a-f as "22",
    // "222", "2222", "33", "333", "3333"), NUL-terminated; text holds at
    // least MAC_TEXT_SIZE characters.
    static void translateVPMac(unsigned char const* mac, char* text);

    // ---- the items: true announces (result 0), false acts ----
    // Results of an act: 0 the item stays current, 1 '*' (next item), 2 '#'
    // or an invalid entry (main level), 3 the menu ends.
    int vpMain(bool announce);
    int vpDHCP(bool announce);
    int vpIPAddress(bool announce);
    int vpSubnet(bool announce);
    int vpRouter(bool announce);
    int vpDNS(bool announce);
    int vpNetworkAddress(bool announce, int code);
    int vpVocoder(bool announce);
    int vpMacAddress(bool announce);
    int vpFirmwareIP(bool announce);
    int vpConfigIP(bool announce);
    int vpUpgradeProtocol(bool announce);
    int vpFirmwareVersion(bool announce);
    int vpFirmwareUpgrade(bool announce);
    int vpDirectIPCalling(bool announce);
    int vpVoiceMail(bool announce);
    int vpReset(bool announce);

    // Test access: the number of keys queued and the key at a place ('\0'
    // for an empty place).
    unsigned int queuedDigits();
    char queuedDigit(unsigned int place);

private:
    typedef int (VoicePrompt::*Item)(bool);
    struct RingEntry {
        int code;
        Item item;
        int hiddenBy;  // HIDDEN_*
    };
    enum { HIDDEN_NEVER = 0, HIDDEN_BY_KEYPAD_LOCK = 1, HIDDEN_BY_NO_DIRECT_IP = 2 };
    static const RingEntry ring[];
    static const int RING_SIZE;

    // The menu: dispatch of a code, running items along the ring.
    void dispatch(char const* code);
    void runFrom(int index);
    bool hidden(int index) const;
    static int ringIndexOf(int code);

    // One catalogue clip inside the current stream (logged for tracing).
    bool playCatalogueClip(int id);
    // One clip, text or number as a prompt stream of its own.
    bool playClip(int id);
    void speakString(char const* text);
    void speakNumber(int number);
    // The key at the head of the queue ('\0' when empty).
    char headDigit();
    // Copies the first count places of the queue into out (NUL-terminated).
    void copyDigits(unsigned int count, char* out);
    // Takes the key an act waits for: 1 for '*', 2 for '#', else 0 with the
    // key removed from the queue and stored in key.
    int takeKey(char& key);
    // Takes the twelve keys of an address: 1 for '*', 2 for '#' or for an
    // entry refused (not accepted, or no valid address) after the
    // invalid-entry clip, else 0 with the four octets in octets.
    int takeAddress(bool accepted, unsigned char* octets);
    // Takes the key of an item that steps a setting: a '9' writes next to
    // the store key (committed); 1 for '*', 2 for '#', else 0.
    int takeSettingStep(char const* key, char const* next);
    // Items 013 and 014: the server address of a store key.
    int vpServer(bool announce, int heading, char const* key);
    // Clip 109, a pause of 3 s, the stream stopped, a reboot requested, the
    // menu ended.
    void restart();
    // The text of a store key ("" when absent) and its number (0 when absent).
    static char const* storeText(char const* key);
    static int storeNumber(char const* key);
    // Twelve keys as four groups of three decimal digits, each at most 255.
    static bool validAddressDigits(char const* digits);
    // Stops the menu (running flag cleared, a waiting collection woken).
    void stopMenu();

    int port;
    int channel;
    char digitQueue[DIGIT_QUEUE_SIZE];
    unsigned int digitCount;
    std::atomic<bool> playing;
    uint32_t rtpTimestamp;
    uint16_t rtpSequence;
    uint32_t rtpSsrc;
    PCond cond;
};
