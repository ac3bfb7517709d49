// The content of a NOTIFY body as read by SIPNotifyParser; base of the kinds
// the gateway understands. Owned by the caller of the parser, deleted through
// the virtual destructor.
#pragma once

class SIPNotifyContent {
public:
    // 0 for the base; 1 for a message summary (SIPSimpleMessageSummary).
    enum KIND { CONTENT_NONE = 0, CONTENT_MESSAGE_SUMMARY = 1 };

    SIPNotifyContent();
    virtual ~SIPNotifyContent();
    virtual int getContentType() const;
};
