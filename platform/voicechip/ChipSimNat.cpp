// The NAT rules of the chip's NAT device. A rule for a coder's port binds
// that port on the WAN address (ChipSimMedia.cpp) while it is installed.
#include "ChipSim.h"

#include <arpa/inet.h>

int ChipSim::natRequestLocked(qv_vc_req req, void* record)
{
    auto& r = as<qv_vc_nat_rule>(record);
    uint16_t port = ntohs(r.port);
    if (port == 0)
        return -1;
    int coder = port >= 50000 && port < 50000 + kCoders ? port - 50000 : -1;
    if (req == QV_VC_NAT_RULE_ADD) {
        natRules[port] = r;
        // The rule carries the coder's port between the WAN and the chip:
        // the coder's WAN socket stands for it.
        if (coder >= 0)
            openWanLocked(coder);
        return 0;
    }
    if (!natRules.erase(port))
        return -1;
    if (coder >= 0)
        closeWanLocked(coder);
    return 0;
}
