// Temporary stand-in for call control until the call control subsystem lands.
//
// Base of the call-control singleton (ATACallControl): the listener
// "CallControl" and the detached thread "ATACallControl". dbus is the D-Bus
// interface call control uses (set by ATACallControl's constructor, never
// null afterwards).
#pragma once

#include "EventListener.h"
#include "PThread.h"

class DBusIntf;

class CallControl : public EventListener, public PThread {
public:
    static DBusIntf* dbus;

    // Registers the listeners of call control; main calls it once, right
    // before it starts the thread.
    virtual void init() = 0;

protected:
    CallControl();
    ~CallControl() override;
};
