// qv_ata: the voice gateway daemon. Takes no options; runs until a
// termination signal ends it or the device reboots.
#include "ATACallControl.h"
#include "Call.h"
#include "CallRecord.h"
#include "ConfigManager.h"
#include "DBusIntf.h"
#include "DNS.h"
#include "EventManager.h"
#include "MainLoop.h"
#include "NetworkMonitor.h"
#include "NewTimerQueue.h"
#include "PThread.h"
#include "Radius.h"
#include "RadiusCallLines.h"
#include "SDP.h"
#include "SipSigControl.h"
#include "TimerQueue.h"
#include "Utils.h"
#include "Vinetic.h"
#include "VoicePromptClip.h"
#include "dbgstream.h"
#include "nvram.h"
#include "qv_root.h"

#include <openssl/ssl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

char buildTimestamp[21];
DBusIntf* dbus = nullptr;

namespace {

bool configured(char const* text)
{
    return text && *text;
}

char const* orEmpty(char const* text)
{
    return text ? text : "";
}

// Re-raises a termination signal with its default action, so the process
// ends by that signal.
void endBySignal(int sig)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    kill(getpid(), sig);
    // kill() may hand the signal to another thread; raise() delivers it to
    // this one before returning, so nothing below runs meanwhile.
    raise(sig);
}

// Signalling control's view of the lines, answered by call control: the
// channel statuses, hook state, voice-mail counts, the message-waiting
// indication and LED, and the per-call SRTP record.
class CallControlLines : public SigCallLines {
public:
    bool isBusy() override { return ATACallControl::getInstance()->isBusy(); }
    bool isPhoneOffHook(int port) override { return ATACallControl::getInstance()->isPhoneOffHook(port); }
    int getStatus(int port, int channel) override { return ATACallControl::getInstance()->getStatus(port, channel); }
    int getNewVMCount(int port) override { return ATACallControl::getInstance()->getNewVMCount(port); }
    void setNewVMCount(int port, int count) override { ATACallControl::getInstance()->setNewVMCount(port, count); }
    void setMWI(int port, bool on) override { ATACallControl::getInstance()->setMWI(port, on); }
    void flashLED(int port) override { ATACallControl::getInstance()->flashLED(port); }
    void setSrtpStatusAndKey(int port, int channel, int status, char const* key) override
    {
        ATACallControl::getInstance()->setSrtpStatusAndKey(port, channel, static_cast<SDPMedia::SRTP_STATUS>(status), key);
    }
    int getSrtpStatus(int port, int channel) override { return ATACallControl::getInstance()->getSrtpStatus(port, channel); }
    char const* getSrtpKey(int port, int channel) override { return ATACallControl::getInstance()->getSrtpKey(port, channel); }
    bool getFullCodecSupport(int port, int channel) override
    {
        return ATACallControl::getInstance()->getFullCodecSupport(port, channel);
    }
    void stopEarlyMedia(int port, int channel) override { ATACallControl::getInstance()->stopEarlyMedia(port, channel); }
    void setDTMFMethodNegotiated(int port, int channel, int method) override
    {
        ATACallControl::getInstance()->setDTMFMethodNegotiated(port, channel,
                                                               static_cast<SIPAccount::DTMF_METHOD>(method));
    }
    void putDialledNumber(int port, char const* number) override
    {
        CallRecord::getInstance()->put(CallRecord::DIALLED, number, port);
    }
    int getRingPort(int port) override { return ATACallControl::getInstance()->getRingPort(port); }
    void setHuntingGroupRingPort(int port, int ringPort) override
    {
        ATACallControl::getInstance()->setHuntingGroupRingPort(port, ringPort);
    }
    void setStatus(int port, int channel, int status) override
    {
        if (status >= 0 && status < CallControl::CALL_STATUS_COUNT)
            ATACallControl::getInstance()->setStatus(port, channel, static_cast<CallControl::CallStatus>(status));
    }
    void startSplashRing(int port) override { ATACallControl::getInstance()->startRing(port); }
    void stopRing(int port) override { ATACallControl::getInstance()->stopRing(port); }
    void stopTone(int port, int direction) override
    {
        ATACallControl::getInstance()->stopTone(port, static_cast<CallControl::TONE_DIRECTION>(direction));
    }
    int getDTMFMethodNegotiated(int port, int channel) override
    {
        return ATACallControl::getInstance()->getDTMFMethodNegotiated(port, channel);
    }
    bool hasEarlyMedia(int port, int channel) override
    {
        return ATACallControl::getInstance()->getEarlyMedia(port, channel) != nullptr;
    }
    void recordReceivedCall(int port, char const* number) override
    {
        CallRecord::getInstance()->put(CallRecord::RECEIVED, number, port);
    }
    // Hold and the peer's re-INVITE.
    RTP* getRtp(int port, int channel) override { return ATACallControl::getInstance()->getRtp(port, channel); }
    // Call transfer.
    void playTone(int port, int tone, int direction) override
    {
        ATACallControl::getInstance()->playTone(port, static_cast<Tone::TONE_ID>(tone),
                                                static_cast<CallControl::TONE_DIRECTION>(direction));
    }
    void playDialTone(int port) override { ATACallControl::getInstance()->playDialTone(port); }
    // Dialog replacement and fax switch-over.
    void startAnsweringCall(int port, int channel) override
    {
        (new Call(port, channel, false))->start(PThread::PRIORITY_NORMAL);
    }
    bool getIsCaller(int port, int channel) override { return ATACallControl::getInstance()->getIsCaller(port, channel); }
    void stopT38(int port, int channel) override { Vinetic::getInstance()->stopT38(port, channel); }
};

