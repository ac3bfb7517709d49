// Temporary stand-in for the RADIUS client until the RADIUS subsystem lands.
//
// main starts its thread when RADIUS server 0 or 1 is configured. It is the
// listener "Radius"; this stand-in's thread only waits, in 1-s steps, until
// SYS_EXIT or stop() ends it. The thread object is detached and deletes
// itself when its loop ends; getInstance() then makes a new one.
#pragma once

#include "EventListener.h"
#include "PCond.h"
#include "PThread.h"

class Radius : public PThread, public EventListener {
public:
    // The singleton; created (and registered as "Radius") on first use.
    static Radius* getInstance();

    void run() override;
    void processEvent(Event const* event) override;
    // Ends the thread loop at its next wait.
    void stop();

private:
    Radius();
    ~Radius() override;

    PCond cond;
};
