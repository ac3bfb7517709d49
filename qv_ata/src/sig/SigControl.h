// The abstract signalling controller: the event listener "SigControl" (the
// bus hands it every event before "CallControl", so the SIP side of an
// event is done before call control sees it) and a detached thread. The
// constructor registers the object with the event bus.
#pragma once

#include "EventListener.h"
#include "PThread.h"

class SigControl : public EventListener, public PThread {
public:
    SigControl();
    ~SigControl() override;

    void processEvent(Event const* event) override = 0;
    // Set-up after construction; nothing here.
    virtual void init();
};