CallControlLines g_callControlLines;

} // namespace

int main()
{
    // One malloc arena for every thread: the threads allocate little and
    // seldom at once, and an arena of their own each (64 MB reserved, tens
    // of kB resident) is memory the device does not have to spare.
    mallopt(M_ARENA_MAX, 1);

    // Where a lower layer calls a higher one it calls a hook, set here before
    // anything runs: an SDP release takes call control's SDP lock; the
    // network monitor starts signalling control once the network is ready.
    SDP::setReleaseMutex(&ATACallControl::sdpMutex);
    NetworkMonitor::setNetworkReadyHook(&SipSigControl::startOnNetworkReady);
    SipSigControl::setCallLines(&g_callControlLines);
    // The configuration's start-up query of the servers uses the resolver.
    DNS::attachToConfig();

    // 1. First periodic commit in 30 minutes.
    time_t nextCommit = qv_time() + MainLoop::COMMIT_INTERVAL;

    // 2. Core files unlimited.
    struct rlimit core;
    core.rlim_cur = RLIM_INFINITY;
    core.rlim_max = RLIM_INFINITY;
    setrlimit(RLIMIT_CORE, &core);

    // 3.
    memset(&sys_info, 0, sizeof sys_info);

    // 4. Board MAC and model.
    devMac = MainLoop::readBoardLine("/proc/qvboard/dev_info/dev_mac");
    if (devMac)
        devMac[MainLoop::lineLength(devMac)] = '\0';
    devModel = MainLoop::readBoardLine("/proc/qvboard/dev_info/dev_alias");
    std::string model = devModel ? std::string(devModel, MainLoop::lineLength(devModel)) : std::string();

    // 5. Program version shown in every log line.
    if (char const* version = nvram_get("68"))
        snprintf(progVer, sizeof progVer, "%.15s", version);

    // 6.
    snprintf(buildTimestamp, sizeof buildTimestamp, "%s %s", __DATE__, __TIME__);

    // 7. Bus address for the D-Bus interface.
    if (!getenv("DBUS_SESSION_BUS_ADDRESS")) {
        char const* addr = nvram_get(":dbus_addr");
        setenv("DBUS_SESSION_BUS_ADDRESS", addr ? addr : "unix:path=/tmp/qv_voip_bus", 1);
    }

    // 8. D-Bus interface; without a bus its sends do nothing.
    dbus = DBusIntf::getInstance();
    dbus->sendBoot(1);

    // 9.
    MainLoop::installTerminationHandlers();

    // 10. The C generator seeds from the kernel's random source.
    srandom(qv_random_seed());

    // 11.
    OPENSSL_init_ssl(0, nullptr);

    // 12. Configured log level, before the configuration load logs anything.
    ConfigManager* config = ConfigManager::getInstance();
    LOG_PRIORITY level = INFO;
    config->load("208", level);
    dbg.setLogLevel(level);

    // 13. The whole configuration (waits while provisioning runs).
    config->load();

    // 14.
    config->setBandwidthControl();

    // 15.-18. Start-up lines.
    if (devModel)
        QV_LOG(INFO, model << " Program starting");
    else
        QV_LOG(INFO, "VLQ7316 Program starting");
    printf("%s Program version %s starting, compiled on %s \n", model.c_str(), progVer, buildTimestamp);
    fflush(stdout);
    QV_LOG(INFO, orEmpty(config->getProductModel()) << ": " << orEmpty(config->getProgVersion()));
    MainLoop::logSystemInfo();

    // 19. Event bus, network monitor, call control (which creates the voice
    // device), in this order.
    EventManager* events = EventManager::getInstance();
    NetworkMonitor* network = NetworkMonitor::getInstance();
    ATACallControl* callControl = ATACallControl::getInstance();
    events->init();

    // 20. First network pass.
    network->run();

    // 21.
    VoicePromptClip::getInstance();

    // 22.
    safe_sleep(0, 600);

    // 23. Call control registers its listeners, then its thread starts.
    callControl->init();
    callControl->start(PThread::PRIORITY_NORMAL);

    // 24. The client reaches the lines through call control's hook.
    if (configured(config->getRadiusServer(0)) || configured(config->getRadiusServer(1))) {
        RadiusLines::set(RadiusCallLines::getInstance());
        Radius::getInstance()->start(PThread::PRIORITY_NORMAL);
    } else {
        QV_LOG(INFO, "No Radius Server configured");
    }

    // 25. Main loop.
    while (keepRunning.load()) {
        network->run();
        events->run();
        TimerQueue::getInstance()->run();
        NewTimerQueue::getInstance()->run();
        MainLoop::commitIfDue(nextCommit, Call::getCallCount());
    }

    int sig = terminationSignal.load();
    if (sig != 0) {
        dbus->sendSigTerm(sig);
        QV_LOG(ERROR, "Signal " << sig << " received");
        endBySignal(sig);
    }

    // Orderly shutdown; not reached while a termination signal is the only
    // way out of the loop.
    QV_LOG(INFO, "Program exit: " << PThread::getThreadCount());
    events->exit();
    events->run();
    safe_sleep(3, 0);
    for (int i = 0; i < 5 && PThread::getThreadCount() != 0; ++i)
        safe_sleep(1, 0);
    EventManager::deleteInstance();
    NetworkMonitor::deleteInstance();
    DNS::deleteInstance();
    ConfigManager::deleteInstance();
    TimerQueue::deleteInstance();
    NewTimerQueue::deleteInstance();
    CallRecord::deleteInstance();
    VoicePromptClip::deleteInstance();
    delete[] devMac;
    delete[] devModel;
    return 0;
}
