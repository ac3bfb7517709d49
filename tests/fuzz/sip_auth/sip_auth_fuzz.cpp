// Digest authentication on outside input: the data is used as the value of
// a WWW-Authenticate and a Proxy-Authenticate header of a 401 answered by
// addAuthInfo (and kept by saveRegisterChallenge), as the value of an
// Authorization header checked by authenticate, and as URI text for
// decodeURI.
#include "SIPParser.h"
#include "SIPRequest.h"
#include "SIPStack.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

SIPStack* stack()
{
    static SIPStack* s = [] {
        auto* made = new SIPStack(5070);
        made->setHost("192.168.1.5");
        made->setPort(5060);
        made->setProxyUrl("proxy.example.net");
        made->setUserId("alice");
        made->setAuthId("alice");
        made->setPassword("secret");
        made->setContact("<sip:alice@192.168.1.5:5060>");
        return made;
    }();
    return s;
}

osip_message_t* parse(std::string const& text)
{
    return SIPParser::parseMessage(text.data(), text.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string value(reinterpret_cast<char const*>(data), size);
    // One header line: no line breaks inside.
    for (char& c : value) {
        if (c == '\r' || c == '\n' || c == '\0')
            c = ' ';
    }
    SIPStack* s = stack();

    std::string challenge = "SIP/2.0 401 Unauthorized\r\nVia: SIP/2.0/UDP 192.168.1.5:5060;branch=z9hG4bK1\r\n"
                            "From: <sip:alice@proxy.example.net>;tag=1\r\nTo: <sip:alice@proxy.example.net>;tag=2\r\n"
                            "Call-ID: 1\r\nCSeq: 2000 REGISTER\r\nWWW-Authenticate: " +
                            value + "\r\nProxy-Authenticate: " + value + "\r\nContent-Length: 0\r\n\r\n";
    if (osip_message_t* response = parse(challenge)) {
        s->saveRegisterChallenge(response);
        if (SIPMessage* reg = s->createRegisterRequest(60)) {
            s->addAuthInfo(reg->getMessage(), response);
            reg->freeMessage();
            delete reg;
        }
        osip_message_free(response);
    }

    std::string notify = "NOTIFY sip:alice@192.168.1.5 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK2\r\n"
                         "From: <sip:a@b>;tag=1\r\nTo: <sip:alice@192.168.1.5>\r\nCall-ID: 2\r\nCSeq: 1 NOTIFY\r\n"
                         "Authorization: " +
                         value + "\r\nContent-Length: 0\r\n\r\n";
    if (osip_message_t* request = parse(notify)) {
        s->authenticate(request);
        osip_message_free(request);
    }

    delete[] SIPStack::decodeURI(value.c_str());
    return 0;
}
