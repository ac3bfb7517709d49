// Slots through which signalling control keeps and cancels its queued
// timers (ring, transfer clean-up, message waiting, fax, session refresh).
//
// A slot is a plain pointer field; a TimerSlots object is the lock of one
// family of slots, shared by every thread that arms, fires or cancels a
// timer of the family (main thread, call threads, SIP stack threads, the
// transfer thread). The queue owns every armed timer; the rules that keep a
// slot from ever pointing at a deleted timer:
// - arm() stores the timer in its slot before it is handed to the queue;
// - the timer's action() begins with release(slot, this): false means the
//   slot was cancelled or re-armed meanwhile, and the action does nothing;
// - whoever owns the slots cancels every armed timer before the slots go
//   away (signalling control's destructor), so a timer the queue deletes
//   later, fired or not, is never in a slot;
// - cancel() calls the timer's virtual cancel() and empties the slot, both
//   under the lock, so it never reaches a timer whose action has emptied the
//   slot (the queue deletes a timer only after its action returned).
//
//   TimerSlots<Timer> slots;             // one per family
//   slots.arm(ringTimer[p][c], t); TimerQueue::add(t);
//   slots.cancel(ringTimer[p][c]);
#pragma once

#include "Lock.h"
#include "PMutex.h"

template <class T>
class TimerSlots {
public:
    // Stores the timer in the slot. A timer still in the slot is cancelled
    // first, so a slot never loses track of a live timer.
    void arm(T*& slot, T* timer)
    {
        Lock lock(mutex);
        if (slot != nullptr && slot != timer)
            slot->cancel();
        slot = timer;
    }

    // Cancels the slot's timer (its virtual cancel) and empties the slot;
    // false when the slot was empty.
    bool cancel(T*& slot)
    {
        Lock lock(mutex);
        if (slot == nullptr)
            return false;
        slot->cancel();
        slot = nullptr;
        return true;
    }

    // Empties the slot when it still holds this timer; true when it did
    // (the timer's action may then act).
    bool release(T*& slot, T const* timer)
    {
        Lock lock(mutex);
        if (slot != timer || timer == nullptr)
            return false;
        slot = nullptr;
        return true;
    }

    // True when the slot holds a timer.
    bool armed(T* const& slot)
    {
        Lock lock(mutex);
        return slot != nullptr;
    }

    // The family's lock, for callers that must read a slot's timer and act
    // on it as one step.
    PMutex& getMutex() { return mutex; }

private:
    PMutex mutex;
};
