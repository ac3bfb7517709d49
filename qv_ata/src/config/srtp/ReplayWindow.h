// SRTP packet index tracking and replay protection of one direction of a
// call leg (RFC 3711 section 3.3.2 and Appendix A).
//
// The window keeps the highest 48-bit packet index seen so far
// (ROC * 65536 + SEQ) and a 128-entry mask: entry 127 stands for the highest
// index, entry 127 + d for the index d packets behind it (d from -127 to 0).
// Older indexes are forgotten and refused.
//
// A window has no lock: its owner serialises its use.
#pragma once

#include <cstdint>

class ReplayWindow {
public:
    static const int SIZE = 128;

    ReplayWindow() = default;

    uint64_t getIndex() const { return index; }
    // Entry 0..SIZE-1 of the mask.
    bool isSet(int entry) const;

    // Only the functions below touch the window.
    uint64_t index = 0;    // highest index seen
    uint64_t maskLow = 0;  // entries 0-63
    uint64_t maskHigh = 0; // entries 64-127
};

// Index 0, empty mask.
void replay_window_reset(ReplayWindow* window);

// Estimates the index of a packet with sequence number seq against the
// window's highest index (RFC 3711 Appendix A) and its distance from it
// (negative for older packets).
void srtp_estimate_index(const ReplayWindow* window, uint16_t seq, uint64_t* index,
                         int64_t* distance);

// 1 when a packet at this distance may be accepted: newer than anything seen,
// or within the window and not seen yet. 0 for a replay or a packet too old.
int replay_window_check(const ReplayWindow* window, int64_t distance);

// Records an accepted packet at this distance.
void replay_window_add(ReplayWindow* window, int64_t distance);
