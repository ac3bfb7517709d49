/*
 * Stores digit and duration unchanged; the content type tells SIPInfoContent kinds apart.
 */
#include "SIPDTMFRelay.h"

SIPDTMFRelay::SIPDTMFRelay(char d, int ms) : digit(d), duration(ms) {}

SIPDTMFRelay::~SIPDTMFRelay() {}

int SIPDTMFRelay::getContentType() const
{
    return CONTENT_DTMF_RELAY;
}
