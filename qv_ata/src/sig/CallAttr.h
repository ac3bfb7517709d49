// The attributes of one outgoing call attempt. The dialling session builds
// one on its stack for every attempt and passes it by const pointer to call
// control, which hands it on to signalling control's call(); it owns
// nothing: its texts point into the session.
#pragma once

class CallAttr {
public:
    // The text to call: the dialled number after star-code, prefix and
    // dial-plan processing, or for a transfer session the whole Refer-To
    // target.
    char const* number = nullptr;
    // The call is the new call of a received REFER: the number is the
    // target unchanged and no call-record entry is made.
    bool isRefer = false;
    // Text of a "Replaces" header to send, or null.
    char const* replaces = nullptr;
    // Place the call anonymously.
    bool hideCallerId = false;
    // Call waiting is off during this call.
    bool callWaitingOff = false;
    // Ask the far end to answer at once (Call-Info answer-after=0).
    bool intercom = false;
    // Line echo canceller off for this call.
    bool forceLECOff = false;
    // SIPAccount::SRTP_MODE: 0 off, 1 offered, 2 forced; non-zero puts the
    // SRTP keys into the offer.
    int srtpMode = 0;
    // Id of the call dialog the REFER arrived on; 0 when no transfer.
    unsigned referDialogId = 0;
    // SDPPayload::PAYLOAD_TYPE forced into the offer; 255 means none.
    int forcedVocoder = 255;
};
