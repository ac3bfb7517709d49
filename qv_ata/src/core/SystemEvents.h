// Phone-side and system events: hook, flash, digits, fax and modem
// detection and their RADIUS variants; exit, reboot, WAN address, link and
// connectivity changes. Each class carries exactly one number (Event.h).
// The call and signalling events live in their own header.
#pragma once

#include "Event.h"

// SYS_EXIT: shutdown: the thread loops of the listeners end.
class EventSysExit : public Event {
public:
    EventSysExit();
    ~EventSysExit() override;
};

// SYS_REBOOT: reboot request; call control arms a reboot timer.
class EventSysReboot : public Event {
public:
    EventSysReboot();
    ~EventSysReboot() override;
};

// PHONE_ON_HOOK: the phone went on hook.
class EventOnHook : public Event {
public:
    EventOnHook(int port, int channel);
    ~EventOnHook() override;
};

// PHONE_OFF_HOOK: the phone went off hook (RADIUS authentication not in use, or passed).
class EventOffHook : public Event {
public:
    EventOffHook(int port, int channel);
    ~EventOffHook() override;
};

// PHONE_FLASH: a hook flash (RADIUS authentication not in use, or passed).
class EventFlash : public Event {
public:
    EventFlash(int port, int channel);
    ~EventFlash() override;
};

// PHONE_DIALING: one DTMF or pulse digit as the voice device maps it
// ('0'-'9', '*', '#', the DTMF letters).
class EventDialing : public Event {
public:
    EventDialing(char digit, int port, int channel);
    ~EventDialing() override;
    char getDigit() const { return digit; }

private:
    char digit;
};

// PHONE_FAX_TX_DETECTED: fax calling tone (CNG), or the peer refused the fax re-INVITE.
class EventFaxTxDetected : public Event {
public:
    EventFaxTxDetected(int port, int channel);
    ~EventFaxTxDetected() override;
};

// PHONE_FAX_RX_DETECTED: fax answer signal (DIS).
class EventFaxRxDetected : public Event {
public:
    EventFaxRxDetected(int port, int channel);
    ~EventFaxRxDetected() override;
};

// PHONE_MODEM_DETECTED: modem tone.
class EventModemDetected : public Event {
public:
    EventModemDetected(int port, int channel);
    ~EventModemDetected() override;
};

// NET_PUBLIC_IP_CHANGE: the WAN or public address changed. The address is
// two 16-bit halves in host byte order, most significant first, copied from
// the poster's array at construction.
class EventPublicIPChange : public Event {
public:
    explicit EventPublicIPChange(const unsigned short* address);
    ~EventPublicIPChange() override;
    // half 0: the high 16 bits, half 1: the low 16 bits.
    unsigned short getAddress(int half) const { return address[half & 1]; }

private:
    unsigned short address[2];
};

// NET_WAN_LINK_DOWN: the WAN link went down.
class EventLinkDown : public Event {
public:
    EventLinkDown();
    ~EventLinkDown() override;
};

// NET_WAN_LINK_UP: the WAN link came up.
class EventLinkUp : public Event {
public:
    EventLinkUp();
    ~EventLinkUp() override;
};

// NETWORK_CONNECTIVITY_DOWN: the STUN server stopped answering.
class EventNetworkConnectivityDown : public Event {
public:
    EventNetworkConnectivityDown();
    ~EventNetworkConnectivityDown() override;
};

// NETWORK_CONNECTIVITY_UP: the STUN server answers again.
class EventNetworkConnectivityUp : public Event {
public:
    EventNetworkConnectivityUp();
    ~EventNetworkConnectivityUp() override;
};

// PHONE_OFF_HOOK_UNAUTHED: off hook while RADIUS authentication is in use; only "Radius" acts on it.
class EventOffHookUnauthed : public Event {
public:
    EventOffHookUnauthed(int port, int channel);
    ~EventOffHookUnauthed() override;
};

// PHONE_FLASH_UNAUTHED: hook flash while RADIUS authentication is in use; only "Radius" acts on it.
class EventFlashUnauthed : public Event {
public:
    EventFlashUnauthed(int port, int channel);
    ~EventFlashUnauthed() override;
};

// PHONE_FAX_SILENCE_DETECTED: the chip's fax/modem hold-end (silence) signal.
class EventFaxSilenceDetected : public Event {
public:
    EventFaxSilenceDetected(int port, int channel);
    ~EventFaxSilenceDetected() override;
};

// PHONE_FAX_END: first T.38 data error of a channel whose account re-INVITEs after fax.
class EventFaxEnd : public Event {
public:
    EventFaxEnd(int port, int channel);
    ~EventFaxEnd() override;
};

// PHONE_FAX_RX_CED_DETECTED: fax answer tone (CED).
class EventFaxRxCedDetected : public Event {
public:
    EventFaxRxCedDetected(int port, int channel);
    ~EventFaxRxCedDetected() override;
};
