// SIP signalling control: the singleton, the per-account stacks built at
// start, the event dispatch, the registration status keys, the hold bits
// and the ring timer slots. The thread is in SipSigControlThread.cpp,
// registration in SipSigControlRegistration.cpp.
#include "SipSigControl.h"

#include "ConfigManager.h"
#include "Event.h"
#include "EventManager.h"
#include "Lock.h"
#include "NewTimer.h"
#include "SIPAccount.h"
#include "SIPDialog.h"
#include "SIPStack.h"
#include "SigEvents.h"
#include "Timer.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <cstdio>
#include <mutex>

namespace {

// Creation and destruction of the singleton. The lock is recursive: a SIP
// stack built during init() may ask for the account of its port on the
// same thread, and gets the object being set up.
std::recursive_mutex g_instanceMutex;
// Written only with g_instanceMutex held (getInstance, installInstance, the destructor) but read
// without it, so the port hook, the hold hooks and isReady() never wait for a thread that is busy
// setting the object up.
std::atomic<SipSigControl*> g_instance{nullptr};
// The thread was started: the object deletes itself when it ends.
std::atomic<bool> g_started{false};

// Call control's side of the lines; NoCallLines until main sets it.
class NoCallLines : public SigCallLines {
public:
    // These answers describe a line on which nothing happens. With them SigTransfer::run finds the
    // held line at 0, its CALL_IDLE, and so neither marks it as transferred nor arms the clean-up
    // timer, and with the phone on hook it plays no tone.
    bool isBusy() override { return false; }
    bool isPhoneOffHook(int) override { return false; }
    int getStatus(int, int) override { return 0; }
    int getNewVMCount(int) override { return 0; }
    void setNewVMCount(int, int) override {}
    void setMWI(int, bool) override {}
    void flashLED(int) override {}
    void setSrtpStatusAndKey(int, int, int, char const*) override {}
    int getSrtpStatus(int, int) override { return 0; }
    char const* getSrtpKey(int, int) override { return nullptr; }
    bool getFullCodecSupport(int, int) override { return true; }
    void stopEarlyMedia(int, int) override {}
    void setDTMFMethodNegotiated(int, int, int) override {}
    void putDialledNumber(int, char const*) override {}
};

// One shared object is enough because it has no state. callLines() falls back to it while
// g_callLines is null, so callers can use the result without a null check.
NoCallLines g_noCallLines;
std::atomic<SigCallLines*> g_callLines{nullptr};

// The SIP stack's hooks: the account whose stack listens on a local port,
// and the hold bits its ACK handler changes. They never create the object:
// a stack thread that outlives it (shutting down) gets no account.
int accountOfLocalPort(int localPort)
{
    SipSigControl* instance = g_instance.load();
    // The range is checked before the narrowing cast: 70596 would otherwise wrap to 5060 (70596 -
    // 65536) and be matched to the account that listens there.
    if (instance == nullptr || localPort <= 0 || localPort > 0xFFFF)
        return -1;
    return instance->mapPortToAcct(static_cast<unsigned short>(localPort));
}

void setHoldBits(int port, int channel, int bits)
{
    // The pointer is read once into a local, so the test and the call use the same value even if
    // the destructor clears g_instance in between.
    if (SipSigControl* instance = g_instance.load())
        instance->setHoldFlag(port, channel, bits);
}

void clearHoldBits(int port, int channel, int bits)
{
    if (SipSigControl* instance = g_instance.load())
        instance->clearHoldFlag(port, channel, bits);
}

// Null and "" both count as not configured; buildStack leaves out the settings that are empty in
// this sense.
bool empty(char const* text)
{
    return text == nullptr || text[0] == '\0';
}

} // namespace

// ---------------------------------------------------------------------------
// Life

