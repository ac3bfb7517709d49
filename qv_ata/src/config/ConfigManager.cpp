#include "ConfigManager.h"

#include "DialPlan.h"
#include "Lock.h"
#include "RegionalSetting.h"
#include "Utils.h"
#include "nvram.h"
#include "qv_root.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A store key formed from a number or from a format with one number.
class Key {
public:
    explicit Key(int number) { std::snprintf(text, sizeof text, "%d", number); }
    Key(char const* format, int number) { std::snprintf(text, sizeof text, format, number); }
    operator char const*() const { return text; }

private:
    char text[32];
};

// The keys of one setting in profiles 1 to 4 (-1: the profile has no key).
struct ProfileKeys {
    int key[ConfigManager::PROFILES];
};

// atoi as the device's 32-bit C library reads a number: leading blanks and a
// sign accepted, conversion stops at the first non-digit, no digits give 0,
// values beyond the int range saturate.
int toInt(char const* text) {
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
    errno = 0;
    unsigned long v = std::strtoul(text, nullptr, 0);
    if (errno == ERANGE)
        return UINT_MAX;
    if (v <= UINT_MAX)
        return static_cast<unsigned int>(v);
    char const* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    if (*p == '-') {
        unsigned long magnitude = 0UL - v;
        if (magnitude > UINT_MAX)
            return UINT_MAX;
        return static_cast<unsigned int>(0U - static_cast<unsigned int>(magnitude));
    }
    return UINT_MAX;
}

bool nonEmpty(char const* text) {
    return text != nullptr && *text != '\0';
}

// Stand-ins for the DNS resolver, which does not exist yet: they resolve
// nothing, so the pre-resolution of the profile servers leaves every text
// and transport as configured.
bool dnsLocateStandIn(char const* /*name*/, char* /*buffer*/, int /*size*/, TRANSPORT& /*transport*/) {
    return false;
}
void dnsLookupStandIn(char const* /*name*/, TRANSPORT /*transport*/, unsigned short /*port*/) {}

// Keys of the settings that later steps of the load rewrite.
const ProfileKeys kIlbcPT = {{96, 704, 504, 694}};
const ProfileKeys kTelEventPT = {{79, 779, 579, 4574}};
const ProfileKeys kG729ePT = {{124, 818, 518, 4415}};
const ProfileKeys kG726_16PT = {{125, 819, 519, 4411}};
const ProfileKeys kG726_24PT = {{126, 820, 520, 4412}};
const ProfileKeys kG726_32PT = {{127, 821, 521, 4413}};
const ProfileKeys kG726_40PT = {{128, 822, 522, 4414}};
const ProfileKeys kSessionExpire = {{260, 434, 534, 4634}};
const ProfileKeys kMinSe = {{261, 427, 527, 627}};

const char kDefaultRingCadence[] = "c=2000/4000;";

}  // namespace

ConfigManager* ConfigManager::instance = nullptr;

char const* const ConfigManager::c_hook_status[PORTS] = {
    ":4901", ":4902", ":4903", ":4904", ":4905", ":4906", ":4907", ":4908",
    ":4909", ":4910", ":4911", ":4912", ":4913", ":4914", ":4915", ":4916"};
char const* const ConfigManager::c_register_status[PORTS] = {
    ":4921", ":4922", ":4923", ":4924", ":4925", ":4926", ":4927", ":4928",
    ":4929", ":4930", ":4931", ":4932", ":4933", ":4934", ":4935", ":4936"};

ConfigManager* ConfigManager::getInstance() {
    if (instance == nullptr)
        instance = new ConfigManager();
    return instance;
}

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
      dialPlan{} {
    for (int i = 0; i < PROFILES; ++i)
        profileAccount[i] = new SIPAccount();
    for (int p = 0; p < PORTS; ++p)
        portAccount[p] = new SIPAccount();
}

