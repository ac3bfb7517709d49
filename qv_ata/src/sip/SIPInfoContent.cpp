/*
 * Gives the base kind CONTENT_NONE, which derived contents override.
 */
#include "SIPInfoContent.h"

SIPInfoContent::SIPInfoContent() {}

SIPInfoContent::~SIPInfoContent() {}

int SIPInfoContent::getContentType() const
{
    return CONTENT_NONE;
}
