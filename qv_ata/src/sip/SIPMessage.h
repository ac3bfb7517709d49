// A thin wrapper around one libosip2 message, carrying the gateway's header
// policy: the fixed User-Agent, Allow and Supported texts, the session-timer
// headers of RFC 4028, P-Asserted-Identity and the SDP body; it also reads the
// session-timer headers of a received message.
//
// Ownership: the wrapper never owns its message. Deleting a SIPMessage (or a
// SIPRequest / SIPResponse) releases the wrapper alone; the message is
// released by freeMessage() or by the libosip2 transaction it is handed to for
// sending. Texts handed to libosip2, and texts it hands out, use its allocator
// (osip_malloc / osip_free).
//
// Headers libosip2 does not parse itself (User-Agent, Supported, Require,
// Session-Expires, Min-SE, Max-Forwards, Event, Warning, ...) keep the order
// in which they are added and are written in that order.
//
// Thread safety: none of its own. A message belongs to one thread at a time:
// the one that builds it until it is handed to a transaction, then the stack
// thread.
#pragma once

#include "OsipInclude.h"
#include "SessionTimerInfo.h"

class SDP;

class SIPMessage {
public:
    SIPMessage();
    explicit SIPMessage(osip_message_t* message);
    virtual ~SIPMessage();
    SIPMessage(const SIPMessage&) = delete;
    SIPMessage& operator=(const SIPMessage&) = delete;

    osip_message_t* getMessage() const { return message; }

    // Value of the first header named `name` (compared without case) in the
    // list of headers libosip2 keeps unparsed, at or after list position
    // `pos`. None without a message, without such a header or when that
    // header has no value. The text stays owned by the message.
    char const* getHeader(char const* name, int pos = 0) const;
    // Appends a header (libosip2 copies both texts). libosip2's result; 0
    // without a message.
    int addHeader(char const* name, char const* value);

    // "P-Asserted-Identity": "\"name\" uri", or "name uri" when the name
    // already begins with a double quote, or the URI alone without a name.
    // Cut at 255 characters. Requires a message.
    void addPAIHeader(char const* uri, char const* displayName);
    // Session-timer headers; values cut at 63 characters.
    void addMinSe(int seconds);             // "Min-SE: %d"
    void addSessionExpires(int seconds);    // "Session-Expires: %d"
    void addSessionExpiresUac(int seconds); // "%d;refresher=uac"
    void addSessionExpiresUas(int seconds); // "%d;refresher=uas"
    // "Supported" ("k" when compact): "replaces, path, timer, 100rel,
    // eventlist" with 100rel, else "replaces, path, timer, eventlist".
    void addSupportedHeader(bool with100rel, bool compact);
    // The ten Allow values INVITE, ACK, OPTIONS, CANCEL, BYE, SUBSCRIBE,
    // NOTIFY, INFO, REFER, UPDATE. Nothing without a message.
    void addAllowHeader();
    // "User-Agent: Quorvantel <model> <version>" from the configuration, with
    // "*" right after the version when the provisioning lock is set. Cut at
    // 63 characters. Requires a message.
    void addUAHeader();
    void addUAHeader(char const* model, char const* version, bool locked);

    // The SDP body: the text of SDP::getString() becomes the body,
    // Content-Length its length and Content-Type "application/sdp". Without
    // a description, or when it renders to nothing: Content-Length "0" and
    // nothing else. libosip2's result; 0 without a message.
    // Defined only in builds that have the media description class.
    int addContentType(SDP* sdp);
    // The same with the rendered text itself (the caller keeps it); a null
    // text sets Content-Length "0" only.
    int addSdpText(char const* text);

    // The session-timer headers of the message as a new record (the caller
    // deletes it), or none when the message names neither Supported: timer,
    // Require: timer nor Min-SE. Requires a message.
    SessionTimerInfo* getSessionTimer() const;

    // Frees the wrapped message and clears it; nothing without one.
    void freeMessage();
    // The message rendered by libosip2, a new text the caller frees with
    // osip_free; none without a message or when rendering fails.
    char* toString() const;

    // One 32-bit random number from the operating system's source, for tags,
    // branches, Call-IDs and client nonces.
    static unsigned int randomNumber();
    // "%u" of randomNumber() in a new 33-byte text (libosip2's allocator);
    // ownership passes to the caller, normally straight on to libosip2.
    static char* random_str();

protected:
    osip_message_t* message;
};
