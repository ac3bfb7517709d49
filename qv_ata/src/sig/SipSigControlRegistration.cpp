// Registration and failover: REGISTER and un-REGISTER sent by the
// signalling thread and waited for, the refresh time of a granted
// registration, a registrar's Min-Expires, the switch between primary and
// failover server, and the published registration state.
//
// A refresh of a live binding keeps the account registered while it is
// outstanding: it becomes unregistered only on a final failure of the
// refresh or when the binding the registrar granted has run out, so calls
// are not refused while the registrar still holds the binding.
//
// Numbers from the registrar are checked: a negative grant counts as none,
// and a Min-Expires that is not a positive number is ignored (taken, it
// would make the next REGISTER remove the binding).
#include "SipSigControl.h"

#include "ConfigManager.h"
#include "SIPAccount.h"
#include "SIPClientTransaction.h"
#include "SIPDialog.h"
#include "SIPRequest.h"
#include "SIPStack.h"
#include "SigEvents.h"
#include "dbgstream.h"
#include "qv_root.h"

#include <cstring>

namespace {

bool empty(char const* text)
{
    return text == nullptr || text[0] == '\0';
}

bool same(char const* a, char const* b)
{
    return strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

} // namespace

int SipSigControl::registrationRefreshInterval(int granted, int ownExpires, SIPAccount::SPECIAL_FEATURE feature)
{
    int b;
    if (feature == SIPAccount::SF_119) {
        b = granted <= 10 ? ownExpires : granted;
        return b - b / 10;
    }
    if (granted == 0)
        b = ownExpires;
    else if (granted >= 1 && granted <= 29)
        b = 30;
    else
        b = granted;
    return b <= 1200 ? b / 2 : b - 600;
}

int SipSigControl::sendAndWait(SIPStack* stack, SIPRequest* request, int& status, int& retryAfter, char const* what,
                               int account, int retries, int retryWait, bool* granted)
{
    SIPClientTransaction* t = stack->createTransaction();
    t->lock();
    t->sendRequest(request);
    delete request;
    status = -1;
    retryAfter = 0;
    int r;
    do {
        r = t->waitForResponse(status, retryAfter);
        QV_LOG(INFO, "SigCtrl::" << what << ": Transaction got code " << r << " status " << status << " account "
                                 << account << " retries " << retries << " retry wait " << retryWait);
    } while (r == 0 && status < 200);
    if (granted != nullptr) {
        // A 2xx grants a binding only with a Contact in it.
        stack->lock();
        osip_message_t* last = t->getLastResponse();
        *granted = r == 0 && status >= 200 && status < 300 && last != nullptr &&
                   osip_list_size(&last->contacts) > 0;
        stack->unlock();
    }
    t->unlock();
    return r;
}

void SipSigControl::performRegistration(int i, int expires)
{
    if (!validAccount(i))
        return;
    HeldStack held = holdSipStack(i);
    SIPStack* stack = held.get();
    if (stack == nullptr)
        return;
    SIPAccount const& a = *ConfigManager::getInstance()->getSIPAccountByIndex(i);
    char primary[TEXT_SIZE];
    char failover[TEXT_SIZE];
    proxyAddressText(primary, sizeof primary, a.getServerHost(), a.getServerPort(), a.getSIPTransport());
    proxyAddressText(failover, sizeof failover, a.getFailoverServerHost(), a.getFailoverServerPort(),
                     a.getSIPTransport());
    if (registered[i].load() && !empty(a.getFailoverServerHost()) && same(stack->getProxyUrl(), failover) &&
        a.getPreferPrimaryOverFailoverServer())
        stack->setProxyUrl(primary);

    SIPRequest* request = stack->createRegisterRequest(expires);
    long uptime = qv_uptime();
    bool liveRefresh = registered[i].load() && uptime < regBindingExpiry[i].load();
    if (!liveRefresh)
        setRegistered(i, false);
    regRefreshTime[i].store(0);
    if (request == nullptr) {
        if (liveRefresh)
            setRegistered(i, false);
        return;
    }

    int status = -1;
    int retryAfter = 0;
    int configuredWait = a.getRegistrationRetryWaitTime();
    bool granted = false;
    int r = sendAndWait(stack, request, status, retryAfter, "performRegistration", i, regRetries[i].load(),
                        configuredWait, &granted);
    uptime = qv_uptime();
    regRetryTime[i].store(static_cast<int32_t>(r == 0 ? uptime : uptime + configuredWait));
    if (status == 403 || (status >= 300 && retryAfter > 0))
        regRetries[i].store(1);
    // A granted 2xx is no failed attempt: the pass that sent it must not
    // count it toward the retry and set the stack up again while
    // SIG_REGISTERED is still on its way to the main thread (that would undo
    // the registration the event then marks). A 2xx without Contact is
    // counted like a failure (below).
    if (granted)
        regRetries[i].store(0);
    regRetryWait[i].store(retryAfter > 0 ? retryAfter : configuredWait);
    // A refresh that ended without a 2xx ends the registration (a 2xx is
    // followed by SIG_REGISTERED). So does a 2xx without Contact: the stack
    // posts no SIG_REGISTERED for it and no refresh time is set, so the
    // account, left registered, would send a REGISTER on every pass; it is
    // retried like a failure instead.
    if (liveRefresh && !granted)
        setRegistered(i, false);
    if (r == 0 && status >= 200 && status < 300 && !granted)
        QV_LOG(INFO, "SigCtrl::performRegistration: account " << i << " got " << status
                                                              << " without Contact; not registered");
}

void SipSigControl::performUnRegistration(int i)
{
    if (!validAccount(i))
        return;
    HeldStack held = holdSipStack(i);
    SIPStack* stack = held.get();
    if (stack == nullptr)
        return;
    SIPRequest* request = stack->createUnRegisterRequest();
    setRegistered(i, false);
    regRefreshTime[i].store(0);
    regBindingExpiry[i].store(0);
    if (request == nullptr)
        return;
    SIPClientTransaction* t = stack->createTransaction();
    t->lock();
    t->sendRequest(request);
    delete request;
    int status = -1;
    int retryAfter = 0;
    int r;
    do {
        r = t->waitForResponse(status, retryAfter);
        QV_LOG(INFO, "SigCtrl::performUnRegistration: Unregister transaction got code " << r << " status "
                                                                                           << status);
    } while (r == 0 && status < 200);
    t->unlock();
}

void SipSigControl::processSigRegistered(Event const* event, int, int)
{
    auto const* e = static_cast<EventSigRegistered const*>(event);
    int i = mapPortToAcct(e->getNetPort());
    if (i < 0)
        return;
    SIPAccount const& a = *ConfigManager::getInstance()->getSIPAccountByIndex(i);
    int granted = e->getExpires();
    // A negative grant is no grant: read as none (the own interval), it
    // neither makes the refresh due at once nor ends the binding.
    if (granted < 0) {
        QV_LOG(WARNING, "SigCtrl::processSigRegistered: account " << i << " granted " << granted
                                                                  << " s, taken as none");
        granted = 0;
    }
    int b = registrationRefreshInterval(granted, regExpires[i].load(), a.getSpecialFeature());
    setRegistered(i, true);
    regRetries[i].store(0);
    regRetryWait[i].store(a.getRegistrationRetryWaitTime());
    long uptime = qv_uptime();
    regRefreshTime[i].store(static_cast<int32_t>(uptime + b));
    regRetryTime[i].store(static_cast<int32_t>(uptime));
    regBindingExpiry[i].store(static_cast<int32_t>(uptime + (granted > 0 ? granted : regExpires[i].load())));
    HeldStack stack = holdSipStack(i);
    QV_LOG(INFO, "Account " << i << " registered, tried " << regRetries[i].load() << "; Next reg in " << b
                            << " seconds (" << regRefreshTime[i].load() << "/" << regRetryTime[i].load() << ") on "
                            << (stack ? stack->getProxyUrl() : "") << " SF:" << a.getSpecialFeature());
}

void SipSigControl::processSigMinExpires(Event const* event, int, int)
{
    auto const* e = static_cast<EventSigMinExpires const*>(event);
    int i = mapPortToAcct(e->getNetPort());
    if (i < 0)
        return;
    // Without a usable value (absent, garbled, 0 or negative) the next
    // REGISTER would ask for 0 s, which removes the binding: keep the
    // interval in force.
    if (e->getExpires() <= 0) {
        QV_LOG(WARNING, "SigCtrl::processSigMinExpires: Min-Expires " << e->getExpires() << " for account " << i
                                                                        << " ignored, interval stays "
                                                                        << regExpires[i].load());
        return;
    }
    regExpires[i].store(e->getExpires());
    regRetries[i].store(0);
    QV_LOG(INFO, "SigCtrl::processSigMinExpires: Set new registration interval " << e->getExpires()
                                                                                 << " for account " << i);
}

void SipSigControl::processSigFailover(Event const* event, int, int, int isRegisterRequest)
{
    auto const* e = static_cast<EventSigFailover const*>(event);
    int i = mapPortToAcct(e->getNetPort());
    if (i < 0)
        return;
    SIPAccount const& a = *ConfigManager::getInstance()->getSIPAccountByPort(i);
    setRegistered(i, false);
    regBindingExpiry[i].store(0);
    if (empty(a.getFailoverServerHost())) {
        if (isRegisterRequest)
            regRetryTime[i].store(static_cast<int32_t>(qv_uptime() + a.getRegistrationRetryWaitTime()));
        QV_LOG(DEBUG, "SigCtrl::processSigFailover: no failover server is given. Register req : "
                          << isRegisterRequest);
        return;
    }
    HeldStack held = holdSipStack(i);
    SIPStack* stack = held.get();
    if (stack == nullptr)
        return;
    char primary[TEXT_SIZE];
    char failover[TEXT_SIZE];
    proxyAddressText(primary, sizeof primary, a.getServerHost(), a.getServerPort(), a.getSIPTransport());
    proxyAddressText(failover, sizeof failover, a.getFailoverServerHost(), a.getFailoverServerPort(),
                     a.getSIPTransport());
    char const* next = failover;
    if (same(primary, stack->getProxyUrl())) {
        stack->lock();
        SIPDialog* dialog = stack->findMWISubscriberDialog();
        if (dialog != nullptr)
            dialog->lock();
        stack->unlock();
        if (dialog != nullptr) {
            if (a.getSubscribeForMWI()) {
                dialog->setState(SIPDialog::STATE_TERMINATED);
                dialog->clearTransaction();
            }
            dialog->unlock();
        }
    } else {
        next = primary;
    }
    stackSetup(i);
    stack->setProxyUrl(next);
    QV_LOG(DEBUG, "SigCtrl::processSigFailover, Ready to Register to SIP Proxy: " << next);
}
