// The session-timer state (RFC 4028) of one message or dialog.
//
// As read from a message by SIPMessage::getSessionTimer, refresher 1 means the
// message named "uac" and 2 "uas". Once signalling control has settled the
// timer of a dialog, the dialog's record reads 1 = this user agent refreshes,
// 2 = the peer refreshes; the response and request builders render it in that
// sense.
//
// A heap record owned by whoever receives it (a dialog keeps one).
#pragma once

#include <cstdint>

struct SessionTimerInfo {
    int32_t interval;       // Session-Expires delta in seconds; 0 none
    int32_t minSe;          // Min-SE in seconds; 0 none
    int32_t refresher;      // 0 no refresher named; 1, 2 as above
    uint8_t requireTimer;   // "timer" is (to be) required
    uint8_t supportedTimer; // the peer supports "timer"
    uint8_t allowUpdate;    // the peer allows UPDATE
};