SipSigControl* SipSigControl::getInstance()
{
    // Fast path: once the object is published, callers take no lock.
    SipSigControl* instance = g_instance.load();
    if (instance != nullptr)
        return instance;
    std::lock_guard<std::recursive_mutex> guard(g_instanceMutex);
    // Read again under the lock, since another thread may have created the object while this one
    // waited for the mutex.
    instance = g_instance.load();
    if (instance == nullptr) {
        instance = new SipSigControl();
        // Must come before init(). A nested getInstance() on this thread passes the recursive
        // lock, and if the pointer were still null it would build a second object and run init()
        // on that.
        g_instance.store(instance);
        instance->init();
    }
    return instance;
}

// Never creates the object, unlike getInstance(); the result is null before the first creation and
// after the destruction, so callers must check it.
SipSigControl* SipSigControl::existingInstance()
{
    return g_instance.load();
}

void SipSigControl::deleteInstance()
{
    std::lock_guard<std::recursive_mutex> guard(g_instanceMutex);
    SipSigControl* instance = g_instance.load();
    // Once startOnNetworkReady() has run, this does nothing: the object then belongs to its own
    // thread, and a delete here would be a second one.
    if (instance == nullptr || g_started.load())
        return;
    // Off the bus before the destruction begins: the bus's thread may be
    // dispatching to it (a virtual call), and unregistering waits for that
    // dispatch to end.
    EventManager::getInstance()->unregisterEventListener(instance);
    // Done while the object is still whole, because the destructor does not touch the stacks.
    instance->shutdownStacks();
    delete instance;
}

// Puts a ready-made object in the singleton's place without running init(), so no stacks are built
// here. It refuses null and refuses when an instance is already there; on false nothing has
// changed and the object stays with the caller.
bool SipSigControl::installInstance(SipSigControl* instance, bool ready, bool stackReady)
{
    std::lock_guard<std::recursive_mutex> guard(g_instanceMutex);
    if (instance == nullptr || g_instance.load() != nullptr)
        return false;
    // Both flags are set before the pointer is published, so a thread that sees the new instance
    // also sees its flags.
    instance->ready.store(ready);
    instance->sipStackReady.store(stackReady);
    g_instance.store(instance);
    return true;
}

void SipSigControl::startOnNetworkReady()
{
    SipSigControl* instance = getInstance();
    // Set before the thread starts, so that there is no moment at which the thread runs while
    // deleteInstance() still believes it may delete the object.
    g_started.store(true);
    instance->start(PThread::PRIORITY_NORMAL);
}

bool SipSigControl::isReady()
{
    SipSigControl* instance = g_instance.load();
    // False both without an object and while the object is not ready; asking does not create it.
    return instance != nullptr && instance->ready.load();
}

bool SipSigControl::isSipStackReady()
{
    SipSigControl* instance = g_instance.load();
    return instance != nullptr && instance->sipStackReady.load();
}

void SipSigControl::setCallLines(SigCallLines* lines)
{
    g_callLines.store(lines);
}

SigCallLines* SipSigControl::callLines()
{
    SigCallLines* lines = g_callLines.load();
    return lines != nullptr ? lines : &g_noCallLines;
}

SipSigControl::SipSigControl()
{
    PThread::name = "SipSigControl";
    // Read once, so that every account starts with the same retry time.
    long uptime = qv_uptime();
    ConfigManager* config = ConfigManager::getInstance();
    for (int i = 0; i < ACCOUNTS; ++i) {
        sipStack[i].store(nullptr);
        stackUsers[i].store(0);
        registered[i].store(false);
        regRefreshTime[i].store(0);
        // Only a first value: init() replaces it with the interval from the account's record.
        regExpires[i].store(DEFAULT_REG_EXPIRES);
        regRetries[i].store(0);
        regRetryWait[i].store(config->getSIPAccountByIndex(i)->getRegistrationRetryWaitTime());
        regRetryTime[i].store(static_cast<int32_t>(uptime));
        regBindingExpiry[i].store(0);
        stackStarted[i] = false;
        mwiRefreshTime[i].store(0);
        mwiRetries[i].store(0);
        keepAliveTime[i].store(0);
        callWaitingOff[i].store(false);
    }
    for (int p = 0; p < PORTS; ++p) {
        for (int c = 0; c < CHANNELS; ++c) {
            rtpNetPort[p][c].store(0);
            holdFlag[p][c].store(0);
            // A null slot means that no timer is armed. The slots must be null before the first
            // arm or cancel, which look at the old content.
            ringTimer[p][c] = nullptr;
            xferCleanupTimer[p][c] = nullptr;
            sessionRefreshTimer[p][c] = nullptr;
        }
        mwiTimer[p] = nullptr;
        faxRxWaitDISTimer[p] = nullptr;
    }
    ipChanged.store(false);
    linkDown.store(false);
    ready.store(false);
    sipStackReady.store(false);
    // The hooks are plain functions that go through g_instance, so installing them here is
    // harmless before the object is published: until then they report no account and change no
    // hold bits.
    SIPStack::setAccountOfLocalPortHook(&accountOfLocalPort);
    SIPDialog::setHoldFlagHooks(&setHoldBits, &clearHoldBits);
}

