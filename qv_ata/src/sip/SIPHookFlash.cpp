/*
 * Reports its kind as CONTENT_HOOK_FLASH and carries no data.
 */
#include "SIPHookFlash.h"

SIPHookFlash::SIPHookFlash() {}

SIPHookFlash::~SIPHookFlash() {}

int SIPHookFlash::getContentType() const
{
    return CONTENT_HOOK_FLASH;
}
