/*
 * Stores a timer's port, channel and due second; cancelling only sets a flag.
 */
#include "Timer.h"

Timer::Timer(int port_, int channel_, long expires_)
    : port(port_), channel(channel_), expires(expires_), cancelled(false)
{
}

Timer::~Timer() = default;

void Timer::cancel()
{
    cancelled = true;
}
