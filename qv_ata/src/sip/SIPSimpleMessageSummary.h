// A message-waiting summary (RFC 3842 application/simple-message-summary):
// whether messages wait and the new and old voice-message counts.
#pragma once

#include "SIPNotifyContent.h"

class SIPSimpleMessageSummary : public SIPNotifyContent {
public:
    SIPSimpleMessageSummary(bool messagesWaiting, int newMessages, int oldMessages);
    ~SIPSimpleMessageSummary() override;
    int getContentType() const override;

    bool getMessagesWaiting() const { return messagesWaiting; }
    int getNewMessages() const { return newMessages; }
    int getOldMessages() const { return oldMessages; }

private:
    bool messagesWaiting;
    int newMessages;
    int oldMessages;
};
