// Helpers shared by the source files of the voice device front-end (Vinetic);
// not for use outside qv_ata/src/dev.
#pragma once

#include "Vinetic.h"
#include "qv_voicechip.h"

#include <cstdint>

// The source location appended to most of the front-end's error texts.
#define QV_VINETIC_LOC " (File: " << __FILE__ << ", line: " << __LINE__ << ")"

namespace vinetic {

inline bool validPort(int port)
{
    return port >= 0 && port < Vinetic::PORTS;
}

inline bool validChannel(int channel)
{
    return channel == 0 || channel == 1;
}

// Driver line feed of a line status; any value outside the enumeration
// gives standby.
inline uint32_t driverLineMode(Vinetic::LINE_STATUS status)
{
    switch (status) {
    case Vinetic::DISABLED: return QV_VC_LINE_DISABLED;
    case Vinetic::STANDBY: return QV_VC_LINE_STANDBY;
    case Vinetic::ACTIVE: return QV_VC_LINE_ACTIVE;
    case Vinetic::ACTIVE_REVERSED: return QV_VC_LINE_ACTIVE_REVERSED;
    case Vinetic::LINE_STATUS_COUNT: break;
    }
    return QV_VC_LINE_STANDBY;
}

// Start-up tables (VineticStartup.cpp).
// The device path of the line coefficient file of a SLIC setting: the
// country's file for 1-14, the USA file for 0 and any other value.
const char* coefficientFile(int slicSetting);
// The caller-ID configuration of a caller-ID scheme (standard and parameter
// block; schemes above 10 and below 0 configure like 0, Bellcore), for the
// line (device, channel).
qv_vc_cid_cfg callerIdConfig(int scheme, uint16_t device, uint16_t lineChannel);

// The RFC 2833 event of a digit ('0'-'9' 0-9, '*' 10, '#' 11, 'A'-'D' in
// either case 12-15), -1 for any other character (VineticLine.cpp).
int rfc2833Event(char digit);

} // namespace vinetic
