// Views of the simulated chip as the control lines print them: a phone's
// line, a coder, the chip, its map graph, enabled and queued events, PCM
// channels, NAT rules, counters and the request log.
#include "ChipSim.h"

#include "qv_root.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace {

// A type outside the three known units prints as "?", so one odd entry does not stop a whole
// listing.
const char* unitName(int type)
{
    switch (type) {
    case QV_VC_UNIT_ALM: return "ALM";
    case QV_VC_UNIT_PCM: return "PCM";
    case QV_VC_UNIT_COD: return "COD";
    default: return "?";
    }
}

// The code is the encoder's coder number, not an RTP payload type; showCoderLocked prints the
// payload type separately. Codes without a name here print as "?".
const char* codecName(uint32_t code)
{
    switch (code) {
    case 1: return "G723-6.3";
    case 2: return "G723-5.3";
    case 7: return "G729";
    case 8: return "PCMU";
    case 9: return "PCMA";
    case 12: return "G726-16";
    case 13: return "G726-24";
    case 14: return "G726-32";
    case 15: return "G726-40";
    case 16: return "G729E";
    case 17: return "iLBC-30";
    case 18: return "iLBC-20";
    default: return "?";
    }
}

// Turns a packet-time code into milliseconds by table position: code 4 gives 10, code 5 gives 11
// and code 10 gives 60. The result 0 means that the code has no duration here, which holds for 1,
// 3 and anything above 10.
int ptimeMs(uint32_t code)
{
    static const int ms[] = {20, 0, 5, 0, 10, 11, 20, 30, 40, 50, 60};
    return code < sizeof ms / sizeof ms[0] ? ms[code] : 0;
}

// The argument stays in network byte order, as in_addr expects, so callers must not swap it first.
std::string ipText(uint32_t netOrder)
{
    char buf[INET_ADDRSTRLEN];
    struct in_addr a;
    a.s_addr = netOrder;
    return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "?";
}

// "2000on/4000off" from a cadence's periodic bits.
std::string cadenceText(const qv_vc_ring_cadence& c, bool set)
{
    // With no cadence set, the text is fixed and the contents of c are not read.
    if (!set)
        return "2000on/4000off(default)";
    std::string out;
    // A stored length above 320 bits is cut there, so the loops below read no further than byte 39
    // of the pattern.
    uint32_t bits = std::min<uint32_t>(c.periodicBits, 320);
    uint32_t i = 0;
    while (i < bits) {
        // Bits are taken from the most significant end: bit 0 is mask 0x80 of byte 0 and bit 8 is
        // mask 0x80 of byte 1.
        bool on = (c.periodic[i / 8] >> (7 - i % 8)) & 1;
        uint32_t run = 0;
        // Counts equal neighbouring bits as one run. The bounds test comes first so that a run
        // reaching the end of the pattern stops before the next bit is read.
        while (i < bits && (((c.periodic[i / 8] >> (7 - i % 8)) & 1) != 0) == on) {
            ++run;
            ++i;
        }
        if (!out.empty())
            out += "/";
        // One bit stands for 50 ms, so 40 set bits followed by 80 clear ones give
        // "2000on/4000off". A run at the end is not joined with an equal one at the start,
        // although the pattern repeats.
        out += std::to_string(run * 50) + (on ? "on" : "off");
    }
    // Gives the total length of the initial part alone, not its on and off runs; 10 bits print as
    // " initial 500ms".
    if (c.initialBits)
        out += " initial " + std::to_string(c.initialBits * 50) + "ms";
    return out;
}

// Frequencies of the built-in DTMF tones by tone-table index.
bool dtmfFreqs(int index, int* low, int* high)
{
    // Keys 1 to 9 are laid out in rows of three. Index 5 gives row (5-1)/3 = 1 and column (5-1)%3
    // = 1, so 770 and 1336 Hz. Any index outside the three ranges returns false and leaves both
    // outputs unwritten, so they must not be used then.
    static const int rows[] = {697, 770, 852, 941};
    static const int cols[] = {1209, 1336, 1477, 1633};
    if (index >= 1 && index <= 9) {
        *low = rows[(index - 1) / 3];
        *high = cols[(index - 1) % 3];
    } else if (index >= 10 && index <= 12) { // * 0 #
        *low = 941;
        *high = cols[index - 10];
    } else if (index >= 28 && index <= 31) { // A-D
        *low = rows[index - 28];
        *high = 1633;
    } else {
        return false;
    }
    return true;
}

