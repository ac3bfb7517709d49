// Temporary stand-in for the voice device layer until the voice chip subsystem lands.
//
// The voice-device singleton. Call control creates it and registers it as
// the listener "Vinetic"; its thread calls run() once per pass. This
// stand-in ignores every event, and one poll step only waits about 3 s (or
// until stop()).
#pragma once

#include "EventListener.h"
#include "PCond.h"

class Vinetic : public EventListener {
public:
    static Vinetic* getInstance();
    static void deleteInstance();

    void processEvent(Event const* event) override;
    // One poll step of the voice chip; call control's thread.
    void run();
    // Ends the current and every later poll wait at once.
    void stop();

private:
    Vinetic();
    ~Vinetic() override;

    PCond cond;
    bool stopped;
};
