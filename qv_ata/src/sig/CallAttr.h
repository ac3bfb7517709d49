// CallAttr: the attributes of one outgoing call attempt.
//
// The dialling session (Call) builds one on its stack for every attempt and
// passes it by const pointer to call control's call operation, which hands
// it on to signalling control's outgoing call. It owns nothing: its texts
// point into the session and live as long as the attempt.
#pragma once

class CallAttr {
public:
    // No codec forced into the offer.
    static const int NO_FORCED_VOCODER = 255;

    // The text to call: the dialled number after star-code, prefix and
    // dial-plan processing, or for a transfer the whole Refer-To target.
    char const* number = nullptr;
    // The call is the new call of a received REFER.
    bool isRefer = false;
    // Text of a "Replaces" header to send, or null.
    char const* replaces = nullptr;
    // Place the call anonymously.
    bool hideCallerId = false;
    // Call waiting is off during this call.
    bool callWaitingOff = false;
    // Ask the far end to answer at once.
    bool intercom = false;
    // Line echo canceller off for this call.
    bool forceLECOff = false;
    // SIPAccount::SRTP_MODE of this call: 0 off, 1 offered, 2 forced.
    int srtpMode = 0;
    // Id of the dialog that received the REFER of a transfer, else 0.
    unsigned referDialogId = 0;
    // SDPPayload::PAYLOAD_TYPE forced into the offer, or NO_FORCED_VOCODER.
    int forcedVocoder = NO_FORCED_VOCODER;
};
