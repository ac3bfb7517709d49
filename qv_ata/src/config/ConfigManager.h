// The configuration of qv_ata.
//
// ConfigManager reads every setting from the configuration store once, at
// start (load()), into typed fields, four profile records and sixteen port
// records (SIPAccount), the regional tone texts (RegionalSetting) and the four
// dial plans of the profiles. From then on every component reads its settings
// through the getters.
//
// The typed loaders validate a stored value; a missing or invalid value is
// replaced by the default, which is written back to the store (where the
// loader writes), and the loader returns true. load() commits the store once
// at its end when any counted loader applied its default. Loaders never
// commit by themselves.
//
// Run-time status keys (":4901"-":4916" line state, ":4921"-":4936"
// registration state) are kept by the store in memory only and never
// committed; the management agent reads them.
//
// Thread safety: the manager has no lock for its settings. load() runs on the
// main thread before any other thread of the daemon exists; afterwards the
// fields are only read, except the do-not-disturb flags and forward texts
// changed by the setters below (a replaced forward text is kept until the
// manager is destroyed, so readers on other threads never see freed memory)
// and the run-time status keys, which go straight to the store.
#pragma once

#include "SIPAccount.h"
#include "SDPPayload.h"
#include "Transport.h"
#include "dbgstream.h"

#include "PMutex.h"

#include <vector>

class DialPlan;
class RegionalSetting;

class ConfigManager {
public:
    static const int PORTS = 16;
    static const int PROFILES = 4;
    static const int RADIUS_SERVERS = 2;

    // Voice-prompt clip set 0-10 (call control gives the numbers meaning).
    enum LANGUAGE {
        LANGUAGE_FIRST = 0,
        LANGUAGE_LAST = 10,
    };

    // Life. The singleton is created with constructor defaults on first use.
    static ConfigManager* getInstance();
    static void deleteInstance();

    // Reads the whole configuration (waits first while provisioning runs).
    // Returns true when the store was committed at the end.
    bool load();
    // Builds the port record of one port (0-15); true when the port's
    // profile-choice key was missing or invalid and its default written back.
    bool load(int port);

    // Typed loaders: true when the stored value was missing or invalid and
    // the default was applied, false when the stored value was used.
    bool load(char const* key, int& value, int min, int max, int def);
    bool load(char const* key, unsigned int& value, unsigned int min, unsigned int max,
              unsigned int def);
    // Minutes (a fraction allowed) in [min, max] into seconds; def minutes
    // written back when the text is no such number.
    bool loadMinutes(char const* key, int& seconds, int min, int max, int def);
    bool load(char const* key, bool& value, bool def);
    // A present key (even empty) gives a new copy of its text. An absent key
    // gives a copy of def, written back, or null when def is null. The
    // previous text of the reference is not freed.
    bool load(char const* key, char*& text, char const* def);
    // "host" or "host:port"; port is def when absent or 0. Never writes, and
    // leaves host as it is when the key is absent. Always returns false.
    bool load(char const* key, char*& host, unsigned short& port, unsigned short def);
    bool load(char const* key, unsigned short& value, unsigned short def);
    // Gain index 0-6 to dB: 0, +6, +4, +2, -2, -4, -6.
    bool load(char const* key, int& gain);
    bool load(char const* key, SDPPayload::PAYLOAD_TYPE& codec,
              SDPPayload::PAYLOAD_TYPE const& def);
    bool load(char const* key, SIPAccount::DTMF_METHOD& method);
    bool load(char const* key, SIPAccount::DNS_MODE& mode);
    bool load(char const* key, SIPAccount::SRTP_MODE& mode);
    bool load(char const* key, TRANSPORT& transport);
    bool load(char const* key, SIPAccount::SLIC_SETTING& slic);
    bool load(char const* key, SIPAccount::CALLER_ID_SCHEME& scheme);
    bool load(char const* key, LANGUAGE& language);
    bool load(char const* key, SIPAccount::SPECIAL_FEATURE& feature);
    bool load(char const* key, SIPAccount::TEL_URI& form);
    // Log threshold from key 208: 1 DEBUG, 2 INFO, 3 WARNING, 4 ERROR, 0 or
    // anything else 5 (LOG_LEVEL_NONE, nothing logged).
    bool load(char const* key, LOG_PRIORITY& level);

