// The content of an INFO body as read by SIPInfoParser; base of the kinds
// the gateway understands. Owned by the caller of the parser, deleted through
// the virtual destructor.
#pragma once

class SIPInfoContent {
public:
    enum KIND {
        CONTENT_NONE = 0,
        CONTENT_DTMF_RELAY = 1,     // SIPDTMFRelay
        CONTENT_HOOK_FLASH = 2,     // SIPHookFlash
        CONTENT_CALL_WAITING_CID = 3, // SIPCallWaitingCID
    };

    SIPInfoContent();
    virtual ~SIPInfoContent();
    virtual int getContentType() const;
};
