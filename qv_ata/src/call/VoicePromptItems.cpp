// The items of the voice menu: what each announces, the keys it takes, the
// configuration keys it reads and writes (every write committed; the first
// three keys of an address committed with the fourth), and the actions it
// starts. The menu only writes: it restarts nothing.
//
// Addresses keyed in an item are four groups of three digits; a group above
// 255 (or a key that is not a digit) refuses the whole entry with the
// invalid-entry clip and writes nothing, so a slip of the finger cannot
// store an address the device would not be reachable at.
#include "VoicePrompt.h"

#include "ATACallControl.h"
#include "Call.h"
#include "ClockWait.h"
#include "ConfigManager.h"
#include "EventManager.h"
#include "NetworkMonitor.h"
#include "SIPAccount.h"
#include "SystemEvents.h"
#include "VoicePromptClip.h"
#include "dbgstream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const unsigned int ADDRESS_DIGITS = 12;
const long RESTART_PAUSE_MS = 3000;

// The WAN addressing modes of key 8.
const int MODE_DHCP = 0;
const int MODE_STATIC = 1;
const int MODE_PPPOE = 2;

// The preferred codec ring: payload numbers as the account maps its codec,
// the clip spoken, and the codec a '9' sets with its payload number text.
struct CodecStep {
    // Payload numbers that select this step; the first count places are in use and the rest are
    // zero-filled.
    int numbers[5];
    int count;
    int clip;
    SDPPayload::PAYLOAD_TYPE next;
    char const* nextText;
};
// Repeated '9' keys walk PCMU, PCMA, iLBC, G.726, G.723, G.729 and back to PCMU. Each nextText
// must be a number listed in the following entry, or the stored value would select a different
// step when it is read back.
const CodecStep kCodecRing[] = {
    {{0}, 1, VoicePromptClip::CLIP_PCMU, SDPPayload::PT_PCMA, "8"},
    {{8}, 1, VoicePromptClip::CLIP_PCMA, SDPPayload::PT_ILBC, "98"},
    {{98}, 1, VoicePromptClip::CLIP_ILBC, SDPPayload::PT_G721, "2"},
    {{2, 100, 102, 103, 104}, 5, VoicePromptClip::CLIP_G726, SDPPayload::PT_G723, "4"},
    {{4}, 1, VoicePromptClip::CLIP_G723, SDPPayload::PT_G729, "18"},
    {{18, 99}, 2, VoicePromptClip::CLIP_G729, SDPPayload::PT_PCMU, "0"},
};

// Codec not listed: spoken and stepped as PCMU.
CodecStep const& codecStepOf(int number)
{
    // Number 102 is found in the G.726 entry, so a '9' moves on to "4"; an unlisted number such as
    // 3 falls through to the PCMU entry, whose '9' sets "8".
    for (CodecStep const& step : kCodecRing) {
        for (int i = 0; i < step.count; ++i) {
            if (step.numbers[i] == number)
                return step;
        }
    }
    return kCodecRing[0];
}

// The first-preference codec key of profile index 0-3; null for any other.
char const* codecKeyOfProfile(int profile)
{
    static char const* const keys[] = {"57", "757", "557", "651"};
    return profile >= 0 && profile < 4 ? keys[profile] : nullptr;
}

