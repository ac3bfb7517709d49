// Control lines of the simulated chip: the phones (hook, digits, fax tones,
// faults), what each line shows, failure injection and chip views.
//
// Grammar (words separated by spaces; phones are numbered 1-16, phone 1 is
// line 0):
//   phone show | phone N show
//   phone N offhook | onhook | flash [MS]
//   phone N dial DIGITS [pulse]          DIGITS: 0-9 * # A-D (pulse: 0-9)
//   phone N fax cng|ced|dis|modem|silence
//   phone N fault general|chinfo|devinfo|fifo|overtemp|overcurrent|overtemp-end|
//                 driver|hwsync|hwreset|ssi
//   coder show | coder C show | coder C t38error [CODE]      C: 0-31
//   fail REQUEST [phone N | ch C] [once|always] | fail list | fail clear
//   chip show | maps | events | pcm | nat | stats | log
//   chip caps DEV data|phone|pcm|sigdet|siggen|lec COUNT
//   chip reset [DEVICES] | chip delay US
//   help
#include "ChipSim.h"

#include "qv_root.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace {

const char* kHelp =
    "phone show | phone N show\n"
    "phone N offhook | onhook | flash [MS]\n"
    "phone N dial DIGITS [pulse]\n"
    "phone N fax cng|ced|dis|modem|silence\n"
    "phone N fault general|chinfo|devinfo|fifo|overtemp|overcurrent|overtemp-end|driver|hwsync|hwreset|ssi\n"
    "coder show | coder C show | coder C t38error [CODE]\n"
    "fail REQUEST [phone N | ch C] [once|always] | fail list | fail clear\n"
    "chip show | chip maps | chip events | chip pcm | chip nat | chip stats | chip log\n"
    "chip caps DEV data|phone|pcm|sigdet|siggen|lec COUNT | chip reset [DEVICES] | chip delay US\n";

std::string err(const std::string& text)
{
    return "error: " + text + "\n";
}

// Printable form of a word taken from the input (for error lines).
std::string quoted(const std::string& w)
{
    std::string out = "'";
    for (char c : w.substr(0, 40))
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (w.size() > 40)
        out += "...";
    return out + "'";
}

// Strict decimal number in [lo, hi].
bool number(const std::string& w, long lo, long hi, long* out)
{
    if (w.empty() || w.size() > 9)
        return false;
    long v = 0;
    for (char c : w) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

const char* modeName(uint32_t mode)
{
    switch (mode) {
    case QV_VC_LINE_ACTIVE: return "ACTIVE";
    case QV_VC_LINE_ACTIVE_REVERSED: return "ACTIVE_REVERSED";
    case QV_VC_LINE_STANDBY: return "STANDBY";
    case QV_VC_LINE_DISABLED: return "DISABLED";
    default: return "?";
    }
}

const char* unitName(int type)
{
    switch (type) {
    case QV_VC_UNIT_ALM: return "ALM";
    case QV_VC_UNIT_PCM: return "PCM";
    case QV_VC_UNIT_COD: return "COD";
    default: return "?";
    }
}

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

int ptimeMs(uint32_t code)
{
    static const int ms[] = {20, 0, 5, 0, 10, 11, 20, 30, 40, 50, 60};
    return code < sizeof ms / sizeof ms[0] ? ms[code] : 0;
}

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
    if (!set)
        return "2000on/4000off(default)";
    std::string out;
    uint32_t bits = std::min<uint32_t>(c.periodicBits, 320);
    uint32_t i = 0;
    while (i < bits) {
        bool on = (c.periodic[i / 8] >> (7 - i % 8)) & 1;
        uint32_t run = 0;
        while (i < bits && (((c.periodic[i / 8] >> (7 - i % 8)) & 1) != 0) == on) {
            ++run;
            ++i;
        }
        if (!out.empty())
            out += "/";
        out += std::to_string(run * 50) + (on ? "on" : "off");
    }
    if (c.initialBits)
        out += " initial " + std::to_string(c.initialBits * 50) + "ms";
    return out;
}

