// CallControl: channel statuses, call records and per-port permissions.
#include "CallControl.h"

#include "Lock.h"
#include "dbgstream.h"

#include <cstring>

namespace {

// Keeps the status cell and call record of each port and channel, plus per-port permissions and
// the new voice-mail count. Accessors first check the indexes, so a bad line reads as idle or
// empty and a write to it does nothing. Statuses change under statusLock, and two setters test the
// old status and write the new one in the same hold. Permissions, counts and the SRTP words are
// atomics that are read without the lock.
const char* const kStatusNames[] = {
    "CALL_IDLE",          "CALL_DIALING",        "CALL_DIALED",
    "CALL_RINGING",       "CALL_COMMUNICATION",  "CALL_ONHOLD",
    "CALL_TRANSFERRED",   "CALL_REMOTE_TRANSFERRED", "CALL_HANGUP",
    "CALL_ENDING",        "FXO_INCOMING_RING",   "FXO_READY_TO_DIAL",
    "FXO_WAIT_DIAL_TONE", "FXO_RING_THRU",       "FXO_WAIT_FOR_DIGITS",
    "FXO_WAIT_FOR_PSTN_ORIG_PIN", "FXO_WAIT_FOR_PSTN_TERM_PIN", "FXO_PIN_RECEIVED",
    "FXO_PIN_FAILED",     "CALL_ONHOLD_WAIT",    "CALL_ENDING_WAIT",
};
// Names are looked up by position, so they must follow the enum order: value 19 gives
// "CALL_ONHOLD_WAIT". This check catches a missing or extra entry, but not two that are swapped.
static_assert(sizeof kStatusNames / sizeof kStatusNames[0] == CallControl::CALL_STATUS_COUNT,
              "every call status has its name");

// Length of an SRTP master key and salt, and of its buffer (one zero byte more).
const unsigned kKeyLength = SDPMedia::SRTP_KEY_LENGTH;
const unsigned kKeyBuffer = kKeyLength + 1;

} // namespace

DBusIntf* CallControl::dbus = nullptr;

CallControl::CallControl() : EventListener("CallControl"), PThread(true)
{
    PThread::name = "ATACallControl";
    // The status cells have no initialiser in the class, so they hold no defined value until this
    // loop has run.
    for (auto& port : callStatus) {
        for (auto& cell : port)
            cell = CALL_IDLE;
    }
    for (int p = 0; p < PORTS; ++p) {
        canConference[p].store(false);
        canDialOut[p].store(true);
        newVMCount[p].store(0);
    }
}

CallControl::~CallControl()
{
    // A channel that never had a key holds null here, and delete[] accepts that.
    for (auto& port : callInfo) {
        for (auto& info : port)
            delete[] info.srtpKey.exchange(nullptr);
    }
}

const char* CallControl::getCallStatus(int status)
{
    // The parameter is a plain int, so both ends are tested before indexing: -1 and 21 give
    // "UNKNOWN".
    return status >= 0 && status < CALL_STATUS_COUNT ? kStatusNames[status] : "UNKNOWN";
}

CallControl::CallStatus CallControl::getStatus(int port, int channel) const
{
    if (!validLine(port, channel))
        return CALL_IDLE;
    Lock lock(statusLock);
    return callStatus[port][channel];
}

void CallControl::setStatus(int port, int channel, CallStatus status)
{
    if (!validLine(port, channel))
        return;
    {
        // The inner block releases the lock before the log line is written.
        Lock lock(statusLock);
        callStatus[port][channel] = status;
    }
    QV_LOG(DEBUG, "CallControl::setStatus, port " << port << ":" << channel << " " << getCallStatus(status));
}

bool CallControl::setTalkingUnlessEnding(int port, int channel)
{
    if (!validLine(port, channel))
        return false;
    {
        Lock lock(statusLock);
        CallStatus now = callStatus[port][channel];
        // Other states pass, so a held channel goes from CALL_ONHOLD to CALL_COMMUNICATION here.
        if (now == CALL_IDLE || now == CALL_HANGUP)
            return false;
        callStatus[port][channel] = CALL_COMMUNICATION;
    }
    QV_LOG(DEBUG, "CallControl::setStatus, port " << port << ":" << channel << " CALL_COMMUNICATION");
    return true;
}

bool CallControl::setDialedUnlessIdle(int port, int channel)
{
    if (!validLine(port, channel))
        return false;
    {
        Lock lock(statusLock);
        if (callStatus[port][channel] == CALL_IDLE)
            return false;
        callStatus[port][channel] = CALL_DIALED;
    }
    QV_LOG(DEBUG, "CallControl::setStatus, port " << port << ":" << channel << " CALL_DIALED");
    return true;
}

int CallControl::getNewVMCount(int port) const
{
    return validPort(port) ? newVMCount[port].load() : 0;
}

void CallControl::setNewVMCount(int port, int count)
{
    if (validPort(port))
        newVMCount[port].store(count);
}

SDPMedia::SRTP_STATUS CallControl::getSrtpStatus(int port, int channel) const
{
    if (!validLine(port, channel))
        return SDPMedia::SRTP_STATUS_NONE;
    return static_cast<SDPMedia::SRTP_STATUS>(callInfo[port][channel].srtpStatus.load());
}

char const* CallControl::getSrtpKey(int port, int channel) const
{
    return validLine(port, channel) ? callInfo[port][channel].srtpKey.load() : nullptr;
}

void CallControl::setSrtpStatusAndKey(int port, int channel, SDPMedia::SRTP_STATUS status, char const* key)
{
    if (!validLine(port, channel))
        return;
    // Held across the null test and the allocation, so two first calls for one channel cannot both
    // allocate a buffer.
    Lock lock(statusLock);
    CallInfo& info = callInfo[port][channel];
    info.srtpStatus.store(status);
    char* buffer = info.srtpKey.load();
    if (!buffer) {
        buffer = new char[kKeyBuffer]();
        info.srtpKey.store(buffer);
    }
    // Key bytes are binary and may contain zeros, hence memcpy instead of a string copy; the
    // caller must supply kKeyLength readable bytes.
    if (key)
        memcpy(buffer, key, kKeyLength);
    buffer[kKeyLength] = '\0';
}

EarlyMedia* CallControl::getEarlyMedia(int port, int channel) const
{
    if (!validLine(port, channel))
        return nullptr;
    Lock lock(statusLock);
    return callInfo[port][channel].earlyMedia;
}

void CallControl::setCanConference(int port, bool can)
{
    if (validPort(port))
        canConference[port].store(can);
}

bool CallControl::getCanConference(int port) const
{
    return validPort(port) && canConference[port].load();
}

bool CallControl::getCanDialOut(int port) const
{
    // The port test comes first, so a bad port never indexes the array and reads as not permitted,
    // although valid ports start out permitted.
    return validPort(port) && canDialOut[port].load();
}
