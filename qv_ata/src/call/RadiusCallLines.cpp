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
    CallRecord::CallRecordType type = kind == DIALLED ? CallRecord::DIALLED : CallRecord::RECEIVED;
    // The record keeps the text until ten newer entries of the port push
    // it out, so it is copied at once.
    char const* number = CallRecord::getInstance()->get(type, port);
    if (number == nullptr) {
        out.clear();
        return false;
    }
    out = number;
    return true;
}
