// A call-waiting caller ID received in an INFO (application/sscc). The name
// and number are copied on construction (none stays none) and freed with the
// object.
#pragma once

#include "SIPInfoContent.h"

class SIPCallWaitingCID : public SIPInfoContent {
public:
    SIPCallWaitingCID(char const* name, char const* number);
    ~SIPCallWaitingCID() override;
    SIPCallWaitingCID(const SIPCallWaitingCID&) = delete;
    SIPCallWaitingCID& operator=(const SIPCallWaitingCID&) = delete;
    int getContentType() const override;

    char const* getName() const { return name; }
    char const* getNumber() const { return number; }

private:
    char* name;
    char* number;
};