// Frequencies of the built-in DTMF tones by tone-table index.
bool dtmfFreqs(int index, int* low, int* high)
{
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

struct FaultName {
    const char* name;
    uint32_t id;
};
const FaultName kFaults[] = {
    {"general", QV_VC_EV_FAULT_GENERAL},         {"chinfo", QV_VC_EV_FAULT_CH_INFO},
    {"devinfo", QV_VC_EV_FAULT_DEV_INFO},        {"fifo", QV_VC_EV_FAULT_FIFO_OVERFLOW},
    {"overtemp", QV_VC_EV_FAULT_OVERTEMP},       {"overcurrent", QV_VC_EV_FAULT_OVERCURRENT},
    {"overtemp-end", QV_VC_EV_FAULT_OVERTEMP_END}, {"driver", QV_VC_EV_FAULT_DRIVER},
    {"hwsync", QV_VC_EV_FAULT_HW_SYNC},          {"hwreset", QV_VC_EV_FAULT_HW_RESET},
    {"ssi", QV_VC_EV_FAULT_HW_SSI},
};

struct FaxName {
    const char* name;
    uint32_t id;
};
const FaxName kFax[] = {
    {"cng", QV_VC_EV_FAX_CNG}, {"ced", QV_VC_EV_FAX_CED},       {"dis", QV_VC_EV_FAX_DIS},
    {"modem", QV_VC_EV_FAX_MODEM}, {"silence", QV_VC_EV_FAX_HOLDEND},
};

const char* kCapNames[] = {"pcm", "data", "phone", "sigdet", "", "", "", "", "siggen", "lec"};
int capType(const std::string& w)
{
    if (w == "pcm") return QV_VC_CAP_PCM;
    if (w == "data") return QV_VC_CAP_DATA;
    if (w == "phone") return QV_VC_CAP_PHONE;
    if (w == "sigdet") return QV_VC_CAP_SIGDET;
    if (w == "siggen") return QV_VC_CAP_SIGGEN;
    if (w == "lec") return QV_VC_CAP_LEC;
    return -1;
}

} // namespace

std::string ChipSim::control(const std::string& line)
{
    if (line.size() > kMaxControlLine)
        return err("line too long (at most " + std::to_string(kMaxControlLine) + " characters)");
    std::vector<std::string> words;
    std::string cur;
    for (char c : line) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == ' ' || c == '\t' || c == '\r') {
            if (!cur.empty())
                words.push_back(cur);
            cur.clear();
        } else if (u < 0x20 || u >= 0x7f) {
            return err("control characters are not allowed");
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        words.push_back(cur);
    if (words.empty())
        return err("empty command (try 'help')");
    std::string reply;
    {
        std::lock_guard<std::mutex> guard(mutex);
        tickLocked();
        reply = controlLocked(words);
        updateEventFdLocked();
    }
    cond.notify_all();
    return reply;
}