    // Store access.
    char* get(char const* key);
    void set(char const* key, int value, bool commit);
    void set(char const* key, char const* text, bool commit);
    // Run-time status of a port 0-15: which 0 line state, 1 registration
    // state, anything else nothing. Never committed.
    void set(int port, char const* text, int which);
    void commit();
    // Erases every key of the store and commits (factory reset).
    void eraseNVRam();

    // Telephone settings changed by star codes; each commits the store.
    void setDND(int port, bool on);
    void setForward(int port, char const* target);
    void setBusyForward(int port, char const* target);
    void setDelayedForward(int port, char const* target);

    // Programs the Ethernet switch's bandwidth limiter from keys 867, 868.
    void setBandwidthControl();
    // Pre-resolves the servers of profiles 1 and 2 (called by load()).
    void initialDNSQuery();
    // A STUN server is set and an enabled profile uses NAT traversal mode 1.
    bool isSTUNUsed() const;

    // System-wide settings.
    char const* getProductModel() const { return productModel; }
    char const* getProgVersion() const { return progVersion; }
    char const* getBootVersion() const { return bootVersion; }
    char const* getCoreVersion() const { return coreVersion; }
    char const* getBaseVersion() const { return baseVersion; }
    char const* getSTUNServer() const { return stunServer; }
    unsigned short getSTUNPort() const { return stunPort; }
    char const* getSSLPrivateKey() const { return sslPrivateKey; }
    char const* getSSLPrivateKeyPassword() const { return sslPrivateKeyPassword; }
    char const* getSSLCert() const { return sslCert; }
    bool getLockKeypad() const { return lockKeypad; }
    bool getDisableVoicePrompt() const { return disableVoicePrompt; }
    bool getDisableDirectIPCall() const { return disableDirectIPCall; }
    bool getEnableFailoverForward() const { return enableFailoverForward; }
    char const* getFailoverForwardServer() const { return failoverForwardServer; }
    bool getFailoverForwardOn() const { return failoverForwardOn; }
    bool isLocked() const { return locked; }
    LANGUAGE getLanguage() const { return language; }
    // RADIUS server i (0 or 1).
    char const* getRadiusServer(int i) const { return radiusServer[i]; }
    int getRadiusAuthPort(int i) const { return radiusAuthPort[i]; }
    int getRadiusAcctPort(int i) const { return radiusAcctPort[i]; }
    char const* getRadiusSecret(int i) const { return radiusSecret[i]; }
    int getRadiusTimeout() const { return radiusTimeout; }
    int getRadiusRetry() const { return radiusRetry; }
    bool getUseSTUN2detectNet() const { return useSTUN2detectNet; }
    int getMaxSTUNmissCount() const { return maxSTUNmissCount; }

    // Ports, hunting groups, dial plans, regional texts. Indices 0-15 for
    // ports, 0-3 for profiles; callers keep to them.
    int getHuntingGroup(int port) const { return huntingGroup[port]; }
    // The port whose record serves port (the hunting-group leader of a member).
    int getAccountFromPort(int port) const;
    SIPAccount* getSIPAccountByPort(int port);
    SIPAccount* getSIPAccountByIndex(int index) { return portAccount[index]; }
    DialPlan* getDialplanByProfile(int profile) { return dialPlan[profile]; }
    RegionalSetting* getRegionalSetting() { return regional; }
    // Read-only view of a profile record (tools and tests).
    SIPAccount const* getProfileAccount(int profile) const { return profileAccount[profile]; }

    // Run-time status key tables.
    static char const* const c_hook_status[PORTS];
    static char const* const c_register_status[PORTS];