// Indexed by capability number minus QV_VC_CAP_PCM, so the order of entries and the empty gaps
// between them matter. showChipLocked names the signal generator and the echo canceller itself and
// does not look them up here.
const char* const kCapNames[] = {"pcm", "data", "phone", "sigdet", "", "", "", "", "siggen", "lec"};

} // namespace

// Describes a tone by the frequencies it can sound. The closing parenthesis is left to the caller,
// which adds the direction first: index 5 returns "5(770+1336Hz" and showPhoneLocked completes it
// to "5(770+1336Hz,both)". It takes no lock itself, so the chip's tables must be kept from
// changing during the call.
std::string ChipSim::toneTextLocked(int index)
{
    // A set, so a frequency shared by several parts is printed once and the list comes out in
    // rising order.
    std::set<int> freqs;
    int lo, hi;
    auto addTone = [&](const qv_vc_tone& t) {
        // Joins the masks of all steps, because a frequency counts as part of the tone if at least
        // one step switches it on. One that is configured but used by no step is left out.
        uint32_t masks = 0;
        for (int s = 0; s < QV_VC_TONE_STEPS; ++s)
            masks |= t.stepMask[s];
        for (int f = 0; f < 4; ++f) {
            if ((masks >> f) & 1)
                freqs.insert(static_cast<int>(t.freq[f]));
        }
    };
    // The built-in DTMF indexes are tried first, so a table entry stored under such an index does
    // not alter the text.
    if (dtmfFreqs(index, &lo, &hi)) {
        freqs.insert(lo);
        freqs.insert(hi);
    } else {
        auto it = toneTable.find(static_cast<uint32_t>(index));
        if (it != toneTable.end()) {
            if (it->second.format == 2) {
                // The stored count is also held to the array's size. A part that is not in the
                // table is passed over, and parts are read as simple tones, so composition goes
                // one level deep.
                for (uint32_t i = 0; i < it->second.composedCount && i < QV_VC_TONE_COMPOSED_MAX; ++i) {
                    auto part = toneTable.find(it->second.composed[i]);
                    if (part != toneTable.end())
                        addTone(part->second);
                }
            } else {
                addTone(it->second);
            }
        }
    }
    std::string out = std::to_string(index) + "(";
    bool first = true;
    for (int f : freqs) {
        out += (first ? "" : "+") + std::to_string(f);
        first = false;
    }
    return out + (freqs.empty() ? "silent" : "Hz");
}

// Walks the connections as a graph, starting from the line's own unit on device 0. Nodes waiting
// to be visited sit in a stack, and coders are collected as they are reached.
std::vector<int> ChipSim::codersOfLineLocked(int ch)
{
    // Coders reachable from the line through mappings and active PCM links.
    typedef std::tuple<int, int, int> Node; // dev, type, ch
    std::set<Node> seen;
    std::vector<Node> todo{Node(0, QV_VC_UNIT_ALM, ch)};
    std::vector<int> out;
    while (!todo.empty()) {
        Node n = todo.back();
        todo.pop_back();
        // A node seen before is dropped. Mappings are followed both ways, so without this test two
        // connected units would put each other back on the stack forever.
        if (!seen.insert(n).second)
            continue;
        // Coders on other devices are walked through but not reported, since the result holds bare
        // channel numbers that showCoderLocked uses as coder indexes.
        if (std::get<1>(n) == QV_VC_UNIT_COD && std::get<0>(n) == 0)
            out.push_back(std::get<2>(n));
        // A mapping links its two ends whichever was named as the source, so both directions are
        // tried. The ends share the mapping's device; a path to another device has to go through
        // PCM.
        for (auto& m : mapList) {
            Node a(m.dev, m.srcType, m.srcCh), b(m.dev, m.dstType, m.dstCh);
            if (a == n)
                todo.push_back(b);
            if (b == n)
                todo.push_back(a);
        }
        if (std::get<1>(n) == QV_VC_UNIT_PCM) {
            auto self = pcm.find({std::get<0>(n), std::get<2>(n)});
            if (self != pcm.end() && self->second.active) {
                for (auto& p : pcm) {
                    const qv_vc_pcm_cfg &x = self->second.cfg, &y = p.second.cfg;
                    // Two active channels are linked when they share a highway and their slots
                    // cross: one sending in slot 4 and receiving in 6 meets one sending in 6 and
                    // receiving in 4. The address comparison keeps a channel with equal slots from
                    // being matched with itself.
                    if (&p.second != &self->second && p.second.active && x.highway == y.highway &&
                        x.slotTx == y.slotRx && x.slotRx == y.slotTx)
                        todo.push_back(Node(p.first.first, QV_VC_UNIT_PCM, p.first.second));
                }
            }
        }
    }
    // Sorting makes the order independent of how the walk went, so the printed lines stay stable.
    std::sort(out.begin(), out.end());
    return out;
}