std::string ChipSim::controlLocked(const std::vector<std::string>& w)
{
    const std::string& cmd = w[0];
    if (cmd == "help")
        return std::string(kHelp) + "ok\n";

    if (cmd == "phone") {
        if (w.size() == 2 && w[1] == "show") {
            std::string out;
            for (int ch = 0; ch < kLines; ++ch)
                out += showPhoneLocked(ch);
            return out + "ok\n";
        }
        long n;
        if (w.size() < 2 || !number(w[1], 1, kLines, &n))
            return err("bad phone number " + (w.size() < 2 ? std::string("(none)") : quoted(w[1])) +
                       " (phones are 1-" + std::to_string(kLines) + ")");
        if (w.size() < 3)
            return err("phone " + std::to_string(n) + ": missing action");
        return phoneCommandLocked(static_cast<int>(n - 1), w);
    }

    if (cmd == "coder") {
        if (w.size() == 2 && w[1] == "show") {
            std::string out;
            for (int c = 0; c < kCoders; ++c)
                out += showCoderLocked(c);
            return out + "ok\n";
        }
        long c;
        if (w.size() < 3 || !number(w[1], 0, kCoders - 1, &c))
            return err("usage: coder show | coder C show | coder C t38error [CODE] (C is 0-" +
                       std::to_string(kCoders - 1) + ")");
        if (w[2] == "show" && w.size() == 3)
            return showCoderLocked(static_cast<int>(c)) + "ok\n";
        if (w[2] == "t38error" && w.size() <= 4) {
            long code = 1;
            if (w.size() == 4 && !number(w[3], 0, 0xffff, &code))
                return err("bad T.38 error code " + quoted(w[3]) + " (0-65535)");
            queueEventLocked(QV_VC_UNIT_COD, 0, static_cast<int>(c), QV_VC_EV_T38_ERROR,
                             static_cast<uint32_t>(code) << 16);
            return "ok\n";
        }
        return err("unknown coder action " + quoted(w[2]));
    }

    if (cmd == "fail") {
        if (w.size() == 2 && w[1] == "clear") {
            failRules.clear();
            return "ok\n";
        }
        if (w.size() == 2 && w[1] == "list") {
            std::string out;
            for (auto& r : failRules)
                out += std::string("fail ") + qv_vc_req_name(r.req) +
                       (r.ch >= 0 ? " ch " + std::to_string(r.ch) : std::string(" any")) +
                       (r.always ? " always" : " once") + "\n";
            return out + "ok\n";
        }
        if (w.size() < 2)
            return err("usage: fail REQUEST [phone N | ch C] [once|always] | fail list | fail clear");
        qv_vc_req req = qv_vc_req_by_name(w[1].c_str());
        if (req == QV_VC_REQ_NONE)
            return err("unknown request " + quoted(w[1]));
        FailRule rule{req, -1, false};
        size_t i = 2;
        if (i < w.size() && (w[i] == "phone" || w[i] == "ch")) {
            long v;
            if (i + 1 >= w.size())
                return err("missing number after '" + w[i] + "'");
            if (w[i] == "phone") {
                if (!number(w[i + 1], 1, kLines, &v))
                    return err("bad phone number " + quoted(w[i + 1]) + " (phones are 1-16)");
                rule.ch = static_cast<int>(v - 1);
            } else {
                if (!number(w[i + 1], 0, 255, &v))
                    return err("bad channel " + quoted(w[i + 1]) + " (0-255)");
                rule.ch = static_cast<int>(v);
            }
            i += 2;
        }
        if (i < w.size()) {
            if (w[i] == "always")
                rule.always = true;
            else if (w[i] != "once")
                return err("expected 'once' or 'always', got " + quoted(w[i]));
            ++i;
        }
        if (i != w.size())
            return err("unexpected " + quoted(w[i]));
        failRules.push_back(rule);
        return "ok\n";
    }

    if (cmd == "chip") {
        if (w.size() < 2)
            return err("usage: chip show|maps|events|pcm|nat|stats|log|caps|reset|delay");
        const std::string& a = w[1];
        if (w.size() == 2 && a == "show")
            return showChipLocked() + "ok\n";
        if (w.size() == 2 && a == "maps") {
            std::string out;
            for (auto& m : mapList)
                out += "map dev=" + std::to_string(m.dev) + " " + unitName(m.srcType) +
                       std::to_string(m.srcCh) + " -> " + unitName(m.dstType) + std::to_string(m.dstCh) + "\n";
            return out + "ok\n";
        }
        if (w.size() == 2 && a == "events") {
            std::string out;
            char buf[128];
            for (auto& e : enabled) {
                if (e.first.dev == static_cast<int>(QV_VC_ANY))
                    snprintf(buf, sizeof buf, "enabled all id=0x%08x flags=0x%08x\n", e.first.id, e.second);
                else
                    snprintf(buf, sizeof buf, "enabled %s dev=%d ch=%d id=0x%08x flags=0x%08x\n",
                             unitName(e.first.cls), e.first.dev, e.first.ch, e.first.id, e.second);
                out += buf;
            }
            for (auto& e : events) {
                snprintf(buf, sizeof buf, "queued dev=%u ch=%u module=%u id=0x%08x data=0x%08x\n", e.dev, e.ch,
                         e.module, e.id, e.data);
                out += buf;
            }
            return out + "ok\n";
        }
        if (w.size() == 2 && a == "pcm") {
            std::string out;
            for (auto& p : pcm) {
                if (!p.second.cfgSet)
                    continue;
                out += "pcm dev=" + std::to_string(p.first.first) + " ch=" + std::to_string(p.first.second) +
                       " highway=" + std::to_string(p.second.cfg.highway) +
                       " slots=" + std::to_string(p.second.cfg.slotTx) + "/" +
                       std::to_string(p.second.cfg.slotRx) + (p.second.active ? " active" : " inactive") + "\n";
            }
            return out + "ok\n";
        }
        if (w.size() == 2 && a == "nat") {
            std::string out;
            for (auto& r : natRules)
                out += "nat port=" + std::to_string(r.first) + " dst=" + ipText(r.second.dstIp) +
                       " src=" + ipText(r.second.srcIp) + "\n";
            return out + "ok\n";
        }
        if (w.size() == 2 && a == "stats") {
            int voice = 0, nat = 0;
            for (auto& h : handles)
                (h.second == 0 ? voice : nat)++;
            return "requests=" + std::to_string(counters.requests) + " refused=" +
                   std::to_string(counters.refused) + " interleaved=" + std::to_string(interleavedCount.load()) +
                   " double-booked=" + std::to_string(counters.doubleBooked) + " handles-voice=" +
                   std::to_string(voice) + " handles-nat=" + std::to_string(nat) + " events-queued=" +
                   std::to_string(events.size()) + "\nok\n";
        }
        if (w.size() == 2 && a == "log") {
            std::string out;
            for (auto& l : requestLog)
                out += l + "\n";
            return out + "ok\n";
        }
        if (a == "caps") {
            long d, count;
            int type = w.size() == 5 ? capType(w[3]) : -1;
            if (w.size() != 5 || !number(w[2], 0, devices - 1, &d) || type < 0 || !number(w[4], 0, 255, &count))
                return err("usage: chip caps DEV data|phone|pcm|sigdet|siggen|lec COUNT (DEV 0-" +
                           std::to_string(devices - 1) + ", COUNT 0-255)");
            if (d == 0 && type == QV_VC_CAP_PHONE && count > kLines)
                return err("device 0 has at most " + std::to_string(kLines) + " lines");
            if (d == 0 && type == QV_VC_CAP_DATA && count > kCoders)
                return err("device 0 has at most " + std::to_string(kCoders) + " coders");
            dev[d].caps[type] = static_cast<uint32_t>(count);
            return "ok\n";
        }
        if (a == "reset") {
            long n = 1;
            if (w.size() > 3 || (w.size() == 3 && !number(w[2], 1, kMaxDevices, &n)))
                return err("usage: chip reset [DEVICES] (1-" + std::to_string(kMaxDevices) + ")");
            resetLocked(static_cast<int>(n));
            return "ok\n";
        }
        if (a == "delay") {
            long us;
            if (w.size() != 3 || !number(w[2], 0, 100000, &us))
                return err("usage: chip delay US (0-100000)");
            delayUs = us;
            return "ok\n";
        }
        return err("unknown chip action " + quoted(a));
    }
    return err("unknown command " + quoted(cmd) + " (try 'help')");
}