ConfigManager::~ConfigManager() {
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
    char** texts[] = {&productModel,  &progVersion,   &bootVersion,
                      &coreVersion,   &baseVersion,   &stunServer,
                      &l2Key113,      &sslPrivateKey, &sslPrivateKeyPassword,
                      &sslCert,       &failoverForwardServer,
                      &radiusServer[0], &radiusServer[1], &radiusSecret[0],
                      &radiusSecret[1]};
    for (char** t : texts) {
        delete[] *t;
        *t = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Typed loaders

bool ConfigManager::load(char const* key, int& value, int min, int max, int def) {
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
    text = nullptr;
    return true;
}

bool ConfigManager::load(char const* key, char*& host, unsigned short& port, unsigned short def) {
    port = def;
    char const* stored = nvram_get(key);
    if (stored == nullptr)
        return false;
    safe_strcpy(host, stored);
    char* colon = std::strchr(host, ':');
    if (colon != nullptr) {
        *colon = '\0';
        port = static_cast<unsigned short>(toInt(colon + 1) & 0xFFFF);
        if (port == 0)
            port = def;
    }
    return false;
}

bool ConfigManager::load(char const* key, unsigned short& value, unsigned short def) {
    int v = 0;
    bool applied = load(key, v, 1, 65535, def);
    value = static_cast<unsigned short>(v);
    return applied;
}

bool ConfigManager::load(char const* key, int& gain) {
    static const int dB[] = {0, 6, 4, 2, -2, -4, -6};
    int index = 0;
    bool applied = load(key, index, 0, 6, 0);
    gain = dB[index];
    return applied;
}

bool ConfigManager::load(char const* key, SDPPayload::PAYLOAD_TYPE& codec,
                         SDPPayload::PAYLOAD_TYPE const& def) {
    char const* text = nvram_get(key);
    if (text != nullptr && SIPAccount::mapVocoderType(toInt(text), codec))
        return false;
    codec = def;
    set(key, SIPAccount::mapVocoderType(def), false);
    return true;
}

bool ConfigManager::load(char const* key, SIPAccount::DTMF_METHOD& method) {
    int v = 0;
    bool applied = load(key, v, 100, 102, 100);
    method = (v == SIPAccount::RFC_2833 || v == SIPAccount::SIP_INFO)
                 ? static_cast<SIPAccount::DTMF_METHOD>(v)
                 : SIPAccount::IN_AUDIO;
    return applied;
}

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

bool ConfigManager::loadOwned(char const* key, char*& text, char const* def) {
    delete[] text;
    text = nullptr;
    return load(key, text, def);
}

// ---------------------------------------------------------------------------
// Store access

char* ConfigManager::get(char const* key) {
    return nvram_get(key);
}

void ConfigManager::set(char const* key, int value, bool doCommit) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    set(key, text, doCommit);
}

void ConfigManager::set(char const* key, char const* text, bool doCommit) {
    nvram_set(key, text);
    if (doCommit)
        commit();
}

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

void ConfigManager::eraseNVRam() {
    nvram_erase_all();
    nvram_commit();
}

// ---------------------------------------------------------------------------
// Telephone settings

void ConfigManager::setDND(int port, bool on) {
    if (port < 0 || port >= PORTS)
        return;
    set(Key("dnd_%d", port), on ? "1" : "0", false);
    portAccount[port]->dnd = on;
    commit();
}

void ConfigManager::replaceForward(char*& field, char const* target) {
    char* fresh = nullptr;
    safe_strcpy(fresh, target);
    // Other threads may still be reading the old text: keep it until the
    // manager is destroyed. Several Call threads may get here at once.
    Lock lock(retiredMutex);
    if (field != nullptr)
        retired.push_back(field);
    field = fresh;
}

void ConfigManager::setForward(int port, char const* target) {
    if (port < 0 || port >= PORTS)
        return;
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
    auto convert = [](unsigned int v) { return (v >= 2 && v <= 7) ? v - 1 : 0U; };
    std::fprintf(f, "%x", (convert(v867) << 24) | (convert(v868) << 28));
    std::fclose(f);
}

void ConfigManager::initialDNSQuery() {
    for (int i = 0; i < 2; ++i) {
        SIPAccount& prof = *profileAccount[i];
        if (!prof.enabled || (prof.dnsMode != SIPAccount::DNS_SRV &&
                              prof.dnsMode != SIPAccount::DNS_NAPTR))
            continue;

        auto preResolve = [&prof](char** slot, unsigned short port) {
            if (slot == nullptr || !nonEmpty(*slot))
                return;
            if (inet_addr(*slot) != INADDR_NONE)
                return;
            if (prof.dnsMode == SIPAccount::DNS_NAPTR) {
                char located[256];
                TRANSPORT transport = prof.sipTransport;
                if (dnsLocateStandIn(*slot, located, sizeof located, transport)) {
                    delete[] *slot;
                    *slot = nullptr;
                    safe_strcpy(*slot, located);
                    prof.sipTransport = transport;
                }
            }
            dnsLookupStandIn(*slot, prof.sipTransport, port);
        };

        char** first = nullptr;
        if (nonEmpty(prof.outboundProxyHost))
            first = &prof.outboundProxyHost;
        else if (nonEmpty(prof.serverHost))
            first = &prof.serverHost;
        preResolve(first, prof.serverPort);

        char** second = first;
        if (nonEmpty(prof.outboundProxyHost))
            second = &prof.outboundProxyHost;
        else if (nonEmpty(prof.failoverServerHost))
            second = &prof.failoverServerHost;
        preResolve(second, prof.failoverServerPort);
    }
}

bool ConfigManager::isSTUNUsed() const {
    if (!nonEmpty(stunServer) || stunPort == 0)
        return false;
    for (int i = 0; i < PROFILES; ++i) {
        if (profileAccount[i]->enabled && profileAccount[i]->natTraversal == 1)
            return true;
    }
    return false;
}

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

int ConfigManager::pairedFxoPort(int port) {
    if (instance == nullptr || port < 0 || port >= PORTS)
        return 0;
    SIPAccount const* account = instance->getSIPAccountByPort(port);
    return account->getMap2FxoVlqIP() != nullptr ? account->getMap2FxoVlqPort() : 0;
}

// ---------------------------------------------------------------------------
// The whole load

bool ConfigManager::load() {
    changed = false;
    waitForProvisioning();
    loadSystem();
    loadProfiles();
    for (int p = 0; p < PORTS; ++p)
        count(load(p));
    loadForwards();
    loadDialPlans();
    loadRadiusAndOthers();
    loadPairedFxo();
    if (!changed)
        return false;
    commit();
    return true;
}

void ConfigManager::waitForProvisioning() {
    for (;;) {
        char const* ini = nvram_get("ini_prov");
        if (ini != nullptr) {
            if (ini[0] == '0') {
                safe_sleep(1, 0);
                continue;
            }
            char const* cfgChanged = nvram_get("config_changed");
            if (cfgChanged != nullptr && cfgChanged[0] == '1') {
                safe_sleep(1, 0);
                continue;
            }
        }
        return;
    }
}

void ConfigManager::loadSystem() {
    bool unused = false;
    load("231", unused, false);
    loadOwned("89", productModel, "KB6XX");
    loadOwned("68", progVersion, "unknown");
    loadOwned("69", bootVersion, "unknown");
    loadOwned("70", coreVersion, "unknown");
    loadOwned("45", baseVersion, "unknown");
    delete[] stunServer;
    stunServer = nullptr;
    load("76", stunServer, stunPort, 3478);

    delete[] l2Key113;
    l2Key113 = nullptr;
    safe_strcpy(l2Key113, nvram_l2get("113"));

    locked = false;
    char const* lockOn = nvram_l2get("9999");
    if (nonEmpty(lockOn) && lockOn[0] != '0')
        locked = nonEmpty(nvram_l2get("9998"));

    // The factory key material of the device is the default of the TLS keys.
    count(loadOwned("279", sslPrivateKey, nvram_l2get("279")));
    count(loadOwned("281", sslPrivateKeyPassword, nvram_l2get("281")));
    count(loadOwned("280", sslCert, nvram_l2get("280")));
    count(load("88", lockKeypad, false));
    count(load("253", disableVoicePrompt, false));
    count(load("277", disableDirectIPCall, false));
    count(load("342", language));
    QV_LOG(DEBUG, "Loaded language:" << static_cast<int>(language));
}

void ConfigManager::loadHuntingGroups() {
    for (int p = 0; p < PORTS; ++p)
        count(load(Key(4300 + p), huntingGroup[p], 0, 16, 0));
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
        count(loadOwned(Key(tones[s].key), regional->slot[s], tones[s].def));
}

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
    set(Key(kIlbcPT.key[i]), 97, false);
    set(Key(kG726_16PT.key[i]), 100, false);
    set(Key(kG726_24PT.key[i]), 99, false);
    set(Key(kG726_32PT.key[i]), 104, false);
    set(Key(kG726_40PT.key[i]), 103, false);
    set(Key(kTelEventPT.key[i]), 101, false);
}

