/*
 * Ties one counted session to the lifetime of an object.
 */
#include "SRTPCount.h"

#include "SRTP.h"

SRTPCount::SRTPCount() {
    SRTP::getInstance()->increaseCount();
}

SRTPCount::~SRTPCount() {
    SRTP::getInstance()->decreaseCount();
}