SipSigControl::~SipSigControl()
{
    // Comes first, while the slots and their guards still exist.
    cancelAllTimers();
    // No event reaches the object after this: it leaves the bus. The stacks
    // are not deleted here: a started stack deletes itself when its thread
    // ends on shutdown.
    EventManager::getInstance()->unregisterEventListener(this);
    std::lock_guard<std::recursive_mutex> guard(g_instanceMutex);
    // An object that was never published must not clear the entry of the one that is. Resetting
    // g_started as well lets a later instance be removed by deleteInstance() until its own thread
    // is started.
    if (g_instance.load() == this) {
        g_instance.store(nullptr);
        g_started.store(false);
    }
}

// ---------------------------------------------------------------------------
// Stacks

char* SipSigControl::proxyAddressText(char* out, size_t size, char const* host, unsigned short port,
                                      TRANSPORT transport)
{
    if (host == nullptr)
        host = "";
    // 5060 is the default SIP port for UDP and TCP, so it is left out there. UDP with 5060 gives
    // "host", UDP with 5080 gives "host:5080", and TLS with 5060 gives "host:5060", because the
    // default for TLS is 5061.
    if ((transport == TRANSPORT_UDP || transport == TRANSPORT_TCP) && port == 5060)
        snprintf(out, size, "%s", host);
    else
        snprintf(out, size, "%s:%u", host, static_cast<unsigned>(port));
    return out;
}

char* SipSigControl::proxyRouteText(char* out, size_t size, char const* host, unsigned short port)
{
    // Unlike proxyAddressText this always writes the port, even 5060.
    snprintf(out, size, "<sip:%s:%u>", host != nullptr ? host : "", static_cast<unsigned>(port));
    return out;
}

char* SipSigControl::obpRouteText(char* out, size_t size, char const* host, unsigned short port)
{
    // The lr parameter marks the outbound proxy as a loose router (RFC 3261): requests keep their
    // own target and pass through it by way of the Route header.
    snprintf(out, size, "<sip:%s:%u;lr>", host != nullptr ? host : "", static_cast<unsigned>(port));
    return out;
}

char* SipSigControl::displayNameText(char* out, size_t size, char const* displayName)
{
    // No name gives an empty text rather than a pair of quotes, which would be an empty display
    // name in the header.
    if (empty(displayName))
        snprintf(out, size, "%s", "");
    else
        snprintf(out, size, "\"%s\"", displayName);
    return out;
}

