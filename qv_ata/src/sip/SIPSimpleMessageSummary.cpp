/*
 * Carries the message-waiting flag and the two counts unchanged, and reports the content type that
 * identifies them.
 */
#include "SIPSimpleMessageSummary.h"

SIPSimpleMessageSummary::SIPSimpleMessageSummary(bool waiting, int newCount, int oldCount)
    : messagesWaiting(waiting), newMessages(newCount), oldMessages(oldCount)
{
}

SIPSimpleMessageSummary::~SIPSimpleMessageSummary() {}

int SIPSimpleMessageSummary::getContentType() const
{
    return CONTENT_MESSAGE_SUMMARY;
}
