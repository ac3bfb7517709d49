/*
 * Gives channels their defaults: conn refuses every peer, and shutdown and close do nothing unless
 * a subclass overrides them.
 */
#include "MessageChannel.h"

#include <cstring>
#include <fcntl.h>

MessageChannel::MessageChannel(int s) : socket(s)
{
    memset(&sockAddr, 0, sizeof(sockAddr));
}

MessageChannel::~MessageChannel() = default;

bool MessageChannel::conn(Hop&)
{
    return false;
}

bool MessageChannel::conn(sockaddr_in const&)
{
    return false;
}

bool MessageChannel::conn(unsigned int, unsigned short)
{
    return false;
}

void MessageChannel::shutdown() {}

void MessageChannel::close() {}

void MessageChannel::setNoBlocking()
{
    int flags = fcntl(socket, F_GETFL);
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
    if (flags != -1 && (flags & O_NONBLOCK) == 0) {
        fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    }
}
