// Helpers of the SIP message tests: messages made from text, owned by a
// smart pointer that frees them with libosip2.
#pragma once

#include "OsipInclude.h"
#include "SIPParser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qvtest {

struct MessageFree {
    void operator()(osip_message_t* m) const { osip_message_free(m); }
};
using Message = std::unique_ptr<osip_message_t, MessageFree>;

struct TextFree {
    void operator()(char* t) const { osip_free(t); }
};
using Text = std::unique_ptr<char, TextFree>;

// Parses text with the gateway's parser; a null pointer when refused.
inline Message parse(std::string const& text)
{
    return Message(SIPParser::parseMessage(text.data(), text.size()));
}

// A request with the usual dialog-forming headers; `extra` lines (each
// ending in CRLF) go before Content-Length, `body` after the blank line.
inline std::string request(std::string const& method, std::string const& extra = "",
                           std::string const& body = "")
{
    return method + " sip:bob@192.0.2.2:5060 SIP/2.0\r\n"
                    "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK776asdhds\r\n"
                    "Max-Forwards: 70\r\n"
                    "To: Bob <sip:bob@example.com>\r\n"
                    "From: Alice <sip:alice@example.com>;tag=1928301774\r\n"
                    "Call-ID: a84b4c76e66710@pc33.example.com\r\n"
                    "CSeq: 314159 " + method + "\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The rendered message; an empty text when there is none or rendering fails.
inline std::string render(osip_message_t* m)
{
    if (m == nullptr)
        return "";
    char* s = nullptr;
    size_t n = 0;
    if (osip_message_to_str(m, &s, &n) != OSIP_SUCCESS || s == nullptr) {
        osip_free(s);
        return "";
    }
    std::string text(s, n);
    osip_free(s);
    return text;
}

} // namespace qvtest
