// Temporary stand-in for SIP signalling control until the signalling subsystem lands.
#include "SipSigControl.h"

#include "Event.h"
#include "EventManager.h"
#include "Lock.h"
#include "SIPDialog.h"
#include "SIPStack.h"

#include <mutex>

namespace {

std::mutex g_instanceMutex;
SipSigControl* g_instance = nullptr;

// The SIP stack's hook: the account whose stack listens on a local port.
int accountOfLocalPort(int localPort)
{
    return SipSigControl::getInstance()->mapPortToAcct(static_cast<unsigned short>(localPort));
}

} // namespace

SipSigControl* SipSigControl::getInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    if (!g_instance) {
        g_instance = new SipSigControl();
        g_instance->init();
    }
    return g_instance;
}

SipSigControl::SipSigControl() : PThread(true), EventListener("SigControl")
{
    PThread::name = "SipSigControl";
    EventManager::getInstance()->registerEventListener(this);
    SIPStack::setAccountOfLocalPortHook(&accountOfLocalPort);
    SIPDialog::setHoldFlagHooks([](int port, int channel, int bits) { getInstance()->setHoldFlag(port, channel, bits); },
                                [](int port, int channel, int bits) {
                                    getInstance()->clearHoldFlag(port, channel, bits);
                                });
}

void SipSigControl::startOnNetworkReady()
{
    getInstance()->start(PThread::PRIORITY_NORMAL);
}

SipSigControl::~SipSigControl()
{
    EventManager::getInstance()->unregisterEventListener(this);
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    if (g_instance == this)
        g_instance = nullptr;
}

void SipSigControl::init() {}

void SipSigControl::run()
{
    Lock lock(cond.getMutex());
    while (running)
        cond.wait(1);
}

void SipSigControl::processEvent(Event const* event)
{
    if (event->getType() == Event::SYS_EXIT)
        stop();
}

void SipSigControl::stop()
{
    Lock lock(cond.getMutex());
    running = false;
    cond.signal();
}

int SipSigControl::mapPortToAcct(unsigned short localPort)
{
    Lock lock(cond.getMutex());
    for (int account = 0; account < 16; ++account) {
        if (localPort != 0 && accountPort[account] == localPort)
            return account;
    }
    return -1;
}

void SipSigControl::mapAccountPort(int account, unsigned short localPort)
{
    if (account < 0 || account >= 16)
        return;
    Lock lock(cond.getMutex());
    accountPort[account] = localPort;
}

void SipSigControl::setHoldFlag(int port, int channel, int bits)
{
    if (port < 0 || port >= 16 || channel < 0 || channel >= 2)
        return;
    Lock lock(cond.getMutex());
    holdFlag[port][channel] |= bits;
}

void SipSigControl::clearHoldFlag(int port, int channel, int bits)
{
    if (port < 0 || port >= 16 || channel < 0 || channel >= 2)
        return;
    Lock lock(cond.getMutex());
    holdFlag[port][channel] &= ~bits;
}

int SipSigControl::getHoldFlag(int port, int channel)
{
    if (port < 0 || port >= 16 || channel < 0 || channel >= 2)
        return 0;
    Lock lock(cond.getMutex());
    return holdFlag[port][channel];
}
