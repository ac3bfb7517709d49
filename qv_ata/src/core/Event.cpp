/*
 * Builds events from a type, port and channel, and turns event numbers into names. The names sit
 * in two tables, one for 0-47 and one for 200-212, and typeName picks the table by range. A number
 * outside both ranges, or one whose slot is null, becomes "UNKNOWN".
 */
#include "Event.h"

namespace {

// Names of 0 .. SIG_FAILOVER, indexed by number.
const char* const kLowNames[] = {
    "SYS_EXIT",
    "SYS_REBOOT",
    "PHONE_ON_HOOK",
    "PHONE_OFF_HOOK",
    "PHONE_FLASH",
    "PHONE_DIALING",
    "PHONE_RING",
    "PHONE_RING_FINISHED",
    "PHONE_FAX_TX_DETECTED",
    "PHONE_FAX_RX_DETECTED",
    "PHONE_MODEM_DETECTED",
    "CALL_STARTED",
    "CALL_FAILED",
    "CALL_BUSY",
    "CALL_CANCELLED",
    "CALL_TIMEOUT",
    "CALL_HOLD",
    "CALL_UNHOLD",
    "CALL_TRANSFER",
    "CALL_COMPLETED",
    "CALL_TRANSFER_FAILED",
    "CALL_FAILED_IN_COMM",
    "SIG_REGISTERED",
    "SIG_SUBSCRIBED",
    "SIG_LOCAL_RING",
    "SIG_INFO_RING",
    "SIG_REMOTE_RING",
    "SIG_REMOTE_CONNECT",
    "SIG_REMOTE_RECONNECT",
    "SIG_REMOTE_UPDATE",
    "SIG_REMOTE_DISCONNECT",
    "SIG_EARLY_MEDIA",
    "SIG_MEDIA_CHANGE",
    "SIG_DTMF",
    "SIG_REMOTE_DTMF",
    "SIG_REFER",
    "SIG_DIALOG_REPLACES",
    "SIG_MWI",
    "SIG_EVENT_TALK",
    "SIG_EVENT_HOLD",
    "SIG_MIN_EXPIRES",
    "NET_PUBLIC_IP_CHANGE",
    "NET_WAN_LINK_DOWN",
    "NET_WAN_LINK_UP",
    "XFER_ORIG_CALL_COMPLETED",
    "NETWORK_CONNECTIVITY_DOWN",
    "NETWORK_CONNECTIVITY_UP",
    "SIG_FAILOVER",
};
// This catches a missing or surplus name but not two swapped ones: the table must keep the order
// of the enum.
static_assert(sizeof kLowNames / sizeof kLowNames[0] == Event::SIG_FAILOVER + 1,
              "every event number 0-47 needs its name");

// Names of PHONE_OFF_HOOK_UNAUTHED .. PHONE_FAX_RX_CED_DETECTED; null for the
// unassigned numbers in between.
const char* const kHighNames[] = {
    "PHONE_OFF_HOOK_UNAUTHED",
    "PHONE_FLASH_UNAUTHED",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 202-209
    "PHONE_FAX_SILENCE_DETECTED",
    "PHONE_FAX_END",
    "PHONE_FAX_RX_CED_DETECTED",
};
static_assert(sizeof kHighNames / sizeof kHighNames[0] ==
                  Event::PHONE_FAX_RX_CED_DETECTED - Event::PHONE_OFF_HOOK_UNAUTHED + 1,
              "every event number 200-212 needs its slot");
// The size check alone would still pass if the fax numbers moved within the range; this one ties
// PHONE_FAX_SILENCE_DETECTED to slot 10.
static_assert(Event::PHONE_FAX_SILENCE_DETECTED - Event::PHONE_OFF_HOOK_UNAUTHED == 10,
              "name slots of 210-212 follow the eight unassigned numbers");

} // namespace

Event::Event(const EventType& type_, int port_, int channel_)
    : type(type_), port(port_), channel(channel_)
{
}

// An event built without a port and channel carries -1 in both.
Event::Event(const EventType& type_) : type(type_), port(-1), channel(-1) {}

Event::~Event() = default;

const char* Event::typeName(int type)
{
    const char* name = nullptr;
    // Both ends are tested because any int may come in. 211 reads slot 11, "PHONE_FAX_END"; 205
    // reads the null slot 5; 100 matches neither range and leaves name null.
    if (type >= SYS_EXIT && type <= SIG_FAILOVER)
        name = kLowNames[type];
    else if (type >= PHONE_OFF_HOOK_UNAUTHED && type <= PHONE_FAX_RX_CED_DETECTED)
        name = kHighNames[type - PHONE_OFF_HOOK_UNAUTHED];
    // The result is never null and points to a string literal, so callers can keep it and must not
    // free it.
    return name ? name : "UNKNOWN";
}

const char* Event::getEventTypeString(EventType t) const
{
    return typeName(t);
}
