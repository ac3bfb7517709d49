/*
 * Gives NOTIFY content the kind CONTENT_NONE unless a derived class overrides it.
 */
#include "SIPNotifyContent.h"

SIPNotifyContent::SIPNotifyContent() {}

SIPNotifyContent::~SIPNotifyContent() {}

int SIPNotifyContent::getContentType() const
{
    return CONTENT_NONE;
}
