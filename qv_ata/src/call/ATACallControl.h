// Temporary stand-in for call control until the call control subsystem lands.
//
// The call-control singleton. Its construction installs the services the
// voice device calls back (DeviceCallControl: call status, new voice-mail
// count, message waiting), then creates the voice device and takes the D-Bus
// interface. init() registers "CallControl" and then
// "Vinetic" with the event bus and lets the D-Bus interface act on a
// pending IP change. The thread runs one voice-device poll step and one
// D-Bus dispatch per pass until SYS_EXIT. Of the events, this stand-in acts
// on SYS_REBOOT (a reboot timer due at once) and SYS_EXIT only.
#pragma once

#include "CallControl.h"
#include "DeviceCallControl.h"
#include "PMutex.h"

class ATACallControl : public CallControl {
public:
    // The singleton, created on first use. The thread object is detached
    // and deletes itself when its loop ends.
    static ATACallControl* getInstance();

    void init() override;
    void run() override;
    void processEvent(Event const* event) override;
    // Ends the thread loop after its current pass.
    void stop();

    // Message-waiting indication of a port: nothing for the DTMF caller-ID
    // schemes 5-8; otherwise the device's indication unless the account
    // disables message waiting, and switching off also turns the LED off.
    void setMWI(int port, bool on);
    // True when this side placed the channel's current call, false for an
    // answered one. Stand-in: nothing here places calls yet, so the flag is
    // whatever setIsCaller last stored (false at start).
    bool getIsCaller(int port, int channel) const { return isCaller[port][channel].load(); }
    void setIsCaller(int port, int channel, bool caller) { isCaller[port][channel].store(caller); }

    // The SDP lock: held by SDP::release (and nothing else) while it tests
    // and lowers a description's reference count or destroys it. Static, so
    // that releasing a description never has to create call control (and
    // with it the voice device) on whatever thread releases first.
    static PMutex sdpMutex;

private:
    ATACallControl();
    ~ATACallControl() override;

    // Call control's services as the voice device sees them.
    class DeviceServices : public DeviceCallControl {
    public:
        explicit DeviceServices(ATACallControl& owner) : callControl(owner) {}
        int getStatus(int port, int channel) const override;
        void setStatus(int port, int channel, int status) override;
        int getNewVMCount(int port) const override;
        void setMWI(int port, bool on) override;
        Event* newCallCompleted(int port, int channel) const override;
        int getSrtpStatus(int port, int channel) const override;
        char const* getSrtpKey(int port, int channel) const override;

    private:
        ATACallControl& callControl;
    };
    DeviceServices deviceServices;
    std::atomic<bool> isCaller[PORTS][CHANNELS] = {};
};
