// Call control's side of the lines for the signalling tests: a gateway whose
// lines are all idle, on hook and busy with nothing; no voice mail waits;
// what signalling control shows or stores is dropped. A test derives from
// it and overrides what its cases set or record. Header-only; test code.
#pragma once

#include "SigCallLines.h"

namespace qvtest {

class IdleLines : public SigCallLines {
public:
    bool isBusy() override { return false; }
    bool isPhoneOffHook(int) override { return false; }
    int getStatus(int, int) override { return 0; }
    int getNewVMCount(int) override { return 0; }
    void setNewVMCount(int, int) override {}
    void setMWI(int, bool) override {}
    void flashLED(int) override {}
    void setSrtpStatusAndKey(int, int, int, char const*) override {}
    int getSrtpStatus(int, int) override { return 0; }
    char const* getSrtpKey(int, int) override { return nullptr; }
};

} // namespace qvtest