void ConfigManager::checkSessionTimer(int i) {
    SIPAccount& prof = *profileAccount[i];
    if (prof.sessionExpire >= prof.minSe)
        return;
    QV_LOG(ERROR, "Config::load, Invalid configuration on Profile "
                      << i << " "
                      << " - Min-SE greater than Session Expiration. Revert back to default.");
    prof.sessionExpire = 180;
    set(Key(kSessionExpire.key[i]), 180, false);
    prof.minSe = 90;
    set(Key(kMinSe.key[i]), 90, false);
}

void ConfigManager::loadProfiles() {
    SIPAccount** P = profileAccount;

    // One setting of the four profiles, in profile order.
    auto rowInt = [&](ProfileKeys const& k, int SIPAccount::*field, int min, int max, int def) {
        for (int i = 0; i < PROFILES; ++i)
            count(load(Key(k.key[i]), P[i]->*field, min, max, def));
    };
    auto rowBool = [&](ProfileKeys const& k, bool SIPAccount::*field, bool def, bool counts) {
        for (int i = 0; i < PROFILES; ++i) {
            bool applied = load(Key(k.key[i]), P[i]->*field, def);
            if (counts)
                count(applied);
        }
    };
    // The record holds the inverse of the stored flag.
    auto rowInverted = [&](ProfileKeys const& k, bool SIPAccount::*field) {
        for (int i = 0; i < PROFILES; ++i) {
            bool stored = false;
            count(load(Key(k.key[i]), stored, false));
            P[i]->*field = !stored;
        }
    };
    auto rowGain = [&](ProfileKeys const& k, int SIPAccount::*field) {
        for (int i = 0; i < PROFILES; ++i)
            count(load(Key(k.key[i]), P[i]->*field));
    };
    // Texts without default: an absent key gives none; never counted.
    auto rowText = [&](ProfileKeys const& k, char* SIPAccount::*field) {
        for (int i = 0; i < PROFILES; ++i) {
            if (k.key[i] >= 0)
                loadOwned(Key(k.key[i]), P[i]->*field, nullptr);
        }
    };
    auto rowHost = [&](ProfileKeys const& k, char* SIPAccount::*host,
                       unsigned short SIPAccount::*port) {
        for (int i = 0; i < PROFILES; ++i) {
            unsigned short def = P[i]->sipTransport == TRANSPORT_TLS ? 5061 : 5060;
            delete[] (P[i]->*host);
            P[i]->*host = nullptr;
            load(Key(k.key[i]), P[i]->*host, P[i]->*port, def);
        }
    };
    rowGain({{247, 248, 648, 4393}}, &SIPAccount::txGain);
    rowGain({{249, 283, 683, 4394}}, &SIPAccount::rxGain);
    loadHuntingGroups();
    rowInt({{4330, 4331, 4332, 4333}}, &SIPAccount::huntingGroupRingTimeout, 5, 300, 20);
    rowInt({{4395, 4396, 4397, 4398}}, &SIPAccount::huntingGroupType, 0, 1, 0);
    rowInt({{251, 811, 511, 4387}}, &SIPAccount::hookFlashMin, 40, 2000, 300);
    rowInt({{252, 812, 512, 4388}}, &SIPAccount::hookFlashMax, 40, 2000, 1100);
    rowInt({{833, 834, 634, 4390}}, &SIPAccount::onHookTiming, 40, 2000, 400);
    rowBool({{855, 869, 669, 4375}}, &SIPAccount::disableMWI, false, true);

    // Key 4380 selects whether the message-waiting kinds are read at all.
    char const* mwiSelect = nvram_get("4380");
    if (mwiSelect != nullptr && toInt(mwiSelect) != 0) {
        rowInt({{4371, 4372, 4373, 4374}}, &SIPAccount::mwiType, 1, 2, 1);
    } else {
        for (int i = 0; i < PROFILES; ++i)
            P[i]->mwiType = 1;
    }

    rowBool({{271, 401, 501, 601}}, &SIPAccount::enabled, true, true);
    for (int i = 0; i < PROFILES; ++i)
        count(load(Key(ProfileKeys{{130, 830, 530, 4648}}.key[i]), P[i]->sipTransport));
    rowHost({{47, 747, 547, 602}}, &SIPAccount::serverHost, &SIPAccount::serverPort);
    rowHost({{967, 987, 997, 998}}, &SIPAccount::failoverServerHost,
            &SIPAccount::failoverServerPort);
    rowBool({{4567, 4568, 4569, 4570}}, &SIPAccount::preferPrimaryOverFailoverServer, false,
            false);
    rowHost({{48, 748, 548, 603}}, &SIPAccount::outboundProxyHost,
            &SIPAccount::outboundProxyPort);
    rowBool({{31, 731, 531, 610}}, &SIPAccount::enableRegistration, true, true);
    rowBool({{109, 813, 513, 4378}}, &SIPAccount::enableDialingWithoutRegistration, true, true);
    rowBool({{81, 752, 552, 611}}, &SIPAccount::enableUnregisterOnReboot, false, true);
    rowBool({{50, 750, 550, 685}}, &SIPAccount::enableVAD, false, true);
    rowBool({{291, 460, 691, 4660}}, &SIPAccount::symmetricRTP, false, true);
    {
        ProfileKeys k = {{854, 864, 564, 4335}};
        for (int i = 0; i < PROFILES; ++i)
            count(load(Key(k.key[i]), P[i]->slicSetting));
    }
    {
        ProfileKeys k = {{853, 863, 663, 4337}};
        for (int i = 0; i < PROFILES; ++i)
            count(load(Key(k.key[i]), P[i]->callerIdScheme));
    }
    rowBool({{205, 865, 665, 4339}}, &SIPAccount::enablePolarityReversal, false, true);
    rowBool({{892, 893, 593, 4346}}, &SIPAccount::enableCurrentDisconnect, false, true);
    rowInt({{856, 857, 657, 4347}}, &SIPAccount::currectDiscThreshold, 100, 10000, 200);
    rowInt({{52, 730, 630, 614}}, &SIPAccount::natTraversal, 0, 2, 0);
    {
        // One keep-alive interval for every profile.
        int interval = 20;
        count(load("84", interval, 10, 160, 20));
        for (int i = 0; i < PROFILES; ++i)
            P[i]->keepAliveInterval = interval;
    }
    // Registration expiry is stored in minutes and held in seconds.
    rowInt({{32, 732, 532, 612}}, &SIPAccount::registrationInterval, 1, 64800, 60);
    for (int i = 0; i < PROFILES; ++i)
        P[i]->registrationInterval *= 60;
    rowInt({{138, 471, 571, 671}}, &SIPAccount::registrationRetryWaitTime, 1, 3600, 20);
    rowInt({{37, 737, 4593, 4594}}, &SIPAccount::voiceFramesPerTx, 1, 6, 2);
    {
        // One DSCP for every profile; the TOS byte carries it in its upper six bits.
        int dscp = 0;
        count(load("38", dscp, 0, 63, 0));
        for (int i = 0; i < PROFILES; ++i)
            P[i]->ipTOS = dscp * 4;
    }
    {
        ProfileKeys k = {{198, 767, 567, 624}};
        for (int i = 0; i < PROFILES; ++i)
            count(load(Key(k.key[i]), P[i]->specialFeature));
    }
    rowBool({{191, 751, 551, 620}}, &SIPAccount::enableCallFeatures, true, true);
    rowInt({{85, 292, 492, 4588}}, &SIPAccount::dialingTimeout, 1, 15, 4);
    rowBool({{72, 772, 572, 692}}, &SIPAccount::usePoundAsDial, true, true);
    rowBool({{74, 774, 574, 4575}}, &SIPAccount::sendFlashEvent, false, true);
    rowBool({{99, 709, 509, 615}}, &SIPAccount::subscribeForMWI, false, true);
    rowBool({{91, 791, 591, 4577}}, &SIPAccount::disableCallWaiting, false, true);
    rowBool({{714, 823, 523, 4578}}, &SIPAccount::disableCWCID, false, true);
    rowBool({{186, 817, 517, 4579}}, &SIPAccount::disableCallWaitingTone, false, true);
    rowBool({{4793, 4794, 4795, 4796}}, &SIPAccount::disableReceiverOffhookTone, false, true);
    rowBool({{4360, 4361, 4362, 4359}}, &SIPAccount::disableReminderRing, false, true);
    rowInverted({{65, 765, 565, 621}}, &SIPAccount::sendCallerId);
    rowBool({{129, 446, 546, 646}}, &SIPAccount::anonymousCallRejection, false, true);
    rowInverted({{228, 710, 510, 4384}}, &SIPAccount::supportT38);
    rowInt({{894, 895, 595, 4382}}, &SIPAccount::faxToneDetectionMode, 0, 2, 0);
    rowInt({{185, 816, 516, 676}}, &SIPAccount::ringTimeout, 10, 300, 60);
    rowInt({{139, 470, 570, 670}}, &SIPAccount::delayedForwardTimeout, 1, 120, 20);
    rowBool({{4363, 4364, 4365, 4791}}, &SIPAccount::useFirstMatchVocoder, false, true);
    {
        static const struct {
            ProfileKeys keys;
            SDPPayload::PAYLOAD_TYPE def;
        } slots[] = {
            {{{57, 757, 557, 651}}, SDPPayload::PT_PCMU},
            {{{58, 758, 558, 652}}, SDPPayload::PT_PCMA},
            {{{59, 759, 559, 653}}, SDPPayload::PT_G723},
            {{{60, 760, 660, 654}}, SDPPayload::PT_G729},
            {{{61, 761, 661, 655}}, SDPPayload::PT_G721},
            {{{62, 762, 662, 656}}, SDPPayload::PT_ILBC},
            {{{46, 814, 514, 4657}}, SDPPayload::PT_G726_40},
            {{{98, 815, 515, 658}}, SDPPayload::PT_G729E},
        };
        for (int s = 0; s < 8; ++s)
            for (int i = 0; i < PROFILES; ++i)
                count(load(Key(slots[s].keys.key[i]), P[i]->vocoder[s], slots[s].def));
    }
    {
        ProfileKeys k = {{63, 763, 563, 609}};
        for (int i = 0; i < PROFILES; ++i)
            count(load(Key(k.key[i]), P[i]->useTelUri));
    }
    {
        ProfileKeys k = {{103, 702, 502, 608}};
        for (int i = 0; i < PROFILES; ++i)
            count(load(Key(k.key[i]), P[i]->dnsMode));
    }
    {
        static const ProfileKeys sipKeys = {{40, 740, 640, 613}};
        static const ProfileKeys rtpKeys = {{39, 739, 539, 4573}};
        static const unsigned short sipDef[PROFILES] = {5060, 6060, 7060, 8060};
        static const unsigned short rtpDef[PROFILES] = {8004, 9004, 10004, 11004};
        for (int i = 0; i < PROFILES; ++i)
            count(load(Key(sipKeys.key[i]), P[i]->sipPort, sipDef[i]));
        for (int i = 0; i < PROFILES; ++i)
            count(load(Key(rtpKeys.key[i]), P[i]->rtpPort, rtpDef[i]));
        // Random local ports: SIP port 0 makes the stack bind a random one.
        static const ProfileKeys randomKeys = {{78, 778, 578, 4792}};
        for (int i = 0; i < PROFILES; ++i) {
            bool random = false;
            count(load(Key(randomKeys.key[i]), random, false));
            if (random) {
                P[i]->sipPort = 0;
                if (l2Key113 == nullptr)
                    P[i]->rtpPort = 0;
            }
        }
    }
    loadRegional();
    rowBool({{49, 749, 4350, 4349}}, &SIPAccount::g723LoRate, false, true);
    rowBool({{97, 705, 505, 695}}, &SIPAccount::ilbcLoRate, false, true);
    rowInt(kIlbcPT, &SIPAccount::ilbcPayloadType, 96, 127, 97);
    rowInt(kTelEventPT, &SIPAccount::telEventPayloadType, 96, 127, 101);
    rowInt(kG729ePT, &SIPAccount::g729ePayloadType, 96, 127, 102);
    rowInt(kG726_16PT, &SIPAccount::g726_16PayloadType, 96, 127, 100);
    rowInt(kG726_24PT, &SIPAccount::g726_24PayloadType, 96, 127, 99);
    rowInt(kG726_32PT, &SIPAccount::g726_32PayloadType, 96, 127, 104);
    rowInt(kG726_40PT, &SIPAccount::g726_40PayloadType, 96, 127, 103);
    for (int i = 0; i < PROFILES; ++i)
        checkPayloadNumbers(i);
    {
        // Validated for the management agent; main applies the level itself.
        LOG_PRIORITY level = INFO;
        count(load("208", level));
    }
    rowInt({{2323, 2423, 2523, 2623}}, &SIPAccount::g726PackingType, 0, 1, 0);
    {
        static const ProfileKeys dtmfKeys[SIPAccount::DTMF_SLOTS] = {
            {{850, 860, 560, 4583}}, {{851, 861, 561, 4584}}, {{852, 862, 562, 4585}}};
        for (int j = 0; j < SIPAccount::DTMF_SLOTS; ++j)
            for (int i = 0; i < PROFILES; ++i)
                count(load(Key(dtmfKeys[j].key[i]), P[i]->dtmfPriority[j]));
    }
    rowInt({{133, 831, 631, 698}}, &SIPAccount::jbType, 0, 1, 1);
    rowInt({{132, 832, 835, 697}}, &SIPAccount::jbLength, 0, 2, 1);
    {
        ProfileKeys k = {{183, 443, 543, 643}};
        for (int i = 0; i < PROFILES; ++i)
            count(load(Key(k.key[i]), P[i]->srtpMode));
    }
    rowText({{71, 771, -1, -1}}, &SIPAccount::offhookAutoDial);
    rowText({{197, 792, 592, 618}}, &SIPAccount::proxyRequire);
    rowText({{66, 766, 666, 619}}, &SIPAccount::dialPlanPrefix);
    rowBool({{29, 729, 529, 622}}, &SIPAccount::earlyDial, false, true);
    {
        static const int toneBase[PROFILES] = {4010, 4030, 4020, 4050};
        for (int i = 0; i < PROFILES; ++i)
            for (int k = 0; k < SIPAccount::RING_TONES; ++k)
                count(loadOwned(Key(toneBase[i] + k), P[i]->ringTone[k], kDefaultRingCadence));
    }
    rowText({{101, 866, 566, 4576}}, &SIPAccount::natIP);
    {
        static const ProfileKeys ringKeys[SIPAccount::RING_RULES] = {
            {{870, 880, 580, 4400}}, {{872, 882, 582, 4402}}, {{874, 884, 584, 4404}}};
        static const ProfileKeys ringIdKeys[SIPAccount::RING_RULES] = {
            {{871, 881, 581, 4401}}, {{873, 883, 583, 4403}}, {{875, 885, 585, 4405}}};
        for (int r = 0; r < SIPAccount::RING_RULES; ++r)
            for (int i = 0; i < PROFILES; ++i)
                count(load(Key(ringKeys[r].key[i]), P[i]->ring[r], 0, 9, 0));
        for (int r = 0; r < SIPAccount::RING_RULES; ++r)
            for (int i = 0; i < PROFILES; ++i)
                loadOwned(Key(ringIdKeys[r].key[i]), P[i]->ringId[r], nullptr);
    }
    rowBool({{288, 489, 589, 689}}, &SIPAccount::supportSIPInstanceID, true, true);
    rowBool({{135, 469, 569, 4649}}, &SIPAccount::referUseContact, false, true);
    rowBool({{4825, 4826, 4827, 4828}}, &SIPAccount::enableUseDTMFConfigured, false, true);
    rowBool({{4560, 4561, 4565, 4566}}, &SIPAccount::xferOnHangup, false, true);
    rowBool({{4562, 4563, 4564, 4790}}, &SIPAccount::removeObpFromRoute, false, true);
    rowBool({{272, 435, 535, 635}}, &SIPAccount::enable100rel, false, true);
    rowInt(kSessionExpire, &SIPAccount::sessionExpire, 90, 64800, 180);
    rowInt(kMinSe, &SIPAccount::minSe, 90, 64800, 90);
    for (int i = 0; i < PROFILES; ++i)
        checkSessionTimer(i);
    rowBool({{262, 428, 528, 628}}, &SIPAccount::requestTimerAsCaller, false, true);
    rowBool({{263, 429, 629, 4629}}, &SIPAccount::requestTimerAsCallee, false, true);
    rowBool({{264, 430, 664, 4630}}, &SIPAccount::forceTimer, false, true);
    rowBool({{265, 431, 365, 4631}}, &SIPAccount::alwaysUseInviteToRefresh, false, true);
    rowInt({{266, 432, 632, 4632}}, &SIPAccount::uacDefaultRefreshParty, 0, 2, 0);
    rowInt({{267, 433, 533, 633}}, &SIPAccount::uasDefaultRefreshParty, 1, 2, 1);
    rowBool({{4340, 4341, 4342, 4343}}, &SIPAccount::validateIncomingMessage, false, true);
    // SIP timers are stored in units of 10 ms and held in milliseconds.
    rowInt({{209, 440, 540, 4640}}, &SIPAccount::t1, 50, 800, 50);
    rowInt({{250, 441, 541, 641}}, &SIPAccount::t2, 200, 3200, 400);
    for (int i = 0; i < PROFILES; ++i) {
        P[i]->t1 *= 10;
        P[i]->t2 *= 10;
    }
    initialDNSQuery();
    rowBool({{258, 449, 549, 649}}, &SIPAccount::checkSipUID, false, true);
    rowBool({{243, 743, 4043, 4044}}, &SIPAccount::allowSipFromProxyOnly, false, true);
    rowBool({{4820, 4821, 4822, 4823}}, &SIPAccount::enableRingTransfer, false, true);
    rowBool({{4830, 4831, 4832, 4833}}, &SIPAccount::enableStarCode3WC, false, true);
    rowBool({{824, 825, 4366, 4355}}, &SIPAccount::forceLECOff, false, true);
    rowBool({{4367, 4368, 4369, 4370}}, &SIPAccount::sendReInviteAfterFax, false, true);
    rowBool({{4406, 4407, 4408, 4409}}, &SIPAccount::enableFaxSilencDetection, true, true);
}

