// Helpers shared by the session description tests: received SIP messages
// with bodies, a stand-in for the SIP message wrapper, CRLF texts and
// descriptions parsed from text.
#pragma once

#include "SDP.h"
#include "SDPMedia.h"

#include <sys/time.h>
#include <ctime>
#include <cstdlib>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>
// libosip2's header names clash with the log priorities of the core.
#undef PRIORITY
#undef WARNING

#include <memory>
#include <string>
#include <vector>

namespace qvtest {

// Stands in for the SIP stack's message wrapper: SDP::create needs nothing of
// it but getMessage(). Like the real wrapper it never frees its message.
class FakeSIPMessage {
public:
    explicit FakeSIPMessage(osip_message_t* m) : message(m) {}
    osip_message_t* getMessage() { return message; }

private:
    osip_message_t* message;
};

// A libosip2 message as the receive path hands it over: optional
// Content-Type and Mime-Version headers and any number of bodies.
class MessageStandIn {
public:
    MessageStandIn() { osip_message_init(&msg); }
    ~MessageStandIn() { osip_message_free(msg); }
    MessageStandIn(MessageStandIn const&) = delete;
    MessageStandIn& operator=(MessageStandIn const&) = delete;

    MessageStandIn& contentType(char const* value)
    {
        osip_message_set_content_type(msg, value);
        return *this;
    }
    MessageStandIn& mimeVersion()
    {
        osip_message_set_mime_version(msg, "1.0");
        return *this;
    }
    MessageStandIn& body(std::string const& text)
    {
        osip_message_set_body(msg, text.data(), text.size());
        return *this;
    }
    osip_message_t* get() { return msg; }

private:
    osip_message_t* msg = nullptr;
};

// Joins lines with CRLF, each line ended by one.
inline std::string crlf(std::vector<std::string> const& lines)
{
    std::string s;
    for (auto const& l : lines)
        s += l + "\r\n";
    return s;
}

// The session part every test description shares (origin and connection
// 192.0.2.20).
inline std::string session(char const* connection = "192.0.2.20")
{
    return crlf({"v=0", "o=peer 77 1 IN IP4 192.0.2.20", "s=-",
                 std::string("c=IN IP4 ") + connection, "t=0 0"});
}

inline void releaseSdp(SDP* sdp)
{
    SDP::release(sdp);
}

using SdpPtr = std::unique_ptr<SDP, void (*)(SDP*)>;

// A description parsed from text through a received application/sdp
// message; null when it does not parse.
inline SdpPtr parseSdp(std::string const& text)
{
    MessageStandIn m;
    m.contentType("application/sdp").body(text);
    FakeSIPMessage wrapper(m.get());
    return SdpPtr(SDP::create(&wrapper), releaseSdp);
}

// A parsed description with its media line of a kind.
struct Parsed {
    SdpPtr sdp{nullptr, releaseSdp};
    std::unique_ptr<SDPMedia> media;
};

inline Parsed parseMedia(std::string const& text, SDPPayload::MEDIA_TYPE type)
{
    Parsed p;
    p.sdp = parseSdp(text);
    if (p.sdp)
        p.media.reset(SDPMedia::createSDPMedia(p.sdp.get(), type));
    return p;
}

// Payload numbers of a media's list, blank separated ("0 8 101").
inline std::string payloadList(SDPMedia& m)
{
    std::string s;
    for (int i = 0; i < m.getNumOfCodecs(false); i++) {
        if (!s.empty())
            s += ' ';
        s += std::to_string(m.getCodec(i)->getPayloadType());
    }
    return s;
}

// The rendered text of a description as a string ("" when it renders none).
inline std::string render(SDP& sdp)
{
    char* text = sdp.getString();
    if (!text)
        return "";
    std::string s(text);
    osip_free(text);
    return s;
}

// Key material: byte i of the key is base + i.
inline std::string key(int base)
{
    std::string k(SDPMedia::SRTP_KEY_LENGTH, '\0');
    for (unsigned i = 0; i < k.size(); i++)
        k[i] = static_cast<char>(base + i);
    return k;
}

} // namespace qvtest
