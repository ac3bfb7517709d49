// The signalling thread: start-up of the stacks and first registrations,
// the once-a-second pass (registration, retries, message-waiting
// subscription, NAT keep-alive, voice-mail LED, STUN check, network change)
// and the shutdown of the stacks; and the set-up of one account's stack
// (address, port, Contact, instance id, NAT Warning text).
//
// The thread's pauses follow the movable clock (ClockWait), so a test lets
// the passes of the loop happen by moving time; stop() ends a pause at once.
#include <sys/eventfd.h>
#include <unistd.h>

#include "SipSigControl.h"

#include "ClockWait.h"
#include "ConfigManager.h"
#include "Lock.h"
#include "NetworkMonitor.h"
#include "SIPAccount.h"
#include "SIPStack.h"
#include "STUN.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Wakes the pause of the signalling thread (one thread per process); made
// once, kept for the life of the process. -1 when none could be made: a
// pause then ends only when its time is over.
int pauseWakeFd()
{
    static int const fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

bool empty(char const* text)
{
    return text == nullptr || text[0] == '\0';
}

// An address kept as two 16-bit halves (the first holds the first two
// bytes, each half's high byte first), as dotted text.
void dotted(unsigned short const* halves, char* out, size_t size)
{
    snprintf(out, size, "%u.%u.%u.%u", halves[0] >> 8, halves[0] & 0xff, halves[1] >> 8, halves[1] & 0xff);
}

bool zero(unsigned short const* halves)
{
    return halves[0] == 0 && halves[1] == 0;
}

bool stunServerSet()
{
    return !empty(ConfigManager::getInstance()->getSTUNServer());
}

} // namespace

void SipSigControl::pause(int seconds)
{
    ClockWait wait(seconds * 1000L);
    int fd = pauseWakeFd();
    for (;;) {
        {
            Lock lock(cond.getMutex());
            if (!running)
                return;
        }
        // A wake left from an earlier stop() only costs one more round.
        if (!wait.readable(fd))
            return;
        uint64_t count = 0;
        if (read(fd, &count, sizeof count) < 0)
            count = 0;
    }
}

void SipSigControl::wakePause()
{
    uint64_t one = 1;
    int fd = pauseWakeFd();
    if (fd >= 0 && write(fd, &one, sizeof one) < 0)
        QV_LOG(WARNING, "SigCtrl::wakePause: cannot wake the thread");
}

void SipSigControl::run()
{
    bool configured[ACCOUNTS] = {};
    startUp(configured);
    long nextStunCheck = 0;
    while (running) {
        pass(configured, nextStunCheck);
        pause(1);
    }
    shutdownStacks();
    QV_LOG(INFO, "SigCtrl::run: SigControl exits");
}

bool SipSigControl::startStack(int i)
{
    SIPStack* stack = validAccount(i) ? sipStack[i].load() : nullptr;
    if (stack == nullptr)
        return false;
    if (!stackStarted[i]) {
        stack->setEndCounter(&stackThreads);
        stackThreads.fetch_add(1);
        stack->start(PThread::PRIORITY_NORMAL);
        stackStarted[i] = true;
    }
    return true;
}

void SipSigControl::shutdownStacks()
{
    for (int i = 0; i < ACCOUNTS; ++i) {
        SIPStack* stack = sipStack[i].exchange(nullptr);
        if (stack == nullptr)
            continue;
        QV_LOG(INFO, "SigCtrl::run: Shutdown SIPStack " << i);
        // Handlers on other threads may still use it: the pointer is gone
        // for new holders, the last holder ends before the shutdown.
        while (stackUsers[i].load() > 0)
            usleep(1000);
        if (stackStarted[i])
            stack->shutdown();  // its thread deletes it
        else
            delete stack;
        stackStarted[i] = false;
    }
    // A stack thread still finishing its last pass may call the hooks this
    // object set (the account of a port, the hold bits): the object is
    // deleted only after the last of them has ended.
    while (stackThreads.load() > 0)
        usleep(1000);
}