// ch counts from zero and must be a valid line index; the text shows it as the port and ch + 1 as
// the phone number. The first output line is printed for any phone, while the ones after it appear
// when there is something to tell.
std::string ChipSim::showPhoneLocked(int ch)
{
    Line& l = lines[ch];
    std::ostringstream o;
    o << "phone " << ch + 1 << " (port " << ch << "): hook=" << (l.offHook ? "off" : "on")
      << " line=" << lineModeName(l.mode) << " ring=" << (l.ringing ? "on" : "off") << " tone=";
    auto t = tones.find(std::make_tuple(0, static_cast<int>(QV_VC_UNIT_ALM), ch));
    if (t == tones.end()) {
        o << "none";
    } else {
        uint32_t d = t->second.dir;
        o << toneTextLocked(t->second.index) << ","
          << ((d & QV_VC_TONE_DIR_LOCAL) && (d & QV_VC_TONE_DIR_NETWORK) ? "both"
              : (d & QV_VC_TONE_DIR_LOCAL)                               ? "phone"
                                                                         : "network")
          << ")";
    }
    o << " lamp=" << (l.lamp ? "on" : "off") << " led=";
    char path[64];
    snprintf(path, sizeof path, "/proc/qvboard/led%d", ch);
    // The lamp state above comes from the simulation, but the LED text is read from a file under
    // the simulation root at each call. A file that is missing, or whose first line is empty,
    // prints as "-", and longer text is cut to 16 characters.
    std::ifstream led(qv_path(path));
    std::string ledText;
    if (led && std::getline(led, ledText) && !ledText.empty())
        o << ledText.substr(0, 16);
    else
        o << "-";
    o << "\n";
    // One configured item is enough to print the whole setup line, so the other values on it may
    // still be at their initial state.
    if (l.coefBytes > 0 || l.calibrated || l.cidCfgSet || l.timingSet || l.gainSet) {
        o << "  setup: coef=";
        if (l.coefBytes > 0)
            o << "'" << l.coefTag << "'(" << l.coefBytes << " bytes)";
        else
            o << "none";
        o << " calibration=" << l.calibrationResult << " cid-standard=";
        if (l.cidCfgSet)
            o << l.cidStandard << (l.cidCfg.paramsPresent ? "" : "(no parameters)");
        else
            o << "-";
        o << " onhook=" << l.timing[QV_VC_TIMING_ONHOOK][0] << "-" << l.timing[QV_VC_TIMING_ONHOOK][1]
          << " flash=" << l.timing[QV_VC_TIMING_FLASH][0] << "-" << l.timing[QV_VC_TIMING_FLASH][1]
          << " offhook=" << l.timing[QV_VC_TIMING_OFFHOOK][0] << "-" << l.timing[QV_VC_TIMING_OFFHOOK][1]
          << " gain rx=" << l.rxGain << " tx=" << l.txGain << "\n";
    }
    {
        // Having no entry differs from being off: without one, no lec line is printed.
        auto lecIt = lec.find({0, ch});
        if (lecIt != lec.end())
            o << "  lec: " << (lecIt->second ? "on" : "off") << "\n";
    }
    if (l.ringing)
        o << "  ringing: cadence=" << cadenceText(l.cadence, l.cadenceSet) << " max-rings=" << l.maxRings << "\n";
    // Every caller-ID sequence kept, oldest first.
    for (const CidSent& c : l.cidSent) {
        char when[32];
        snprintf(when, sizeof when, "%02d-%02d %02d:%02d", c.month, c.day, c.hour, c.minute);
        // Message type 130 carries a message-waiting state instead of a caller, so number, name
        // and time are left out for it.
        if (c.msgType == 130) {
            o << "  message-waiting: " << (c.mwi > 0 ? "on" : "off") << "\n";
        } else {
            o << "  caller-id" << (c.hookMode ? " (call waiting)" : "") << ": number=";
            // An absent number prints as the bare word unavailable, while a number that is present
            // but empty prints as a pair of quotes, so the two can be told apart.
            o << (c.numberAbsent ? std::string("unavailable") : "\"" + c.number + "\"");
            o << " name=" << (c.nameAbsent ? std::string("unavailable") : "\"" + c.name + "\"");
            o << " time=" << when << "\n";
        }
    }
    // Adds the full view of each coder the line reaches, so one command shows the call from hook
    // to RTP. The added indent applies to the coder's first line; its further lines bring their
    // own.
    for (int c : codersOfLineLocked(ch))
        o << "  " << showCoderLocked(c);
    return o.str();
}

