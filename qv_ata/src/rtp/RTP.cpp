/*
 * Binds a UDP socket for one call leg and carries packets through an attached channel, passing
 * them through an optional scrambler and SRTP on the way. Opening the socket may change the local
 * port, so the port is worth reading only afterwards. The SRTP context comes first, because the
 * suite and the peer's key are ignored until it exists; session keys follow once both are there.
 * Sending scrambles and then protects, and receiving undoes the two in reverse.
 */
#include "RTP.h"

#include "ConfigManager.h"
#include "Crypto.h"
#include "MessageChannel.h"
#include "SDP.h"
#include "SIPAccount.h"
#include "SRTP.h"
#include "SRTPCall.h"
#include "SRTPCount.h"
#include "dbgstream.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Bounds the search for a free random port, so a socket that cannot bind
// anything (no port left) gives up instead of spinning.
const int RANDOM_PORT_TRIES = 1000;

// Binds on all local interfaces. A failed bind leaves the socket unbound, so the caller can try
// further ports on the same descriptor.
bool bindTo(int s, unsigned short port)
{
    sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    return ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

} // namespace

RTP::RTP(int fxsPort_, unsigned short localPort)
    : socket(-1),
      fxsPort(fxsPort_),
      port(localPort),
      sdp(nullptr),
      channel(nullptr),
      crypto(nullptr),
      srtp(nullptr),
      srtpCount(nullptr)
{
    // Releasing the description takes the SDP lock, which is static and
    // needs no call control object, so nothing above this layer is made.
}

RTP::~RTP()
{
    delete srtpCount;
    delete crypto;
    delete srtp;
    SDP* last = sdp.exchange(nullptr);
    SDP::release(last);
    closeSocket();
    delete channel;
}

