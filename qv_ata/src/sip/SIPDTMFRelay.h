// A DTMF digit received in an INFO (application/dtmf-relay or
// application/vnd.nortelnetworks.digits).
#pragma once

#include "SIPInfoContent.h"

class SIPDTMFRelay : public SIPInfoContent {
public:
    SIPDTMFRelay(char digit, int duration);
    ~SIPDTMFRelay() override;
    int getContentType() const override;

    char getDigit() const { return digit; }
    int getDuration() const { return duration; }

private:
    char digit;
    int duration;
};