// The first line sums up the coder, and detail lines follow for the parts that were configured or
// used. c must be a valid coder index.
std::string ChipSim::showCoderLocked(int c)
{
    const Coder& k = coders[c];
    std::ostringstream o;
    o << "coder " << c << ":";
    if (!k.encSet) {
        o << " codec=none";
    } else {
        o << " codec=" << codecName(k.enc.coder);
        // The payload table is indexed by coder code, so the code is checked against the table
        // size first. With no payload table set, or a code beyond it, the type prints as "-".
        if (k.payloadSet && k.enc.coder < QV_VC_CODER_CODES)
            o << " pt=" << static_cast<int>(k.payload.enc[k.enc.coder]);
        else
            o << " pt=-";
        o << " ptime=" << ptimeMs(k.enc.ptime);
    }
    o << " far=";
    // Three cases are kept apart: a full address, an address set with IP zero, which still shows
    // its port, and no address set at all. IP and port are held in network order, hence ntohs for
    // the port.
    if (k.addrSet && k.addr.dstIp)
        o << ipText(k.addr.dstIp) << ":" << ntohs(k.addr.dstPort);
    else if (k.addrSet)
        o << "0.0.0.0:" << ntohs(k.addr.dstPort);
    else
        o << "none";
    o << " srtp=" << (k.srtp.on ? "on(tag " + std::to_string(k.srtp.tagLen) + ")" : std::string("off"));
    o << " t38=" << (k.t38Running ? "on(" + std::to_string(k.t38.maxBitRate) + ")" : std::string("off"));
    o << " enc=" << (k.encRunning ? "on" : "off") << " dec=" << (k.decRunning ? "on" : "off");
    o << " vad=" << (k.vad ? "on" : "off") << "\n";
    if (!k.rfc2833Events.empty()) {
        o << "  rfc2833 sent:";
        for (auto& e : k.rfc2833Events)
            o << " event " << e.first << " duration " << static_cast<int>(e.second) << ";";
        o << "\n";
    }
    bool prompt = promptStreamLocked(c);
    // The line also appears when nothing is running but packets were counted, so the totals can
    // still be read after a call has ended.
    if (k.rtpSet || k.encRunning || k.decRunning || k.media.sent || k.media.received) {
        const MediaCounts& m = k.media;
        // std::hex stays in force on the stream, so std::dec must follow the ssrc or the later
        // counters would print in hexadecimal. The small fields are cast to int because a stream
        // would print a byte-wide value as a character.
        o << "  rtp: " << (prompt ? "prompt " : "") << "ssrc=0x" << std::hex << k.rtp.ssrc << std::dec
          << " first-seq=" << k.rtp.seq << " event-pt=" << static_cast<int>(k.rtp.eventPt)
          << " dtmf-mode=" << k.dtmfTx << " sent=" << m.sent << " received=" << m.received
          << " bad=" << m.badReceived << " blocked=" << m.blocked << " refused=" << m.refused
          << " ignored=" << m.ignored << " events=" << m.events << " lost=" << m.lost << " jitter=" << m.jitter
          << " wan=" << (k.wanSock >= 0 ? "bound" : "none");
        if (prompt)
            o << " prompt-returned=" << k.promptReturned;
        o << "\n";
    }
    if (k.srtp.on) {
        // Two digits a byte with leading zeros kept, so a 16-byte key gives 32 digits and a
        // 14-byte salt gives 28.
        auto hex = [](const uint8_t* b, size_t n) {
            std::string out;
            char two[3];
            for (size_t i = 0; i < n; ++i) {
                snprintf(two, sizeof two, "%02x", b[i]);
                out += two;
            }
            return out;
        };
        // In srtpKey the first index is the direction, 0 for sending and 1 for receiving, and the
        // second picks key or salt.
        o << "  srtp: tag=" << k.srtp.tagLen << " tx-key=" << hex(k.srtpKey[0][0], 16)
          << " tx-salt=" << hex(k.srtpKey[0][1], 14) << " rx-key=" << hex(k.srtpKey[1][0], 16)
          << " rx-salt=" << hex(k.srtpKey[1][1], 14) << "\n";
    }
    if (k.datapumpSet || k.faxCfgSet || k.t38Running) {
        o << "  t38: rate=" << k.t38.maxBitRate << " tcf=" << k.t38.tcf << " ec=" << k.t38.ec
          << " buffer=" << k.t38.maxBuffer << " datagram=" << k.t38.maxDatagram
          << " version=" << static_cast<int>(k.t38.version) << " fax-ec-mode=" << k.faxCfg.ecMode
          << " fax-ec-depth=" << static_cast<int>(k.faxCfg.ecDepth)
          << " datapump=" << (k.datapumpSet ? "set" : "none") << "\n";
    }
    if (k.jbSet) {
        o << "  jb: type=" << static_cast<int>(k.jb.type) << " mode=" << static_cast<int>(k.jb.packetMode)
          << " adaptive=" << static_cast<int>(k.jb.adaptive) << " scaling=" << static_cast<int>(k.jb.scaling)
          << " sizes=" << k.jb.initial << "/" << k.jb.minimum << "/" << k.jb.maximum << "\n";
    }
    return o.str();
}