void SipSigControl::init()
{
    ConfigManager* config = ConfigManager::getInstance();
    for (int i = 0; i < ACCOUNTS; ++i) {
        SIPAccount const& record = *config->getSIPAccountByIndex(i);
        // The interval and the registration state are set before the group test below, so
        // followers get them too although they have no stack.
        regExpires[i].store(record.getRegistrationInterval());
        setRegistered(i, false);
        // A group is the leader's account number counted from 1, and 0 means no group. With group
        // 1, account 0 is the leader (1 == 0 + 1) and gets a stack, while account 1 is a follower
        // (1 != 2) and its sipStack entry stays null.
        int group = config->getHuntingGroup(i);
        if (group != 0 && group != i + 1)
            continue;  // a follower: its calls use the leader's stack
        buildStack(i, record);
        // SRTP keys travel in the offers' a=crypto lines: in the clear
        // unless the signalling itself is protected.
        if (record.getSrtpMode() != SIPAccount::SRTP_OFF && record.getSIPTransport() != TRANSPORT_TLS)
            QV_LOG(WARNING, "SigCtrl::init: account " << i << " sends its SRTP keys over "
                                                      << (record.getSIPTransport() == TRANSPORT_TCP ? "TCP" : "UDP")
                                                      << " in the clear; use TLS to protect them");
    }
}

void SipSigControl::buildStack(int i, SIPAccount const& record)
{
    SIPStack* stack = new SIPStack(record.getSipPort());
    // Transport and TOS are set before the stack's init(); the remaining settings follow after it.
    stack->setSIPTransport(record.getSIPTransport());
    stack->setIPTOS(record.getIPTOS());
    stack->init();
    // Published before the settings: a stack is not started before the
    // signalling thread runs, so nothing reads its settings yet.
    sipStack[i].store(stack);

    char proxyAddress[TEXT_SIZE];
    char proxyRoute[TEXT_SIZE];
    char text[TEXT_SIZE];
    char const* host = record.getServerHost();
    proxyAddressText(proxyAddress, sizeof proxyAddress, host, record.getServerPort(), record.getSIPTransport());
    proxyRouteText(proxyRoute, sizeof proxyRoute, host, record.getServerPort());
    // A complete account has an enabled port, a server and a user id. Only such an account gets
    // its password and authentication id below; the others get whatever part of the settings is
    // present.
    bool complete = record.getEnableFxsPort() && !empty(host) && !empty(record.getUserId());
    char const* obpHost = record.getOutboundProxyHost();

    // The proxy depends on the host alone, so a disabled port or a missing user id does not keep
    // it from being set.
    if (complete || !empty(host)) {
        stack->setProxyUrl(proxyAddress);
        stack->setProxy(proxyRoute);
    }
    if (!empty(obpHost))
        stack->setObpUrl(obpRouteText(text, sizeof text, obpHost, record.getOutboundProxyPort()));
    if (complete) {
        stack->setUserId(record.getUserId());
        stack->setAuthId(record.getAuthId());
        stack->setPassword(record.getPassword());
    } else if (!empty(record.getUserId())) {
        // An incomplete account still gets its user id, but no authentication id, password or DNS
        // SRV setting.
        stack->setUserId(record.getUserId());
    }
    stack->setName(displayNameText(text, sizeof text, record.getDisplayName()));
    stack->setUseTelUri(record.getUseTelUri());
    if (complete)
        stack->setUseDNSSRV(record.getUseDNSSRV());
    stack->setSpecialFeature(record.getSpecialFeature());
    if (!empty(record.getProxyRequire()))
        stack->setProxyRequire(record.getProxyRequire());

    stack->setEnable100rel(record.getEnable100rel());
    stack->setValidateMessage(record.getValidateIncomingMessage());
    stack->setRemoveObpFromRoute(record.getRemoveObpFromRoute());
    stack->setT1(record.getT1());
    stack->setT2(record.getT2());
    stack->setCompactHeader(record.getCompactHeader());
    stack->setAllowSipFromProxyOnly(record.getAllowSipFromProxyOnly());
}

SipSigControl::HeldStack::HeldStack(SipSigControl const& control, int account) : users(nullptr), stack(nullptr)
{
    // Both members stay null for an account out of range, so the holder is empty and its
    // destructor counts nothing down.
    if (!validAccount(account))
        return;
    // Counted before the pointer is read: a shutdown that takes the pointer
    // away after this read sees the count and waits for it.
    users = &control.stackUsers[account];
    users->fetch_add(1);
    stack = control.sipStack[account].load();
    if (stack == nullptr) {
        // No stack, so nothing to keep alive: the count is given back at once, and users is
        // cleared so that the destructor does not give it back a second time.
        users->fetch_sub(1);
        users = nullptr;
    }
}

