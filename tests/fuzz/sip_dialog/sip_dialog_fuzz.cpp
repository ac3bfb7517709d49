// Requests from the far end into the dialogs of a running stack.
//
// The stack keeps one answered call (a server dialog on port 0, line 0, with
// a reliable 180 saved for PRACKs) and one confirmed message-summary
// subscription; a dialog that ended is replaced by a new one. Each input is
// one request in the dialog it names:
//
//   byte 0   the method and the dialog (call, subscription, or none: a new
//            INVITE whose Replaces names the call);
//   byte 1   the header the fuzzed value goes to (Refer-To, RAck,
//            Subscription-State, Event, Replaces, ...);
//   byte 2   the Content-Type of the body (sipfrag, dtmf-relay, sscc,
//            hook-flash, simple-message-summary, sdp or none);
//   then     the header value up to the first zero byte, and the body.
//
// Its answers go where the Via says; the fuzzer therefore moves itself into
// a new network namespace first (root needed) and refuses to run otherwise.
// At exit the stack is shut down and its thread awaited before the statics
// (the log stream among them) are destroyed.
#include "EventManager.h"
#include "SIPClientTransaction.h"
#include "SIPDialog.h"
#include "SIPRequest.h"
#include "SIPResponse.h"
#include "SIPServerTransaction.h"
#include "SIPStack.h"
#include "TimerQueue.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Set when the stack's thread has deleted the stack. As the first base of
// FuzzStack it is destroyed last, after SIPStack's own destructor (which
// still logs).
std::atomic<bool> g_stackGone{false};

class GoneMark {
public:
    ~GoneMark() { g_stackGone = true; }
};

class FuzzStack : private GoneMark, public SIPStack {
public:
    explicit FuzzStack(unsigned short port) : SIPStack(port) {}
};

SIPStack* g_stack = nullptr;
SIPDialog* g_call = nullptr;
SIPDialog* g_subscription = nullptr;
std::string g_callId;
std::string g_callTag;
std::string g_subscriptionId;
unsigned g_serial = 0;
unsigned g_cseq = 1;

void privateNetwork()
{
    if (unshare(CLONE_NEWNET) != 0) {
        fprintf(stderr, "fuzz_sip_dialog: unshare(CLONE_NEWNET) failed: %s (run as root)\n", strerror(errno));
        abort();
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP;
        ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    close(fd);
}

void silent(char const*, int, osip_trace_level_t, char const*, va_list) {}

osip_message_t* parse(std::string const& text)
{
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != OSIP_SUCCESS)
        return nullptr;
    if (osip_message_parse(m, text.data(), text.size()) != OSIP_SUCCESS) {
        osip_message_free(m);
        return nullptr;
    }
    return m;
}

const char* const PEER = "127.0.0.1:40000";
const char* const SDP = "v=0\r\no=p 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                        "m=audio 40002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

// A new answered call: the far end's INVITE and our 180 (reliable, saved
// for PRACK) make the dialog, which then is confirmed and serves port 0.
void newCall()
{
    g_callId = "fuzz-call-" + std::to_string(++g_serial);
    std::string invite = "INVITE sip:gw@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + std::string(PEER) +
                         ";branch=z9hG4bK-inv" + std::to_string(g_serial) +
                         "\r\nFrom: <sip:peer@127.0.0.1>;tag=peer1\r\nTo: <sip:gw@127.0.0.1>\r\nCall-ID: " + g_callId +
                         "\r\nCSeq: 1 INVITE\r\nContact: <sip:peer@" + PEER +
                         ">\r\nMax-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: " +
                         std::to_string(strlen(SDP)) + "\r\n\r\n" + SDP;
    osip_message_t* m = parse(invite);
    if (m == nullptr) {
        fprintf(stderr, "fuzz_sip_dialog: the call's INVITE does not parse\n");
        abort();
    }
    SIPRequest request(m);
    SIPResponse* ringing = request.createResponse(nullptr, 180, nullptr);
    ringing->completeForDialog(g_stack->getContact());
    ringing->addHeader("Require", "100rel");
    ringing->addHeader("RSeq", "100");
    auto* dialog = new SIPServerDialog(g_stack, &request, ringing);
    dialog->setPortAndChannel(0, 0);
    dialog->setState(SIPDialog::STATE_EARLY);
    dialog->setSDP(&request);
    dialog->save100REL(ringing);
    dialog->save200OK(ringing);
    dialog->setState(SIPDialog::STATE_CONFIRMED);
    g_callTag = dialog->getLocalTag() != nullptr ? dialog->getLocalTag() : "";
    ringing->freeMessage();
    delete ringing;
    osip_message_free(m);
    g_call = dialog;
    g_stack->addCallDialog(dialog);
}