bool ConfigManager::load(int port) {
    int profile = 0;
    bool applied = load(Key(4150 + port), profile, 0, 3, 0);
    SIPAccount& account = *portAccount[port];
    SIPAccount& prof = *profileAccount[profile];
    account = prof;
    account.id = port;
    account.profileId = profile;
    loadOwned(Key(4060 + port), account.userId, nullptr);
    loadOwned(Key(4090 + port), account.authId, nullptr);
    loadOwned(Key(4120 + port), account.password, nullptr);
    loadOwned(Key(4180 + port), account.displayName, nullptr);
    // Each port gets its own local ports; a profile port of 0 (random) stays 0.
    account.sipPort = prof.sipPort == 0
                          ? 0
                          : static_cast<unsigned short>((prof.sipPort + 2 * port) & 0xFFFF);
    account.rtpPort = prof.rtpPort == 0
                          ? 0
                          : static_cast<unsigned short>((prof.rtpPort + 4 * port) & 0xFFFF);
    char* autoDial = nullptr;
    load(Key(4210 + port), autoDial, nullptr);
    if (autoDial != nullptr) {
        account.setOffhookAutoDial(autoDial);
        delete[] autoDial;
    }
    return applied;
}

void ConfigManager::loadForwards() {
    for (int p = 0; p < PORTS; ++p) {
        SIPAccount& account = *portAccount[p];
        loadOwned(Key("forward_%d", p), account.forward, nullptr);
        loadOwned(Key("busyForward_%d", p), account.busyForward, nullptr);
        loadOwned(Key("delayedForward_%d", p), account.delayedForward, nullptr);
        load(Key("dnd_%d", p), account.dnd, false);
    }
}