SipSigControl::HeldStack::~HeldStack()
{
    // users is non-null only while this holder owns one count. When the last holder of an account
    // goes, a shutdown waiting on that count can go on.
    if (users != nullptr)
        users->fetch_sub(1);
}

// Returns the bare pointer without counting a user, so it does not hold off a shutdown. Code that
// works with the stack for longer should use holdSipStack().
SIPStack* SipSigControl::getSipStack(int account) const
{
    return validAccount(account) ? sipStack[account].load() : nullptr;
}

// This getter and the ones below each read one atomic value; values from two calls need not belong
// to the same moment. An account out of range reads as 0.
int SipSigControl::getRegExpires(int account) const
{
    return validAccount(account) ? regExpires[account].load() : 0;
}

int SipSigControl::getRegRetries(int account) const
{
    return validAccount(account) ? regRetries[account].load() : 0;
}

int SipSigControl::getRegRetryWait(int account) const
{
    return validAccount(account) ? regRetryWait[account].load() : 0;
}

long SipSigControl::getRegRetryTime(int account) const
{
    return validAccount(account) ? regRetryTime[account].load() : 0;
}

long SipSigControl::getRegRefreshTime(int account) const
{
    return validAccount(account) ? regRefreshTime[account].load() : 0;
}

long SipSigControl::getMwiRefreshTime(int account) const
{
    return validAccount(account) ? mwiRefreshTime[account].load() : 0;
}

