/*
 * Forwards each query or status change to the call control or call record singleton and keeps no
 * state of its own, so every answer reflects the moment of the call.
 */
#include "RadiusCallLines.h"

#include "ATACallControl.h"
#include "CallRecord.h"

RadiusCallLines* RadiusCallLines::getInstance()
{
    static RadiusCallLines instance;
    return &instance;
}

int RadiusCallLines::getStatus(int port, int channel)
{
    return ATACallControl::getInstance()->getStatus(port, channel);
}

void RadiusCallLines::setStatus(int port, int channel, int status)
{
    ATACallControl::getInstance()->setStatus(port, channel, static_cast<CallControl::CallStatus>(status));
}

bool RadiusCallLines::getIsCaller(int port, int channel)
{
    return ATACallControl::getInstance()->getIsCaller(port, channel);
}

bool RadiusCallLines::getLastNumber(NumberKind kind, int port, std::string& out)
{
    // Any kind other than DIALLED reads the received number.
    CallRecord::CallRecordType type = kind == DIALLED ? CallRecord::DIALLED : CallRecord::RECEIVED;
    // Copied under the record's mutex: the client's thread reads while call
    // threads and the main thread put.
    return CallRecord::getInstance()->get(type, port, out);
}
