// The abstract signalling controller: listener registration and the thread.
#include "SigControl.h"

#include "EventManager.h"

SigControl::SigControl() : EventListener("SigControl"), PThread(true)
{
    EventManager::getInstance()->registerEventListener(this);
}

SigControl::~SigControl() = default;

void SigControl::init() {}
