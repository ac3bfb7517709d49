/*
 * Turns the 16-bit sequence numbers of packets into 48-bit indexes and remembers which of the
 * latest 128 were seen. A caller estimates the index first, passes the resulting distance to the
 * check and, once the packet is accepted, hands the same distance to the add. The window must not
 * change between these calls, because the distance is relative to its highest index.
 */
#include "ReplayWindow.h"

namespace {

const int64_t SEQ_MEDIAN = 32768;
const int64_t SEQ_RANGE = 65536;

void setEntry(ReplayWindow* window, int entry)
{
    if (entry >= 64)
        window->maskHigh |= uint64_t(1) << (entry - 64);
    else
        window->maskLow |= uint64_t(1) << entry;
}

// Moves every entry d places towards 0; entries that fall below 0 are lost.
void shiftMask(ReplayWindow* window, int64_t d)
{
    // Each range of d needs its own case because shifting a 64-bit value by 64 or more is
    // undefined; d = 0 must do nothing for the same reason. With d = 70, entry 127 moves from bit
    // 63 of maskHigh to bit 57 of maskLow, which is entry 57.
    if (d >= ReplayWindow::SIZE) {
        window->maskLow = 0;
        window->maskHigh = 0;
    } else if (d >= 64) {
        window->maskLow = window->maskHigh >> (d - 64);
        window->maskHigh = 0;
    } else if (d > 0) {
        window->maskLow = (window->maskLow >> d) | (window->maskHigh << (64 - d));
        window->maskHigh >>= d;
    }
}

}  // namespace

bool ReplayWindow::isSet(int entry) const
{
    if (entry < 0 || entry >= SIZE)
        return false;
    if (entry >= 64)
        return (maskHigh >> (entry - 64)) & 1;
    return (maskLow >> entry) & 1;
}

void replay_window_reset(ReplayWindow* window)
{
    window->index = 0;
    window->maskLow = 0;
    window->maskHigh = 0;
}

void srtp_estimate_index(const ReplayWindow* window, uint16_t seq, uint64_t* index,
                         int64_t* distance)
{
    const int64_t highest = static_cast<int64_t>(window->index);
    const int64_t s = seq;
    if (highest <= SEQ_MEDIAN) {
        // No wrap has been possible yet: the rollover counter is 0.
        *index = static_cast<uint64_t>(s);
        *distance = s - highest;
        return;
    }
    const int64_t roc = highest >> 16;
    const int64_t sl = highest & 0xffff;
    int64_t v = roc;
    if (sl < SEQ_MEDIAN) {
        // The packet comes from before the last wrap: highest 65546 (roc 1, sl 10) and s = 65530
        // give index 65530, distance -16. roc is at least 1 here, so v cannot become negative.
        if (s - sl > SEQ_MEDIAN)
            v = roc - 1;
    } else if (sl - SEQ_MEDIAN > s) {
        // The sequence number has wrapped: highest 65530 and s = 5 give index 65541, distance 11.
        v = roc + 1;
    }
    const int64_t estimated = v * SEQ_RANGE + s;
    *index = static_cast<uint64_t>(estimated);
    *distance = estimated - highest;
}

int replay_window_check(const ReplayWindow* window, int64_t distance)
{
    if (distance > 0)
        return 1;
    if (distance < -(ReplayWindow::SIZE - 1))
        return 0;
    return window->isSet(static_cast<int>(ReplayWindow::SIZE - 1 + distance)) ? 0 : 1;
}

void replay_window_add(ReplayWindow* window, int64_t distance)
{
    if (distance > 0) {
        window->index += static_cast<uint64_t>(distance);
        // The shift comes before the new entry is set, or the new packet's own mark would move
        // too.
        shiftMask(window, distance);
        setEntry(window, ReplayWindow::SIZE - 1);
    } else if (distance > -ReplayWindow::SIZE) {
        setEntry(window, static_cast<int>(ReplayWindow::SIZE - 1 + distance));
    }
}