std::string ChipSim::phoneCommandLocked(int ch, const std::vector<std::string>& w)
{
    const std::string& act = w[2];
    std::string who = "phone " + std::to_string(ch + 1);
    Line& l = lines[ch];

    if (act == "show" && w.size() == 3)
        return showPhoneLocked(ch) + "ok\n";
    if ((act == "offhook" || act == "onhook") && w.size() == 3)
        return hookEventLocked(ch, act == "offhook");
    if (act == "flash" && w.size() <= 4) {
        long ms = -1;
        if (w.size() == 4 && !number(w[3], 1, 10000, &ms))
            return err("bad flash duration " + quoted(w[3]) + " (1-10000 ms)");
        return flashLocked(ch, ms);
    }
    if (act == "dial" && (w.size() == 4 || (w.size() == 5 && w[4] == "pulse"))) {
        bool pulse = w.size() == 5;
        std::string digits = w[3];
        if (digits.size() > 64)
            return err("at most 64 digits at once");
        for (char& c : digits) {
            if (c >= 'a' && c <= 'd')
                c = static_cast<char>(c - 'a' + 'A');
            bool ok = (c >= '0' && c <= '9') || (!pulse && (c == '*' || c == '#' || (c >= 'A' && c <= 'D')));
            if (!ok)
                return err("bad digit " + quoted(std::string(1, c)) +
                           (pulse ? " (pulse dialling knows 0-9)" : " (0-9 * # A-D)"));
        }
        if (!l.offHook)
            return err(who + " is on hook");
        for (char c : digits) {
            uint32_t code;
            if (c >= '1' && c <= '9')
                code = static_cast<uint32_t>(c - '0');
            else if (c == '0')
                code = 11;
            else if (c == '*')
                code = 10;
            else if (c == '#')
                code = 12;
            else
                code = static_cast<uint32_t>(28 + (c - 'A'));
            queueEventLocked(QV_VC_UNIT_ALM, 0, ch, pulse ? QV_VC_EV_PULSE_DIGIT : QV_VC_EV_DTMF_DIGIT,
                             QV_VC_EVDATA_MAKE_DIGIT(code, static_cast<unsigned char>(c)));
        }
        return "ok\n";
    }
    if (act == "fax" && w.size() == 4) {
        for (auto& f : kFax) {
            if (w[3] == f.name) {
                if (!l.offHook)
                    return err(who + " is on hook");
                queueEventLocked(QV_VC_UNIT_ALM, 0, ch, f.id, 0);
                return "ok\n";
            }
        }
        return err("unknown fax signal " + quoted(w[3]) + " (cng ced dis modem silence)");
    }
    if (act == "fault" && w.size() == 4) {
        for (auto& f : kFaults) {
            if (w[3] == f.name) {
                queueEventLocked(QV_VC_UNIT_ALM, 0, ch, f.id, 0);
                return "ok\n";
            }
        }
        return err("unknown fault " + quoted(w[3]) +
                   " (general chinfo devinfo fifo overtemp overcurrent overtemp-end driver hwsync hwreset ssi)");
    }
    return err("bad " + who + " action " + quoted(act) +
               " (show offhook onhook flash [MS] dial DIGITS [pulse] fax SIGNAL fault NAME)");
}

