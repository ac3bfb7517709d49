// Temporary stand-in for call control until the call control subsystem lands.
#include "CallControl.h"

#include "dbgstream.h"

namespace {

const char* const kStatusNames[] = {
    "CALL_IDLE",          "CALL_DIALING",        "CALL_DIALED",
    "CALL_RINGING",       "CALL_COMMUNICATION",  "CALL_ONHOLD",
    "CALL_TRANSFERRED",   "CALL_REMOTE_TRANSFERRED", "CALL_HANGUP",
    "CALL_ENDING",        "FXO_INCOMING_RING",   "FXO_READY_TO_DIAL",
    "FXO_WAIT_DIAL_TONE", "FXO_RING_THRU",       "FXO_WAIT_FOR_DIGITS",
    "FXO_WAIT_FOR_PSTN_ORIG_PIN", "FXO_WAIT_FOR_PSTN_TERM_PIN", "FXO_PIN_RECEIVED",
    "FXO_PIN_FAILED",     "CALL_ONHOLD_WAIT",    "CALL_ENDING_WAIT",
};
static_assert(sizeof kStatusNames / sizeof kStatusNames[0] == CallControl::CALL_STATUS_COUNT,
              "every call status has its name");

bool validLine(int port, int channel)
{
    return port >= 0 && port < CallControl::PORTS && channel >= 0 && channel < CallControl::CHANNELS;
}

} // namespace

DBusIntf* CallControl::dbus = nullptr;

CallControl::CallControl() : EventListener("CallControl"), PThread(true)
{
    PThread::name = "ATACallControl";
    for (auto& port : callStatus) {
        for (auto& cell : port)
            cell.store(CALL_IDLE);
    }
    for (auto& count : newVMCount)
        count.store(0);
}

CallControl::~CallControl() = default;

const char* CallControl::getCallStatus(int status)
{
    return status >= 0 && status < CALL_STATUS_COUNT ? kStatusNames[status] : "UNKNOWN";
}

CallControl::CallStatus CallControl::getStatus(int port, int channel) const
{
    return validLine(port, channel) ? static_cast<CallStatus>(callStatus[port][channel].load()) : CALL_IDLE;
}

void CallControl::setStatus(int port, int channel, CallStatus status)
{
    if (!validLine(port, channel))
        return;
    callStatus[port][channel].store(status);
    QV_LOG(DEBUG, "CallControl::setStatus, port " << port << ":" << channel << " " << getCallStatus(status));
}

int CallControl::getNewVMCount(int port) const
{
    return port >= 0 && port < PORTS ? newVMCount[port].load() : 0;
}
