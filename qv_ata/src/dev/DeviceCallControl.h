// The services of call control that the voice device layer uses.
//
// Call control sits above the device layer and creates the voice device in
// its constructor; the device calls back into it only for these few
// services. Call control implements this interface and installs it before
// it creates the device (and removes it when it goes), so the device layer
// never includes or links call control:
//
//   DeviceCallControl::install(&hooks);   // call control's constructor
//   Vinetic::getInstance();
//
// The device calls these (but newCallCompleted and the SRTP getters) without
// holding its device lock. When none is
// installed (tests of the device alone) the device skips the call and logs
// it at debug priority.
//
// Thread safety: install() is called while no device thread runs; the
// services themselves may be called from the main thread (event handling)
// and from call control's thread (the device event poll).
#pragma once

class Event;

class DeviceCallControl {
public:
    // Call status values the device uses (call control's CallStatus).
    static constexpr int CALL_IDLE = 0;
    static constexpr int CALL_HANGUP = 8;

    // The call status of a port's call channel.
    virtual int getStatus(int port, int channel) const = 0;
    // Sets it (the device sets CALL_HANGUP after a T.38 data error).
    virtual void setStatus(int port, int channel, int status) = 0;
    // New voice-mail messages of a port.
    virtual int getNewVMCount(int port) const = 0;
    // Message-waiting indication of a port.
    virtual void setMWI(int port, bool on) = 0;
    // A new CALL_COMPLETED event for a port's call channel, which the device
    // posts after a T.38 data error ends a call (the event class belongs to
    // the layers above). Takes no lock, so the device may call it under its
    // device lock.
    virtual Event* newCallCompleted(int port, int channel) const = 0;
    // The SRTP status negotiated for the call on a port's call channel (0
    // none, 1 no common suite, 2 AES_CM_128_HMAC_SHA1_80, 3
    // AES_CM_128_HMAC_SHA1_32) and this side's 30-byte master key and salt
    // offered for it (null when none was stored). The media start reads
    // them; no lock is taken, so the device may call them under its lock.
    virtual int getSrtpStatus(int port, int channel) const = 0;
    virtual char const* getSrtpKey(int port, int channel) const = 0;

    // The installed services, or null.
    static DeviceCallControl* installed();
    // Installs (or, with null, removes) call control's services.
    static void install(DeviceCallControl* services);

protected:
    DeviceCallControl() = default;
    virtual ~DeviceCallControl();
};
