/*
 * Reads the device's settings from the nvram key store into one ConfigManager, repairs bad values,
 * and offers setters that change store and memory together. Typed loaders turn stored text into a
 * value; most write the default back when the text is absent or out of range and return true. A
 * table of rows drives the loading of the profile records, cross-checks follow, and each port
 * record then starts as a copy of its chosen profile, so profiles must be complete before ports.
 * Defaults counted during the whole load lead to one commit at its end, which spares the store
 * repeated commits.
 */
#include "ConfigManager.h"

#include "ClockWait.h"
#include "DialPlan.h"
#include "Lock.h"
#include "RegionalSetting.h"
#include "Utils.h"
#include "nvram.h"
#include "qv_root.h"

#include <arpa/inet.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A store key formed from a number or from a format with one number.
class Key {
public:
    // Formats a numeric key, so Key(4300 + 2) reads as "4302". The text lives inside the object: a
    // temporary Key is good as a call argument, because it lasts until the end of the full
    // expression, but the pointer it converts to must not be kept after that.
    explicit Key(int number) { std::snprintf(text, sizeof text, "%d", number); }
    Key(char const* format, int number) { std::snprintf(text, sizeof text, format, number); }
    operator char const*() const { return text; }

private:
    // Both constructors cut longer text to fit. The longest key formed here, "delayedForward_15",
    // needs 18 bytes with its terminator.
    char text[32];
};

// The keys of one setting in profiles 1 to 4 (-1: the profile has no key).
using ProfileKeys = std::array<int, ConfigManager::PROFILES>;

// atoi as the device's 32-bit C library reads a number: leading blanks and a
// sign accepted, conversion stops at the first non-digit, no digits give 0,
// values beyond the int range saturate.
int toInt(char const* text) {
    // Where long has 64 bits the two tests below do the saturating; with a 32-bit long strtol has
    // already done it. Saturation matters to the range checks of the callers: "4294967297" becomes
    // INT_MAX and is rejected, where a plain cast could turn it into an acceptable 1.
    long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

// strtoul in automatic base as a 32-bit unsigned long reads it: a negative
// number wraps modulo 2^32, a magnitude beyond 32 bits saturates.
unsigned int toUnsigned(char const* text) {
    // strtoul leaves errno alone on success, so it has to be cleared first for the ERANGE test
    // below to mean this conversion.
    errno = 0;
    // Base 0 lets the prefix choose: "0x10" gives 16, "010" gives 8 and "10" gives 10. The int
    // loader, in contrast, always reads decimal.
    unsigned long v = std::strtoul(text, nullptr, 0);
    if (errno == ERANGE)
        return UINT_MAX;
    if (v <= UINT_MAX)
        return static_cast<unsigned int>(v);
    // Reached when the result needs more than 32 bits, which is either a large positive number or
    // a negative one that strtoul wrapped at 64 bits. The loop skips the same blanks strtoul
    // skipped, to find the sign that tells the two apart.
    char const* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    if (*p == '-') {
        // Undoes the 64-bit wrap to get the magnitude and then wraps again at 32 bits. For "-5", v
        // is 2^64 - 5, the magnitude is 5 and the result is 4294967291.
        unsigned long magnitude = 0UL - v;
        if (magnitude > UINT_MAX)
            return UINT_MAX;
        return static_cast<unsigned int>(0U - static_cast<unsigned int>(magnitude));
    }
    return UINT_MAX;
}

// Absent and empty texts count alike here. The loaders themselves do distinguish them: an empty
// stored text is a value and does not bring in the default.
bool nonEmpty(char const* text) {
    return text != nullptr && *text != '\0';
}

// Keys of the settings that later steps of the load rewrite.
constexpr ProfileKeys kIlbcPT = {96, 704, 504, 694};
constexpr ProfileKeys kTelEventPT = {79, 779, 579, 4574};
constexpr ProfileKeys kG726_16PT = {125, 819, 519, 4411};
constexpr ProfileKeys kG726_24PT = {126, 820, 520, 4412};
constexpr ProfileKeys kG726_32PT = {127, 821, 521, 4413};
constexpr ProfileKeys kG726_40PT = {128, 822, 522, 4414};
constexpr ProfileKeys kSessionExpire = {260, 434, 534, 4634};
constexpr ProfileKeys kMinSe = {261, 427, 527, 627};

// Used twice, for the first regional slot and for every cadence text of the profiles, so a change
// here alters both defaults.
const char kDefaultRingCadence[] = "c=2000/4000;";

}  // namespace

ConfigManager* ConfigManager::instance = nullptr;
// Static, so it can be installed before the manager exists. While either function pointer is null,
// initialDNSQuery does nothing, so setResolver has to run before load() if servers are to be
// resolved.
ConfigManager::Resolver ConfigManager::resolver = {nullptr, nullptr};

void ConfigManager::setResolver(Resolver const& r) {
    resolver = r;
}

// Indexed by the zero-based port, like the table below; set(port, text, which) checks the port
// before it uses either one.
char const* const ConfigManager::c_hook_status[PORTS] = {
    ":4901", ":4902", ":4903", ":4904", ":4905", ":4906", ":4907", ":4908",
    ":4909", ":4910", ":4911", ":4912", ":4913", ":4914", ":4915", ":4916"};
char const* const ConfigManager::c_register_status[PORTS] = {
    ":4921", ":4922", ":4923", ":4924", ":4925", ":4926", ":4927", ":4928",
    ":4929", ":4930", ":4931", ":4932", ":4933", ":4934", ":4935", ":4936"};

// Creates the manager on first use with constructor defaults only. No setting comes from the store
// until load() is called on it.
ConfigManager* ConfigManager::getInstance() {
    if (instance == nullptr)
        instance = new ConfigManager();
    return instance;
}

// Pointers obtained from the manager, such as accounts and texts, are invalid after this. A second
// call does no harm, since deleting null has no effect, and a later getInstance() starts with an
// unloaded manager.
void ConfigManager::deleteInstance() {
    delete instance;
    instance = nullptr;
}

ConfigManager::ConfigManager()
    : changed(false),
      productModel(nullptr),
      progVersion(nullptr),
      bootVersion(nullptr),
      coreVersion(nullptr),
      baseVersion(nullptr),
      stunServer(nullptr),
      stunPort(3478),
      l2Key113(nullptr),
      sslPrivateKey(nullptr),
      sslPrivateKeyPassword(nullptr),
      sslCert(nullptr),
      lockKeypad(false),
      disableVoicePrompt(false),
      disableDirectIPCall(false),
      enableFailoverForward(false),
      failoverForwardServer(nullptr),
      failoverForwardOn(false),
      locked(false),
      language(LANGUAGE_FIRST),
      radiusServer{nullptr, nullptr},
      radiusAuthPort{0, 0},
      radiusAcctPort{0, 0},
      radiusSecret{nullptr, nullptr},
      radiusTimeout(0),
      radiusRetry(0),
      useSTUN2detectNet(false),
      maxSTUNmissCount(0),
      regional(new RegionalSetting()),
      huntingGroup{},
      dialPlan{},
      sipTlsCaFile(nullptr),
      sipTlsAllowTls10(false) {
    // The account records are created once here and live as long as the manager. A load assigns
    // into them in place, so a SIPAccount pointer stays valid across reloads, unlike a DialPlan
    // pointer.
    for (int i = 0; i < PROFILES; ++i)
        profileAccount[i] = new SIPAccount();
    for (int p = 0; p < PORTS; ++p)
        portAccount[p] = new SIPAccount();
}

ConfigManager::~ConfigManager() {
    // Dial plans that were never loaded are still null, which delete accepts. The retired forward
    // texts go last of all: by now no thread may be reading an account any more.
    freeTexts();
    for (int i = 0; i < PROFILES; ++i)
        delete dialPlan[i];
    for (int p = PORTS - 1; p >= 0; --p)
        delete portAccount[p];
    for (int i = PROFILES - 1; i >= 0; --i)
        delete profileAccount[i];
    delete regional;
    for (char* t : retired)
        delete[] t;
}