// A new confirmed subscription: our SUBSCRIBE (kept as its outgoing
// transaction) answered 200 by the server.
void newSubscription()
{
    g_subscriptionId = "fuzz-sub-" + std::to_string(++g_serial);
    std::string ok = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(g_stack->getLocalPort()) +
                     ";branch=z9hG4bK-sub" + std::to_string(g_serial) +
                     "\r\nFrom: <sip:gw@127.0.0.1>;tag=gwsub\r\nTo: <sip:vm@127.0.0.1>;tag=vm1\r\nCall-ID: " +
                     g_subscriptionId + "\r\nCSeq: 20 SUBSCRIBE\r\nContact: <sip:vm@" + PEER +
                     ">\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
    osip_message_t* m = parse(ok);
    if (m == nullptr) {
        fprintf(stderr, "fuzz_sip_dialog: the subscription's 200 does not parse\n");
        abort();
    }
    SIPResponse response(m);
    auto* dialog = new SIPClientDialog(g_stack, &response);
    dialog->setState(SIPDialog::STATE_CONFIRMED);
    osip_message_free(m);
    g_subscription = dialog;
    g_stack->addSubscriptionsDialog(dialog);
}

// The dialogs stay usable: one that ended (or is gone) is replaced.
void keepDialogs()
{
    g_stack->lock();
    if (g_call == nullptr || g_stack->findCallDialogByCallId(g_callId.c_str()) != g_call ||
        g_call->getState() != SIPDialog::STATE_CONFIRMED || g_call->findLastTransaction(SIPStack::METHOD_BYE) != nullptr)
        newCall();
    if (g_subscription == nullptr || g_stack->findSubscribeDialogByCallId(g_subscriptionId.c_str()) != g_subscription ||
        g_subscription->getState() != SIPDialog::STATE_CONFIRMED)
        newSubscription();
    g_stack->unlock();
}

char const* const METHODS[] = {"REFER", "NOTIFY", "INFO", "PRACK", "INVITE", "UPDATE",
                               "ACK",   "BYE",    "OPTIONS", "MESSAGE", "SUBSCRIBE"};
char const* const HEADERS[] = {"Refer-To", "r", "Referred-By", "RAck", "Subscription-State", "Event", "o",
                               "Replaces", "Session-Expires", "Min-SE", "Supported", "Require", "Expires",
                               "P-Asserted-Identity", "Alert-Info", "Privacy"};
char const* const TYPES[] = {nullptr,
                             "message/sipfrag;version=2.0",
                             "application/dtmf-relay",
                             "application/sscc",
                             "application/hook-flash",
                             "application/simple-message-summary",
                             "application/sdp",
                             "application/vnd.nortelnetworks.digits"};

// Registered after the statics were made, so it runs before they go: the
// stack's thread still receives and logs until it has ended.
void stopStack()
{
    if (g_stack == nullptr)
        return;
    g_stack->shutdown();
    g_stack = nullptr;
    for (int i = 0; i < 2000 && !g_stackGone; ++i)
        usleep(10000);
    if (!g_stackGone) {
        fprintf(stderr, "fuzz_sip_dialog: the stack's thread did not end\n");
        _exit(1);
    }
}