int SipSigControl::mapPortToAcct(unsigned short localSipPort)
{
    if (localSipPort == 0)
        return -1;
    for (int i = 0; i < ACCOUNTS; ++i) {
        // Each stack is held only for the comparison, so it cannot go away between the null test
        // and getLocalPort(). Followers of a hunting group have no stack and are passed over, so a
        // shared port yields the leader's index. The first match wins.
        HeldStack stack = holdSipStack(i);
        if (stack && stack->getLocalPort() == localSipPort)
            return i;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Thread control

void SipSigControl::stop()
{
    {
        // running changes under the condition's own mutex: a thread that tests it under that mutex
        // before waiting cannot miss the signal. The block ends the lock before wakePause() is
        // called.
        Lock lock(cond.getMutex());
        running = false;
        cond.signal();
    }
    wakePause();
}

// ---------------------------------------------------------------------------
// Registration state

bool SipSigControl::validAccount(int account)
{
    // Guards every access to the per-account arrays in this file that takes its index from a
    // caller.
    return account >= 0 && account < ACCOUNTS;
}

bool SipSigControl::getRegistered(int account) const
{
    return validAccount(account) && registered[account].load();
}

void SipSigControl::setRegistered(int account, bool state)
{
    if (!validAccount(account))
        return;
    // Stored before the scan below, so that the account's new state counts in the summary.
    registered[account].store(state);
    ConfigManager* config = ConfigManager::getInstance();
    config->set(account, state ? "Registered" : "Not Registered", 1);
    // The summary key is "Yes" while at least one account is registered: if account 1 drops out
    // and account 0 is still registered, it stays "Yes". The loop ends at the first one found.
    bool any = false;
    for (int i = 0; i < ACCOUNTS && !any; ++i)
        any = registered[i].load();
    config->set(":210", any ? "Yes" : "No", false);
}

// ---------------------------------------------------------------------------
// Hold bits

bool SipSigControl::validLine(int port, int channel)
{
    return port >= 0 && port < PORTS && channel >= 0 && channel < CHANNELS;
}

void SipSigControl::setHoldFlag(int port, int channel, int bits)
{
    // The bits are added in one atomic step, because stack threads change them through the hooks
    // while other threads may do the same. With 1 already set, setting 2 gives 3. Only the low
    // eight bits count.
    if (validLine(port, channel))
        holdFlag[port][channel].fetch_or(static_cast<uint8_t>(bits));
}

void SipSigControl::clearHoldFlag(int port, int channel, int bits)
{
    // The inverted mask keeps the other bits: clearing 1 from 3 computes 3 & 0xFE and leaves 2.
    if (validLine(port, channel))
        holdFlag[port][channel].fetch_and(static_cast<uint8_t>(~bits));
}

void SipSigControl::resetHoldFlag(int port, int channel)
{
    // Drops all bits at once, whoever set them, where clearHoldFlag removes only the ones it is
    // given.
    if (validLine(port, channel))
        holdFlag[port][channel].store(0);
}

int SipSigControl::getHoldFlag(int port, int channel) const
{
    return validLine(port, channel) ? holdFlag[port][channel].load() : 0;
}

// ---------------------------------------------------------------------------
// Ring timer slots

void SipSigControl::setRingTimer(int port, int channel, Timer* timer)
{
    if (validLine(port, channel))
        ringTimerSlots.arm(ringTimer[port][channel], timer);
}

bool SipSigControl::cancelRingTimer(int port, int channel)
{
    // The range test comes first and short-circuits, so a bad line never indexes the array and
    // simply gives false. The methods below rely on the same order.
    return validLine(port, channel) && ringTimerSlots.cancel(ringTimer[port][channel]);
}

bool SipSigControl::releaseRingTimer(int port, int channel, Timer const* timer)
{
    return validLine(port, channel) && ringTimerSlots.release(ringTimer[port][channel], timer);
}

bool SipSigControl::hasRingTimer(int port, int channel)
{
    return validLine(port, channel) && ringTimerSlots.armed(ringTimer[port][channel]);
}

bool SipSigControl::hasMwiTimer(int port)
{
    // MWI timers exist per port, not per line, so validLine() does not fit and the port is checked
    // here.
    return port >= 0 && port < PORTS && mwiTimerSlots.armed(mwiTimer[port]);
}

// Three kinds of timer are kept per line and two per port. A new kind has to be added here too,
// since the destructor relies on this method to leave none armed.
void SipSigControl::cancelAllTimers()
{
    for (int p = 0; p < PORTS; ++p) {
        for (int c = 0; c < CHANNELS; ++c) {
            ringTimerSlots.cancel(ringTimer[p][c]);
            xferCleanupTimerSlots.cancel(xferCleanupTimer[p][c]);
            sessionRefreshTimerSlots.cancel(sessionRefreshTimer[p][c]);
        }
        mwiTimerSlots.cancel(mwiTimer[p]);
        faxRxWaitDISTimerSlots.cancel(faxRxWaitDISTimer[p]);
    }
}

// ---------------------------------------------------------------------------
// Event dispatch

SipSigControl::Handler SipSigControl::handlerOf(int type)
{
    // Maps an event type to the method that handles it; null means that signalling control ignores
    // the type. A new event needs only a case here and a handler with the common signature.
    switch (type) {
    case Event::SYS_EXIT:
        return &SipSigControl::processSysExit;
    case Event::PHONE_FLASH:
        return &SipSigControl::processPhoneFlash;
    // The four detections share one handler, which receives the event itself and can tell them
    // apart by its type.
    case Event::PHONE_FAX_TX_DETECTED:
    case Event::PHONE_FAX_RX_DETECTED:
    case Event::PHONE_MODEM_DETECTED:
    case Event::PHONE_FAX_RX_CED_DETECTED:
        return &SipSigControl::processSigFaxModem;
    case Event::CALL_STARTED:
        return &SipSigControl::processCallStarted;
    case Event::CALL_BUSY:
        return &SipSigControl::processCallBusy;
    case Event::CALL_CANCELLED:
        return &SipSigControl::processCallCancelled;
    case Event::CALL_TRANSFER:
        return &SipSigControl::processCallTransfer;
    case Event::CALL_COMPLETED:
        return &SipSigControl::processCallCompleted;
    case Event::CALL_TRANSFER_FAILED:
        return &SipSigControl::processCallTransferFailed;
    case Event::CALL_FAILED_IN_COMM:
        return &SipSigControl::processCallFailedInComm;
    case Event::SIG_REGISTERED:
        return &SipSigControl::processSigRegistered;
    case Event::SIG_SUBSCRIBED:
        return &SipSigControl::processSigSubscribed;
    case Event::SIG_REMOTE_CONNECT:
        return &SipSigControl::processSigRemoteConnect;
    case Event::SIG_REMOTE_RECONNECT:
        return &SipSigControl::processSigRemoteReconnect;
    case Event::SIG_REMOTE_UPDATE:
        return &SipSigControl::processSigRemoteUpdate;
    case Event::SIG_DTMF:
        return &SipSigControl::processSigDTMF;
    case Event::SIG_DIALOG_REPLACES:
        return &SipSigControl::processSigDialogReplaces;
    case Event::SIG_MWI:
        return &SipSigControl::processSigMwi;
    case Event::SIG_MIN_EXPIRES:
        return &SipSigControl::processSigMinExpires;
    case Event::NET_PUBLIC_IP_CHANGE:
        return &SipSigControl::processNetPublicIpChange;
    case Event::NET_WAN_LINK_DOWN:
        return &SipSigControl::processNetWanLinkDown;
    case Event::NET_WAN_LINK_UP:
        return &SipSigControl::processNetWanLinkUp;
    case Event::NETWORK_CONNECTIVITY_UP:
        return &SipSigControl::processNetworkConnectivityUp;
    case Event::SIG_FAILOVER:
        // Goes through a small adapter, because processSigFailover takes a fourth argument and so
        // does not fit the Handler type.
        return &SipSigControl::processSigFailoverEvent;
    case Event::PHONE_FAX_SILENCE_DETECTED:
        return &SipSigControl::processPhoneFaxSilenceDetected;
    case Event::PHONE_FAX_END:
        return &SipSigControl::processPhoneFaxEnd;
    default:
        return nullptr;
    }
}

void SipSigControl::processEvent(Event const* event)
{
    dispatchEvent(event);
}

bool SipSigControl::dispatchEvent(Event const* event)
{
    // A null event is accepted and ignored. The result is true on every path, so it does not tell
    // whether a handler was found.
    if (event == nullptr)
        return true;
    Handler handler = handlerOf(event->getType());
    // The handler runs directly on the calling thread, so the dispatch lasts as long as the
    // handler does.
    if (handler != nullptr)
        (this->*handler)(event, event->getPort(), event->getChannel());
    return true;
}

void SipSigControl::processSysExit(Event const*, int, int)
{
    // Only asks the thread to end; it does not wait for it, so the dispatching thread is not held
    // up by the shutdown.
    stop();
}

void SipSigControl::processCallStarted(Event const*, int port, int channel)
{
    // A call that has started no longer rings, so its ring timer must not fire into it. Without an
    // armed timer or with a line out of range this changes nothing.
    cancelRingTimer(port, channel);
}

void SipSigControl::processNetPublicIpChange(Event const*, int, int)
{
    // Only the flag is set here; no stack is touched during the dispatch. Several changes in a row
    // merge into one set flag.
    ipChanged.store(true);
}

void SipSigControl::processNetWanLinkDown(Event const*, int, int)
{
    linkDown.store(true);
}

void SipSigControl::processNetWanLinkUp(Event const*, int, int)
{
    // Set before linkDown is cleared, so that a thread which sees the link come back also finds
    // the address change pending. The address may have changed while the link was down.
    ipChanged.store(true);
    linkDown.store(false);
}

void SipSigControl::processNetworkConnectivityUp(Event const*, int, int)
{
    ipChanged.store(true);
}

void SipSigControl::processSigFailoverEvent(Event const* event, int port, int channel)
{
    // The cast holds because handlerOf() sends only SIG_FAILOVER events here; mapping another type
    // to this method would make it read the wrong object.
    processSigFailover(event, port, channel, static_cast<EventSigFailover const*>(event)->getIsRegisterRequest());
}