void SipSigControl::startUp(bool configured[])
{
    ConfigManager* config = ConfigManager::getInstance();
    pause(1);
    for (int i = 0; i < ACCOUNTS && running; ++i) {
        if (stackSetup(i))
            startStack(i);
    }
    pause(1);
    sipStackReady.store(true);
    for (int i = 0; i < ACCOUNTS; ++i) {
        SIPAccount const& a = *config->getSIPAccountByIndex(i);
        configured[i] = a.getEnabled() && sipStack[i].load() != nullptr && !empty(a.getServerHost()) &&
                        !empty(a.getUserId());
    }
    for (int i = 0; i < ACCOUNTS && running; ++i) {
        SIPAccount const& a = *config->getSIPAccountByIndex(i);
        if (!a.getEnabled() || !a.getEnableFxsPort() || !a.getEnableRegistration() || !configured[i])
            continue;
        if (a.getEnableUnregisterOnReboot())
            performUnRegistration(i);
        performRegistration(i, regExpires[i].load());
        regRetries[i].fetch_add(1);
        pause(1);
    }
    ready.store(true);
    QV_LOG(INFO, "SigCtrl::run: Start-up registrations sent; calls may be placed");
}

void SipSigControl::pass(bool const configured[], long& nextStunCheck)
{
    ConfigManager* config = ConfigManager::getInstance();
    SigCallLines* lines = callLines();
    long now = static_cast<long>(qv_time());
    long uptime = qv_uptime();
    if (linkDown.load())
        return;
    for (int i = 0; i < ACCOUNTS && running; ++i) {
        SIPAccount const& a = *config->getSIPAccountByIndex(i);
        if (!configured[i] || !a.getEnableFxsPort())
            continue;
        SIPStack* stack = sipStack[i].load();
        if (stack == nullptr)
            continue;
        bool registering = a.getEnabled() && a.getEnableRegistration();
        if (registering) {
            // Registration: unregistered, refresh due, or a refresh time
            // implausibly far ahead; no attempt outstanding; retry time
            // reached (or implausibly far ahead).
            long refresh = regRefreshTime[i].load();
            long expires = regExpires[i].load();
            bool fresh = registered[i].load() && uptime < refresh && refresh - uptime <= 2 * expires;
            long retryTime = regRetryTime[i].load();
            bool retryReached =
                uptime >= retryTime || retryTime - uptime > 2L * a.getRegistrationRetryWaitTime();
            if (!fresh && regRetries[i].load() <= 0 && retryReached) {
                regRetries[i].fetch_add(1);
                performRegistration(i, static_cast<int>(expires));
            }
            // Retry: a failed attempt is set up again after regRetryWait
            // passes.
            if (!registered[i].load()) {
                if (regRetries[i].load() >= 1 && regRetries[i].fetch_add(1) + 1 > regRetryWait[i].load()) {
                    stack->setLocalPort(a.getSipPort());
                    if (a.getSIPTransport() == TRANSPORT_TCP || a.getSIPTransport() == TRANSPORT_TLS)
                        stack->closeCachedConnection();
                    stackSetup(i);
                }
            } else {
                regRetries[i].store(0);
            }
        }
        if (registered[i].load() && a.getSubscribeForMWI()) {
            long due = mwiRefreshTime[i].load();
            if (now >= due || due - now > 2 * static_cast<long>(regExpires[i].load())) {
                int tries = mwiRetries[i].fetch_add(1) + 1;
                if (tries < 3)
                    performMWISubscription(i);
                else if (tries > 30)
                    mwiRetries[i].store(0);
            }
        }
        if (registered[i].load() && a.getNATTraversal() >= 1 && now >= keepAliveTime[i].load()) {
            stack->keepAlive();
            keepAliveTime[i].store(static_cast<int32_t>(now + a.getKeepAliveInterval()));
        }
        if (a.getEnabled() && !a.getDisableMWI() && lines->getNewVMCount(i) >= 1 &&
            (registered[i].load() || !a.getEnableRegistration()))
            lines->flashLED(i);
    }
    if (now >= nextStunCheck && stunServerSet()) {
        nextStunCheck = now + 30;
        STUN::getInstance()->checkPublicIP();
    }
    if (ipChanged.load() && lines->isBusy()) {
        if (!networkChangeWaits)
            QV_LOG(INFO, "SigCtrl::run: Network changed; the stacks are set up again once no port is busy");
        networkChangeWaits = true;
    } else if (ipChanged.load()) {
        for (int i = 0; i < ACCOUNTS; ++i) {
            if (!configured[i])
                continue;
            stackSetup(i);
            if (config->getSIPAccountByIndex(i)->getEnableUnregisterOnReboot())
                performUnRegistration(i);
        }
        ipChanged.store(false);
        if (networkChangeWaits)
            QV_LOG(INFO, "SigCtrl::run: No port is busy; the stacks are set up again after the network change");
        networkChangeWaits = false;
    }
}

