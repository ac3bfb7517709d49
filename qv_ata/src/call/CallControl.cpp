// Temporary stand-in for call control until the call control subsystem lands.
#include "CallControl.h"

DBusIntf* CallControl::dbus = nullptr;

CallControl::CallControl() : EventListener("CallControl"), PThread(true)
{
    PThread::name = "ATACallControl";
}

CallControl::~CallControl() = default;
