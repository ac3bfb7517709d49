// The catalogue of voice-prompt clips: the words, letters, digits and
// messages that the voice menu speaks, and the announcement that off-hook
// handling plays when a port's account is not registered.
//
// One catalogue per process, in one of three languages, chosen from the
// configured voice-prompt language (key 342) the first time it is asked for:
// 4 Chinese, 10 Spanish, anything else English. A clip is a pointer into
// constant data built into the program and a length in bytes; nothing is
// read at run time, nothing is copied or freed.
//
// Stored form of every clip: G.723.1 at 5.3 kbit/s, 20-byte frames (30 ms
// each) whose first byte has 01 as its two low bits, 160 to 2000 bytes, with
// the two bytes of every 16-bit word swapped (b1 b0 b3 b2 ... for the frame
// bytes b0 b1 b2 b3 ...); the player swaps them back.
//
// Thread safety: getInstance() is called first during start-up, before any
// thread that plays prompts exists; afterwards the catalogue is only read,
// without a lock.
#pragma once

class VoicePromptClip {
public:
    // A clip id, 0-110; every other id gives clip 0.
    typedef int CLIP;

    // Ids with a role of their own (the digits 0-9 are 1-10, the numbers
    // 10-19 are 11-20, the tens 21-28, the letters A-Z 29-54).
    enum : int {
        CLIP_SHORT = 0,
        CLIP_DIGIT_0 = 1,
        CLIP_TEN = 11,
        CLIP_TWENTY = 21,
        CLIP_LETTER_A = 29,
        CLIP_DOT = 55,
        CLIP_MAIN_MENU = 56,
        CLIP_INVALID_ENTRY = 57,
        CLIP_MODE_DHCP = 58,
        CLIP_MODE_STATIC = 59,
        CLIP_IP_ADDRESS = 60,
        CLIP_SUBNET_MASK = 61,
        CLIP_DEFAULT_GATEWAY = 62,
        CLIP_DNS_SERVER = 63,
        CLIP_PREFERRED_CODEC = 65,
        CLIP_PCMU = 67,
        CLIP_PCMA = 68,
        CLIP_G723 = 70,
        CLIP_G726 = 71,
        CLIP_G729 = 73,
        CLIP_ILBC = 74,
        CLIP_FIRMWARE_VERSION = 75,
        CLIP_BOOT_VERSION = 76,
        CLIP_PROGRAM_VERSION = 77,
        CLIP_MAC_ADDRESS = 81,
        CLIP_FIRMWARE_SERVER = 85,
        CLIP_CONFIG_SERVER = 86,
        CLIP_UPGRADE_PROTOCOL = 87,
        CLIP_TFTP = 88,
        CLIP_HTTP = 89,
        CLIP_FIRMWARE_UPGRADE = 91,
        CLIP_UPGRADE_SETTING_0 = 92,
        CLIP_UPGRADE_SETTING_1 = 93,
        CLIP_UPGRADE_SETTING_2 = 94,
        CLIP_DIRECT_IP_CALL = 95,
        CLIP_NEW_VOICE_MESSAGES = 96,
        CLIP_NO_NEW_VOICE_MESSAGES = 97,
        CLIP_REBOOT_AND_RESET = 98,
        CLIP_NOT_REGISTERED = 102,
        CLIP_COLON = 105,
        CLIP_MINUS = 106,
        CLIP_SLASH = 107,
        CLIP_UNDERSCORE = 108,
        CLIP_RESTARTING = 109,
        CLIP_MODE_PPPOE = 110,
        CLIP_LAST = 110,
    };

    // The catalogue, created on the first call for the configured language
    // (ConfigManager::getLanguage); never null. The language stays fixed for
    // the life of the process.
    static VoicePromptClip* getInstance();
    // Deletes the catalogue; nothing when there is none.
    static void deleteInstance();

    // The clip's first stored byte; its length in bytes goes to length. Ids
    // outside 0-110 give clip 0 (160 bytes).
    virtual unsigned char const* getClip(CLIP const& id, unsigned& length) const = 0;
    virtual ~VoicePromptClip();

protected:
    VoicePromptClip() = default;
    VoicePromptClip(const VoicePromptClip&) = delete;
    VoicePromptClip& operator=(const VoicePromptClip&) = delete;

    static VoicePromptClip* instance;
};

// The English set: chosen for every language other than 4 and 10.
class VoicePromptClipEN : public VoicePromptClip {
public:
    unsigned char const* getClip(CLIP const& id, unsigned& length) const override;
};

// The Chinese set (language 4); its letters are the English recordings.
class VoicePromptClipCN : public VoicePromptClip {
public:
    unsigned char const* getClip(CLIP const& id, unsigned& length) const override;
};

// The Spanish set (language 10).
class VoicePromptClipSP : public VoicePromptClip {
public:
    unsigned char const* getClip(CLIP const& id, unsigned& length) const override;
};
