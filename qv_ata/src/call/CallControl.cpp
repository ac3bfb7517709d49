// Temporary stand-in for call control until the call control subsystem lands.
#include "CallControl.h"

DBusIntf* CallControl::dbus = nullptr;

CallControl::CallControl() : EventListener("CallControl"), PThread(true)
{
    PThread::name = "ATACallControl";
    for (auto& port : callStatus)
        for (auto& status : port)
            status.store(CALL_IDLE);
}

CallControl::~CallControl() = default;
