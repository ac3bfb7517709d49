// Description texts of the call-progress tones and of the default ring
// cadence of the country where the device is installed. The configuration
// manager fills them during its load; the voice device layer parses them.
// Slots 7-15 are never filled. The texts do not change after the load, so
// readers take no lock.
#pragma once

class RegionalSetting {
public:
    static const int SLOTS = 16;
    enum SLOT {
        DEFAULT_RING = 0,
        DIAL_TONE = 1,
        RINGBACK_TONE = 2,
        BUSY_TONE = 3,
        REORDER_TONE = 4,
        CONFIRMATION_TONE = 5,
        CALL_WAITING_TONE = 6,
    };

    RegionalSetting();
    ~RegionalSetting();
    RegionalSetting(RegionalSetting const&) = delete;
    RegionalSetting& operator=(RegionalSetting const&) = delete;

    char const* getDefaultRing() const { return slot[DEFAULT_RING]; }
    char const* getDialTone() const { return slot[DIAL_TONE]; }
    char const* getRingbackTone() const { return slot[RINGBACK_TONE]; }
    char const* getBusyTone() const { return slot[BUSY_TONE]; }
    char const* getReorderTone() const { return slot[REORDER_TONE]; }
    char const* getConfirmationTone() const { return slot[CONFIRMATION_TONE]; }
    char const* getCallWaitingTone() const { return slot[CALL_WAITING_TONE]; }

private:
    friend class ConfigManager;
    char* slot[SLOTS];
};
