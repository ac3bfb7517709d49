// Temporary stand-in for SIP signalling control until the signalling subsystem lands.
//
// The signalling-control singleton: a thread (started by the network monitor
// once the WAN is ready) and the listener "SigControl", which the event bus
// places before "CallControl". This stand-in registers on creation, does no
// signalling, and its thread only waits in 1-s steps until SYS_EXIT or
// stop(). The thread object is detached and deletes itself when its loop
// ends.
#pragma once

#include "EventListener.h"
#include "PCond.h"
#include "PThread.h"

class SipSigControl : public PThread, public EventListener {
public:
    // The singleton; created, initialised and registered on first use. On
    // creation it becomes the SIP stack's answer for the account of a local
    // port (SIPStack::accountOfLocalPort calls mapPortToAcct).
    static SipSigControl* getInstance();
    // Starts the singleton's thread at normal priority: what the network
    // monitor does once the network is ready (main sets it as the monitor's
    // hook).
    static void startOnNetworkReady();

    // Per-account SIP stack set-up; nothing in this stand-in.
    virtual void init();
    void run() override;
    void processEvent(Event const* event) override;
    // Ends the thread loop at its next wait.
    void stop();

    // The account (0-15) whose SIP stack listens on this local port, or -1.
    // This stand-in knows the ports recorded with mapAccountPort.
    int mapPortToAcct(unsigned short localPort);
    void mapAccountPort(int account, unsigned short localPort);

    // Hold flag of a port's line (bits ORed in and cleared; bit 2: the
    // peer's SDP in its ACK holds the call). The SIP stack reaches them
    // through the hooks of SIPDialog this object installs. This stand-in
    // only keeps the bits for ports 0-15, lines 0 and 1.
    void setHoldFlag(int port, int channel, int bits);
    void clearHoldFlag(int port, int channel, int bits);
    int getHoldFlag(int port, int channel);

protected:
    SipSigControl();
    ~SipSigControl() override;

private:
    PCond cond;
    unsigned short accountPort[16] = {};
    int holdFlag[16][2] = {};
};