void ConfigManager::freeTexts() {
    // Lists the raw text members the manager owns. A new char* member that is loaded with
    // loadOwned has to be added here, or its text is never freed. Each pointer is nulled after its
    // release, so a second call finds nothing left to free.
    char** texts[] = {&productModel,  &progVersion,   &bootVersion,
                      &coreVersion,   &baseVersion,   &stunServer,
                      &l2Key113,      &sslPrivateKey, &sslPrivateKeyPassword,
                      &sslCert,       &failoverForwardServer,
                      &radiusServer[0], &radiusServer[1], &radiusSecret[0],
                      &radiusSecret[1], &sipTlsCaFile};
    for (char** t : texts) {
        delete[] *t;
        *t = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Typed loaders

bool ConfigManager::load(char const* key, int& value, int min, int max, int def) {
    // Accepts the stored number only inside [min, max], both ends included. Otherwise the default
    // goes both to the caller and, uncommitted, to the store, and the true result lets the caller
    // count it for the commit at the end of the load. Text without digits reads as 0, so it is
    // accepted wherever 0 is in range.
    char const* text = nvram_get(key);
    if (text != nullptr) {
        value = toInt(text);
        if (min <= value && value <= max)
            return false;
    }
    set(key, def, false);
    value = def;
    return true;
}

// The management agent stores minutes in "%f" form (90 s as "1.500000"),
// whole minutes are stored as plain numbers: both read as a decimal number
// with an optional fraction. Text that is no finite number, or a value
// outside [min, max] minutes, takes the default, written back.
bool ConfigManager::loadMinutes(char const* key, int& seconds, int min, int max, int def) {
    // The range is tested in minutes before the conversion, so with min 1 a stored "0.5" is
    // refused rather than rounded. "1.500000" gives 90 seconds. Characters after the number are
    // ignored, as in the int loader.
    char const* text = nvram_get(key);
    if (text != nullptr) {
        char* end = nullptr;
        double minutes = std::strtod(text, &end);
        if (end != text && std::isfinite(minutes) && minutes >= min && minutes <= max) {
            seconds = static_cast<int>(std::lround(minutes * 60));
            return false;
        }
    }
    set(key, def, false);
    // The default is given and stored in whole minutes but handed out in seconds: a default of 60
    // is written as "60" and yields 3600.
    seconds = def * 60;
    return true;
}

// Like the int loader but over the full 32-bit range. The default passes through int on its way to
// the store, so one above INT_MAX would be written as a negative number; toUnsigned wraps it back,
// for instance "-1" to 4294967295.
bool ConfigManager::load(char const* key, unsigned int& value, unsigned int min, unsigned int max,
                         unsigned int def) {
    char const* text = nvram_get(key);
    if (text != nullptr) {
        value = toUnsigned(text);
        if (min <= value && value <= max)
            return false;
    }
    set(key, static_cast<int>(def), false);
    value = def;
    return true;
}

// Only the numbers 0 and 1 are accepted; "2" brings in the default. Because toInt gives 0 for text
// without digits, an empty text or "yes" reads as false and is left in the store as it is.
bool ConfigManager::load(char const* key, bool& value, bool def) {
    char const* text = nvram_get(key);
    if (text != nullptr) {
        int n = toInt(text);
        if (n == 0 || n == 1) {
            value = n == 1;
            return false;
        }
    }
    value = def;
    set(key, def ? "1" : "0", false);
    return true;
}

// The caller owns the text it receives. The pointer must hold nothing on entry, since the path
// without a default sets it to null without freeing what was there; loadOwned and loadText take
// care of that.
bool ConfigManager::load(char const* key, char*& text, char const* def) {
    char const* stored = nvram_get(key);
    if (stored != nullptr) {
        safe_strcpy(text, stored);
        return false;
    }
    if (def != nullptr) {
        safe_strcpy(text, def);
        set(key, def, false);
        return true;
    }
    // An absent key without a default still returns true, although nothing was written to the
    // store. Callers that should not count an optional text therefore ignore the result.
    text = nullptr;
    return true;
}

// Splits "host:port" at the first colon. This overload never writes to the store and always
// returns false. When the key is absent the host pointer is left untouched, so the caller has to
// clear it beforehand, while the port is already set to its default.
bool ConfigManager::load(char const* key, char*& host, unsigned short& port, unsigned short def) {
    port = def;
    char const* stored = nvram_get(key);
    if (stored == nullptr)
        return false;
    safe_strcpy(host, stored);
    char* colon = std::strchr(host, ':');
    if (colon != nullptr) {
        *colon = '\0';
        // Only the low 16 bits of the number count, so "host:70000" gives port 4464. A result of
        // 0, from "host:", "host:0" or "host:65536", falls back to the default.
        port = static_cast<unsigned short>(toInt(colon + 1) & 0xFFFF);
        if (port == 0)
            port = def;
    }
    return false;
}

// Goes through the int loader so that the whole range is checked before the value is narrowed to
// 16 bits. Port 0 is refused here; a profile gets port 0, meaning a random one, only through
// useRandomPorts.
bool ConfigManager::load(char const* key, unsigned short& value, unsigned short def) {
    int v = 0;
    bool applied = load(key, v, 1, 65535, def);
    value = static_cast<unsigned short>(v);
    return applied;
}

// The store holds an index into the table, not the gain: "3" gives 2 dB and "6" gives -6 dB. The
// int loader leaves index within 0 to 6 in every case, default included, so the table access stays
// in bounds; the range and the table size must change together.
bool ConfigManager::load(char const* key, int& gain) {
    static const int dB[] = {0, 6, 4, 2, -2, -4, -6};
    int index = 0;
    bool applied = load(key, index, 0, 6, 0);
    gain = dB[index];
    return applied;
}

// mapVocoderType is used in both directions: from the stored number to the codec, where false
// rejects the number, and from the default codec back to the number that is written. The store
// thus holds the stored numbering and not the payload type.
bool ConfigManager::load(char const* key, SDPPayload::PAYLOAD_TYPE& codec,
                         SDPPayload::PAYLOAD_TYPE const& def) {
    char const* text = nvram_get(key);
    if (text != nullptr && SIPAccount::mapVocoderType(toInt(text), codec))
        return false;
    codec = def;
    set(key, SIPAccount::mapVocoderType(def), false);
    return true;
}

// The range test and the conversion are separate steps: a number from 100 to 102 that is neither
// RFC_2833 nor SIP_INFO means IN_AUDIO.
bool ConfigManager::load(char const* key, SIPAccount::DTMF_METHOD& method) {
    int v = 0;
    bool applied = load(key, v, 100, 102, 100);
    method = (v == SIPAccount::RFC_2833 || v == SIPAccount::SIP_INFO)
                 ? static_cast<SIPAccount::DTMF_METHOD>(v)
                 : SIPAccount::IN_AUDIO;
    return applied;
}

// The cast relies on the range given to the int loader, here 0 to 2. The same holds for the
// enumeration loaders below that cast directly: a new enumerator needs a wider range here, or its
// number is replaced in the store by the default.
bool ConfigManager::load(char const* key, SIPAccount::DNS_MODE& mode) {
    int v = 0;
    bool applied = load(key, v, 0, 2, 0);
    mode = static_cast<SIPAccount::DNS_MODE>(v);
    return applied;
}

bool ConfigManager::load(char const* key, SIPAccount::SRTP_MODE& mode) {
    int v = 0;
    bool applied = load(key, v, 0, 2, 0);
    mode = static_cast<SIPAccount::SRTP_MODE>(v);
    return applied;
}

bool ConfigManager::load(char const* key, TRANSPORT& transport) {
    int v = 0;
    bool applied = load(key, v, 0, 2, 0);
    transport = static_cast<TRANSPORT>(v);
    return applied;
}

bool ConfigManager::load(char const* key, SIPAccount::SLIC_SETTING& slic) {
    int v = 0;
    bool applied = load(key, v, 0, 14, 0);
    slic = static_cast<SIPAccount::SLIC_SETTING>(v);
    return applied;
}

bool ConfigManager::load(char const* key, SIPAccount::CALLER_ID_SCHEME& scheme) {
    int v = 0;
    bool applied = load(key, v, 0, 10, 0);
    scheme = static_cast<SIPAccount::CALLER_ID_SCHEME>(v);
    return applied;
}

bool ConfigManager::load(char const* key, LANGUAGE& lang) {
    int v = 0;
    bool applied = load(key, v, 0, 10, 0);
    lang = static_cast<LANGUAGE>(v);
    return applied;
}

// A number from 100 to 1000 that matches none of the cases gives SF_STANDARD, yet the store keeps
// it and no default is reported. Only a number outside the range is overwritten, with 100.
bool ConfigManager::load(char const* key, SIPAccount::SPECIAL_FEATURE& feature) {
    int v = 0;
    bool applied = load(key, v, 100, 1000, 100);
    switch (v) {
    case SIPAccount::SF_105:
    case SIPAccount::SF_108:
    case SIPAccount::SF_109:
    case SIPAccount::SF_111:
    case SIPAccount::SF_114:
    case SIPAccount::SF_119:
        feature = static_cast<SIPAccount::SPECIAL_FEATURE>(v);
        break;
    default:
        feature = SIPAccount::SF_STANDARD;
        break;
    }
    return applied;
}

bool ConfigManager::load(char const* key, SIPAccount::TEL_URI& form) {
    int v = 0;
    bool applied = load(key, v, 0, 2, 0);
    // The store keeps 1 for ";user=phone" and 2 for "tel:", the reverse of
    // the record's numbering.
    if (v == 1)
        form = SIPAccount::URI_SIP_USER_PHONE;
    else if (v == 2)
        form = SIPAccount::URI_TEL;
    else
        form = SIPAccount::URI_SIP;
    return applied;
}

// The stored numbers 1 to 4 are mapped one by one, so they do not depend on the values of the
// LOG_PRIORITY enumerators. 0, which is also the default, turns into LOG_LEVEL_NONE.
bool ConfigManager::load(char const* key, LOG_PRIORITY& level) {
    int v = 0;
    bool applied = load(key, v, 0, 4, 0);
    switch (v) {
    case 1: level = DEBUG; break;
    case 2: level = INFO; break;
    case 3: level = WARNING; break;
    case 4: level = ERROR; break;
    default: level = static_cast<LOG_PRIORITY>(LOG_LEVEL_NONE); break;
    }
    return applied;
}

// Frees the text of an earlier load first, which makes a reload possible without a leak. A default
// passed in must not point into the old text, because that is gone before the default is read.
bool ConfigManager::loadOwned(char const* key, char*& text, char const* def) {
    delete[] text;
    text = nullptr;
    return load(key, text, def);
}

// Loads into a fresh raw pointer and then hands it to the Text, so an absent key without a default
// clears whatever the record held, including a text copied from the profile.
bool ConfigManager::loadText(char const* key, SIPAccount::Text& text, char const* def) {
    char* loaded = nullptr;
    bool applied = load(key, loaded, def);
    text.reset(loaded);
    return applied;
}

// ---------------------------------------------------------------------------
// Store access

char* ConfigManager::get(char const* key) {
    return nvram_get(key);
}

// 16 bytes hold any 32-bit int: "-2147483648" takes 12 with its terminator.
void ConfigManager::set(char const* key, int value, bool doCommit) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    set(key, text, doCommit);
}

// Without doCommit the value is written with nvram_set alone. This lets a load apply many defaults
// and commit once.
void ConfigManager::set(char const* key, char const* text, bool doCommit) {
    nvram_set(key, text);
    if (doCommit)
        commit();
}

// which selects the table, 0 for the hook status and 1 for the register status. Any other value,
// or a port out of range, is ignored without an error. The status texts are not committed here.
void ConfigManager::set(int port, char const* text, int which) {
    if (port < 0 || port >= PORTS)
        return;
    if (which == 0)
        set(c_hook_status[port], text, false);
    else if (which == 1)
        set(c_register_status[port], text, false);
}

void ConfigManager::commit() {
    nvram_commit();
}

// Commits at once. The settings already in memory keep their values until the next load.
void ConfigManager::eraseNVRam() {
    nvram_erase_all();
    nvram_commit();
}

// ---------------------------------------------------------------------------
// Telephone settings

void ConfigManager::setDND(int port, bool on) {
    // Changes store and port record together and commits straight away, so the choice outlasts a
    // restart and takes effect without a reload. loadForwards reads the same key back.
    if (port < 0 || port >= PORTS)
        return;
    set(Key("dnd_%d", port), on ? "1" : "0", false);
    portAccount[port]->dnd = on;
    commit();
}

void ConfigManager::replaceForward(SIPAccount::Text& field, char const* target) {
    // The copy is made before the lock is taken, so the lock covers just the swap and the retired
    // list. That list grows by one text for each replaced forward and is emptied only by the
    // destructor.
    char* fresh = nullptr;
    safe_strcpy(fresh, target);
    // Other threads may still be reading the old text: keep it until the
    // manager is destroyed. Several Call threads may get here at once.
    Lock lock(retiredMutex);
    char* old = field.replace(fresh);
    if (old != nullptr)
        retired.push_back(old);
}

void ConfigManager::setForward(int port, char const* target) {
    if (port < 0 || port >= PORTS)
        return;
    // The key carries the zero-based port, "forward_0" for the first one, and loadForwards must
    // use the same form. A null target removes the key instead of storing an empty text, and the
    // record is updated before the commit.
    Key key("forward_%d", port);
    if (target != nullptr)
        set(key, target, false);
    else
        nvram_unset(key);
    replaceForward(portAccount[port]->forward, target);
    commit();
}

void ConfigManager::setBusyForward(int port, char const* target) {
    if (port < 0 || port >= PORTS)
        return;
    Key key("busyForward_%d", port);
    if (target != nullptr)
        set(key, target, false);
    else
        nvram_unset(key);
    replaceForward(portAccount[port]->busyForward, target);
    commit();
}

void ConfigManager::setDelayedForward(int port, char const* target) {
    if (port < 0 || port >= PORTS)
        return;
    Key key("delayedForward_%d", port);
    if (target != nullptr)
        set(key, target, false);
    else
        nvram_unset(key);
    replaceForward(portAccount[port]->delayedForward, target);
    commit();
}

// ---------------------------------------------------------------------------
// Others

void ConfigManager::setBandwidthControl() {
    // Each value is narrowed to eight bits, so "256" counts as 0. If both end up 0 nothing is
    // written and the driver keeps the setting it has.
    char const* t867 = nvram_get("867");
    char const* t868 = nvram_get("868");
    unsigned int v867 = t867 != nullptr ? static_cast<unsigned char>(toInt(t867)) : 0;
    unsigned int v868 = t868 != nullptr ? static_cast<unsigned char>(toInt(t868)) : 0;
    if (v867 == 0 && v868 == 0)
        return;
    std::string path = qv_path("/proc/driver/switch/BW_cntl/0");
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return;
    // Maps 2 to 7 onto 1 to 6 and everything else to 0. The result is written as hexadecimal with
    // key 867 from bit 24 and key 868 from bit 28: with 3 and 5 stored, the parts are 2 and 4 and
    // the driver receives "42000000".
    auto convert = [](unsigned int v) { return (v >= 2 && v <= 7) ? v - 1 : 0U; };
    std::fprintf(f, "%x", (convert(v867) << 24) | (convert(v868) << 28));
    std::fclose(f);
}

// Resolves the servers of the first two profiles ahead of use, for profiles that are enabled and
// set to SRV or NAPTR. It runs at the end of loadProfiles, before the ports copy their profiles,
// so a host or transport replaced here is in the records the ports are copied from.
void ConfigManager::initialDNSQuery() {
    if (resolver.locate == nullptr || resolver.lookup == nullptr)
        return;
    for (int i = 0; i < 2; ++i) {
        SIPAccount& prof = *profileAccount[i];
        if (!prof.enabled || (prof.dnsMode != SIPAccount::DNS_SRV &&
                              prof.dnsMode != SIPAccount::DNS_NAPTR))
            continue;

        auto preResolve = [&prof, i](SIPAccount::Text* slot, unsigned short port) {
            if (slot == nullptr || !nonEmpty(*slot))
                return;
            // A dotted address needs no lookup and is left alone.
            if (inet_addr(*slot) != INADDR_NONE)
                return;
            if (prof.dnsMode == SIPAccount::DNS_NAPTR) {
                char located[256];
                // Works on a local copy, so the profile's transport changes only if locate
                // succeeds. On success the located name also replaces the configured host in
                // memory; the store keeps the original. On failure the lookup goes on with the
                // configured name and transport.
                TRANSPORT transport = prof.sipTransport;
                if (resolver.locate(*slot, located, sizeof located, transport)) {
                    char* copy = nullptr;
                    safe_strcpy(copy, located);
                    slot->reset(copy);
                    prof.sipTransport = transport;
                }
            }
            if (!resolver.lookup(*slot, prof.sipTransport, port))
                QV_LOG(WARNING, "Config: cannot resolve the server " << static_cast<char const*>(*slot)
                                << " of profile " << i + 1);
        };

        // A configured outbound proxy takes precedence over both the server and the failover
        // server, since it is the host that requests are sent to first.
        SIPAccount::Text* first = nullptr;
        if (nonEmpty(prof.outboundProxyHost))
            first = &prof.outboundProxyHost;
        else if (nonEmpty(prof.serverHost))
            first = &prof.serverHost;
        preResolve(first, prof.serverPort);

        SIPAccount::Text* second = first;
        if (nonEmpty(prof.outboundProxyHost))
            second = &prof.outboundProxyHost;
        else if (nonEmpty(prof.failoverServerHost))
            second = &prof.failoverServerHost;
        preResolve(second, prof.failoverServerPort);
    }
}

// Needs a server name, a port other than 0, and at least one enabled profile whose natTraversal is
// 1. The other accepted values, 0 and 2, do not count.
bool ConfigManager::isSTUNUsed() const {
    if (!nonEmpty(stunServer) || stunPort == 0)
        return false;
    for (int i = 0; i < PROFILES; ++i) {
        if (profileAccount[i]->enabled && profileAccount[i]->natTraversal == 1)
            return true;
    }
    return false;
}

// Hunting group numbers are ports counted from 1 with 0 for none: if huntingGroup[3] is 2, port 3
// uses the account of port 1. The port itself is not checked, so callers must pass 0 to PORTS - 1.
// A group number out of range yields the port's own account.
int ConfigManager::getAccountFromPort(int port) const {
    int v = huntingGroup[port];
    if (v == 0)
        return port;
    if (v - 1 >= 0 && v - 1 < PORTS)
        return v - 1;
    return port;
}

SIPAccount* ConfigManager::getSIPAccountByPort(int port) {
    return portAccount[getAccountFromPort(port)];
}

// Static, so that it can be handed to DialPlan as a plain function pointer. Loaded ports run from
// 1 to 8, which leaves 0 free to mean that there is no pairing. The account is that of the hunting
// group leader when the port belongs to a group.
int ConfigManager::pairedFxoPort(int port) {
    if (instance == nullptr || port < 0 || port >= PORTS)
        return 0;
    SIPAccount const* account = instance->getSIPAccountByPort(port);
    return account->getMap2FxoVlqIP() != nullptr ? account->getMap2FxoVlqPort() : 0;
}

// ---------------------------------------------------------------------------
// The whole load

bool ConfigManager::load() {
    // The order of the steps matters. loadSystem reads the second-level key 113 that
    // useRandomPorts tests, loadProfiles completes the records the ports are copied from, and
    // forwards and pairings are read after that copy so that it cannot replace them.
    changed = false;
    waitForProvisioning();
    loadSystem();
    loadProfiles();
    for (int p = 0; p < PORTS; ++p)
        commitAtEndIf(load(p));
    loadForwards();
    loadDialPlans();
    loadRadiusAndOthers();
    loadPairedFxo();
    // True means that at least one counted default was applied and the store was committed.
    // changed is cleared at the start of the load, so an earlier load has no influence on the
    // result.
    if (!changed)
        return false;
    commit();
    return true;
}

// Holds the load back while ini_prov begins with '0', or while config_changed begins with '1'. An
// absent ini_prov ends the wait at once, whatever config_changed says. Both keys are read afresh
// in every round because another process is expected to change them.
void ConfigManager::waitForProvisioning() {
    for (;;) {
        char const* ini = nvram_get("ini_prov");
        if (ini == nullptr)
            return;
        if (ini[0] != '0') {
            char const* cfgChanged = nvram_get("config_changed");
            if (cfgChanged == nullptr || cfgChanged[0] != '1')
                return;
        }
        ClockWait(1000).sleep();
    }
}

void ConfigManager::loadSystem() {
    // The value is not used; the call is made so that key 231 holds a valid flag in the store. Its
    // result, like those of the version texts below, is not counted towards the commit.
    bool unused = false;
    load("231", unused, false);
    loadOwned("89", productModel, "KB6XX");
    loadOwned("68", progVersion, "unknown");
    loadOwned("69", bootVersion, "unknown");
    loadOwned("70", coreVersion, "unknown");
    loadOwned("45", baseVersion, "unknown");
    // Cleared first because the host loader leaves the pointer alone when key 76 is absent;
    // otherwise a removed server would survive a reload.
    delete[] stunServer;
    stunServer = nullptr;
    load("76", stunServer, stunPort, 3478);

    // Has to be set before loadProfiles runs, since useRandomPorts decides by this pointer whether
    // the RTP port becomes random too.
    delete[] l2Key113;
    l2Key113 = nullptr;
    safe_strcpy(l2Key113, nvram_l2get("113"));

    // The lock takes two second-level keys: 9999 must be non-empty and not begin with '0', and
    // 9998 must be non-empty as well. Reset first, so a reload can also unlock.
    locked = false;
    char const* lockOn = nvram_l2get("9999");
    if (nonEmpty(lockOn) && lockOn[0] != '0')
        locked = nonEmpty(nvram_l2get("9998"));

    // The factory key material of the device is the default of the TLS keys.
    commitAtEndIf(loadOwned("279", sslPrivateKey, nvram_l2get("279")));
    commitAtEndIf(loadOwned("281", sslPrivateKeyPassword, nvram_l2get("281")));
    commitAtEndIf(loadOwned("280", sslCert, nvram_l2get("280")));
    // Keys of this program's own, never written back: absent or empty means
    // the system bundle and TLS 1.2 at least.
    delete[] sipTlsCaFile;
    sipTlsCaFile = nullptr;
    if (nonEmpty(nvram_get("sip_tls_ca_file")))
        safe_strcpy(sipTlsCaFile, nvram_get("sip_tls_ca_file"));
    // Only the exact text "1" turns this on; an absent key, "01" or "true" leaves it off.
    char const* allowTls10 = nvram_get("sip_tls_allow_tls10");
    sipTlsAllowTls10 = allowTls10 != nullptr && std::strcmp(allowTls10, "1") == 0;
    commitAtEndIf(load("88", lockKeypad, false));
    commitAtEndIf(load("253", disableVoicePrompt, false));
    commitAtEndIf(load("277", disableDirectIPCall, false));
    commitAtEndIf(load("342", language));
    QV_LOG(DEBUG, "Loaded language:" << static_cast<int>(language));
}

// A port's value v is valid if it names the port itself or a port that leads its own group. Port
// index 2 with 5 is kept only if huntingGroup[4] is 5. All values are read before any is judged,
// since a port may refer to a later one. The int loader's limit of 16 keeps v - 1 inside the
// table. A leader is never reset, so the order of the checks does not affect the outcome.
void ConfigManager::loadHuntingGroups() {
    for (int p = 0; p < PORTS; ++p)
        commitAtEndIf(load(Key(4300 + p), huntingGroup[p], 0, 16, 0));
    for (int p = 0; p < PORTS; ++p) {
        int v = huntingGroup[p];
        if (v == 0)
            continue;
        if (v == p + 1 || huntingGroup[v - 1] == v)
            continue;
        set(Key(4300 + p), 0, false);
        huntingGroup[p] = 0;
        QV_LOG(ERROR, "Config: load, Port " << p + 1
                                            << " Hunt Group Configuration Invalid. Set to None!!");
    }
}

// The position in the table is the index of the regional slot, so rows must not be reordered. The
// loop bound has to follow if a row is added.
void ConfigManager::loadRegional() {
    static const struct {
        int key;
        char const* def;
    } tones[] = {
        {4040, kDefaultRingCadence},
        {4000, "f1=350@-13,f2=440@-13,c=0/0;"},
        {4001, "f1=440@-19,f2=480@-19,c=2000/4000;"},
        {4002, "f1=480@-24,f2=620@-24,c=500/500;"},
        {4003, "f1=480@-24,f2=620@-24,c=250/250;"},
        {4004, "f1=350@-11,f2=440@-11,c=100/100-100/100-100/100;"},
        {4005, "f1=440@-13,c=300/10000-300/10000-0/0;"},
    };
    for (int s = 0; s < 7; ++s)
        commitAtEndIf(loadOwned(Key(tones[s].key), regional->slot[s], tones[s].def));
}

// Compares six payload types pair by pair; the row table has already limited each one to 96 to
// 127. One match resets all six, because replacing just one with its default could collide with
// another configured number. The defaults 97, 100, 99, 104, 103 and 101 are all different.
void ConfigManager::checkPayloadNumbers(int i) {
    SIPAccount& prof = *profileAccount[i];
    int n[6] = {prof.ilbcPayloadType,    prof.g726_16PayloadType, prof.g726_24PayloadType,
                prof.g726_32PayloadType, prof.g726_40PayloadType, prof.telEventPayloadType};
    bool conflict = false;
    for (int a = 0; a < 6 && !conflict; ++a)
        for (int b = a + 1; b < 6 && !conflict; ++b)
            conflict = n[a] == n[b];
    if (!conflict)
        return;
    QV_LOG(ERROR, "Config::load, Invalid configuration on Profile "
                      << i + 1
                      << " - conflicting dynamic payload type. Revert types back to default.");
    prof.ilbcPayloadType = 97;
    prof.g726_16PayloadType = 100;
    prof.g726_24PayloadType = 99;
    prof.g726_32PayloadType = 104;
    prof.g726_40PayloadType = 103;
    prof.telEventPayloadType = 101;
    set(Key(kIlbcPT[i]), 97, false);
    set(Key(kG726_16PT[i]), 100, false);
    set(Key(kG726_24PT[i]), 99, false);
    set(Key(kG726_32PT[i]), 104, false);
    set(Key(kG726_40PT[i]), 103, false);
    set(Key(kTelEventPT[i]), 101, false);
}

// Both values passed their own range check of 90 to 64800, so only their relation is left to test.
// Equal values are allowed. With 120 for the expiry and 300 for Min-SE, both are reset, to 180 and
// 90, which satisfies the rule whatever the other was.
void ConfigManager::checkSessionTimer(int i) {
    SIPAccount& prof = *profileAccount[i];
    if (prof.sessionExpire >= prof.minSe)
        return;
    QV_LOG(ERROR, "Config::load, Invalid configuration on Profile "
                      << i << " "
                      << " - Min-SE greater than Session Expiration. Revert back to default.");
    prof.sessionExpire = 180;
    set(Key(kSessionExpire[i]), 180, false);
    prof.minSe = 90;
    set(Key(kMinSe[i]), 90, false);
}

// ---------------------------------------------------------------------------
// The profile settings

// One setting of the four profiles: its key in each profile (-1: none),
// where it goes in the profile record, how the stored value becomes the
// record's (kind), its range and its key default in the stored form.
struct ConfigManager::ProfileRow {
    // The kind decides how loadProfileRow treats the row and which columns count. FLAG uses only
    // def; GAIN and ENUMERATION take range and default from their typed loaders; LOCAL_PORT uses
    // only def, as its loader fixes the range.
    enum Kind {
        FLAG,                // bool 0/1
        // A stored 0 gives true in the record, so a default of 0 leaves the feature on. The
        // default is given in the stored sense, before the inversion.
        INVERTED_FLAG,       // bool 0/1; the record holds the inverse
        NUMBER,              // int in [min, max]
        MINUTES_AS_SECONDS,  // minutes in [min, max], a fraction allowed ("1.500000"), held as seconds
        TENS_OF_MS_AS_MS,    // NUMBER, held x 10
        // One key serves all profiles. The other three key columns are -1 and are not looked at.
        SHARED_NUMBER,       // NUMBER of profile 1's key, held by every profile
        SHARED_DSCP_AS_TOS,  // SHARED_NUMBER, held x 4 (the DSCP in the TOS byte's upper six bits)
        GAIN,                // gain index 0-6, held in dB
        LOCAL_PORT,          // 16-bit port 1-65535; default + 1000 x the profile index
        CODEC,               // stored codec number of a preference slot; default the codec
        ENUMERATION,         // the typed loader of the field's enumeration (range, default, conversion)
        TEXT,                // text without default: absent gives none; never counts
        HOST_AND_PORT,       // "host[:port]", default port by the profile's transport; never writes or counts
        CADENCE_TEXTS,       // the ten ring cadence texts, keys base + 0 to 9, default text
    };
    enum Counts {
        COUNTS,       // an applied default makes the load commit at its end
        NOT_COUNTED,
    };

    // Where the value goes in a profile record: a member, or an element of
    // an array member. The accessor must suit the field's type; a row whose
    // kind does not suit its field is a fault of the table (asserted).
    class Field {
    public:
        // The tag records which union member was set. It also tells loadEnumeration which typed
        // loader to call, so each enumeration type needs a tag of its own.
        enum Type {
            FLAG_FIELD, NUMBER_FIELD, RING_NUMBER_FIELD, PORT_FIELD, TEXT_FIELD, RING_ID_FIELD, HOST_FIELD,
            CADENCE_FIELD, CODEC_FIELD, DTMF_FIELD, TRANSPORT_FIELD, DNS_MODE_FIELD, SRTP_MODE_FIELD,
            SLIC_FIELD, CALLER_ID_FIELD, SPECIAL_FEATURE_FIELD, URI_FORM_FIELD,
        };

        // The constructors are implicit on purpose: a table row names only the member, and
        // overload resolution picks the tag from its type. Elements of array members are written
        // as a braced pair, such as {&SIPAccount::vocoder, 3}, and hosts as a pair of text and
        // port members.
        constexpr Field(bool SIPAccount::*m) : type(FLAG_FIELD), flag(m) {}
        constexpr Field(int SIPAccount::*m) : type(NUMBER_FIELD), number(m) {}
        constexpr Field(SIPAccount::RingRules SIPAccount::*m, int i)
            : type(RING_NUMBER_FIELD), ring(m), index(i) {}
        constexpr Field(unsigned short SIPAccount::*m) : type(PORT_FIELD), port(m) {}
        constexpr Field(SIPAccount::Text SIPAccount::*m) : type(TEXT_FIELD), text(m) {}
        constexpr Field(SIPAccount::RingIds SIPAccount::*m, int i)
            : type(RING_ID_FIELD), ringId(m), index(i) {}
        constexpr Field(SIPAccount::Text SIPAccount::*hostText, unsigned short SIPAccount::*hostPort)
            : type(HOST_FIELD), host{hostText, hostPort} {}
        constexpr Field(SIPAccount::RingTones SIPAccount::*m) : type(CADENCE_FIELD), cadences(m) {}
        constexpr Field(SIPAccount::VocoderSlots SIPAccount::*m, int i)
            : type(CODEC_FIELD), codecs(m), index(i) {}
        constexpr Field(SIPAccount::DtmfSlots SIPAccount::*m, int i)
            : type(DTMF_FIELD), dtmf(m), index(i) {}
        constexpr Field(TRANSPORT SIPAccount::*m) : type(TRANSPORT_FIELD), transport(m) {}
        constexpr Field(SIPAccount::DNS_MODE SIPAccount::*m) : type(DNS_MODE_FIELD), dnsMode(m) {}
        constexpr Field(SIPAccount::SRTP_MODE SIPAccount::*m) : type(SRTP_MODE_FIELD), srtpMode(m) {}
        constexpr Field(SIPAccount::SLIC_SETTING SIPAccount::*m) : type(SLIC_FIELD), slic(m) {}
        constexpr Field(SIPAccount::CALLER_ID_SCHEME SIPAccount::*m)
            : type(CALLER_ID_FIELD), callerId(m) {}
        constexpr Field(SIPAccount::SPECIAL_FEATURE SIPAccount::*m)
            : type(SPECIAL_FEATURE_FIELD), feature(m) {}
        constexpr Field(SIPAccount::TEL_URI SIPAccount::*m) : type(URI_FORM_FIELD), uriForm(m) {}

        Type getType() const { return type; }
        bool& flagOf(SIPAccount& a) const { return member(flag, a, FLAG_FIELD); }
        int& numberOf(SIPAccount& a) const {
            // Two kinds of field hold ints. The test must come first, because member() asserts the
            // tag it is given and the two live in different union members.
            return type == RING_NUMBER_FIELD ? member(ring, a, RING_NUMBER_FIELD)[index]
                                             : member(number, a, NUMBER_FIELD);
        }
        unsigned short& portOf(SIPAccount& a) const { return member(port, a, PORT_FIELD); }
        SIPAccount::Text& textOf(SIPAccount& a) const {
            // Serves plain texts, ring ids and the text half of a host. A HOST_FIELD therefore
            // needs two calls, textOf for the name and hostPortOf for the port.
            return type == RING_ID_FIELD ? member(ringId, a, RING_ID_FIELD)[index]
                   : type == HOST_FIELD  ? member(host.text, a, HOST_FIELD)
                                         : member(text, a, TEXT_FIELD);
        }
        unsigned short& hostPortOf(SIPAccount& a) const { return member(host.port, a, HOST_FIELD); }
        SIPAccount::RingTones& cadencesOf(SIPAccount& a) const { return member(cadences, a, CADENCE_FIELD); }
        SDPPayload::PAYLOAD_TYPE& codecOf(SIPAccount& a) const { return member(codecs, a, CODEC_FIELD)[index]; }
        SIPAccount::DTMF_METHOD& dtmfOf(SIPAccount& a) const { return member(dtmf, a, DTMF_FIELD)[index]; }
        TRANSPORT& transportOf(SIPAccount& a) const { return member(transport, a, TRANSPORT_FIELD); }
        SIPAccount::DNS_MODE& dnsModeOf(SIPAccount& a) const { return member(dnsMode, a, DNS_MODE_FIELD); }
        SIPAccount::SRTP_MODE& srtpModeOf(SIPAccount& a) const { return member(srtpMode, a, SRTP_MODE_FIELD); }
        SIPAccount::SLIC_SETTING& slicOf(SIPAccount& a) const { return member(slic, a, SLIC_FIELD); }
        SIPAccount::CALLER_ID_SCHEME& callerIdOf(SIPAccount& a) const {
            return member(callerId, a, CALLER_ID_FIELD);
        }
        SIPAccount::SPECIAL_FEATURE& featureOf(SIPAccount& a) const {
            return member(feature, a, SPECIAL_FEATURE_FIELD);
        }
        SIPAccount::TEL_URI& uriFormOf(SIPAccount& a) const { return member(uriForm, a, URI_FORM_FIELD); }

    private:
        template <class T>
        T& member(T SIPAccount::*m, SIPAccount& a, Type wanted) const {
            // Reading a union member other than the one that was set is undefined, so a row with
            // the wrong kind has to be caught here. With NDEBUG the assertion is gone, and the
            // cast below keeps wanted from being reported as unused.
            assert(type == wanted);
            (void)wanted;
            return a.*m;
        }

        struct Host {
            SIPAccount::Text SIPAccount::*text;
            unsigned short SIPAccount::*port;
        };
        Type type;
        union {
            bool SIPAccount::*flag;
            int SIPAccount::*number;
            SIPAccount::RingRules SIPAccount::*ring;
            unsigned short SIPAccount::*port;
            SIPAccount::Text SIPAccount::*text;
            SIPAccount::RingIds SIPAccount::*ringId;
            Host host;
            SIPAccount::RingTones SIPAccount::*cadences;
            SIPAccount::VocoderSlots SIPAccount::*codecs;
            SIPAccount::DtmfSlots SIPAccount::*dtmf;
            TRANSPORT SIPAccount::*transport;
            SIPAccount::DNS_MODE SIPAccount::*dnsMode;
            SIPAccount::SRTP_MODE SIPAccount::*srtpMode;
            SIPAccount::SLIC_SETTING SIPAccount::*slic;
            SIPAccount::CALLER_ID_SCHEME SIPAccount::*callerId;
            SIPAccount::SPECIAL_FEATURE SIPAccount::*feature;
            SIPAccount::TEL_URI SIPAccount::*uriForm;
        };
        // Has a meaning only for the fields built with an index. It is not checked against the
        // array size, so the table rows have to stay within it.
        int index = 0;
    };

    // The rows are written by position, so the order of these members is part of the table's
    // format. Key number i belongs to profile i; a negative one makes loadProfileRow skip that
    // profile and leave its field as it was.
    ProfileKeys keys;
    Field field;
    Kind kind;
    int min = 0;
    int max = 0;
    // In the stored form, not the form of the record: minutes for MINUTES_AS_SECONDS, tens of
    // milliseconds for TENS_OF_MS_AS_MS. CODEC rows put the payload type here, which is cast back
    // on loading.
    int def = 0;
    char const* text = nullptr;  // default of CADENCE_TEXTS
    // Last in the row, so a row that sets it must spell out the text before it, as nullptr if it
    // has none.
    Counts counts = COUNTS;
};

// The profile keys in the order they are read. The rules of single settings
// (hunting groups, message-waiting kinds, random ports, repairs) follow in
// loadProfiles().
const ConfigManager::ProfileRow ConfigManager::profileRows[] = {
    {{247, 248, 648, 4393}, &SIPAccount::txGain, ProfileRow::GAIN},
    {{249, 283, 683, 4394}, &SIPAccount::rxGain, ProfileRow::GAIN},
    {{4330, 4331, 4332, 4333}, &SIPAccount::huntingGroupRingTimeout, ProfileRow::NUMBER, 5, 300, 20},
    {{4395, 4396, 4397, 4398}, &SIPAccount::huntingGroupType, ProfileRow::NUMBER, 0, 1, 0},
    {{251, 811, 511, 4387}, &SIPAccount::hookFlashMin, ProfileRow::NUMBER, 40, 2000, 300},
    {{252, 812, 512, 4388}, &SIPAccount::hookFlashMax, ProfileRow::NUMBER, 40, 2000, 1100},
    {{833, 834, 634, 4390}, &SIPAccount::onHookTiming, ProfileRow::NUMBER, 40, 2000, 400},
    {{855, 869, 669, 4375}, &SIPAccount::disableMWI, ProfileRow::FLAG, 0, 1, 0},
    {{271, 401, 501, 601}, &SIPAccount::enabled, ProfileRow::FLAG, 0, 1, 1},
    {{130, 830, 530, 4648}, &SIPAccount::sipTransport, ProfileRow::ENUMERATION},
    {{47, 747, 547, 602}, {&SIPAccount::serverHost, &SIPAccount::serverPort}, ProfileRow::HOST_AND_PORT},
    {{967, 987, 997, 998}, {&SIPAccount::failoverServerHost, &SIPAccount::failoverServerPort},
     ProfileRow::HOST_AND_PORT},
    {{4567, 4568, 4569, 4570}, &SIPAccount::preferPrimaryOverFailoverServer, ProfileRow::FLAG, 0, 1, 0, nullptr,
     ProfileRow::NOT_COUNTED},
    {{48, 748, 548, 603}, {&SIPAccount::outboundProxyHost, &SIPAccount::outboundProxyPort},
     ProfileRow::HOST_AND_PORT},
    {{31, 731, 531, 610}, &SIPAccount::enableRegistration, ProfileRow::FLAG, 0, 1, 1},
    {{109, 813, 513, 4378}, &SIPAccount::enableDialingWithoutRegistration, ProfileRow::FLAG, 0, 1, 1},
    {{81, 752, 552, 611}, &SIPAccount::enableUnregisterOnReboot, ProfileRow::FLAG, 0, 1, 0},
    {{50, 750, 550, 685}, &SIPAccount::enableVAD, ProfileRow::FLAG, 0, 1, 0},
    {{291, 460, 691, 4660}, &SIPAccount::symmetricRTP, ProfileRow::FLAG, 0, 1, 0},
    {{854, 864, 564, 4335}, &SIPAccount::slicSetting, ProfileRow::ENUMERATION},
    {{853, 863, 663, 4337}, &SIPAccount::callerIdScheme, ProfileRow::ENUMERATION},
    {{205, 865, 665, 4339}, &SIPAccount::enablePolarityReversal, ProfileRow::FLAG, 0, 1, 0},
    {{892, 893, 593, 4346}, &SIPAccount::enableCurrentDisconnect, ProfileRow::FLAG, 0, 1, 0},
    {{856, 857, 657, 4347}, &SIPAccount::currectDiscThreshold, ProfileRow::NUMBER, 100, 10000, 200},
    {{52, 730, 630, 614}, &SIPAccount::natTraversal, ProfileRow::NUMBER, 0, 2, 0},
    {{84, -1, -1, -1}, &SIPAccount::keepAliveInterval, ProfileRow::SHARED_NUMBER, 10, 160, 20},
    {{32, 732, 532, 612}, &SIPAccount::registrationInterval, ProfileRow::MINUTES_AS_SECONDS, 1, 64800, 60},
    {{138, 471, 571, 671}, &SIPAccount::registrationRetryWaitTime, ProfileRow::NUMBER, 1, 3600, 20},
    {{37, 737, 4593, 4594}, &SIPAccount::voiceFramesPerTx, ProfileRow::NUMBER, 1, 6, 2},
    {{38, -1, -1, -1}, &SIPAccount::ipTOS, ProfileRow::SHARED_DSCP_AS_TOS, 0, 63, 0},
    {{198, 767, 567, 624}, &SIPAccount::specialFeature, ProfileRow::ENUMERATION},
    {{191, 751, 551, 620}, &SIPAccount::enableCallFeatures, ProfileRow::FLAG, 0, 1, 1},
    {{85, 292, 492, 4588}, &SIPAccount::dialingTimeout, ProfileRow::NUMBER, 1, 15, 4},
    {{72, 772, 572, 692}, &SIPAccount::usePoundAsDial, ProfileRow::FLAG, 0, 1, 1},
    {{74, 774, 574, 4575}, &SIPAccount::sendFlashEvent, ProfileRow::FLAG, 0, 1, 0},
    {{99, 709, 509, 615}, &SIPAccount::subscribeForMWI, ProfileRow::FLAG, 0, 1, 0},
    {{91, 791, 591, 4577}, &SIPAccount::disableCallWaiting, ProfileRow::FLAG, 0, 1, 0},
    {{714, 823, 523, 4578}, &SIPAccount::disableCWCID, ProfileRow::FLAG, 0, 1, 0},
    {{186, 817, 517, 4579}, &SIPAccount::disableCallWaitingTone, ProfileRow::FLAG, 0, 1, 0},
    {{4793, 4794, 4795, 4796}, &SIPAccount::disableReceiverOffhookTone, ProfileRow::FLAG, 0, 1, 0},
    {{4360, 4361, 4362, 4359}, &SIPAccount::disableReminderRing, ProfileRow::FLAG, 0, 1, 0},
    {{65, 765, 565, 621}, &SIPAccount::sendCallerId, ProfileRow::INVERTED_FLAG, 0, 1, 0},
    {{129, 446, 546, 646}, &SIPAccount::anonymousCallRejection, ProfileRow::FLAG, 0, 1, 0},
    {{228, 710, 510, 4384}, &SIPAccount::supportT38, ProfileRow::INVERTED_FLAG, 0, 1, 0},
    {{894, 895, 595, 4382}, &SIPAccount::faxToneDetectionMode, ProfileRow::NUMBER, 0, 2, 0},
    {{185, 816, 516, 676}, &SIPAccount::ringTimeout, ProfileRow::NUMBER, 10, 300, 60},
    {{139, 470, 570, 670}, &SIPAccount::delayedForwardTimeout, ProfileRow::NUMBER, 1, 120, 20},
    {{4363, 4364, 4365, 4791}, &SIPAccount::useFirstMatchVocoder, ProfileRow::FLAG, 0, 1, 0},
    {{57, 757, 557, 651}, {&SIPAccount::vocoder, 0}, ProfileRow::CODEC, 0, 0, SDPPayload::PT_PCMU},
    {{58, 758, 558, 652}, {&SIPAccount::vocoder, 1}, ProfileRow::CODEC, 0, 0, SDPPayload::PT_PCMA},
    {{59, 759, 559, 653}, {&SIPAccount::vocoder, 2}, ProfileRow::CODEC, 0, 0, SDPPayload::PT_G723},
    {{60, 760, 660, 654}, {&SIPAccount::vocoder, 3}, ProfileRow::CODEC, 0, 0, SDPPayload::PT_G729},
    {{61, 761, 661, 655}, {&SIPAccount::vocoder, 4}, ProfileRow::CODEC, 0, 0, SDPPayload::PT_G721},
    {{62, 762, 662, 656}, {&SIPAccount::vocoder, 5}, ProfileRow::CODEC, 0, 0, SDPPayload::PT_ILBC},
    {{46, 814, 514, 4657}, {&SIPAccount::vocoder, 6}, ProfileRow::CODEC, 0, 0, SDPPayload::PT_G726_40},
    {{98, 815, 515, 658}, {&SIPAccount::vocoder, 7}, ProfileRow::CODEC, 0, 0, SDPPayload::PT_G729E},
    {{63, 763, 563, 609}, &SIPAccount::useTelUri, ProfileRow::ENUMERATION},
    {{103, 702, 502, 608}, &SIPAccount::dnsMode, ProfileRow::ENUMERATION},
    {{40, 740, 640, 613}, &SIPAccount::sipPort, ProfileRow::LOCAL_PORT, 1, 65535, 5060},
    {{39, 739, 539, 4573}, &SIPAccount::rtpPort, ProfileRow::LOCAL_PORT, 1, 65535, 8004},
    {{49, 749, 4350, 4349}, &SIPAccount::g723LoRate, ProfileRow::FLAG, 0, 1, 0},
    {{97, 705, 505, 695}, &SIPAccount::ilbcLoRate, ProfileRow::FLAG, 0, 1, 0},
    {kIlbcPT, &SIPAccount::ilbcPayloadType, ProfileRow::NUMBER, 96, 127, 97},
    {kTelEventPT, &SIPAccount::telEventPayloadType, ProfileRow::NUMBER, 96, 127, 101},
    {{124, 818, 518, 4415}, &SIPAccount::g729ePayloadType, ProfileRow::NUMBER, 96, 127, 102},
    {kG726_16PT, &SIPAccount::g726_16PayloadType, ProfileRow::NUMBER, 96, 127, 100},
    {kG726_24PT, &SIPAccount::g726_24PayloadType, ProfileRow::NUMBER, 96, 127, 99},
    {kG726_32PT, &SIPAccount::g726_32PayloadType, ProfileRow::NUMBER, 96, 127, 104},
    {kG726_40PT, &SIPAccount::g726_40PayloadType, ProfileRow::NUMBER, 96, 127, 103},
    {{2323, 2423, 2523, 2623}, &SIPAccount::g726PackingType, ProfileRow::NUMBER, 0, 1, 0},
    {{850, 860, 560, 4583}, {&SIPAccount::dtmfPriority, 0}, ProfileRow::ENUMERATION},
    {{851, 861, 561, 4584}, {&SIPAccount::dtmfPriority, 1}, ProfileRow::ENUMERATION},
    {{852, 862, 562, 4585}, {&SIPAccount::dtmfPriority, 2}, ProfileRow::ENUMERATION},
    {{133, 831, 631, 698}, &SIPAccount::jbType, ProfileRow::NUMBER, 0, 1, 1},
    {{132, 832, 835, 697}, &SIPAccount::jbLength, ProfileRow::NUMBER, 0, 2, 1},
    {{183, 443, 543, 643}, &SIPAccount::srtpMode, ProfileRow::ENUMERATION},
    {{71, 771, -1, -1}, &SIPAccount::offhookAutoDial, ProfileRow::TEXT},
    {{197, 792, 592, 618}, &SIPAccount::proxyRequire, ProfileRow::TEXT},
    {{66, 766, 666, 619}, &SIPAccount::dialPlanPrefix, ProfileRow::TEXT},
    {{29, 729, 529, 622}, &SIPAccount::earlyDial, ProfileRow::FLAG, 0, 1, 0},
    {{4010, 4030, 4020, 4050}, &SIPAccount::ringTone, ProfileRow::CADENCE_TEXTS, 0, 0, 0, kDefaultRingCadence},
    {{101, 866, 566, 4576}, &SIPAccount::natIP, ProfileRow::TEXT},
    {{870, 880, 580, 4400}, {&SIPAccount::ring, 0}, ProfileRow::NUMBER, 0, 9, 0},
    {{872, 882, 582, 4402}, {&SIPAccount::ring, 1}, ProfileRow::NUMBER, 0, 9, 0},
    {{874, 884, 584, 4404}, {&SIPAccount::ring, 2}, ProfileRow::NUMBER, 0, 9, 0},
    {{871, 881, 581, 4401}, {&SIPAccount::ringId, 0}, ProfileRow::TEXT},
    {{873, 883, 583, 4403}, {&SIPAccount::ringId, 1}, ProfileRow::TEXT},
    {{875, 885, 585, 4405}, {&SIPAccount::ringId, 2}, ProfileRow::TEXT},
    {{288, 489, 589, 689}, &SIPAccount::supportSIPInstanceID, ProfileRow::FLAG, 0, 1, 1},
    {{135, 469, 569, 4649}, &SIPAccount::referUseContact, ProfileRow::FLAG, 0, 1, 0},
    {{4825, 4826, 4827, 4828}, &SIPAccount::enableUseDTMFConfigured, ProfileRow::FLAG, 0, 1, 0},
    {{4560, 4561, 4565, 4566}, &SIPAccount::xferOnHangup, ProfileRow::FLAG, 0, 1, 0},
    {{4562, 4563, 4564, 4790}, &SIPAccount::removeObpFromRoute, ProfileRow::FLAG, 0, 1, 0},
    {{272, 435, 535, 635}, &SIPAccount::enable100rel, ProfileRow::FLAG, 0, 1, 0},
    {kSessionExpire, &SIPAccount::sessionExpire, ProfileRow::NUMBER, 90, 64800, 180},
    {kMinSe, &SIPAccount::minSe, ProfileRow::NUMBER, 90, 64800, 90},
    {{262, 428, 528, 628}, &SIPAccount::requestTimerAsCaller, ProfileRow::FLAG, 0, 1, 0},
    {{263, 429, 629, 4629}, &SIPAccount::requestTimerAsCallee, ProfileRow::FLAG, 0, 1, 0},
    {{264, 430, 664, 4630}, &SIPAccount::forceTimer, ProfileRow::FLAG, 0, 1, 0},
    {{265, 431, 365, 4631}, &SIPAccount::alwaysUseInviteToRefresh, ProfileRow::FLAG, 0, 1, 0},
    {{266, 432, 632, 4632}, &SIPAccount::uacDefaultRefreshParty, ProfileRow::NUMBER, 0, 2, 0},
    {{267, 433, 533, 633}, &SIPAccount::uasDefaultRefreshParty, ProfileRow::NUMBER, 1, 2, 1},
    {{4340, 4341, 4342, 4343}, &SIPAccount::validateIncomingMessage, ProfileRow::FLAG, 0, 1, 0},
    {{209, 440, 540, 4640}, &SIPAccount::t1, ProfileRow::TENS_OF_MS_AS_MS, 50, 800, 50},
    {{250, 441, 541, 641}, &SIPAccount::t2, ProfileRow::TENS_OF_MS_AS_MS, 200, 3200, 400},
    {{258, 449, 549, 649}, &SIPAccount::checkSipUID, ProfileRow::FLAG, 0, 1, 0},
    {{243, 743, 4043, 4044}, &SIPAccount::allowSipFromProxyOnly, ProfileRow::FLAG, 0, 1, 0},
    {{4820, 4821, 4822, 4823}, &SIPAccount::enableRingTransfer, ProfileRow::FLAG, 0, 1, 0},
    {{4830, 4831, 4832, 4833}, &SIPAccount::enableStarCode3WC, ProfileRow::FLAG, 0, 1, 0},
    {{824, 825, 4366, 4355}, &SIPAccount::forceLECOff, ProfileRow::FLAG, 0, 1, 0},
    {{4367, 4368, 4369, 4370}, &SIPAccount::sendReInviteAfterFax, ProfileRow::FLAG, 0, 1, 0},
    {{4406, 4407, 4408, 4409}, &SIPAccount::enableFaxSilencDetection, ProfileRow::FLAG, 0, 1, 1},
};

void ConfigManager::loadProfiles() {
    // Rows are read top to bottom, each for all profiles before the next one. The transport row
    // has to stay above the host rows, because the default port of a host depends on the transport
    // already loaded.
    for (ProfileRow const& row : profileRows)
        loadProfileRow(row);
    // The rules of single settings, in the order of their keys among the rows.
    loadHuntingGroups();
    loadMwiTypes();
    useRandomPorts();
    loadRegional();
    // Run after the rows, since the checks compare several settings of a profile that separate
    // rows have loaded.
    for (int i = 0; i < PROFILES; ++i)
        checkPayloadNumbers(i);
    {
        // Validated for the management agent; main applies the level itself.
        LOG_PRIORITY level = INFO;
        // The braces limit the scope of level: the value is dropped and only the repair of the
        // stored key matters.
        commitAtEndIf(load("208", level));
    }
    for (int i = 0; i < PROFILES; ++i)
        checkSessionTimer(i);
    // Comes after the host, transport and DNS mode rows it depends on.
    initialDNSQuery();
}

void ConfigManager::loadProfileRow(ProfileRow const& row) {
    ProfileRow::Field const& field = row.field;
    if (row.kind == ProfileRow::SHARED_NUMBER || row.kind == ProfileRow::SHARED_DSCP_AS_TOS) {
        // Loaded once into a local, so the key is checked and repaired a single time, then copied
        // to every profile. A DSCP of 46 is held as 184, the limit of 63 gives 252, and both fit
        // in the TOS byte.
        int value = 0;
        commitAtEndIf(load(Key(row.keys[0]), value, row.min, row.max, row.def));
        if (row.kind == ProfileRow::SHARED_DSCP_AS_TOS)
            value *= 4;
        for (SIPAccount* profile : profileAccount)
            field.numberOf(*profile) = value;
        return;
    }
    for (int i = 0; i < PROFILES; ++i) {
        if (row.keys[i] < 0)
            continue;
        SIPAccount& profile = *profileAccount[i];
        Key key(row.keys[i]);
        bool applied = false;
        switch (row.kind) {
        case ProfileRow::FLAG:
            applied = load(key, field.flagOf(profile), row.def != 0);
            break;
        case ProfileRow::INVERTED_FLAG: {
            bool stored = false;
            // Read into a local first, because load works in the stored sense and would otherwise
            // leave the record uninverted.
            applied = load(key, stored, row.def != 0);
            field.flagOf(profile) = !stored;
            break;
        }
        case ProfileRow::NUMBER:
        case ProfileRow::TENS_OF_MS_AS_MS: {
            int& value = field.numberOf(profile);
            applied = load(key, value, row.min, row.max, row.def);
            // Scaled after the range check, which applies to the stored number: the default 50 for
            // t1 becomes 500 ms and the limits 50 to 800 become 500 to 8000 ms. The reference
            // means the record is scaled in place.
            value *= row.kind == ProfileRow::TENS_OF_MS_AS_MS ? 10 : 1;
            break;
        }
        case ProfileRow::MINUTES_AS_SECONDS:
            applied = loadMinutes(key, field.numberOf(profile), row.min, row.max, row.def);
            break;
        case ProfileRow::GAIN:
            applied = load(key, field.numberOf(profile));
            break;
        case ProfileRow::LOCAL_PORT:
            // Spreads the profiles over different ports: a default of 5060 gives 5060, 6060, 7060
            // and 8060. The per-port steps added in load(port) reach at most 30 for SIP and 60 for
            // RTP with sixteen ports, well inside the gap of 1000 between profiles.
            applied = load(key, field.portOf(profile), static_cast<unsigned short>(row.def + 1000 * i));
            break;
        case ProfileRow::CODEC:
            applied = load(key, field.codecOf(profile), static_cast<SDPPayload::PAYLOAD_TYPE>(row.def));
            break;
        case ProfileRow::ENUMERATION:
            applied = loadEnumeration(key, row, profile);
            break;
        case ProfileRow::TEXT:
            loadText(key, field.textOf(profile), nullptr);
            break;
        case ProfileRow::HOST_AND_PORT: {
            // 5061 is the usual port of SIP over TLS. It applies only if the stored text names no
            // port of its own.
            unsigned short def = profile.sipTransport == TRANSPORT_TLS ? 5061 : 5060;
            // Starts as null because the loader does not touch it when the key is absent; the
            // reset below then clears the host of an earlier load.
            char* host = nullptr;
            load(key, host, field.hostPortOf(profile), def);
            field.textOf(profile).reset(host);
            break;
        }
        case ProfileRow::CADENCE_TEXTS:
            // The call stands to the left of the || so that it runs for every tone; the other way
            // round, the first applied default would stop the remaining texts from being loaded.
            // Profile 1 uses keys 4010 onwards.
            for (int k = 0; k < SIPAccount::RING_TONES; ++k)
                applied = loadText(Key(row.keys[i] + k), field.cadencesOf(profile)[k], row.text) || applied;
            break;
        // Handled before the loop, which returns for them. They are listed so that the switch
        // names every kind.
        case ProfileRow::SHARED_NUMBER:
        case ProfileRow::SHARED_DSCP_AS_TOS:
            break;
        }
        if (row.counts == ProfileRow::COUNTS)
            commitAtEndIf(applied);
    }
}

// The key and the target come from the row, the range and default from the overload that the
// field's type selects. A new enumeration needs a tag, an accessor, an overload of load and a case
// here.
bool ConfigManager::loadEnumeration(char const* key, ProfileRow const& row, SIPAccount& profile) {
    ProfileRow::Field const& field = row.field;
    switch (field.getType()) {
    case ProfileRow::Field::DTMF_FIELD: return load(key, field.dtmfOf(profile));
    case ProfileRow::Field::TRANSPORT_FIELD: return load(key, field.transportOf(profile));
    case ProfileRow::Field::DNS_MODE_FIELD: return load(key, field.dnsModeOf(profile));
    case ProfileRow::Field::SRTP_MODE_FIELD: return load(key, field.srtpModeOf(profile));
    case ProfileRow::Field::SLIC_FIELD: return load(key, field.slicOf(profile));
    case ProfileRow::Field::CALLER_ID_FIELD: return load(key, field.callerIdOf(profile));
    case ProfileRow::Field::SPECIAL_FEATURE_FIELD: return load(key, field.featureOf(profile));
    case ProfileRow::Field::URI_FORM_FIELD: return load(key, field.uriFormOf(profile));
    default:
        // The negated string literal is always false, so the assertion fires whenever it is
        // reached. Without assertions the field is left unchanged and no default is counted.
        assert(!"a row of kind ENUMERATION whose field is no enumeration");
        return false;
    }
}

// Key 4380 selects whether the message-waiting kinds are read at all.
void ConfigManager::loadMwiTypes() {
    static const int keys[PROFILES] = {4371, 4372, 4373, 4374};
    char const* select = nvram_get("4380");
    // 4380 is read directly and not through a loader, so an absent key is not written back. When
    // the kinds are not read, every profile is set to 1, which also clears values from an earlier
    // load, and their keys stay untouched.
    bool read = select != nullptr && toInt(select) != 0;
    for (int i = 0; i < PROFILES; ++i) {
        if (read)
            commitAtEndIf(load(Key(keys[i]), profileAccount[i]->mwiType, 1, 2, 1));
        else
            profileAccount[i]->mwiType = 1;
    }
}

// A profile that asks for random local ports gets SIP port 0 (the stack
// binds a random one), and RTP base port 0 as well unless the second level
// of the store has key 113.
void ConfigManager::useRandomPorts() {
    static const int keys[PROFILES] = {78, 778, 578, 4792};
    for (int i = 0; i < PROFILES; ++i) {
        bool random = false;
        commitAtEndIf(load(Key(keys[i]), random, false));
        if (!random)
            continue;
        // Runs after the LOCAL_PORT rows, which would otherwise overwrite the zero. The stored
        // port numbers stay as they are and apply again once the flag is cleared. load(port)
        // recognises the 0 and adds no offset to it.
        profileAccount[i]->sipPort = 0;
        if (l2Key113 == nullptr)
            profileAccount[i]->rtpPort = 0;
    }
}

// The whole record is overwritten from the profile first, then what belongs to the port is filled
// in, so nothing port-specific may be set before the assignment. The loader limits the profile
// number to 0 to 3, which makes it usable as an index. The result covers only the profile key;
// absent user texts are not counted.
bool ConfigManager::load(int port) {
    int profile = 0;
    bool applied = load(Key(4150 + port), profile, 0, 3, 0);
    SIPAccount& account = *portAccount[port];
    SIPAccount& prof = *profileAccount[profile];
    account = prof;
    account.id = port;
    account.profileId = profile;
    loadText(Key(4060 + port), account.userId, nullptr);
    loadText(Key(4090 + port), account.authId, nullptr);
    loadText(Key(4120 + port), account.password, nullptr);
    loadText(Key(4180 + port), account.displayName, nullptr);
    // Each port gets its own local ports; a profile port of 0 (random) stays 0.
    account.sipPort = prof.sipPort == 0
                          ? 0
                          : static_cast<unsigned short>((prof.sipPort + 2 * port) & 0xFFFF);
    // RTP ports advance by 4 per port and SIP ports by 2: from 8004 and 5060, port 3 gets 8016 and
    // 5066. The mask wraps a sum beyond 65535 into 16 bits.
    account.rtpPort = prof.rtpPort == 0
                          ? 0
                          : static_cast<unsigned short>((prof.rtpPort + 4 * port) & 0xFFFF);
    char* autoDial = nullptr;
    load(Key(4210 + port), autoDial, nullptr);
    // The port's own number replaces the one taken from the profile only if its key exists;
    // otherwise the account keeps what the assignment gave it.
    if (autoDial != nullptr) {
        account.setOffhookAutoDial(autoDial);
        delete[] autoDial;
    }
    return applied;
}

// Runs after load(port), whose assignment from the profile would come too late otherwise. An
// absent forward gives null, meaning none, and the results are ignored, so missing keys here do
// not cause a commit.
void ConfigManager::loadForwards() {
    for (int p = 0; p < PORTS; ++p) {
        SIPAccount& account = *portAccount[p];
        loadText(Key("forward_%d", p), account.forward, nullptr);
        loadText(Key("busyForward_%d", p), account.busyForward, nullptr);
        loadText(Key("delayedForward_%d", p), account.delayedForward, nullptr);
        load(Key("dnd_%d", p), account.dnd, false);
    }
}

void ConfigManager::loadDialPlans() {
    // Registered before any plan is parsed. DialPlan gets a function rather than a value, so a
    // lookup made later sees the pairing current at that moment.
    DialPlan::setPairedFxoLookup(&ConfigManager::pairedFxoPort);
    for (int i = 0; i < PROFILES; ++i) {
        SIPAccount const& prof = *profileAccount[i];
        Key key(4200 + i);
        // Every load builds new plans and deletes the old ones, so a DialPlan pointer must not be
        // kept across a reload.
        delete dialPlan[i];
        dialPlan[i] = new DialPlan();
        commitAtEndIf(load(key, dialPlan[i]->planText, DialPlan::DEFAULT_PLAN));
        QV_LOG(INFO, "load dial plan " << i << ": " << dialPlan[i]->planText << " spFeature:"
                                       << static_cast<int>(prof.specialFeature) << " eDTMF:"
                                       << (prof.enableUseDTMFConfigured ? 1 : 0) << " eRXFR:"
                                       << (prof.enableRingTransfer ? 1 : 0));
        // usePoundAsDial comes from the profile, so the profiles have to be loaded first. Success
        // moves on to the next profile; the code below handles only a plan that failed to parse.
        if (dialPlan[i]->load(prof.usePoundAsDial))
            continue;

        // A plan that does not parse is replaced by the default at once, so
        // the daemon never runs without a plan for a profile.
        set(key, DialPlan::DEFAULT_PLAN, true);
        // A new object is used so that nothing of the failed parse remains. The load below then
        // reads back the default that was just stored.
        delete dialPlan[i];
        dialPlan[i] = new DialPlan();
        load(key, dialPlan[i]->planText, DialPlan::DEFAULT_PLAN);
        QV_LOG(INFO, "load dial plan " << i << " error, set to default: "
                                       << dialPlan[i]->planText);
        dialPlan[i]->load(prof.usePoundAsDial);
    }
}

// The RADIUS ports use the int loader with 0 allowed, unlike the 16-bit port loader that starts at
// 1. The texts have no default, and their results are ignored, so a missing server or secret is
// not counted.
void ConfigManager::loadRadiusAndOthers() {
    commitAtEndIf(load("4205", enableFailoverForward, false));
    loadOwned("4206", failoverForwardServer, nullptr);
    loadOwned("4550", radiusServer[0], nullptr);
    commitAtEndIf(load("4551", radiusAuthPort[0], 0, 65535, 1812));
    commitAtEndIf(load("4552", radiusAcctPort[0], 0, 65535, 1813));
    loadOwned("4553", radiusSecret[0], nullptr);
    loadOwned("4554", radiusServer[1], nullptr);
    commitAtEndIf(load("4555", radiusAuthPort[1], 0, 65535, 1812));
    commitAtEndIf(load("4556", radiusAcctPort[1], 0, 65535, 1813));
    loadOwned("4557", radiusSecret[1], nullptr);
    commitAtEndIf(load("4558", radiusTimeout, 1, 65535, 2));
    commitAtEndIf(load("4559", radiusRetry, 0, 65535, 3));

    // Validated for the management agent; nothing in the daemon reads them.
    auto validateText = [this](char const* key) {
        char* text = nullptr;
        commitAtEndIf(load(key, text, nullptr));
        delete[] text;
    };
    validateText("4503");
    validateText("4504");
    validateText("4505");
    bool flag = false;
    commitAtEndIf(load("4506", flag, false));
    unsigned int number = 0;
    // The unsigned suffixes select the 32-bit overload, since the upper limit 4294967295 does not
    // fit an int.
    commitAtEndIf(load("4507", number, 1U, 4294967295U, 300U));
    validateText("4511");
    validateText("4512");

    commitAtEndIf(load("474", useSTUN2detectNet, false));
    commitAtEndIf(load("475", maxSTUNmissCount, 3, 15, 5));
}

// Runs after the ports were copied from their profiles, so these values belong to the port and not
// to the profile. The pairing counts as present only when the address key exists, because the port
// number always has a value from 1 to 8; pairedFxoPort tests the address for that reason.
void ConfigManager::loadPairedFxo() {
    for (int p = 0; p < PORTS; ++p) {
        SIPAccount& account = *portAccount[p];
        commitAtEndIf(load(Key(4521 + p), account.map2FxoVlqPort, 1, 8, 1));
        char* address = nullptr;
        load(Key(4264 + p), address, nullptr);
        if (address != nullptr) {
            account.setMap2FxoVlqIP(address);
            delete[] address;
            changed = true;
        }
        commitAtEndIf(load(Key(4858 + p), account.map2FxoVlqIpPort, 1025, 65535, 5060));
        commitAtEndIf(load(Key(4595 + p), account.enableFxsPort, true));
    }
}
