// Base of every event that crosses threads in qv_ata.
//
// An event is a numbered, immutable heap object. The poster allocates it with
// new and gives it up at EventManager::postEvent; the bus hands it to every
// listener on the main thread and then deletes it through the virtual
// destructor. A listener never keeps the pointer after processEvent returns.
//
// Events are told apart by number only: each number belongs to exactly one
// subclass (SIG_INFO_RING is an EventSigLocalRing carrying 25), and a
// listener converts the pointer with static_cast after switching on
// getType(). Events not bound to a port carry port and channel -1.
#pragma once

class Event {
public:
    enum EventType {
        SYS_EXIT = 0,
        SYS_REBOOT = 1,
        PHONE_ON_HOOK = 2,
        PHONE_OFF_HOOK = 3,
        PHONE_FLASH = 4,
        PHONE_DIALING = 5,
        PHONE_RING = 6,           // named, never posted
        PHONE_RING_FINISHED = 7,  // named, never posted
        PHONE_FAX_TX_DETECTED = 8,
        PHONE_FAX_RX_DETECTED = 9,
        PHONE_MODEM_DETECTED = 10,
        CALL_STARTED = 11,
        CALL_FAILED = 12,
        CALL_BUSY = 13,
        CALL_CANCELLED = 14,
        CALL_TIMEOUT = 15,
        CALL_HOLD = 16,
        CALL_UNHOLD = 17,
        CALL_TRANSFER = 18,
        CALL_COMPLETED = 19,
        CALL_TRANSFER_FAILED = 20,
        CALL_FAILED_IN_COMM = 21,
        SIG_REGISTERED = 22,
        SIG_SUBSCRIBED = 23,
        SIG_LOCAL_RING = 24,
        SIG_INFO_RING = 25,
        SIG_REMOTE_RING = 26,
        SIG_REMOTE_CONNECT = 27,
        SIG_REMOTE_RECONNECT = 28,
        SIG_REMOTE_UPDATE = 29,
        SIG_REMOTE_DISCONNECT = 30,
        SIG_EARLY_MEDIA = 31,
        SIG_MEDIA_CHANGE = 32,
        SIG_DTMF = 33,
        SIG_REMOTE_DTMF = 34,
        SIG_REFER = 35,
        SIG_DIALOG_REPLACES = 36,
        SIG_MWI = 37,
        SIG_EVENT_TALK = 38,
        SIG_EVENT_HOLD = 39,
        SIG_MIN_EXPIRES = 40,
        NET_PUBLIC_IP_CHANGE = 41,
        NET_WAN_LINK_DOWN = 42,
        NET_WAN_LINK_UP = 43,
        XFER_ORIG_CALL_COMPLETED = 44,
        NETWORK_CONNECTIVITY_DOWN = 45,
        NETWORK_CONNECTIVITY_UP = 46,
        SIG_FAILOVER = 47,
        // 48-199 are not assigned.
        PHONE_OFF_HOOK_UNAUTHED = 200,
        PHONE_FLASH_UNAUTHED = 201,
        // 202-209 are not assigned.
        PHONE_FAX_SILENCE_DETECTED = 210,
        PHONE_FAX_END = 211,
        PHONE_FAX_RX_CED_DETECTED = 212,
    };

    // A port-bound event (port 0-15, channel 0-1).
    Event(const EventType& type, int port, int channel);
    // An event not bound to a port: port and channel are -1.
    explicit Event(const EventType& type);
    virtual ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    EventType getType() const { return type; }
    int getPort() const { return port; }
    int getChannel() const { return channel; }

    // Name text of any number ("SYS_EXIT" ...), "UNKNOWN" for a number that
    // is not assigned. The text is a constant.
    const char* getEventTypeString(EventType type) const;
    static const char* typeName(int type);

private:
    EventType type;
    int port;
    int channel;
};