bool SipSigControl::stackSetup(int i)
{
    if (!validAccount(i))
        return false;
    SIPStack* stack = sipStack[i].load();
    if (stack == nullptr)
        return false;
    if (ipChanged.load())
        stack->rebindSocketAddress();
    SIPAccount const& a = *ConfigManager::getInstance()->getSIPAccountByIndex(i);
    unsigned short port = stack->getLocalPort();
    long uptime = qv_uptime();

    registered[i].store(false);
    regRetries[i].store(0);
    regRetryWait[i].store(a.getRegistrationRetryWaitTime());
    regRefreshTime[i].store(0);
    regBindingExpiry[i].store(0);
    if (regRetryTime[i].load() < uptime)
        regRetryTime[i].store(static_cast<int32_t>(uptime));

    NetworkMonitor* monitor = NetworkMonitor::getInstance();
    unsigned short address[2];
    memcpy(address, monitor->getMyWANIPAddr().half, sizeof address);
    bool stun = a.getNATTraversal() == 1 && stunServerSet();
    if (stun) {
        if (a.getSIPTransport() == TRANSPORT_UDP) {
            unsigned short mapped = 0;
            // A running stack reads its socket itself: its loop hands the
            // answer to the check and handles the SIP datagrams meanwhile.
            if (stackStarted[i])
                STUN::getInstance()->checkIPAndPortOfReadSocket(stack->getSocket(), address, mapped);
            else
                STUN::getInstance()->checkIPAndPort(stack->getSocket(), stack->getLocalPort(), address, mapped);
            port = mapped;
        } else {
            memcpy(address, STUN::getInstance()->getPublicIP(), sizeof address);
        }
        if (port == 0)
            port = stack->getLocalPort();
        if (zero(address))
            memcpy(address, monitor->getMyWANIPAddr().half, sizeof address);
    }

    char addressText[16];
    dotted(address, addressText, sizeof addressText);
    char const* host = !empty(a.getNatIP()) ? a.getNatIP() : addressText;
    stack->setHost(host);
    stack->setPort(port);

    char contact[TEXT_SIZE];
    int n = snprintf(contact, sizeof contact, "<sip:%s@%s:%u", stack->getUserId(), host, static_cast<unsigned>(port));
    auto append = [&](char const* text) {
        if (n >= 0 && static_cast<size_t>(n) < sizeof contact)
            n += snprintf(contact + n, sizeof contact - static_cast<size_t>(n), "%s", text);
    };
    if (a.getSIPTransport() == TRANSPORT_TCP)
        append(";transport=tcp");
    else if (a.getSIPTransport() == TRANSPORT_TLS)
        append(";transport=tls");
    if (a.getUseTelUri() == SIPAccount::URI_SIP_USER_PHONE && a.getSpecialFeature() != SIPAccount::SF_114)
        append(";user=phone");
    append(">");
    stack->setContact(contact);

    if (a.getSupportSIPInstanceID()) {
        unsigned char const* mac = monitor->getMyWANMacAddr();
        char instance[128];
        snprintf(instance, sizeof instance,
                 "reg-id=%d;+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-%2.2X%2.2X%2.2X%2.2X%2.2X%2.2X>\"", i + 1,
                 mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        stack->setInstanceId(instance);
    }
    if (stun) {
        std::string warning = std::string("399 ") + stack->getHost() + " \"Detected NAT type is " +
                              STUN::getNATType(STUN::getInstance()->getType()) + "\"";
        stack->setSTUNMessage(warning.c_str());
    }
    return true;
}