std::string ChipSim::showChipLocked()
{
    std::ostringstream o;
    int voice = 0, nat = 0;
    // A handle whose stored value is 0 counts as voice and any other value as NAT.
    for (auto& h : handles)
        (h.second == 0 ? voice : nat)++;
    // The started state printed here is that of device 0, whatever the number of devices.
    o << "chip: devices=" << devices << " started=" << (dev[0].started ? "yes" : "no")
      << " handles-voice=" << voice << " handles-nat=" << nat << " events-queued=" << events.size()
      << " maps=" << mapList.size() << " nat-rules=" << natRules.size() << " tones=" << toneTable.size() << "\n";
    for (int d = 0; d < devices; ++d) {
        o << "device " << d << ":";
        // The printing order is fixed by this list, not by the capability numbers.
        for (int type : {QV_VC_CAP_DATA, QV_VC_CAP_PHONE, QV_VC_CAP_PCM, QV_VC_CAP_SIGDET, QV_VC_CAP_SIGGEN,
                         QV_VC_CAP_LEC}) {
            const char* name = type == QV_VC_CAP_SIGGEN ? "siggen"
                               : type == QV_VC_CAP_LEC  ? "lec"
                                                        : kCapNames[type - QV_VC_CAP_PCM];
            o << " " << name << "=" << dev[d].caps[type];
        }
        o << "\n";
    }
    return o.str();
}

std::string ChipSim::showMapsLocked()
{
    std::string out;
    for (auto& m : mapList)
        out += "map dev=" + std::to_string(m.dev) + " " + unitName(m.srcType) + std::to_string(m.srcCh) + " -> " +
               unitName(m.dstType) + std::to_string(m.dstCh) + "\n";
    return out;
}

std::string ChipSim::showEventsLocked()
{
    std::string out;
    char buf[128];
    for (auto& e : enabled) {
        // An entry enabled for any device prints as "all", without unit or channel, since those do
        // not narrow it.
        if (e.first.dev == static_cast<int>(QV_VC_ANY))
            snprintf(buf, sizeof buf, "enabled all id=0x%08x flags=0x%08x\n", e.first.id, e.second);
        else
            snprintf(buf, sizeof buf, "enabled %s dev=%d ch=%d id=0x%08x flags=0x%08x\n", unitName(e.first.cls),
                     e.first.dev, e.first.ch, e.first.id, e.second);
        out += buf;
    }
    // Queued events are read in place and stay in the queue, so looking at them takes nothing from
    // a program waiting for them.
    for (auto& e : events) {
        snprintf(buf, sizeof buf, "queued dev=%u ch=%u module=%u id=0x%08x data=0x%08x\n", e.dev, e.ch, e.module,
                 e.id, e.data);
        out += buf;
    }
    return out;
}

