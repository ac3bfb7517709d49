/*
 * Reads a SOAP message as a forward-only stream straight from the HTTP connection, and writes the
 * envelope of outgoing ones. next_tag reduces the input to start and end events, and the
 * navigation functions count these to move to a child, a sibling or back to the parent. The
 * xml_parser carries the position between calls: flags for being inside a tag, text or CDATA, ends
 * that are owed again, and decoded bytes that did not fit. For an element, the name is read first,
 * then attributes, then text, since consumed bytes do not come back.
 */
#include "xml.h"

#include "cwmp.h"
#include "http.h"
#include "mem.h"

#include <cstring>

namespace cwmp {

namespace {

// EV_END stands both for an end tag and for the "/>" of an empty element, so depth counting treats
// the two alike.
enum tag_event { EV_END_DATA, EV_START, EV_END };

// Longest character reference looked at: "#x10FFFF" or "#1114111" between
// '&' and ';'.
constexpr int MAX_REF = 10;

inline int getc_(xml_parser* p) { return http_getch(p->http); }
// Looks ahead without consuming; offset 0 is the next byte. The scanning loops take a result of 0
// as the end of the data.
inline int peek(xml_parser* p, int offset) { return http_hintp(p->http, offset); }

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void skip_blanks(xml_parser* p)
{
    while (is_blank(peek(p, 0)))
        getc_(p);
}

// Consumes the next bytes only when they equal text.
bool accept(xml_parser* p, const char* text)
{
    int n = static_cast<int>(strlen(text));
    // The whole text is compared before a byte is consumed, so after a mismatch the caller can try
    // another text at the same place.
    for (int i = 0; i < n; ++i)
        if (peek(p, i) != static_cast<unsigned char>(text[i]))
            return false;
    for (int i = 0; i < n; ++i)
        getc_(p);
    return true;
}

// Consumes bytes until text has been consumed or the data end.
void skip_past(xml_parser* p, const char* text)
{
    for (;;) {
        int c = getc_(p);
        if (!c)
            return;
        // A failed accept consumes nothing, so overlapping starts are found: for "]]>" in "]]]>",
        // the first ']' fails and the second one matches.
        if (c == static_cast<unsigned char>(text[0]) && (!text[1] || accept(p, text + 1)))
            return;
    }
}

// Keeps a '>' or "/>" inside an attribute value from being taken for the end of the tag.
void skip_quoted(xml_parser* p, int quote)
{
    for (;;) {
        int c = getc_(p);
        if (!c || c == quote)
            return;
    }
}

// Reports the next structural event and skips everything else: text,
// attributes, comments, CDATA sections, processing instructions, DOCTYPE.
tag_event next_tag(xml_parser* p)
{
    // Ends that a navigation function handed back are delivered first, without touching the input.
    if (p->pending > 0) {
        --p->pending;
        return EV_END;
    }
    p->carry_len = p->carry_pos = 0;
    p->state &= static_cast<uint8_t>(~XML_F_IN_TEXT);
    // A reader may have stopped in the middle of a CDATA section. The rest must be skipped as a
    // whole, because a '<' in it is not markup.
    if (p->state & XML_F_IN_CDATA) {
        skip_past(p, "]]>");
        p->state &= static_cast<uint8_t>(~XML_F_IN_CDATA);
    }
    for (;;) {
        int c = getc_(p);
        if (!c)
            return EV_END_DATA;
        if (p->state & XML_F_IN_TAG) {
            if (c == '"' || c == '\'') {
                skip_quoted(p, c);
            } else if (c == '/' && peek(p, 0) == '>') {
                getc_(p);
                p->state &= static_cast<uint8_t>(~XML_F_IN_TAG);
                return EV_END;
            } else if (c == '>') {
                p->state &= static_cast<uint8_t>(~XML_F_IN_TAG);
            }
            continue;
        }
        if (c != '<')
            continue;
        // Only peeked at, so the '!' is still unread and is part of the texts tried below.
        int n = peek(p, 0);
        if (n == '/') {
            getc_(p);
            skip_past(p, ">");
            return EV_END;
        }
        if (n == '?') {
            getc_(p);
            skip_past(p, "?>");
            continue;
        }
        if (n == '!') {
            if (accept(p, "![CDATA["))
                skip_past(p, "]]>");
            else if (accept(p, "!--"))
                skip_past(p, "-->");
            else
                skip_past(p, ">");
            continue;
        }
        if (!n)
            return EV_END_DATA;
        // The input now stands on the first character of the element name, where parser_getname
        // expects it; the flag tells later calls that the rest of the start tag is unread.
        p->state |= XML_F_IN_TAG;
        return EV_START;
    }
}

// The characters XML 1.0 allows. Zero, the surrogates D800 to DFFF, FFFE and FFFF are refused, so
// "&#0;" is not decoded.
bool valid_char(uint32_t cp)
{
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Expects a code point up to 0x10FFFF, which valid_char ensures. Example: 0x263A takes the
// three-byte form E2 98 BA.
int utf8(uint32_t cp, uint8_t out[4])
{
    if (cp < 0x80) {
        out[0] = static_cast<uint8_t>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
        out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 4;
}

// The code point of a numeric reference body ("#x263A", "#65"); false when
// it is not one or names no XML character.
bool numeric_ref(const char* ref, int len, uint32_t* cp)
{
    if (len < 2 || ref[0] != '#')
        return false;
    bool hex = ref[1] == 'x';
    int start = hex ? 2 : 1;
    int digits = len - start;
    // Six hex or seven decimal digits hold the largest code point and keep v far below 32-bit
    // overflow. Longer forms with leading zeros are refused too.
    if (digits < 1 || digits > (hex ? 6 : 7))
        return false;
    uint32_t v = 0;
    for (int i = start; i < len; ++i) {
        char ch = ref[i];
        int d;
        if (ch >= '0' && ch <= '9')
            d = ch - '0';
        else if (hex && ch >= 'a' && ch <= 'f')
            d = ch - 'a' + 10;
        else if (hex && ch >= 'A' && ch <= 'F')
            d = ch - 'A' + 10;
        else
            return false;
        v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    if (!valid_char(v))
        return false;
    *cp = v;
    return true;
}

// At an '&': decodes a predefined entity or a character reference into out
// and consumes it. Anything else stays as written: only the '&' is consumed
// and returned.
int decode_reference(xml_parser* p, uint8_t out[4])
{
    char ref[MAX_REF + 1];
    int len = 0;
    bool closed = false;
    // Offset 0 is the '&' itself. The reference is only peeked at until it is known to be valid; a
    // body of 10 characters has its ';' at offset 11, the last one examined.
    for (int i = 1; i <= MAX_REF + 1; ++i) {
        int c = peek(p, i);
        if (c == ';') {
            closed = true;
            break;
        }
        if (!c || len == MAX_REF)
            break;
        ref[len++] = static_cast<char>(c);
    }
    if (closed) {
        ref[len] = 0;
        static const struct {
            const char* name;
            char ch;
        } predefined[] = {{"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"amp", '&'}, {"apos", '\''}};
        int n = 0;
        for (const auto& e : predefined) {
            if (strcmp(ref, e.name) == 0) {
                out[0] = static_cast<uint8_t>(e.ch);
                n = 1;
                break;
            }
        }
        uint32_t cp;
        if (!n && numeric_ref(ref, len, &cp))
            n = utf8(cp, out);
        if (n) {
            // The '&' and the ';' are consumed along with the body: 5 bytes for "&amp;", where len
            // is 3.
            for (int i = 0; i < len + 2; ++i)
                getc_(p);
            return n;
        }
    }
    // For an unknown "&foo;" the caller gets '&' and then reads "foo;" as ordinary text.
    getc_(p);
    out[0] = '&';
    return 1;
}

// True for the xsd:boolean texts of true ("true", "1"), white space around
// them ignored; "false", "0" and anything else are false.
bool xsd_boolean_true(const char* text)
{
    auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
    while (blank(*text))
        ++text;
    size_t n = strlen(text);
    while (n > 0 && blank(text[n - 1]))
        --n;
    return (n == 4 && strncmp(text, "true", 4) == 0) || (n == 1 && text[0] == '1');
}

} // namespace

// Returns 0 on the first child and 1 when there is none.
int parser_firstchild(xml_parser* p)
{
    if (!p->http)
        return 1;
    switch (next_tag(p)) {
    case EV_START: return 0;
    // The end just read is that of the current element. It is handed back so that a following
    // parser_nextsibling or parser_parent still counts it.
    case EV_END: ++p->pending; return 1;
    default: return 1;
    }
}

int parser_nextsibling(xml_parser* p)
{
    if (!p->http)
        return 1;
    // Depth 1 is the current element: its remaining content and its end are consumed before a
    // sibling can begin.
    for (long long depth = 1; depth > 0;) {
        switch (next_tag(p)) {
        case EV_START: ++depth; break;
        case EV_END: --depth; break;
        default: return 1;
        }
    }
    switch (next_tag(p)) {
    case EV_START: return 0;
    // Both the end of the current element and that of its parent have been read. Handing back two
    // leaves the position as if still in the last child, so a repeated call gives 1 again and
    // parser_parent can climb.
    case EV_END: p->pending += 2; return 1;
    default: return 1;
    }
}

int parser_parent(xml_parser* p)
{
    if (!p->http)
        return 1;
    // Depth 2 covers the current element and its parent. The parent's end is then handed back, so
    // parser_nextsibling continues from the parent.
    for (long long depth = 2; depth > 0;) {
        switch (next_tag(p)) {
        case EV_START: ++depth; break;
        case EV_END: --depth; break;
        default: return 1;
        }
    }
    ++p->pending;
    return 0;
}

int parser_getname(xml_parser* p, char* buf, int size)
{
    if (size <= 0)
        return 0;
    buf[0] = 0;
    // With an end owed, the position is no longer at the start of an element, so there is no name
    // to read.
    if (!p->http || p->pending > 0)
        return 0;
    skip_blanks(p);
    int len = 0;
    for (;;) {
        int c = peek(p, 0);
        if (!c || c == '/' || c == '>' || c == '<' || c == '=' || is_blank(c))
            break;
        getc_(p);
        // Drops the namespace prefix: "soap:Envelope" gives "Envelope".
        if (c == ':') {
            len = 0;
            continue;
        }
        // A name that is too long is cut to size - 1 characters but still consumed whole, so the
        // input stands behind it.
        if (len < size - 1)
            buf[len++] = static_cast<char>(c);
    }
    buf[len] = 0;
    return len;
}

// Returns the number of bytes stored and adds no terminator. Long text can be fetched in portions
// by repeated calls, as the flags and the carry remember the place; 0 means no more text before
// the next tag.
int parser_getel(xml_parser* p, char* buf, int size)
{
    if (size <= 0 || !p->http)
        return 0;
    int n = 0;
    // Bytes left over from a character that was split by the previous call come first.
    while (p->carry_pos < p->carry_len && n < size)
        buf[n++] = static_cast<char>(p->carry[p->carry_pos++]);
    if (p->carry_pos >= p->carry_len)
        p->carry_len = p->carry_pos = 0;
    if (n == size)
        return n;
    if (!(p->state & XML_F_IN_TEXT)) {
        if (p->pending > 0 || !(p->state & XML_F_IN_TAG))
            return n;
        // The rest of the start tag.
        for (;;) {
            int c = peek(p, 0);
            if (!c || c == '<')
                return n;
            // Only peeked at: next_tag needs to see the "/>" itself to report the end of the
            // element.
            if (c == '/' && peek(p, 1) == '>')
                return n; // an empty element; the tag scan takes its end
            getc_(p);
            if (c == '"' || c == '\'') {
                skip_quoted(p, c);
            } else if (c == '>') {
                p->state = static_cast<uint8_t>((p->state & ~XML_F_IN_TAG) | XML_F_IN_TEXT);
                break;
            }
        }
    }
    CWMP_TRACE("Read element txt");
    while (n < size) {
        // CDATA content is copied as it stands, without decoding references or joining line ends.
        // The flag survives the call, since the buffer may fill up inside the section.
        if (p->state & XML_F_IN_CDATA) {
            int c = peek(p, 0);
            if (!c) {
                p->state &= static_cast<uint8_t>(~(XML_F_IN_TEXT | XML_F_IN_CDATA));
                break;
            }
            if (c == ']' && peek(p, 1) == ']' && peek(p, 2) == '>') {
                getc_(p);
                getc_(p);
                getc_(p);
                p->state &= static_cast<uint8_t>(~XML_F_IN_CDATA);
                CWMP_TRACE("CDATA end ap=%d", n);
                continue;
            }
            buf[n++] = static_cast<char>(getc_(p));
            continue;
        }
        int c = peek(p, 0);
        if (!c) {
            p->state &= static_cast<uint8_t>(~XML_F_IN_TEXT);
            break;
        }
        if (c == '<') {
            if (accept(p, "<![CDATA[")) {
                p->state |= XML_F_IN_CDATA;
                CWMP_TRACE("CDATA begin ap=%d", n);
                continue;
            }
            // A comment is skipped and the text goes on behind it, so "a<!--x-->b" reads as "ab".
            if (accept(p, "<!--")) {
                skip_past(p, "-->");
                continue;
            }
            // The '<' stays unread for next_tag. With the text flag cleared, another call returns
            // 0.
            p->state &= static_cast<uint8_t>(~XML_F_IN_TEXT);
            break;
        }
        if (c == '\r') {
            getc_(p);
            // CR LF becomes a single LF; a CR on its own is stored as it is.
            if (peek(p, 0) == '\n') {
                getc_(p);
                c = '\n';
            }
            buf[n++] = static_cast<char>(c);
            continue;
        }
        if (c == '&') {
            uint8_t bytes[4];
            int k = decode_reference(p, bytes);
            int i = 0;
            for (; i < k && n < size; ++i)
                buf[n++] = static_cast<char>(bytes[i]);
            // The buffer filled up inside a character. With one byte of room, U+263A stores E2 now
            // and carries 98 BA to the next call; at most three bytes are ever carried, because at
            // least one always fits.
            if (i < k) {
                memcpy(p->carry, bytes + i, static_cast<size_t>(k - i));
                p->carry_len = static_cast<uint8_t>(k - i);
                p->carry_pos = 0;
            }
            continue;
        }
        buf[n++] = static_cast<char>(getc_(p));
    }
    return n;
}

// Returns the length of the value, which gets no terminator and whose references are not decoded.
// An empty value and the end of the tag both give 0; at the end of a well-formed tag the name is
// empty too. Negative results are -1 for ended data or a '=' without a name, -2 for a value
// without quotes and -3 for a quote where a name belongs.
int parser_getattr(xml_parser* p, char* name, int name_size, char* value, int value_size)
{
    if (name_size > 0)
        name[0] = 0;
    if (!p->http || !(p->state & XML_F_IN_TAG) || p->pending > 0)
        return 0;
    int len = 0;
    bool blank_seen = false;
    auto terminate = [&] {
        if (name_size > 0)
            name[len < name_size ? len : name_size - 1] = 0;
    };
    for (;;) {
        int c = peek(p, 0);
        if (!c)
            return -1;
        // Left unread so that parser_getel or next_tag can still recognise how the tag ends.
        if (c == '/' || c == '>') {
            terminate();
            return 0;
        }
        getc_(p);
        if (is_blank(c)) {
            blank_seen = true;
            continue;
        }
        if (c == '=') {
            if (len == 0)
                return -1;
            terminate();
            skip_blanks(p);
            int quote = peek(p, 0);
            if (quote != '"' && quote != '\'')
                return -2;
            getc_(p);
            int vlen = 0;
            for (;;) {
                int v = getc_(p);
                if (!v)
                    return -1;
                if (v == quote)
                    break;
                // Excess bytes of a long value are dropped, but reading goes on to the closing
                // quote so that the next call starts behind it.
                if (vlen < value_size)
                    value[vlen++] = static_cast<char>(v);
            }
            return vlen;
        }
        if (c == '"' || c == '\'')
            return -3;
        // A blank between names starts a new one; blanks before '=' do not.
        if (blank_seen) {
            len = 0;
            blank_seen = false;
        }
        if (len < name_size - 1)
            name[len] = static_cast<char>(c);
        // len stops at name_size, and terminate then puts the zero in the last place: with size 8,
        // "mustUnderstand" becomes "mustUnd". A size of 0 keeps len at 0, so name_size must be
        // positive for attributes to be read.
        if (len < name_size)
            ++len;
    }
}

// Returns 0 with the input on the first element of the Body, or -1 if the envelope does not have
// the expected shape. The resets also clear a HoldRequests flag from the previous message.
int parser_begin(xml_parser* p)
{
    // The ID of one message never answers another.
    p->id[0] = 0;
    p->pending = 0;
    p->state = 0;
    p->carry_len = p->carry_pos = 0;
    if (!p->http)
        return -1;
    if (peek(p, 0) == 0xEF && peek(p, 1) == 0xBB && peek(p, 2) == 0xBF)
        accept(p, "\xEF\xBB\xBF");
    skip_blanks(p);
    if (accept(p, "<?xml"))
        skip_past(p, "?>");
    if (next_tag(p) != EV_START)
        return -1;
    char name[32];
    if (parser_getname(p, name, sizeof name) == 0 || strcmp(name, "Envelope") != 0)
        return -1;
    if (parser_firstchild(p) != 0)
        return -1;
    parser_getname(p, name, sizeof name);
    if (strcmp(name, "Header") == 0) {
        CWMP_TRACE("Head here");
        // An empty Header has no child to climb back from. Its end was handed back by
        // parser_firstchild, so parser_nextsibling below works in both cases.
        if (parser_firstchild(p) == 0) {
            for (;;) {
                char element[32];
                if (parser_getname(p, element, sizeof element) == 0)
                    return -1;
                CWMP_TRACE("Header element %s", element);
                if (strcmp(element, "ID") == 0) {
                    // Up to XML_ID_MAX bytes are read and the zero goes behind them, so id needs
                    // room for XML_ID_MAX + 1. A longer ID is cut, and its rest is skipped by
                    // parser_nextsibling.
                    int n = parser_getel(p, p->id, XML_ID_MAX);
                    p->id[n] = 0;
                } else if (strcmp(element, "HoldRequests") == 0) {
                    char text[33];
                    int n = parser_getel(p, text, 32);
                    text[n > 0 ? n : 0] = 0;
                    if (xsd_boolean_true(text))
                        p->state |= XML_F_HOLD_REQUESTS;
                }
                if (parser_nextsibling(p) != 0)
                    break;
            }
            if (parser_parent(p) != 0)
                return -1;
        }
        if (parser_nextsibling(p) != 0)
            return -1;
        parser_getname(p, name, sizeof name);
    }
    if (strcmp(name, "Body") == 0) {
        CWMP_TRACE("Body here");
        // The result is ignored on purpose: an empty Body is accepted too, and parser_getname then
        // returns 0.
        parser_firstchild(p);
        return 0;
    }
    CWMP_WARNING("XML header seems invalid");
    return -1;
}

int parser_end(xml_parser* p) { return p->http ? http_recv_end(p->http) : -1; }

// Peeks only, so a message that is present can still be parsed; a missing connection counts as
// empty.
int parser_testempty(xml_parser* p) { return !p->http || http_hintp(p->http, 0) == 0 ? 1 : 0; }

// ---- writer -----------------------------------------------------------------

int xml_send_encoded(xml_parser* p, const char* bytes, int len)
{
    if (!p->http || len < 0 || (!bytes && len > 0))
        return -1;
    int run = 0;
    for (int i = 0; i < len; ++i) {
        // Unsigned, so that UTF-8 bytes from 0x80 up do not compare below 0x20 and pass through
        // unchanged.
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        const char* rep;
        switch (c) {
        case '"': rep = "&quot;"; break;
        case '&': rep = "&amp;"; break;
        case '<': rep = "&lt;"; break;
        case '>': rep = "&gt;"; break;
        default:
            // Control characters have no place in an XML 1.0 document, not
            // even as references.
            rep = (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ? "?" : nullptr;
            break;
        }
        if (!rep)
            continue;
        // Plain bytes are collected and sent as one run before each replacement: "a<b" goes out as
        // "a", "&lt;" and "b".
        if (i > run && http_send(p->http, bytes + run, i - run) != 0)
            return -1;
        if (http_send(p->http, rep, static_cast<int>(strlen(rep))) != 0)
            return -1;
        run = i + 1;
    }
    // Sends what follows the last replacement, or the entire text when nothing was replaced.
    if (len > run && http_send(p->http, bytes + run, len - run) != 0)
        return -1;
    return 0;
}

int xml_begin(xml_parser* p)
{
    if (!p->http)
        return -1;
    static const char* const ns[][2] = {
        {"soap", "http://schemas.xmlsoap.org/soap/envelope/"},
        {"soap-enc", "http://schemas.xmlsoap.org/soap/encoding/"},
        {"xsi", "http://www.w3.org/2001/XMLSchema-instance"},
        {"xsd", "http://www.w3.org/2001/XMLSchema"},
    };
    // rc keeps the first failure, and each later step is sent only while it is 0.
    int rc = http_fsend(p->http, "<soap:Envelope");
    for (const auto& decl : ns)
        if (rc == 0)
            rc = http_fsend(p->http, " xmlns:%s=\"%s\"", decl[0], decl[1]);
    // The minor version completes the namespace: 2 gives "urn:dslforum-org:cwmp-1-2".
    if (rc == 0)
        rc = http_fsend(p->http, " xmlns:cwmp=\"urn:dslforum-org:cwmp-1-%d\"><soap:Header>",
                        static_cast<int>(p->cwmp_minor));
    // The id that parser_begin stored decoded is encoded again here, which returns it to the peer
    // unchanged in meaning. With an empty id the Header is still sent, but without content.
    if (rc == 0 && p->id[0]) {
        rc = http_fsend(p->http, "<cwmp:ID soap:mustUnderstand=\"1\">");
        if (rc == 0)
            rc = xml_send_encoded(p, p->id, static_cast<int>(strnlen(p->id, sizeof p->id)));
        if (rc == 0)
            rc = http_fsend(p->http, "</cwmp:ID>");
    }
    if (rc == 0)
        rc = http_fsend(p->http, "</soap:Header><soap:Body>");
    return rc;
}

int xml_end(xml_parser* p)
{
    // The message is finished on the connection only if the closing tags were sent.
    if (!p->http || http_fsend(p->http, "</soap:Body></soap:Envelope>") != 0)
        return -1;
    return http_send_end(p->http);
}

// Gives the encoder a signature that takes the engine, so that output written through it is
// escaped and goes to the connection of the engine's own parser.
int xml_response_writer(cwmp_engine* engine, const char* bytes, int len)
{
    return xml_send_encoded(&engine->parser, bytes, len);
}

} // namespace cwmp
