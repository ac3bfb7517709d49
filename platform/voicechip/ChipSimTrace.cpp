// How the simulated chip prints one request for its request log ("chip
// log", the last 64) and its start-up trace ("chip trace"): the request's
// name, its device and channel, the record's meaningful fields, and the
// result ("-> 0" accepted, "-> -1" refused).
#include "ChipSim.h"

#include <arpa/inet.h>
#include <cstdio>
#include <sstream>

namespace {

const char* lineModeName(uint32_t mode)
{
    switch (mode) {
    case QV_VC_LINE_ACTIVE: return "ACTIVE";
    case QV_VC_LINE_ACTIVE_REVERSED: return "ACTIVE_REVERSED";
    case QV_VC_LINE_STANDBY: return "STANDBY";
    case QV_VC_LINE_DISABLED: return "DISABLED";
    default: return "?";
    }
}

const char* timingName(uint32_t kind)
{
    switch (kind) {
    case QV_VC_TIMING_OFFHOOK: return "offhook";
    case QV_VC_TIMING_ONHOOK: return "onhook";
    case QV_VC_TIMING_FLASH: return "flash";
    default: return "?";
    }
}

std::string hex(uint32_t v)
{
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

std::string ip(uint32_t networkOrder)
{
    char buf[INET_ADDRSTRLEN] = "?";
    struct in_addr a;
    a.s_addr = networkOrder;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

} // namespace

std::string ChipSim::describeLocked(qv_vc_req req, const void* record, size_t size, int node, const void* data,
                                    uint32_t length, int result) const
{
    std::ostringstream o;
    if (req == QV_VC_REQ_NONE) {
        o << "unknown";
    } else if (!record || size != qv_vc_record_size(req) || node != qv_vc_req_node(req)) {
        o << qv_vc_req_name(req) << " (bad record)";
    } else {
        o << qv_vc_req_name(req);
        if (node == 0 && req != QV_VC_TONE_TABLE_SET) {
            auto* l = static_cast<const qv_vc_line*>(record);
            if (req == QV_VC_PCM_IF_CFG)
                o << " dev " << l->dev << " if " << l->ch;
            else
                o << " dev " << l->dev << " ch " << l->ch;
        }
        switch (req) {
        case QV_VC_COEF_DOWNLOAD: {
            std::string tag;
            const char* text = static_cast<const char*>(data);
            for (uint32_t i = 0; text && i < length && tag.size() < 40 && text[i] != '\n'; ++i)
                tag += text[i] >= 0x20 && text[i] < 0x7f ? text[i] : '?';
            o << " bytes " << length << " '" << tag << "'";
            break;
        }
        case QV_VC_EVENT_ENABLE:
        case QV_VC_EVENT_DISABLE: {
            auto& e = *static_cast<const qv_vc_event*>(record);
            o << " module " << e.module << " id " << hex(e.id) << " data " << hex(e.data);
            break;
        }
        case QV_VC_DETECT_ENABLE:
        case QV_VC_DETECT_DISABLE: {
            auto& d = *static_cast<const qv_vc_detect*>(record);
            o << " ids";
            for (int i = 0; i < d.count && i < QV_VC_DETECT_MAX; ++i)
                o << " " << hex(d.entries[i].id);
            break;
        }
        case QV_VC_PCM_IF_CFG: {
            auto& p = *static_cast<const qv_vc_pcm_if*>(record);
            o << " words " << p.word[0] << "," << p.word[1] << "," << p.word[2] << "," << p.word[3] << ","
              << p.word[4];
            break;
        }
        case QV_VC_CID_CFG: {
            auto& c = *static_cast<const qv_vc_cid_cfg*>(record);
            o << " standard " << c.standard << " params " << (c.paramsPresent ? "yes" : "no") << " dtmf "
              << (c.dtmfPresent ? "yes" : "no");
            break;
        }
        case QV_VC_LINE_MODE_SET:
            o << " mode " << lineModeName(static_cast<const qv_vc_value*>(record)->value);
            break;
        case QV_VC_LINE_TIMING_SET: {
            auto& t = *static_cast<const qv_vc_line_timing*>(record);
            o << " " << timingName(t.kind) << " " << t.minMs << "-" << t.maxMs;
            break;
        }
        case QV_VC_LINE_GAIN_SET: {
            auto& g = *static_cast<const qv_vc_line_gain*>(record);
            o << " rx " << g.rxDb << " tx " << g.txDb;
            break;
        }
        case QV_VC_TONE_TABLE_SET:
            o << " index " << static_cast<const qv_vc_tone*>(record)->index;
            break;
        case QV_VC_RING_MAX_SET:
            o << " rings " << static_cast<const qv_vc_value*>(record)->value;
            break;
        case QV_VC_RFC2833_SEND: {
            auto& r = *static_cast<const qv_vc_rfc2833*>(record);
            o << " event " << r.event << " duration " << static_cast<int>(r.duration);
            break;
        }
        case QV_VC_NAT_RULE_ADD:
        case QV_VC_NAT_RULE_REMOVE: {
            auto& n = *static_cast<const qv_vc_nat_rule*>(record);
            o << " port " << ntohs(n.port) << " dst " << ip(n.dstIp);
            break;
        }
        default:
            break;
        }
    }
    o << " -> " << result;
    return o.str();
}

std::string ChipSim::showTraceLocked()
{
    std::string out;
    for (auto& t : trace)
        out += t + "\n";
    if (traceDropped > 0)
        out += "trace full: " + std::to_string(traceDropped) + " later requests not kept\n";
    return out;
}
