/*
 * Keeps a timer's due second and an atomic flag that cancelling sets without freeing the timer.
 */
#include "NewTimer.h"

NewTimer::NewTimer(int port_, int channel_, long expires_)
    : port(port_), channel(channel_), expires(expires_), cancelled(false)
{
}

NewTimer::~NewTimer() = default;

void NewTimer::cancel()
{
    cancelled = true;
}