void ConfigManager::loadDialPlans() {
    DialPlan::setPairedFxoLookup(&ConfigManager::pairedFxoPort);
    for (int i = 0; i < PROFILES; ++i) {
        SIPAccount const& prof = *profileAccount[i];
        Key key(4200 + i);
        delete dialPlan[i];
        dialPlan[i] = new DialPlan();
        count(load(key, dialPlan[i]->planText, DialPlan::DEFAULT_PLAN));
        QV_LOG(INFO, "load dial plan " << i << ": " << dialPlan[i]->planText << " spFeature:"
                                       << static_cast<int>(prof.specialFeature) << " eDTMF:"
                                       << (prof.enableUseDTMFConfigured ? 1 : 0) << " eRXFR:"
                                       << (prof.enableRingTransfer ? 1 : 0));
        if (dialPlan[i]->load(prof.usePoundAsDial))
            continue;

        // A plan that does not parse is replaced by the default at once, so
        // the daemon never runs without a plan for a profile.
        set(key, DialPlan::DEFAULT_PLAN, true);
        delete dialPlan[i];
        dialPlan[i] = new DialPlan();
        load(key, dialPlan[i]->planText, DialPlan::DEFAULT_PLAN);
        QV_LOG(INFO, "load dial plan " << i << " error, set to default: "
                                       << dialPlan[i]->planText);
        dialPlan[i]->load(prof.usePoundAsDial);
    }
}