    // The resolver initialDNSQuery uses: the NAPTR step (on true, out holds
    // the SIP domain and t its transport) and the lookup by transport that
    // fills the resolver's cache (port: the one to use without SRV records).
    // The resolver lives in a layer above this one, which sets it at start
    // (DNS::attachToConfig); while it is unset nothing is resolved.
    struct Resolver {
        bool (*locate)(char const* name, char* out, unsigned int size, TRANSPORT& t);
        bool (*lookup)(char const* name, TRANSPORT t, unsigned short port);
    };
    static void setResolver(Resolver const& resolver);

    // The trust of SIP over TLS (keys of this program's own, read by load()):
    // "sip_tls_ca_file", a device path (under the root) of the CA
    // certificates a TLS server must chain to, null for the system bundle;
    // "sip_tls_allow_tls10" "1" lets the stack speak TLS 1.0 and 1.1 to old
    // servers (default: TLS 1.2 at least).
    char const* getSipTlsCaFile() const { return sipTlsCaFile; }
    bool getSipTlsAllowTls10() const { return sipTlsAllowTls10; }

private:
    ConfigManager();
    ~ConfigManager();
    ConfigManager(ConfigManager const&) = delete;
    ConfigManager& operator=(ConfigManager const&) = delete;

    // Parts of load(), in their order.
    void waitForProvisioning();
    void loadSystem();
    void loadProfiles();
    void loadHuntingGroups();
    void loadMwiTypes();
    void useRandomPorts();
    void loadRegional();
    void checkPayloadNumbers(int profile);
    void checkSessionTimer(int profile);
    void loadForwards();
    void loadDialPlans();
    void loadRadiusAndOthers();
    void loadPairedFxo();

    // The profile settings that one loop reads (ConfigManager.cpp).
    struct ProfileRow;
    static const ProfileRow profileRows[];
    void loadProfileRow(ProfileRow const& row);
    bool loadEnumeration(char const* key, ProfileRow const& row, SIPAccount& profile);

    // Text loader into a field the manager owns: frees the field's previous
    // text first, so that a repeated load() does not leak.
    bool loadOwned(char const* key, char*& text, char const* def);
    // The same into a text of a record.
    bool loadText(char const* key, SIPAccount::Text& text, char const* def);
    // Sets the flag that makes load() commit at its end when a loader
    // applied its default.
    void commitAtEndIf(bool defaultApplied) { changed = changed || defaultApplied; }
    void replaceForward(SIPAccount::Text& field, char const* target);
    void freeTexts();
    // The paired FXO gateway port of a port for the dial-plan matcher.
    static int pairedFxoPort(int port);

    static ConfigManager* instance;

    bool changed;  // a counted loader applied its default during load()

    char* productModel;
    char* progVersion;
    char* bootVersion;
    char* coreVersion;
    char* baseVersion;
    char* stunServer;
    unsigned short stunPort;
    char* l2Key113;
    char* sslPrivateKey;
    char* sslPrivateKeyPassword;
    char* sslCert;
    bool lockKeypad;
    bool disableVoicePrompt;
    bool disableDirectIPCall;
    bool enableFailoverForward;
    char* failoverForwardServer;
    bool failoverForwardOn;
    bool locked;
    LANGUAGE language;
    char* radiusServer[RADIUS_SERVERS];
    int radiusAuthPort[RADIUS_SERVERS];
    int radiusAcctPort[RADIUS_SERVERS];
    char* radiusSecret[RADIUS_SERVERS];
    int radiusTimeout;
    int radiusRetry;
    bool useSTUN2detectNet;
    int maxSTUNmissCount;

    RegionalSetting* regional;
    SIPAccount* profileAccount[PROFILES];
    SIPAccount* portAccount[PORTS];
    int huntingGroup[PORTS];
    DialPlan* dialPlan[PROFILES];

    // Forward texts replaced at run time, freed with the manager.
    PMutex retiredMutex;
    std::vector<char*> retired;

    char* sipTlsCaFile;     // null: the system bundle
    bool sipTlsAllowTls10;
    static Resolver resolver;
};
