// The chip network set-up of the voice device front-end: the NAT device
// (reopened at start-up and after a WAN address change) and the WAN address
// and MAC that the media streams compare remote addresses with.
#include "Lock.h"
#include "NetworkMonitor.h"
#include "Vinetic.h"
#include "dbgstream.h"
#include "svip/svip_lib.h"

#include <arpa/inet.h>
#include <cstring>

bool Vinetic::initNAT()
{
    Lock lock(deviceLock);
    // Rules of streams that run stay installed: the device is reopened, not
    // emptied, and no rule is added again.
    SVIP_NAT_LibDeInit();
    ipAndMacSet = false;
    if (SVIP_NAT_LibInit() != SVIP_LIB_Success) {
        QV_LOG(ERROR, "Vinetic::initNAT, Failed to init SVIP NAT");
        return false;
    }
    return true;
}

bool Vinetic::setIPAndMAC()
{
    Lock lock(deviceLock);
    QV_LOG(DEBUG, "Vinetic::setIPAndMAC, setting IP and MAC");
    NetworkMonitor* monitor = NetworkMonitor::getInstance();
    NetworkMonitor::Halves wan = monitor->getMyWANIPAddr();
    wanIPAddr = htonl((static_cast<uint32_t>(wan.half[0]) << 16) | wan.half[1]);
    memcpy(wanMacAddr, monitor->getMyWANMacAddr(), sizeof wanMacAddr);
    ipAndMacSet = true;
    return true;
}
