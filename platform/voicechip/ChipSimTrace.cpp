// How the simulated chip prints one request for its request log ("chip
// log", the last 64) and its start-up trace ("chip trace"): the request's
// name, its device and channel, the record's meaningful fields, and the
// result ("-> 0" accepted, "-> -1" refused).
#include "ChipSim.h"

#include <arpa/inet.h>
#include <cstdio>
#include <sstream>

namespace {

// Refused requests are printed too, so a kind outside the known ones has to give some text. The
// names are literals, and the pointer stays valid for the caller.
const char* timingName(uint32_t kind)
{
    switch (kind) {
    case QV_VC_TIMING_OFFHOOK: return "offhook";
    case QV_VC_TIMING_ONHOOK: return "onhook";
    case QV_VC_TIMING_FLASH: return "flash";
    default: return "?";
    }
}

// Pads to eight digits so that values line up and compare easily in the log: 26 gives 0x0000001a.
// That is ten characters and the terminator, which the buffer holds with room to spare.
std::string hex(uint32_t v)
{
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// Takes the address as the records carry it, in network order, which is also what s_addr holds, so
// no byte swap belongs here. The bytes 10, 2, 1, 82 print as 10.2.1.82.
std::string ip(uint32_t networkOrder)
{
    char buf[INET_ADDRSTRLEN] = "?";
    struct in_addr a;
    a.s_addr = networkOrder;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// A payload table direction: its label, then "code:payload" for each coder
// code that has a payload number.
void payloadCodes(std::ostringstream& o, const char* label, const uint8_t* payloads)
{
    o << label;
    for (int i = 0; i < QV_VC_CODER_CODES; ++i) {
        // The index is the coder code and the entry its payload number: payload 18 at code 7
        // prints as 7:18. Without the cast the uint8_t would go into the stream as a character.
        if (payloads[i])
            o << " " << i << ":" << static_cast<int>(payloads[i]);
    }
}

// Lines, tones, caller ID and the chip's start-up: the fields after the name; false
// for another request.
bool describeLineRequest(std::ostringstream& o, qv_vc_req req, const void* record, const void* data, uint32_t length)
{
    // Each case casts the record to the type of its request without checking it; describeLocked
    // has compared the size by then. A request that is not handled here must return false with
    // nothing written, so that the next describer can take it.
    switch (req) {
    case QV_VC_COEF_DOWNLOAD: {
        std::string tag;
        const char* text = static_cast<const char*>(data);
        // The tag is the start of the downloaded text, up to 40 characters, and ends early at a
        // newline or at the end of the data; null data leaves it empty. Bytes outside printable
        // ASCII become '?', which keeps the entry on one line: "AB", a tab, "C" and a newline give
        // 'AB?C'.
        for (uint32_t i = 0; text && i < length && tag.size() < 40 && text[i] != '\n'; ++i)
            tag += text[i] >= 0x20 && text[i] < 0x7f ? text[i] : '?';
        o << " bytes " << length << " '" << tag << "'";
        return true;
    }
    case QV_VC_EVENT_ENABLE:
    case QV_VC_EVENT_DISABLE: {
        auto& e = *static_cast<const qv_vc_event*>(record);
        o << " module " << e.module << " id " << hex(e.id) << " data " << hex(e.data);
        return true;
    }
    case QV_VC_DETECT_ENABLE:
    case QV_VC_DETECT_DISABLE: {
        auto& d = *static_cast<const qv_vc_detect*>(record);
        o << " ids";
        // The count comes from the record and may be out of range in a refused request, so the
        // array size bounds the loop as well.
        for (int i = 0; i < d.count && i < QV_VC_DETECT_MAX; ++i)
            o << " " << hex(d.entries[i].id);
        return true;
    }
    case QV_VC_PCM_IF_CFG: {
        auto& p = *static_cast<const qv_vc_pcm_if*>(record);
        o << " words " << p.word[0] << "," << p.word[1] << "," << p.word[2] << "," << p.word[3] << ","
          << p.word[4];
        return true;
    }
    case QV_VC_CID_CFG: {
        auto& c = *static_cast<const qv_vc_cid_cfg*>(record);
        o << " standard " << c.standard << " params " << (c.paramsPresent ? "yes" : "no") << " dtmf "
          << (c.dtmfPresent ? "yes" : "no");
        return true;
    }
    case QV_VC_LINE_MODE_SET:
        o << " mode " << ChipSim::lineModeName(static_cast<const qv_vc_value*>(record)->value);
        return true;
    case QV_VC_LINE_TIMING_SET: {
        auto& t = *static_cast<const qv_vc_line_timing*>(record);
        o << " " << timingName(t.kind) << " " << t.minMs << "-" << t.maxMs;
        return true;
    }
    case QV_VC_LINE_GAIN_SET: {
        auto& g = *static_cast<const qv_vc_line_gain*>(record);
        o << " rx " << g.rxDb << " tx " << g.txDb;
        return true;
    }
    case QV_VC_TONE_TABLE_SET:
        o << " index " << static_cast<const qv_vc_tone*>(record)->index;
        return true;
    case QV_VC_RING_MAX_SET:
        o << " rings " << static_cast<const qv_vc_value*>(record)->value;
        return true;
    case QV_VC_RFC2833_SEND: {
        auto& r = *static_cast<const qv_vc_rfc2833*>(record);
        o << " event " << r.event << " duration " << static_cast<int>(r.duration);
        return true;
    }
    case QV_VC_TONE_PLAY:
    case QV_VC_TONE_STOP: {
        auto& t = *static_cast<const qv_vc_tone_play*>(record);
        o << " index " << t.index << " unit " << t.unitType << " dir " << hex(t.dir);
        return true;
    }
    case QV_VC_CID_SEND: {
        auto& c = *static_cast<const qv_vc_cid_msg*>(record);
        o << " hook " << c.hookMode << " type " << c.msgType << " elements";
        // Bounded twice for the same reason as the detection list: the count is the caller's, the
        // array has a fixed size.
        for (uint32_t i = 0; i < c.count && i < QV_VC_CID_ELEMENTS_MAX; ++i) {
            const qv_vc_cid_element& e = c.elements[i];
            o << " " << e.type;
            // What follows the type depends on the element. A number or a name shows only its
            // length, which keeps the caller's data out of the log. The absent forms show their
            // value as a character, so 0x50 prints as 'P', and '?' stands for an unprintable one.
            // The message waiting element shows its value as a number, and other elements print
            // the type alone.
            if (e.type == QV_VC_CID_NUMBER || e.type == QV_VC_CID_NAME)
                o << ":" << e.length;
            else if (e.type == QV_VC_CID_NUMBER_ABSENT || e.type == QV_VC_CID_NAME_ABSENT)
                o << ":'" << static_cast<char>(e.value >= 0x20 && e.value < 0x7f ? e.value : '?') << "'";
            else if (e.type == QV_VC_CID_MWI)
                o << ":" << static_cast<int>(e.value);
        }
        return true;
    }
    case QV_VC_LAMP_SET:
    case QV_VC_VAD_SET:
    case QV_VC_DTMF_TX_SET:
        o << " value " << static_cast<const qv_vc_value*>(record)->value;
        return true;
    default:
        return false;
    }
}

// Coder settings and RTP/SRTP streams.
bool describeCoderRequest(std::ostringstream& o, qv_vc_req req, const void* record)
{
    switch (req) {
    case QV_VC_JB_SET: {
        auto& j = *static_cast<const qv_vc_jb*>(record);
        // The casts make the stream print numbers whatever the width of the field: a byte holding
        // 10 would otherwise go out as a newline and split the entry.
        o << " type " << static_cast<int>(j.type) << " mode " << static_cast<int>(j.packetMode) << " adaptive "
          << static_cast<int>(j.adaptive) << " scaling " << static_cast<int>(j.scaling) << " sizes " << j.initial
          << "/" << j.minimum << "/" << j.maximum;
        return true;
    }
    case QV_VC_LEC_SET: {
        auto& l = *static_cast<const qv_vc_lec*>(record);
        o << " on " << l.on << " mode " << l.mode;
        return true;
    }
    case QV_VC_PAYLOAD_TABLE_SET: {
        auto& p = *static_cast<const qv_vc_payload_table*>(record);
        payloadCodes(o, " enc", p.enc);
        payloadCodes(o, " dec", p.dec);
        return true;
    }
    case QV_VC_RTP_CFG_SET: {
        auto& r = *static_cast<const qv_vc_rtp_cfg*>(record);
        o << " seq " << r.seq << " ssrc " << hex(r.ssrc) << " mode " << static_cast<int>(r.eventMode)
          << " option " << static_cast<int>(r.option) << " event " << static_cast<int>(r.eventPt) << "/"
          << static_cast<int>(r.eventPtRx);
        return true;
    }
    case QV_VC_ENC_CFG_SET: {
        auto& e = *static_cast<const qv_vc_enc_cfg*>(record);
        o << " coder " << e.coder << " ptime " << e.ptime << " packing " << e.packing;
        return true;
    }
    case QV_VC_DEC_CFG_SET:
        o << " packing " << static_cast<const qv_vc_dec_cfg*>(record)->packing;
        return true;
    case QV_VC_CODER_ADDR_SET: {
        auto& a = *static_cast<const qv_vc_coder_addr*>(record);
        // Ports are in network order like the addresses. Without ntohs, a little-endian host would
        // print port 50000 (bytes 0xc3 0x50) as 20675.
        o << " dst " << ip(a.dstIp) << ":" << ntohs(a.dstPort) << " src " << ip(a.srcIp) << ":"
          << ntohs(a.srcPort) << " opts " << a.opt4 << "," << static_cast<int>(a.opt44) << ","
          << static_cast<int>(a.opt46) << "," << a.opt92 << "," << a.opt96;
        return true;
    }
    case QV_VC_SRTP_KEY_SET: {
        auto& k = *static_cast<const qv_vc_srtp_key*>(record);
        // Only the direction and the part are printed. The key bytes stay out of the log, and a
        // new field added here must keep it so.
        o << " dir " << k.dir << " part " << k.part;
        return true;
    }
    case QV_VC_SRTP_CFG_SET: {
        auto& c = *static_cast<const qv_vc_srtp_cfg*>(record);
        o << " on " << c.on << " tag " << c.tagLen;
        return true;
    }
    case QV_VC_CODER_GAIN_SET: {
        auto& g = *static_cast<const qv_vc_coder_gain*>(record);
        o << " enc " << g.encDb << " dec " << g.decDb;
        return true;
    }
    default:
        return false;
    }
}

// Fax relay and NAT rules.
bool describeFaxNatRequest(std::ostringstream& o, qv_vc_req req, const void* record)
{
    switch (req) {
    case QV_VC_FAX_DATAPUMP_SET: {
        auto& d = *static_cast<const qv_vc_fax_datapump*>(record);
        o << " words " << d.word[0] << "," << d.word[1] << "," << d.word[2] << "," << d.word[3];
        return true;
    }
    case QV_VC_FAX_CFG_SET: {
        auto& f = *static_cast<const qv_vc_fax_cfg*>(record);
        o << " ec-mode " << f.ecMode << " ec-depth " << static_cast<int>(f.ecDepth);
        return true;
    }
    case QV_VC_T38_START: {
        auto& t = *static_cast<const qv_vc_t38*>(record);
        o << " tcf " << t.tcf << " rate " << t.maxBitRate << " ec " << t.ec << " buffer " << t.maxBuffer
          << " datagram " << t.maxDatagram << " version " << static_cast<int>(t.version);
        return true;
    }
    case QV_VC_NAT_RULE_ADD:
    case QV_VC_NAT_RULE_REMOVE: {
        auto& n = *static_cast<const qv_vc_nat_rule*>(record);
        // Adding and removing share one record, so both entries show the port in host order, as
        // natRequestLocked uses it to find the rule.
        o << " port " << ntohs(n.port) << " dst " << ip(n.dstIp);
        return true;
    }
    default:
        return false;
    }
}

} // namespace

// Needs no object: describeLineRequest, which is outside the class, calls it by its class name. A
// mode that is not listed gives "?" instead of a null pointer, which must not go into a stream.
const char* ChipSim::lineModeName(uint32_t mode)
{
    switch (mode) {
    case QV_VC_LINE_ACTIVE: return "ACTIVE";
    case QV_VC_LINE_ACTIVE_REVERSED: return "ACTIVE_REVERSED";
    case QV_VC_LINE_STANDBY: return "STANDBY";
    case QV_VC_LINE_DISABLED: return "DISABLED";
    default: return "?";
    }
}

// Builds the entry from left to right in one stream: the request's name, the device and channel
// where the record has them, the fields from the first describer that knows the request, and the
// result. It changes no state of the chip, and the result is passed in, so the request has been
// decided before it is printed.
std::string ChipSim::describeLocked(qv_vc_req req, const void* record, size_t size, int node, const void* data,
                                    uint32_t length, int result) const
{
    std::ostringstream o;
    // The order of these tests matters. An unknown request is settled before anything is looked up
    // by its number. A null record, a wrong size or a wrong node then ends with the name alone,
    // because the code below reads the record through casts and would run past the end of a short
    // one.
    if (req == QV_VC_REQ_NONE) {
        o << "unknown";
    } else if (!record || size != qv_vc_record_size(req) || node != qv_vc_req_node(req)) {
        o << qv_vc_req_name(req) << " (bad record)";
    } else {
        o << qv_vc_req_name(req);
        // Records of node 0 are read here through qv_vc_line, which relies on their starting with
        // the device and the channel; a new node 0 request without that start needs an exception
        // like the tone table's, which is identified by its index alone.
        if (node == 0 && req != QV_VC_TONE_TABLE_SET) {
            auto* l = static_cast<const qv_vc_line*>(record);
            // For an interface the second field is the interface index and not a channel, hence
            // the other label.
            if (req == QV_VC_PCM_IF_CFG)
                o << " dev " << l->dev << " if " << l->ch;
            else
                o << " dev " << l->dev << " ch " << l->ch;
        }
        // The || chain is used for its short circuit: the first describer that returns true ends
        // it, and those that returned false have added nothing. If none knows the request, the
        // entry still has its name and result.
        describeLineRequest(o, req, record, data, length) || describeCoderRequest(o, req, record) ||
            describeFaxNatRequest(o, req, record);
    }
    // A gain request for device 0, channel 3 on node 0 with 2 and -4 dB that was accepted ends in
    // "dev 0 ch 3 rx 2 tx -4 -> 0".
    o << " -> " << result;
    return o.str();
}

// Returns the kept entries in their stored order, one on each line, and leaves the trace as it is,
// so it can be shown again. With nothing kept and nothing dropped the text is empty.
std::string ChipSim::showTraceLocked()
{
    std::string out;
    for (auto& t : trace)
        out += t + "\n";
    // Dropped requests are known only by their number. This line comes last because they followed
    // the kept ones, and it tells the reader that the trace stops before the end of the requests.
    if (traceDropped > 0)
        out += "trace full: " + std::to_string(traceDropped) + " later requests not kept\n";
    return out;
}