std::string ChipSim::hookEventLocked(int ch, bool offHook)
{
    Line& l = lines[ch];
    std::string who = "phone " + std::to_string(ch + 1);
    long long now = nowLocked();
    if (!offHook) {
        if (!l.offHook)
            return err(who + " is already on hook");
        l.offHook = false;
        l.onhookPending = true;
        l.onhookAt = now;
        return "ok\n";
    }
    if (l.offHook)
        return err(who + " is already off hook");
    l.offHook = true;
    if (l.onhookPending) {
        // Back off hook before the on-hook was confirmed: a flash, or a glitch.
        l.onhookPending = false;
        long long gone = now - l.onhookAt;
        if (gone >= l.timing[QV_VC_TIMING_FLASH][0])
            queueEventLocked(QV_VC_UNIT_ALM, 0, ch, QV_VC_EV_FLASH, 0);
        return "ok\n";
    }
    if (l.ringing) {
        l.ringing = false;
        l.ringEnd = -1;
        l.ringTrips++;
    }
    queueEventLocked(QV_VC_UNIT_ALM, 0, ch, QV_VC_EV_OFFHOOK, 0);
    return "ok\n";
}

std::string ChipSim::flashLocked(int ch, long ms)
{
    Line& l = lines[ch];
    std::string who = "phone " + std::to_string(ch + 1);
    if (!l.offHook)
        return err(who + " is on hook");
    uint32_t lo = l.timing[QV_VC_TIMING_FLASH][0], hi = l.timing[QV_VC_TIMING_FLASH][1];
    if (ms < 0)
        ms = (lo + hi) / 2;
    if (ms < static_cast<long>(lo))
        return who + ": " + std::to_string(ms) + " ms on hook is shorter than a flash, ignored\nok\n";
    if (ms <= static_cast<long>(hi)) {
        queueEventLocked(QV_VC_UNIT_ALM, 0, ch, QV_VC_EV_FLASH, 0);
        return "ok\n";
    }
    queueEventLocked(QV_VC_UNIT_ALM, 0, ch, QV_VC_EV_ONHOOK, 0);
    queueEventLocked(QV_VC_UNIT_ALM, 0, ch, QV_VC_EV_OFFHOOK, 0);
    return who + ": " + std::to_string(ms) + " ms on hook is longer than a flash: on hook, then off hook\nok\n";
}