void ConfigManager::loadRadiusAndOthers() {
    count(load("4205", enableFailoverForward, false));
    loadOwned("4206", failoverForwardServer, nullptr);
    loadOwned("4550", radiusServer[0], nullptr);
    count(load("4551", radiusAuthPort[0], 0, 65535, 1812));
    count(load("4552", radiusAcctPort[0], 0, 65535, 1813));
    loadOwned("4553", radiusSecret[0], nullptr);
    loadOwned("4554", radiusServer[1], nullptr);
    count(load("4555", radiusAuthPort[1], 0, 65535, 1812));
    count(load("4556", radiusAcctPort[1], 0, 65535, 1813));
    loadOwned("4557", radiusSecret[1], nullptr);
    count(load("4558", radiusTimeout, 1, 65535, 2));
    count(load("4559", radiusRetry, 0, 65535, 3));

    // Validated for the management agent; nothing in the daemon reads them.
    auto validateText = [this](char const* key) {
        char* text = nullptr;
        count(load(key, text, nullptr));
        delete[] text;
    };
    validateText("4503");
    validateText("4504");
    validateText("4505");
    bool flag = false;
    count(load("4506", flag, false));
    unsigned int number = 0;
    count(load("4507", number, 1U, 4294967295U, 300U));
    validateText("4511");
    validateText("4512");

    count(load("474", useSTUN2detectNet, false));
    count(load("475", maxSTUNmissCount, 3, 15, 5));
}

void ConfigManager::loadPairedFxo() {
    for (int p = 0; p < PORTS; ++p) {
        SIPAccount& account = *portAccount[p];
        count(load(Key(4521 + p), account.map2FxoVlqPort, 1, 8, 1));
        char* address = nullptr;
        load(Key(4264 + p), address, nullptr);
        if (address != nullptr) {
            account.setMap2FxoVlqIP(address);
            delete[] address;
            changed = true;
        }
        count(load(Key(4858 + p), account.map2FxoVlqIpPort, 1025, 65535, 5060));
        count(load(Key(4595 + p), account.enableFxsPort, true));
    }
}