int RTP::openSocket()
{
    SIPAccount* account = ConfigManager::getInstance()->getSIPAccountByPort(fxsPort);
    int tos = account != nullptr ? account->getIPTOS() : 0;
    if (account != nullptr && account->getSpecialFeature() == SIPAccount::SF_108) {
        // A second opening comes through here again, so the scrambler from the earlier one is
        // freed before its pointer is overwritten.
        delete crypto;
        crypto = Crypto::getInstance(Crypto::CRYPTO_VERDA);
    }

    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;

    bool bound = false;
    if (port != 0) {
        bound = bindTo(s, port);
        if (!bound) {
            QV_LOG(ERROR, "RTP::open: Failed to bind RTP port " << port);
            // Forgetting the taken port sends this search, and any later opening after a failed
            // search, to random ports.
            port = 0;
        }
    }
    for (int tries = 0; !bound && tries < RANDOM_PORT_TRIES; ++tries) {
        // The remainder is 0 to 49999, so candidates run from 10000 to 59999. An odd one moves up
        // by one: 59999 becomes 60000, which still fits an unsigned short.
        int candidate = static_cast<int>(random() % RANDOM_PORT_SPAN) + RANDOM_PORT_BASE;
        if (candidate & 1)
            ++candidate;
        if (bindTo(s, static_cast<unsigned short>(candidate))) {
            bound = true;
            port = static_cast<unsigned short>(candidate);
        }
    }
    if (!bound) {
        QV_LOG(ERROR, "RTP::open: no free RTP port on port " << fxsPort);
        ::close(s);
        return -1;
    }
    QV_LOG(DEBUG, "Bound to RTP port " << port << ", socket " << s);
    if (tos != 0)
        setsockopt(s, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    return s;
}

void RTP::closeSocket()
{
    if (socket >= 0) {
        ::close(socket);
        // The reset makes a second close do nothing, as when the destructor runs after stop().
        socket = -1;
    }
}

void RTP::openSocketForSTUN()
{
    // Closing first frees the local port; otherwise the endpoint's own old socket could make the
    // new bind to that port fail.
    closeSocket();
    socket = openSocket();
}

void RTP::start(bool) {}

void RTP::stop()
{
    QV_LOG(INFO, "RTP stop on port " << fxsPort << " local rtp port:" << port << " sdp:" << static_cast<void*>(sdp.load()));
    // The description is only tested here and stays held; its reference is given back by setSDP or
    // the destructor.
    if (sdp.load() == nullptr)
        return;
    closeSocket();
    delete channel;
    channel = nullptr;
}

void RTP::setSDP(SDP* newSdp)
{
    if (newSdp != nullptr)
        newSdp->use();
    // The exchange hands each old pointer to exactly one caller, so concurrent replacements cannot
    // release the same reference twice.
    SDP* old = sdp.exchange(newSdp);
    QV_LOG(INFO, "RTP::setSDP on port " << fxsPort << ", current sdp: " << static_cast<void*>(old)
                                        << ", new sdp: " << static_cast<void*>(newSdp));
    SDP::release(old);
}

void RTP::setSrtpSenderKey()
{
    if (srtp != nullptr)
        return;
    SRTPCall* call = new SRTPCall();
    if (!call->makeLocalKeys()) {
        QV_LOG(ERROR, "RTP::setSrtpSenderKey: no random bytes for the SRTP keys on port " << fxsPort);
        delete call;
        return;
    }
    // The context is stored only once its keys exist, so after a failure srtp stays null and a
    // later call can try again.
    srtp = call;
    srtpCount = new SRTPCount();
}

char const* RTP::getSrtpSenderKey(int suiteIndex) const
{
    if (srtp == nullptr)
        return nullptr;
    int suite;
    switch (suiteIndex) {
    case 0:
        suite = SRTPCall::AES_CM_128_HMAC_SHA1_80;
        break;
    case 1:
        suite = SRTPCall::AES_CM_128_HMAC_SHA1_32;
        break;
    default:
        return nullptr;
    }
    return reinterpret_cast<char const*>(srtp->getLocalKey(suite));
}

void RTP::setSrtpReceiverKey(char const* key)
{
    if (srtp == nullptr || key == nullptr)
        return;
    srtp->setRemoteKey(reinterpret_cast<unsigned char const*>(key));
    deriveSrtpKeys();
}

void RTP::setSrtpSuite(int suite)
{
    if (srtp == nullptr || !srtp->setSuite(suite))
        return;
    deriveSrtpKeys();
}

void RTP::deriveSrtpKeys()
{
    // Both setters end here, so they may come in either order: the first returns at this test and
    // the second derives. A later change of key or suite derives again.
    if (srtp->getSuite() == SRTPCall::SUITE_NONE || !srtp->hasRemoteKey())
        return;
    if (srtp_derive_keys(srtp) != 1)
        QV_LOG(ERROR, "RTP: SRTP session keys not derived on port " << fxsPort);
}

void RTP::setChannel(MessageChannel* newChannel)
{
    // Attaching the held channel again must return early, or the delete below would free the
    // channel being kept.
    if (newChannel == channel)
        return;
    delete channel;
    channel = newChannel;
}

sockaddr_in* RTP::getSockAddr()
{
    return channel != nullptr ? channel->getSockAddr() : nullptr;
}

bool RTP::send(void* packet, unsigned int length)
{
    if (crypto != nullptr)
        crypto->encrypt(static_cast<unsigned char*>(packet), length);
    // The length goes by address because protection changes it; the channel must send the updated
    // size.
    if (srtp != nullptr && !SRTP::getInstance()->srtpProtect(srtp, packet, &length))
        return false;
    if (channel == nullptr)
        return false;
    return channel->send(packet, length);
}

bool RTP::receive(void* buffer, unsigned int& length)
{
    if (channel != nullptr) {
        if (!channel->recv(buffer, length))
            return false;
    } else {
        if (socket >= 0) {
            // MSG_DONTWAIT keeps an empty socket from blocking the caller. Length becomes 0 when
            // nothing was read, and the result is false on this path in either case.
            ssize_t n = ::recv(socket, buffer, length, MSG_DONTWAIT);
            length = n > 0 ? static_cast<unsigned int>(n) : 0;
        }
        return false;
    }
    if (srtp != nullptr && !SRTP::getInstance()->srtpUnprotect(srtp, buffer, &length))
        return false;
    if (crypto != nullptr)
        crypto->decrypt(static_cast<unsigned char*>(buffer), length);
    return true;
}

void RTP::sendKeepAlive()
{
    if (channel == nullptr)
        return;
    // The initialiser sets two bytes and zeroes the other 14.
    unsigned char packet[KEEPALIVE_LENGTH] = {0x80, 0x7E};
    channel->send(packet, KEEPALIVE_LENGTH);
}