std::string ChipSim::showPcmLocked()
{
    std::string out;
    for (auto& p : pcm) {
        // A channel can have an entry without having been configured; it has no highway or slots
        // to show yet.
        if (!p.second.cfgSet)
            continue;
        out += "pcm dev=" + std::to_string(p.first.first) + " ch=" + std::to_string(p.first.second) +
               " highway=" + std::to_string(p.second.cfg.highway) + " slots=" + std::to_string(p.second.cfg.slotTx) +
               "/" + std::to_string(p.second.cfg.slotRx) + (p.second.active ? " active" : " inactive") + "\n";
    }
    return out;
}

std::string ChipSim::showNatLocked()
{
    std::string out;
    for (auto& r : natRules)
        out += "nat port=" + std::to_string(r.first) + " dst=" + ipText(r.second.dstIp) +
               " src=" + ipText(r.second.srcIp) + "\n";
    return out;
}

std::string ChipSim::showStatsLocked()
{
    int voice = 0, nat = 0;
    for (auto& h : handles)
        (h.second == 0 ? voice : nat)++;
    return "requests=" + std::to_string(counters.requests) + " refused=" + std::to_string(counters.refused) +
           " interleaved=" + std::to_string(interleavedCount.load()) +
           " double-booked=" + std::to_string(counters.doubleBooked) + " handles-voice=" + std::to_string(voice) +
           " handles-nat=" + std::to_string(nat) + " events-queued=" + std::to_string(events.size()) + "\n";
}

std::string ChipSim::showLogLocked()
{
    std::string out;
    for (auto& l : requestLog)
        out += l + "\n";
    return out;
}

std::string ChipSim::showTonesLocked()
{
    std::ostringstream o;
    for (auto& entry : toneTable) {
        const qv_vc_tone& t = entry.second;
        o << "tone " << entry.first << ":";
        if (t.format == 2) {
            o << " composed";
            for (uint32_t i = 0; i < t.composedCount && i < QV_VC_TONE_COMPOSED_MAX; ++i)
                o << (i ? "+" : " ") << t.composed[i];
        } else {
            o << " simple";
            // The four frequency slots are named A to D. A slot is left out when both its
            // frequency and its level are zero.
            for (int f = 0; f < 4; ++f) {
                if (t.freq[f] || t.level[f])
                    o << " " << static_cast<char>('A' + f) << "=" << t.freq[f] << "Hz@" << t.level[f];
            }
            o << " steps";
            int shown = 0;
            // The first step with duration zero ends the list, even if later steps hold values.
            for (int i = 0; i < QV_VC_TONE_STEPS && t.stepMs[i] != 0; ++i, ++shown) {
                o << " " << t.stepMs[i] << ":";
                // A step that switches on no frequency is a pause and prints as "-". Mask 5 has
                // bits 0 and 2 set, so a 500 ms step with it prints as "500:AC".
                if (t.stepMask[i] == 0)
                    o << "-";
                for (int f = 0; f < 4; ++f) {
                    if ((t.stepMask[i] >> f) & 1)
                        o << static_cast<char>('A' + f);
                }
            }
            if (shown == 0)
                o << " none";
        }
        o << " loops " << t.loops;
        if (t.format != 2)
            o << " pause " << t.pauseMs;
        o << "\n";
    }
    return o.str();
}

std::string ChipSim::showHistoryLocked(int ch)
{
    std::ostringstream o;
    // -1 marks that there is no earlier entry, so a first change at 0 ms still counts as one.
    // Changes at 1200 and 1500 ms print "(+300)" on the second line.
    long long previous = -1;
    for (auto& m : lines[ch].modeHistory) {
        o << "phone " << ch + 1 << " line " << lineModeName(m.second) << " at " << m.first << " ms";
        if (previous >= 0)
            o << " (+" << m.first - previous << ")";
        o << "\n";
        previous = m.first;
    }
    return o.str();
}
