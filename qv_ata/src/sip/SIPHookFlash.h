// A hook flash received in an INFO (application/hook-flash).
#pragma once

#include "SIPInfoContent.h"

class SIPHookFlash : public SIPInfoContent {
public:
    SIPHookFlash();
    ~SIPHookFlash() override;
    int getContentType() const override;
};
