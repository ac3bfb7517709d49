// The device lock of the voice device layer.
//
// One process-wide recursive mutex serialises every use of the voice chip:
// the driver requests, the chip resource manager (which has no lock of its
// own) and the tables of the device front-end and of VineticRM. Every public
// operation of those classes holds it for its whole body, so they may call
// each other. It is a class of its own so that VineticRM can take it without
// a front-end instance; the front-end's `deviceLock` is this mutex.
//
// Lock order: a holder may take the log stream's lock, the event bus's queue
// lock and the timer queues' locks, never a lock of call control or
// signalling control.
#pragma once

#include "PMutex.h"

class VineticLock {
public:
    // The one device lock (created on first use, never destroyed).
    static PMutex& mutex();
};