std::string ChipSim::toneTextLocked(int index)
{
    std::set<int> freqs;
    int lo, hi;
    auto addTone = [&](const qv_vc_tone& t) {
        uint32_t masks = 0;
        for (int s = 0; s < QV_VC_TONE_STEPS; ++s)
            masks |= t.stepMask[s];
        for (int f = 0; f < 4; ++f) {
            if ((masks >> f) & 1)
                freqs.insert(static_cast<int>(t.freq[f]));
        }
    };
    if (dtmfFreqs(index, &lo, &hi)) {
        freqs.insert(lo);
        freqs.insert(hi);
    } else {
        auto it = toneTable.find(static_cast<uint32_t>(index));
        if (it != toneTable.end()) {
            if (it->second.format == 2) {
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
        if (!seen.insert(n).second)
            continue;
        if (std::get<1>(n) == QV_VC_UNIT_COD && std::get<0>(n) == 0)
            out.push_back(std::get<2>(n));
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
                    if (&p.second != &self->second && p.second.active && x.highway == y.highway &&
                        x.slotTx == y.slotRx && x.slotRx == y.slotTx)
                        todo.push_back(Node(p.first.first, QV_VC_UNIT_PCM, p.first.second));
                }
            }
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string ChipSim::showPhoneLocked(int ch)
{
    Line& l = lines[ch];
    std::ostringstream o;
    o << "phone " << ch + 1 << " (port " << ch << "): hook=" << (l.offHook ? "off" : "on")
      << " line=" << modeName(l.mode) << " ring=" << (l.ringing ? "on" : "off") << " tone=";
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
    std::ifstream led(qv_path(path));
    std::string ledText;
    if (led && std::getline(led, ledText) && !ledText.empty())
        o << ledText.substr(0, 16);
    else
        o << "-";
    o << "\n";
    if (l.ringing)
        o << "  ringing: cadence=" << cadenceText(l.cadence, l.cadenceSet) << " max-rings=" << l.maxRings << "\n";
    if (!l.cidSent.empty()) {
        const CidSent& c = l.cidSent.back();
        char when[32];
        snprintf(when, sizeof when, "%02d-%02d %02d:%02d", c.month, c.day, c.hour, c.minute);
        if (c.msgType == 130) {
            o << "  message-waiting: " << (c.mwi > 0 ? "on" : "off") << "\n";
        } else {
            o << "  caller-id" << (c.hookMode ? " (call waiting)" : "") << ": number=";
            o << (c.numberAbsent ? std::string("unavailable") : "\"" + c.number + "\"");
            o << " name=" << (c.nameAbsent ? std::string("unavailable") : "\"" + c.name + "\"");
            o << " time=" << when << "\n";
        }
    }
    for (int c : codersOfLineLocked(ch))
        o << "  " << showCoderLocked(c);
    return o.str();
}

std::string ChipSim::showCoderLocked(int c)
{
    const Coder& k = coders[c];
    std::ostringstream o;
    o << "coder " << c << ":";
    if (!k.encSet) {
        o << " codec=none";
    } else {
        o << " codec=" << codecName(k.enc.coder);
        if (k.payloadSet && k.enc.coder < QV_VC_CODER_CODES)
            o << " pt=" << static_cast<int>(k.payload.enc[k.enc.coder]);
        else
            o << " pt=-";
        o << " ptime=" << ptimeMs(k.enc.ptime);
    }
    o << " far=";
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
    return o.str();
}

std::string ChipSim::showChipLocked()
{
    std::ostringstream o;
    int voice = 0, nat = 0;
    for (auto& h : handles)
        (h.second == 0 ? voice : nat)++;
    o << "chip: devices=" << devices << " started=" << (dev[0].started ? "yes" : "no")
      << " handles-voice=" << voice << " handles-nat=" << nat << " events-queued=" << events.size()
      << " maps=" << mapList.size() << " nat-rules=" << natRules.size() << " tones=" << toneTable.size() << "\n";
    for (int d = 0; d < devices; ++d) {
        o << "device " << d << ":";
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