void dottedBytes(unsigned char const* b, char* text, size_t size)
{
    snprintf(text, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// Splits two 16-bit halves into four address bytes, high byte first: 0xC0A8 and 0x0101 become 192,
// 168, 1, 1.
void bytesOfHalves(unsigned short const* halves, unsigned char* b)
{
    b[0] = static_cast<unsigned char>(halves[0] >> 8);
    b[1] = static_cast<unsigned char>(halves[0] & 0xff);
    b[2] = static_cast<unsigned char>(halves[1] >> 8);
    b[3] = static_cast<unsigned char>(halves[1] & 0xff);
}

} // namespace

// ---- helpers --------------------------------------------------------------------------------

char const* VoicePrompt::storeText(char const* key)
{
    char const* text = ConfigManager::getInstance()->get(key);
    // The empty string in place of null lets callers read the first character or pass the text to
    // atoi without a check of their own.
    return text ? text : "";
}

int VoicePrompt::storeNumber(char const* key)
{
    // Text that does not start with a number also gives 0, so for key 8 an absent or unreadable
    // value counts as DHCP.
    return atoi(storeText(key));
}

bool VoicePrompt::validAddressDigits(char const* digits)
{
    // The length test comes first because the loop below reads twelve characters without looking
    // for the end.
    if (strlen(digits) != ADDRESS_DIGITS)
        return false;
    for (unsigned int g = 0; g < ADDRESS_DIGITS; g += 3) {
        int value = 0;
        for (unsigned int i = g; i < g + 3; ++i) {
            if (digits[i] < '0' || digits[i] > '9')
                return false;
            value = value * 10 + (digits[i] - '0');
        }
        // This has to be refused before translateIPAddress, which works modulo 256 and would turn
        // a keyed 256 into 0. The entry 192168001010 passes as 192, 168, 1 and 10.
        if (value > 255)
            return false;
    }
    return true;
}

int VoicePrompt::takeAddress(bool accepted, unsigned char* octets)
{
    // A '*' or '#' is already out of the queue when it is returned, along with the keys before it;
    // twelve plain keys are still queued and must be copied and removed here.
    char c = collectDigits(ADDRESS_DIGITS);
    if (c == '*')
        return 1;
    if (c == '#')
        return 2;
    char digits[ADDRESS_DIGITS + 1];
    copyDigits(ADDRESS_DIGITS, digits);
    removeDigits(ADDRESS_DIGITS);
    // The refusal comes after the twelve keys were taken out, so the digits of a refused entry are
    // not left behind as input for the next item. With accepted false even a well-formed address
    // ends here.
    if (!accepted || !validAddressDigits(digits)) {
        playClip(VoicePromptClip::CLIP_INVALID_ENTRY);
        return 2;
    }
    translateIPAddress(digits, octets);
    return 0;
}

int VoicePrompt::takeSettingStep(char const* key, char const* next)
{
    char pressed;
    int result = takeKey(pressed);
    if (result != 0)
        return result;
    // Any other key is used up without a write, and the item stays current just as after a '9'.
    if (pressed == '9')
        ConfigManager::getInstance()->set(key, next, true);
    return 0;
}

int VoicePrompt::takeKey(char& key)
{
    key = '\0';
    // A menu that is stopping also yields '#', so callers see an on-hook as result 2 and leave
    // without acting.
    char c = collectDigits(1);
    if (c == '*')
        return 1;
    if (c == '#')
        return 2;
    key = headDigit();
    removeDigits(1);
    return 0;
}

void VoicePrompt::restart()
{
    // The stream is opened and closed by hand, with playCatalogueClip inside it, so that it stays
    // open through the pause; playClip would make the clip a stream of its own. The reboot is
    // posted after the stream has been stopped.
    startVoicePrompt();
    playCatalogueClip(VoicePromptClip::CLIP_RESTARTING);
    ClockWait(RESTART_PAUSE_MS).sleep();
    stopVoicePrompt();
    EventManager::getInstance()->postEvent(new EventSysReboot());
    stopMenu();
}

// ---- 001 WAN addressing mode --------------------------------------------------------------

int VoicePrompt::vpDHCP(bool announce)
{
    int mode = storeNumber("8");
    if (announce) {
        // A mode other than these three is passed over in silence.
        if (mode == MODE_DHCP)
            playClip(VoicePromptClip::CLIP_MODE_DHCP);
        else if (mode == MODE_STATIC)
            playClip(VoicePromptClip::CLIP_MODE_STATIC);
        else if (mode == MODE_PPPOE)
            playClip(VoicePromptClip::CLIP_MODE_PPPOE);
        return 0;
    }
    // The modes step 0 (DHCP), 2 (PPPoE), 1 (static) and back to 0. An unknown mode steps to 2 as
    // DHCP does.
    return takeSettingStep("8", mode == MODE_STATIC ? "0" : mode == MODE_PPPOE ? "1" : "2");
}

// ---- 002-005 network addresses --------------------------------------------------------------

int VoicePrompt::vpIPAddress(bool announce)
{
    return vpNetworkAddress(announce, 2);
}

int VoicePrompt::vpSubnet(bool announce)
{
    return vpNetworkAddress(announce, 3);
}

int VoicePrompt::vpRouter(bool announce)
{
    return vpNetworkAddress(announce, 4);
}

int VoicePrompt::vpDNS(bool announce)
{
    return vpNetworkAddress(announce, 5);
}

int VoicePrompt::vpNetworkAddress(bool announce, int code)
{
    // The clip id and the store keys below are computed from the code, so a code outside 2-5 would
    // address unrelated clips and settings.
    if (code < 2 || code > 5)
        return 2;
    int heading = VoicePromptClip::CLIP_IP_ADDRESS + (code - 2);
    // The clips follow each other from 60 and each address owns four consecutive keys from 9 on.
    // Code 4, the gateway, gives clip 62 and keys 17 to 20.
    int firstKey = 9 + (code - 2) * 4;
    // Decides both where the announced address comes from and whether a keyed one is accepted:
    // outside static mode an entry is refused.
    bool staticMode = storeNumber("8") == MODE_STATIC;

    if (announce) {
        // A key during the heading skips the address, so a user who knows the menu can start
        // typing at once.
        if (!playClip(heading))
            return 0;
        unsigned char bytes[4];
        if (staticMode) {
            for (int i = 0; i < 4; ++i) {
                char key[12];
                snprintf(key, sizeof key, "%d", firstKey + i);
                // Base 0 reads a leading 0 as octal and 0x as hexadecimal; an absent key gives 0.
                bytes[i] = static_cast<unsigned char>(strtoul(storeText(key), nullptr, 0) % 256);
            }
        } else {
            // Outside static mode the monitor's WAN values are spoken, not the stored static
            // address.
            NetworkMonitor* monitor = NetworkMonitor::getInstance();
            NetworkMonitor::Halves value = code == 2   ? monitor->getMyWANIPAddr()
                                           : code == 3 ? monitor->getMyWANNetmask()
                                           : code == 4 ? monitor->getMyWANGateway()
                                                       : monitor->getMyWANDNSServer();
            bytesOfHalves(value.half, bytes);
        }
        char text[20];
        dottedBytes(bytes, text, sizeof text);
        speakString(text);
        return 0;
    }

    unsigned char octets[4];
    int result = takeAddress(staticMode, octets);
    if (result != 0)
        return result;
    ConfigManager* config = ConfigManager::getInstance();
    for (int i = 0; i < 4; ++i) {
        char key[8];
        char text[8];
        snprintf(key, sizeof key, "%d", firstKey + i);
        // Printing the number drops the leading zeros the keypad entry needs: 010 is stored as
        // "10". Stored as "010" it would be read back as 8 by the base 0 conversion of the
        // announcement.
        snprintf(text, sizeof text, "%u", octets[i]);
        config->set(key, text, i == 3);
    }
    return 0;
}

// ---- 007 preferred codec ------------------------------------------------------------------

int VoicePrompt::vpVocoder(bool announce)
{
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(port);
    // The step is looked up afresh on each call from the account's first codec, so an announcement
    // after a '9' speaks the new codec.
    CodecStep const& step = codecStepOf(SIPAccount::mapVocoderType(account->getVocoder(0)));
    if (announce) {
        if (playClip(VoicePromptClip::CLIP_PREFERRED_CODEC))
            playClip(step.clip);
        return 0;
    }
    char key;
    int result = takeKey(key);
    if (result != 0)
        return result;
    if (key == '9') {
        // The account object changes whatever its profile; the store is written when the profile
        // index is 0-3. From PCMA a '9' sets iLBC in the account and "98" in the store.
        account->setVocoder(step.next);
        if (char const* profileKey = codecKeyOfProfile(account->getProfileId()))
            ConfigManager::getInstance()->set(profileKey, step.nextText, true);
    }
    return 0;
}

// ---- 010 MAC address ------------------------------------------------------------------------

int VoicePrompt::vpMacAddress(bool announce)
{
    if (announce) {
        if (playClip(VoicePromptClip::CLIP_MAC_ADDRESS)) {
            unsigned char const* mac = NetworkMonitor::getInstance()->getMyWANMacAddr();
            char text[24];
            // Each byte is padded to two digits, so 0x0b is spelled "0b", and the dots are spoken
            // between the bytes. The text takes 17 characters and a NUL.
            snprintf(text, sizeof text, "%2.2x.%2.2x.%2.2x.%2.2x.%2.2x.%2.2x", mac[0], mac[1], mac[2], mac[3],
                     mac[4], mac[5]);
            QV_LOG(INFO, "VoicePrompt::vpMacAddress, Query MAC return: " << text);
            speakString(text);
        }
        return 0;
    }
    char key;
    // Nothing can be changed here: a plain key is taken and dropped with result 0, '*' and '#'
    // navigate.
    return takeKey(key);
}

// ---- 013, 014 firmware and configuration server -------------------------------------------

namespace {

// What distinguishes the two server items; vpServer does the rest for both.
struct ServerItem {
    int heading;
    char const* key;
};
const ServerItem kFirmwareServer = {VoicePromptClip::CLIP_FIRMWARE_SERVER, "192"};
const ServerItem kConfigServer = {VoicePromptClip::CLIP_CONFIG_SERVER, "237"};

} // namespace

int VoicePrompt::vpFirmwareIP(bool announce)
{
    return vpServer(announce, kFirmwareServer.heading, kFirmwareServer.key);
}

int VoicePrompt::vpConfigIP(bool announce)
{
    return vpServer(announce, kConfigServer.heading, kConfigServer.key);
}

int VoicePrompt::vpServer(bool announce, int heading, char const* key)
{
    if (announce) {
        if (playClip(heading)) {
            char const* text = storeText(key);
            // Without a stored address just the heading is heard.
            if (*text)
                speakString(text);
        }
        return 0;
    }
    unsigned char octets[4];
    int result = takeAddress(true, octets);
    if (result != 0)
        return result;
    char text[20];
    dottedBytes(octets, text, sizeof text);
    ConfigManager::getInstance()->set(key, text, true);
    return 0;
}

// ---- 015 upgrade protocol -------------------------------------------------------------------

int VoicePrompt::vpUpgradeProtocol(bool announce)
{
    // The first character alone decides. For an absent key it is the NUL of the empty string,
    // which is announced as TFTP.
    char protocol = storeText("212")[0];
    if (announce) {
        if (playClip(VoicePromptClip::CLIP_UPGRADE_PROTOCOL)) {
            // HTTPS is spelled letter by letter, unlike the other two protocols, which have a clip
            // each.
            if (protocol == '1')
                playClip(VoicePromptClip::CLIP_HTTP);
            else if (protocol == '2')
                speakString("HTTPS");
            else
                playClip(VoicePromptClip::CLIP_TFTP);
        }
        return 0;
    }
    // The protocols step TFTP "0", HTTP "1", HTTPS "2" and back to "0"; an absent or unknown value
    // steps to "1".
    return takeSettingStep("212", protocol == '1' ? "2" : protocol == '2' ? "0" : "1");
}

// ---- 016 versions -------------------------------------------------------------------------

int VoicePrompt::vpFirmwareVersion(bool announce)
{
    if (announce) {
        // Each step only after the clip before it played to its end; a
        // spoken version does not count as such a clip.
        if (playClip(VoicePromptClip::CLIP_FIRMWARE_VERSION) && playClip(VoicePromptClip::CLIP_BOOT_VERSION)) {
            speakString(storeText("69"));
            if (playClip(VoicePromptClip::CLIP_PROGRAM_VERSION))
                speakString(storeText("68"));
        }
        return 0;
    }
    char key;
    return takeKey(key);
}

// ---- 017 firmware upgrade setting ---------------------------------------------------------

int VoicePrompt::vpFirmwareUpgrade(bool announce)
{
    // An absent key counts as setting 0, which is also what unknown values are announced as.
    int setting = storeNumber("238");
    if (announce) {
        if (playClip(VoicePromptClip::CLIP_FIRMWARE_UPGRADE)) {
            if (setting == 1)
                playClip(VoicePromptClip::CLIP_UPGRADE_SETTING_1);
            else if (setting == 2)
                playClip(VoicePromptClip::CLIP_UPGRADE_SETTING_2);
            else
                playClip(VoicePromptClip::CLIP_UPGRADE_SETTING_0);
        }
        return 0;
    }
    // The settings step 0, 1, 2 and back to 0.
    return takeSettingStep("238", setting == 1 ? "2" : setting == 2 ? "0" : "1");
}

// ---- 047 direct IP call -------------------------------------------------------------------

int VoicePrompt::vpDirectIPCalling(bool announce)
{
    ATACallControl* cc = ATACallControl::getInstance();
    if (announce) {
        playClip(VoicePromptClip::CLIP_DIRECT_IP_CALL);
        // The dial tone starts even when a key cut the clip short; the act that follows stops it.
        cc->playDialTone(port);
        return 0;
    }
    char c = collectDigits(1);
    // The tone is stopped before the result is looked at, so it ends on every way out, including
    // the '#' of a stopping menu.
    cc->stopTone(port, CallControl::TONE_BOTH);
    if (c == '*')
        return 1;
    if (c == '#')
        return 2;
    // The key that ended the wait is the first one dialled, so it is taken from the queue and
    // handed to the call rather than lost.
    char key = headDigit();
    removeDigits(1);
    QV_LOG(DEBUG, "VoicePrompt::vpDirectIPCalling, direct IP dialling on port " << port << ":" << channel
                                                                                << " starts with " << key);
    // The menu is told to end before the call starts, since the call takes over the same port and
    // channel. The members can still be read here, because the object is deleted after run() has
    // returned on this same thread.
    stopMenu();
    (new Call(port, channel, key))->start(PThread::PRIORITY_HIGH);
    return 3;
}

// ---- 086 voice mail ---------------------------------------------------------------------------

int VoicePrompt::vpVoiceMail(bool announce)
{
    if (announce) {
        int count = ATACallControl::getInstance()->getNewVMCount(port);
        // Zero and a negative count both give the "no new messages" clip.
        if (count > 0) {
            speakNumber(count);
            playClip(VoicePromptClip::CLIP_NEW_VOICE_MESSAGES);
        } else {
            playClip(VoicePromptClip::CLIP_NO_NEW_VOICE_MESSAGES);
        }
        return 0;
    }
    char key;
    return takeKey(key);
}

// ---- 099 reboot and factory reset ---------------------------------------------------------

int VoicePrompt::vpReset(bool announce)
{
    if (announce) {
        playClip(VoicePromptClip::CLIP_REBOOT_AND_RESET);
        return 0;
    }
    char key;
    int result = takeKey(key);
    if (result != 0)
        return result;
    // Tested before the keypad lock, so a plain reboot works on a locked keypad too; the lock
    // blocks the factory reset alone.
    if (key == '9') {
        restart();
        return 3;
    }
    if (key != '0' || ConfigManager::getInstance()->getLockKeypad()) {
        playClip(VoicePromptClip::CLIP_INVALID_ENTRY);
        return 2;
    }
    // The reset code: '0', then the digit form of the WAN MAC address from
    // its second character on.
    char code[MAC_TEXT_SIZE];
    // For a MAC address starting 00:1a the form begins "00122", so the keys are 0, 0, 1, 2, 2 and
    // so on. The first character is not compared; the '0' already taken stands in its place.
    translateVPMac(NetworkMonitor::getInstance()->getMyWANMacAddr(), code);
    for (size_t i = 1; code[i]; ++i) {
        // Keys are checked one at a time: the first wrong one ends the entry, and '*', '#' or
        // going on-hook leaves it. Nothing is erased until the whole code has matched.
        result = takeKey(key);
        if (result != 0)
            return result;
        if (key != code[i]) {
            playClip(VoicePromptClip::CLIP_INVALID_ENTRY);
            return 2;
        }
    }
    QV_LOG(INFO, "Do factory reset");
    // The erase is done before restart(), so it does not depend on the clip and the pause that
    // come before the reboot request.
    ConfigManager::getInstance()->eraseNVRam();
    restart();
    return 3;
}