template <class T, size_t N>
constexpr size_t count(T const (&)[N])
{
    return N;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    privateNetwork();
    g_stack = new FuzzStack(0);
    g_stack->setSIPTransport(TRANSPORT_UDP);
    if (!g_stack->init()) {
        fprintf(stderr, "fuzz_sip_dialog: the stack does not start\n");
        abort();
    }
    osip_trace_initialize_func(TRACE_LEVEL0, silent);
    // Short timers: transactions end and are collected quickly.
    g_stack->setT1(10);
    g_stack->setT2(40);
    g_stack->setHost("127.0.0.1");
    g_stack->setPort(g_stack->getLocalPort());
    g_stack->setContact(("<sip:gw@127.0.0.1:" + std::to_string(g_stack->getLocalPort()) + ">").c_str());
    g_stack->setEnable100rel(true);
    g_stack->start(PThread::PRIORITY_NORMAL);
    atexit(stopStack);
    keepDialogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 3)
        return 0;
    keepDialogs();
    unsigned selector = data[0];
    char const* method = METHODS[selector % count(METHODS)];
    int target = (selector / count(METHODS)) % 3;  // 0 call, 1 subscription, 2 none
    char const* header = HEADERS[data[1] % count(HEADERS)];
    char const* type = TYPES[data[2] % count(TYPES)];
    char const* text = reinterpret_cast<char const*>(data) + 3;
    size_t rest = size - 3;
    size_t valueLength = strnlen(text, rest);
    std::string value(text, valueLength);
    std::string body = valueLength < rest ? std::string(text + valueLength + 1, rest - valueLength - 1) : "";
    // One header value: its line ends stay inside it as folding.
    for (char& c : value) {
        if (c == '\r' || c == '\n')
            c = ' ';
    }

    std::string callId = target == 0 ? g_callId : target == 1 ? g_subscriptionId : "fuzz-new-" + std::to_string(++g_serial);
    std::string fromTag = target == 0 ? "peer1" : target == 1 ? "vm1" : "new1";
    std::string toTag = target == 0 ? g_callTag : target == 1 ? "gwsub" : "";
    if (target == 2)
        method = "INVITE";
    unsigned cseq = ++g_cseq;
    std::string request = std::string(method) + " sip:gw@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + PEER +
                          ";branch=z9hG4bK-f" + std::to_string(++g_serial) + ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:peer@127.0.0.1>;tag=" +
                          fromTag + "\r\nTo: <sip:gw@127.0.0.1>" + (toTag.empty() ? "" : ";tag=" + toTag) +
                          "\r\nCall-ID: " + callId + "\r\nCSeq: " + std::to_string(cseq) + " " + method +
                          "\r\nContact: <sip:peer@" + PEER + ">\r\n";
    if (target == 2)
        request += "Replaces: " + g_callId + ";to-tag=" + g_callTag + ";from-tag=peer1\r\n";
    request += std::string(header) + ": " + value + "\r\n";
    if (type != nullptr && !body.empty())
        request += std::string("Content-Type: ") + type + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (request.size() > SIPStack::RECEIVE_BUFFER_SIZE)
        return 0;

    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons(40000);
    std::string datagram = request;
    g_stack->parseMessage(&datagram[0], static_cast<unsigned>(datagram.size()), from, sizeof(from));

    // What signalling control would answer later is answered now, so that
    // no INVITE or UPDATE stays pending: the new call is refused and ended,
    // a re-INVITE or UPDATE of the call accepted.
    g_stack->lock();
    if (target == 2) {
        SIPDialog* d = g_stack->findCallDialogByCallId(callId.c_str());
        SIPTransaction* t = d != nullptr ? d->findLastTransaction(SIPStack::METHOD_INVITE, false) : nullptr;
        if (t != nullptr && t->getOrigMessage() != nullptr) {
            SIPRequest invite(t->getOrigMessage());
            SIPResponse* busy = invite.createResponse(d, 486, nullptr);
            t->sendResponse(busy);
            delete busy;
        }
        if (d != nullptr)
            d->setState(SIPDialog::STATE_TERMINATED);
    } else if (target == 0 && g_stack->findCallDialogByCallId(g_callId.c_str()) == g_call) {
        for (SIPStack::METHOD m : {SIPStack::METHOD_INVITE, SIPStack::METHOD_UPDATE}) {
            SIPTransaction* t = g_call->findLastTransaction(m, false);
            if (t != nullptr && t->isInProgress() && t->getOrigMessage() != nullptr) {
                SIPRequest pending(t->getOrigMessage());
                SIPResponse* ok = pending.createResponse(g_call, 200, nullptr);
                t->sendResponse(ok);
                delete ok;
                g_call->setSDP();
            }
        }
    }
    g_stack->unlock();

    // What was posted goes (no listener holds it), and with it the use
    // counts it held; the timer queue lets go of cancelled PRACK timers.
    while (EventManager::getInstance()->pending() > 0)
        EventManager::getInstance()->run();
    TimerQueue::getInstance()->run();
    return 0;
}
