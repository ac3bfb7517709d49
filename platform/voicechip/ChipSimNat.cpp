// The NAT rules of the chip's NAT device.
#include "ChipSim.h"

#include <arpa/inet.h>

int ChipSim::natRequestLocked(qv_vc_req req, void* record)
{
    auto& r = as<qv_vc_nat_rule>(record);
    uint16_t port = ntohs(r.port);
    if (port == 0)
        return -1;
    if (req == QV_VC_NAT_RULE_ADD) {
        natRules[port] = r;
        return 0;
    }
    return natRules.erase(port) ? 0 : -1;
}
