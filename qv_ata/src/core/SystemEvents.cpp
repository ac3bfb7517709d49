/*
 * Ties each phone-side and system event class to its number by handing that number to the Event
 * base. Hook, flash, digit, fax and modem events also pass on their port and channel; the exit,
 * reboot and network events use the base constructor without them, so both read -1. Only the digit
 * and address events hold data of their own.
 */
#include "SystemEvents.h"

// EventManager::exit() posts this event, so it queues behind whatever was posted earlier.
EventSysExit::EventSysExit() : Event(SYS_EXIT) {}
EventSysExit::~EventSysExit() = default;

EventSysReboot::EventSysReboot() : Event(SYS_REBOOT) {}
EventSysReboot::~EventSysReboot() = default;

EventOnHook::EventOnHook(int port, int channel) : Event(PHONE_ON_HOOK, port, channel) {}
EventOnHook::~EventOnHook() = default;

EventOffHook::EventOffHook(int port, int channel) : Event(PHONE_OFF_HOOK, port, channel) {}
EventOffHook::~EventOffHook() = default;

EventFlash::EventFlash(int port, int channel) : Event(PHONE_FLASH, port, channel) {}
EventFlash::~EventFlash() = default;

// The digit is stored as given, without a range check; a listener reads it with getDigit() after
// casting on PHONE_DIALING.
EventDialing::EventDialing(char digit_, int port, int channel)
    : Event(PHONE_DIALING, port, channel), digit(digit_)
{
}
EventDialing::~EventDialing() = default;

EventFaxTxDetected::EventFaxTxDetected(int port, int channel) : Event(PHONE_FAX_TX_DETECTED, port, channel) {}
EventFaxTxDetected::~EventFaxTxDetected() = default;

EventFaxRxDetected::EventFaxRxDetected(int port, int channel) : Event(PHONE_FAX_RX_DETECTED, port, channel) {}
EventFaxRxDetected::~EventFaxRxDetected() = default;

EventModemDetected::EventModemDetected(int port, int channel) : Event(PHONE_MODEM_DETECTED, port, channel) {}
EventModemDetected::~EventModemDetected() = default;

EventPublicIPChange::EventPublicIPChange(const unsigned short* address_)
    : Event(NET_PUBLIC_IP_CHANGE)
{
    // The halves are copied because dispatch happens later on the main thread, when the poster's
    // array may be gone. 0x1234 and 0x5678 together mean 0x12345678; a null pointer gives two zero
    // halves.
    address[0] = address_ ? address_[0] : 0;
    address[1] = address_ ? address_[1] : 0;
}
EventPublicIPChange::~EventPublicIPChange() = default;

EventLinkDown::EventLinkDown() : Event(NET_WAN_LINK_DOWN) {}
EventLinkDown::~EventLinkDown() = default;

EventLinkUp::EventLinkUp() : Event(NET_WAN_LINK_UP) {}
EventLinkUp::~EventLinkUp() = default;

EventNetworkConnectivityDown::EventNetworkConnectivityDown() : Event(NETWORK_CONNECTIVITY_DOWN) {}
EventNetworkConnectivityDown::~EventNetworkConnectivityDown() = default;

EventNetworkConnectivityUp::EventNetworkConnectivityUp() : Event(NETWORK_CONNECTIVITY_UP) {}
EventNetworkConnectivityUp::~EventNetworkConnectivityUp() = default;

// Number 200 instead of 3 keeps a listener that switches on PHONE_OFF_HOOK from taking this for an
// ordinary off-hook.
EventOffHookUnauthed::EventOffHookUnauthed(int port, int channel) : Event(PHONE_OFF_HOOK_UNAUTHED, port, channel) {}
EventOffHookUnauthed::~EventOffHookUnauthed() = default;

EventFlashUnauthed::EventFlashUnauthed(int port, int channel) : Event(PHONE_FLASH_UNAUTHED, port, channel) {}
EventFlashUnauthed::~EventFlashUnauthed() = default;

EventFaxSilenceDetected::EventFaxSilenceDetected(int port, int channel) : Event(PHONE_FAX_SILENCE_DETECTED, port, channel) {}
EventFaxSilenceDetected::~EventFaxSilenceDetected() = default;

EventFaxEnd::EventFaxEnd(int port, int channel) : Event(PHONE_FAX_END, port, channel) {}
EventFaxEnd::~EventFaxEnd() = default;

EventFaxRxCedDetected::EventFaxRxCedDetected(int port, int channel) : Event(PHONE_FAX_RX_CED_DETECTED, port, channel) {}
EventFaxRxCedDetected::~EventFaxRxCedDetected() = default;
