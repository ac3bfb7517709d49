// Control lines of the simulated chip: the phones (hook, digits, fax tones,
// faults), what each line shows, failure injection and chip views (printed by
// ChipSimViews.cpp). One dispatcher hands each command to its handler; a
// phone action is one row of a table.
//
// Grammar (words separated by spaces; phones are numbered 1-16, phone 1 is
// line 0):
//   phone show | phone N show | phone N history
//   phone N offhook | onhook | flash [MS]
//   phone N dial DIGITS [pulse]          DIGITS: 0-9 * # A-D (pulse: 0-9)
//   phone N fax cng|ced|dis|modem|silence
//   phone N fault general|chinfo|devinfo|fifo|overtemp|overcurrent|overtemp-end|
//                 driver|hwsync|hwreset|ssi
//   phone N calibration ok|error|none    what the line's next calibration reports
//   coder show | coder C show | coder C t38error [CODE]      C: 0-31
//   coder C sent N                       the encoder's packet count becomes N,
//                                        as if it had sent N, and it sends no
//                                        more until it starts again (a test hook)
//   fail REQUEST [phone N | ch C] [once|always] | fail list | fail clear
//   chip show | maps | events | pcm | nat | stats | log | trace | tones
//   chip caps DEV data|phone|pcm|sigdet|siggen|lec COUNT
//   chip reset [DEVICES] | chip delay US
//   help
//
// A usage mistake names what is wrong ("dial needs digits", "offhook takes no
// argument"). A phone action on a line the gateway has not enabled (line feed
// DISABLED) is still carried out, and the reply says so in a line
// "note: ..." before its "ok".
#include "ChipSim.h"

#include <cstdio>
#include <cstring>

namespace {

// Printed by helpCommandLocked and parsed by nothing, so a new action, name or range has to be
// added here by hand as well as in its table. The final newline keeps the closing "ok" of the
// reply on a line of its own.
const char* kHelp =
    "phone show | phone N show | phone N history\n"
    "phone N offhook | onhook | flash [MS]\n"
    "phone N dial DIGITS [pulse]\n"
    "phone N fax cng|ced|dis|modem|silence\n"
    "phone N fault general|chinfo|devinfo|fifo|overtemp|overcurrent|overtemp-end|driver|hwsync|hwreset|ssi\n"
    "phone N calibration ok|error|none\n"
    "coder show | coder C show | coder C t38error [CODE] | coder C sent N\n"
    "fail REQUEST [phone N | ch C] [once|always] | fail list | fail clear\n"
    "chip show | chip maps | chip events | chip pcm | chip nat | chip stats | chip log | chip trace | chip tones\n"
    "chip caps DEV data|phone|pcm|sigdet|siggen|lec COUNT | chip reset [DEVICES] | chip delay US\n";

// The "error: " prefix is also how phoneActionLocked recognises a failed action: it compares the
// first 7 characters of the reply. Changing the prefix without that test would put the
// disabled-line note in front of error replies.
std::string err(const std::string& text)
{
    return "error: " + text + "\n";
}

// Printable form of a word taken from the input (for error lines).
std::string quoted(const std::string& w)
{
    std::string out = "'";
    // At most 40 characters of the word are echoed: a 45-character word prints its first 40 and
    // then "...", while one of exactly 40 prints whole.
    for (char c : w.substr(0, 40))
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (w.size() > 40)
        out += "...";
    return out + "'";
}

// Strict decimal number in [lo, hi].
bool number(const std::string& w, long lo, long hi, long* out)
{
    // Nine digits at most keep v at or below 999999999, which fits even a 32-bit long, so the sum
    // below cannot overflow. A sign fails the digit test, so "-1" and "+1" are refused; leading
    // zeros pass, so "007" is 7.
    if (w.empty() || w.size() > 9)
        return false;
    long v = 0;
    for (char c : w) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    // The result is written only on success, so a caller may preset a default and still rely on it
    // when parsing is skipped or fails.
    if (v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

struct FaultName {
    const char* name;
    uint32_t id;
};
// The names are spelled out again in kHelp, in the fault row of kActions and in the error text of
// faultLocked, so a new row here needs those three texts changed too.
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
// "silence" is the one word that differs from its constant: it queues the HOLDEND event. As with
// the faults, the words are repeated in the help and error texts.
const FaxName kFax[] = {
    {"cng", QV_VC_EV_FAX_CNG}, {"ced", QV_VC_EV_FAX_CED},       {"dis", QV_VC_EV_FAX_DIS},
    {"modem", QV_VC_EV_FAX_MODEM}, {"silence", QV_VC_EV_FAX_HOLDEND},
};

// An unknown word gives -1, which chipCommandLocked has to reject before it uses the result as an
// index into caps.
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

// Serves the "takes at most ..." errors of phoneActionLocked, where a limit of 2 reads "two". From
// 4 upwards it can only say "more", so the word list must grow with any action that takes that
// many arguments.
const char* countWord(size_t n)
{
    static const char* const words[] = {"no", "one", "two", "three"};
    return n < 4 ? words[n] : "more";
}

} // namespace

// Splits the line into words and runs the command under the mutex. A malformed line is refused
// before the lock is taken and so leaves the simulation untouched. The handlers rely on the lock
// held here and must not call control() themselves, since a std::mutex cannot be locked twice by
// one thread.
std::string ChipSim::control(const std::string& line)
{
    if (line.size() > kMaxControlLine)
        return err("line too long (at most " + std::to_string(kMaxControlLine) + " characters)");
    std::vector<std::string> words;
    std::string cur;
    for (char c : line) {
        unsigned char u = static_cast<unsigned char>(c);
        // A carriage return separates words like a blank, so one left at the end of a line does no
        // harm; a line feed falls under the control characters and is refused. Runs of separators
        // make no empty words, because cur is stored only when it holds something.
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
        // The order matters: updateEventFdLocked comes last, still under the mutex, so that it
        // runs after the command has queued its events.
        tickLocked();
        reply = controlLocked(words);
        updateEventFdLocked();
    }
    // The guard's scope has ended by now, so a woken thread does not have to wait for this one to
    // release the mutex.
    cond.notify_all();
    return reply;
}

std::string ChipSim::controlLocked(const std::vector<std::string>& w)
{
    using Handler = std::string (ChipSim::*)(const std::vector<std::string>&);
    // A new command is one row here plus a member function with the Handler signature. Each
    // handler gets the whole word list, its own name included, so its arguments start at index 1.
    static const struct {
        const char* name;
        Handler handler;
    } kCommands[] = {
        {"help", &ChipSim::helpCommandLocked},   {"phone", &ChipSim::phoneCommandLocked},
        {"coder", &ChipSim::coderCommandLocked}, {"fail", &ChipSim::failCommandLocked},
        {"chip", &ChipSim::chipCommandLocked},
    };
    for (const auto& c : kCommands) {
        // Reading w[0] relies on control() having refused a line without words.
        if (w[0] == c.name)
            return (this->*c.handler)(w);
    }
    return err("unknown command " + quoted(w[0]) + " (try 'help')");
}

std::string ChipSim::helpCommandLocked(const std::vector<std::string>&)
{
    return std::string(kHelp) + "ok\n";
}

std::string ChipSim::phoneCommandLocked(const std::vector<std::string>& w)
{
    // Has to come before the number check, which would refuse "show" as a bad phone number.
    if (w.size() == 2 && w[1] == "show") {
        std::string out;
        for (int ch = 0; ch < kLines; ++ch)
            out += showPhoneLocked(ch);
        return out + "ok\n";
    }
    long n;
    if (w.size() < 2 || !number(w[1], 1, kLines, &n))
        return err("bad phone number " + (w.size() < 2 ? std::string("(none)") : quoted(w[1])) + " (phones are 1-" +
                   std::to_string(kLines) + ")");
    if (w.size() < 3)
        return err("phone " + std::to_string(n) + ": missing action");
    // Users count phones from 1 and the lines array from 0: phone 16 becomes index 15. At least
    // three words are guaranteed from here on, which phoneActionLocked relies on.
    return phoneActionLocked(static_cast<int>(n - 1), w);
}

// w is "phone N ACTION ARGS...". One row per action: its words after the
// action (at least, at most), what a missing one is, whether it is the
// phone's own doing (noted on a disabled line), and what it does.
std::string ChipSim::phoneActionLocked(int ch, const std::vector<std::string>& w)
{
    using Args = std::vector<std::string>;
    static const struct {
        const char* name;
        size_t minArgs;
        size_t maxArgs;
        // Read only when minArgs is above 0, and usage only when maxArgs is, so a row without
        // arguments can leave this text empty.
        const char* needs;
        const char* usage;
        bool byThePhone;
        // The lambdas capture nothing, which lets them convert to plain function pointers. They
        // reach the simulator through sim, and the argument counts are checked before they run, so
        // a[0] exists wherever minArgs is 1.
        std::string (*run)(ChipSim& sim, int ch, const Args& args);
    } kActions[] = {
        {"show", 0, 0, "", "show", false,
         [](ChipSim& sim, int c, const Args&) { return sim.showPhoneLocked(c) + "ok\n"; }},
        {"history", 0, 0, "", "history", false,
         [](ChipSim& sim, int c, const Args&) { return sim.showHistoryLocked(c) + "ok\n"; }},
        {"calibration", 1, 1, "a result (ok error none)", "calibration ok|error|none", false,
         [](ChipSim& sim, int c, const Args& a) { return sim.calibrationLocked(c, a[0]); }},
        {"offhook", 0, 0, "", "offhook", true,
         [](ChipSim& sim, int c, const Args&) { return sim.hookEventLocked(c, true); }},
        {"onhook", 0, 0, "", "onhook", true,
         [](ChipSim& sim, int c, const Args&) { return sim.hookEventLocked(c, false); }},
        {"flash", 0, 1, "", "flash [MS]", true,
         [](ChipSim& sim, int c, const Args& a) {
             // Stands for "no duration given", in which case flashLocked picks one. A typed
             // duration is at least 1, so the two cannot be confused.
             long ms = -1;
             if (!a.empty() && !number(a[0], 1, 10000, &ms))
                 return err("bad flash duration " + quoted(a[0]) + " (1-10000 ms)");
             return sim.flashLocked(c, ms);
         }},
        {"dial", 1, 2, "digits", "dial DIGITS [pulse]", true,
         [](ChipSim& sim, int c, const Args& a) {
             if (a.size() == 2 && a[1] != "pulse")
                 return err("unknown dial mode " + quoted(a[1]) + " (dial DIGITS [pulse])");
             return sim.dialLocked(c, a[0], a.size() == 2);
         }},
        {"fax", 1, 1, "a signal (cng ced dis modem silence)", "fax SIGNAL", true,
         [](ChipSim& sim, int c, const Args& a) { return sim.faxLocked(c, a[0]); }},
        {"fault", 1, 1,
         "a name (general chinfo devinfo fifo overtemp overcurrent overtemp-end driver hwsync hwreset ssi)",
         "fault NAME", false, [](ChipSim& sim, int c, const Args& a) { return sim.faultLocked(c, a[0]); }},
    };
    const std::string& act = w[2];
    // Only the words after the action: "phone 3 dial 12 pulse" leaves {"12", "pulse"}, and "phone
    // 3 offhook" leaves an empty list.
    const Args args(w.begin() + 3, w.end());
    for (const auto& a : kActions) {
        if (act != a.name)
            continue;
        // The three checks word the mistake by its kind: "phone 1 dial" gives "dial needs digits",
        // "phone 1 offhook now" gives "offhook takes no argument", and "phone 1 dial 1 2 3" gives
        // "dial takes at most two arguments (dial DIGITS [pulse])".
        if (args.size() < a.minArgs)
            return err(act + " needs " + a.needs);
        if (args.size() > a.maxArgs && a.maxArgs == 0)
            return err(act + " takes no argument");
        if (args.size() > a.maxArgs)
            return err(act + " takes at most " + countWord(a.maxArgs) + " argument" + (a.maxArgs > 1 ? "s" : "") +
                       " (" + a.usage + ")");
        std::string reply = a.run(*this, ch, args);
        // The mode is read after the action has run. The note goes in front, so the reply still
        // ends with its "ok" line, and an error reply gets no note because nothing was carried
        // out.
        if (a.byThePhone && reply.compare(0, 7, "error: ") != 0 && lines[ch].mode == QV_VC_LINE_DISABLED)
            reply = "note: the line of phone " + std::to_string(ch + 1) +
                    " is disabled (the gateway has not enabled it)\n" + reply;
        return reply;
    }
    return err("bad phone " + std::to_string(ch + 1) + " action " + quoted(act) +
               " (show history offhook onhook flash [MS] dial DIGITS [pulse] fax SIGNAL fault NAME calibration RESULT)");
}

// Queues one event per digit, in the order dialled. The length, each digit and the hook state are
// all checked before the first event is queued, so a refused command leaves no half-dialled number
// behind.
std::string ChipSim::dialLocked(int ch, const std::string& dialled, bool pulse)
{
    std::string digits = dialled;
    if (digits.size() > 64)
        return err("at most 64 digits at once");
    for (char& c : digits) {
        // Lower-case a-d are accepted by folding them to upper case in the local copy, which the
        // code table below relies on. The folding comes before the check, so an error shows the
        // folded letter.
        if (c >= 'a' && c <= 'd')
            c = static_cast<char>(c - 'a' + 'A');
        bool ok = (c >= '0' && c <= '9') || (!pulse && (c == '*' || c == '#' || (c >= 'A' && c <= 'D')));
        if (!ok)
            return err("bad digit " + quoted(std::string(1, c)) +
                       (pulse ? " (pulse dialling knows 0-9)" : " (0-9 * # A-D)"));
    }
    if (!lines[ch].offHook)
        return err("phone " + std::to_string(ch + 1) + " is on hook");
    // The event code is not the digit's value throughout: 1-9 stand for themselves, * is 10, 0 is
    // 11, # is 12, and A-D are 28-31. Dialling "50#" therefore queues the codes 5, 11 and 12.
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
        // Each event carries the character next to the code, so '0' goes out as code 11 together
        // with its ASCII value.
        queueEventLocked(QV_VC_UNIT_ALM, 0, ch, pulse ? QV_VC_EV_PULSE_DIGIT : QV_VC_EV_DTMF_DIGIT,
                         QV_VC_EVDATA_MAKE_DIGIT(code, static_cast<unsigned char>(c)));
    }
    return "ok\n";
}

// The name is looked up first, so a misspelt signal is reported as unknown even when the phone is
// on hook; a known one needs the phone off hook, as dialling does.
std::string ChipSim::faxLocked(int ch, const std::string& signal)
{
    for (auto& f : kFax) {
        if (signal == f.name) {
            if (!lines[ch].offHook)
                return err("phone " + std::to_string(ch + 1) + " is on hook");
            queueEventLocked(QV_VC_UNIT_ALM, 0, ch, f.id, 0);
            return "ok\n";
        }
    }
    return err("unknown fax signal " + quoted(signal) + " (cng ced dis modem silence)");
}

// A fault needs no particular hook state, unlike a digit or a fax tone. The event goes to the
// given line of device 0 with no extra data.
std::string ChipSim::faultLocked(int ch, const std::string& name)
{
    for (auto& f : kFaults) {
        if (name == f.name) {
            queueEventLocked(QV_VC_UNIT_ALM, 0, ch, f.id, 0);
            return "ok\n";
        }
    }
    return err("unknown fault " + quoted(name) +
               " (general chinfo devinfo fifo overtemp overcurrent overtemp-end driver hwsync hwreset ssi)");
}

// Only stores the outcome; nothing is reported until a QV_VC_LINE_CALIBRATE request reaches
// lineRequestLocked. That request does not clear the setting, so it holds for later calibrations
// too until it is changed.
std::string ChipSim::calibrationLocked(int ch, const std::string& result)
{
    Line& l = lines[ch];
    if (result == "ok")
        l.calibration = Line::CAL_OK;
    else if (result == "error")
        l.calibration = Line::CAL_ERROR;
    else if (result == "none")
        l.calibration = Line::CAL_SILENT;
    else
        return err("unknown calibration result " + quoted(result) + " (ok error none)");
    return "ok\n";
}

std::string ChipSim::coderCommandLocked(const std::vector<std::string>& w)
{
    if (w.size() == 2 && w[1] == "show") {
        std::string out;
        for (int c = 0; c < kCoders; ++c)
            out += showCoderLocked(c);
        return out + "ok\n";
    }
    long c;
    // The size test has to stay first, as it guards both w[1] here and w[2] below. Coders are
    // counted from 0, so unlike a phone number c is used as an index unchanged.
    if (w.size() < 3 || !number(w[1], 0, kCoders - 1, &c))
        return err("usage: coder show | coder C show | coder C t38error [CODE] | coder C sent N (C is 0-" +
                   std::to_string(kCoders - 1) + ")");
    if (w[2] == "show" && w.size() == 3)
        return showCoderLocked(static_cast<int>(c)) + "ok\n";
    if (w[2] == "t38error" && w.size() <= 4) {
        // Used when no code is typed; a typed 0 is accepted as a code of its own.
        long code = 1;
        if (w.size() == 4 && !number(w[3], 0, 0xffff, &code))
            return err("bad T.38 error code " + quoted(w[3]) + " (0-65535)");
        // The code travels in the upper 16 bits of the event data: 1 becomes 0x10000 and 65535
        // becomes 0xffff0000. Converting to uint32_t before the shift keeps the largest code from
        // overflowing a signed 32-bit long.
        queueEventLocked(QV_VC_UNIT_COD, 0, static_cast<int>(c), QV_VC_EV_T38_ERROR,
                         static_cast<uint32_t>(code) << 16);
        return "ok\n";
    }
    if (w[2] == "sent" && w.size() == 4) {
        long sent;
        if (!number(w[3], 0, 999999999, &sent))
            return err("bad packet count " + quoted(w[3]) + " (0-999999999)");
        // The count stays as set: the encoder sends nothing more until it
        // starts again, so what the device reads next is exactly this.
        coders[c].media.sent = static_cast<uint32_t>(sent);
        coders[c].media.countHeld = true;
        return "ok\n";
    }
    return err("unknown coder action " + quoted(w[2]));
}

// Edits the list of failure rules. The words after the request are optional but have a fixed
// order, channel first and then once or always, and a rule is stored only after the whole line has
// parsed.
std::string ChipSim::failCommandLocked(const std::vector<std::string>& w)
{
    if (w.size() == 2 && w[1] == "clear") {
        failRules.clear();
        return "ok\n";
    }
    if (w.size() == 2 && w[1] == "list") {
        std::string out;
        // Channels are printed counting from 0 even for a rule entered by phone: "fail REQUEST
        // phone 3" is listed as "ch 2".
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
    // The defaults for words left out: channel -1 is listed as "any", and always being false means
    // "once".
    FailRule rule{req, -1, false};
    // Index of the next unread word. For "fail REQUEST phone 3 always" it goes from 2 to 4 past
    // the phone and to 5 past "always", which equals the word count, so the line is complete.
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
            // Wider than the phone range, because a channel is not necessarily a line; the number
            // is taken as typed.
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
    // Catches words left over after the optional parts, such as a second "once".
    if (i != w.size())
        return err("unexpected " + quoted(w[i]));
    // Rules are appended without looking for an equal one, so entering the same command twice
    // stores two rules.
    failRules.push_back(rule);
    return "ok\n";
}

std::string ChipSim::chipCommandLocked(const std::vector<std::string>& w)
{
    // The views take no arguments and return their text without the closing "ok", which the loop
    // below adds.
    static const struct {
        const char* name;
        std::string (ChipSim::*view)();
    } kViews[] = {
        {"show", &ChipSim::showChipLocked}, {"maps", &ChipSim::showMapsLocked}, {"events", &ChipSim::showEventsLocked},
        {"pcm", &ChipSim::showPcmLocked},   {"nat", &ChipSim::showNatLocked},   {"stats", &ChipSim::showStatsLocked},
        {"log", &ChipSim::showLogLocked},   {"trace", &ChipSim::showTraceLocked}, {"tones", &ChipSim::showTonesLocked},
    };
    if (w.size() < 2)
        return err("usage: chip show|maps|events|pcm|nat|stats|log|trace|tones|caps|reset|delay");
    const std::string& a = w[1];
    for (const auto& v : kViews) {
        if (w.size() == 2 && a == v.name)
            return (this->*v.view)() + "ok\n";
    }
    if (a == "caps") {
        long d, count;
        // The type is looked up only when all five words are there. The condition below tests the
        // size first again, so w[2] and w[4] are not read on a short line.
        int type = w.size() == 5 ? capType(w[3]) : -1;
        if (w.size() != 5 || !number(w[2], 0, devices - 1, &d) || type < 0 || !number(w[4], 0, 255, &count))
            return err("usage: chip caps DEV data|phone|pcm|sigdet|siggen|lec COUNT (DEV 0-" +
                       std::to_string(devices - 1) + ", COUNT 0-255)");
        // Device 0 may not claim more lines or coders than the simulator has; for other devices
        // and other types the limit is the 255 checked above.
        if (d == 0 && type == QV_VC_CAP_PHONE && count > kLines)
            return err("device 0 has at most " + std::to_string(kLines) + " lines");
        if (d == 0 && type == QV_VC_CAP_DATA && count > kCoders)
            return err("device 0 has at most " + std::to_string(kCoders) + " coders");
        dev[d].caps[type] = static_cast<uint32_t>(count);
        return "ok\n";
    }
    if (a == "reset") {
        // A plain "chip reset" comes back with one device, whatever the number was before.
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

// Going on hook queues nothing yet, because it may turn out to be the start of a flash; it only
// notes the time. Going off hook then decides between a flash, a glitch and a real off-hook.
// Repeating the current state is an error.
std::string ChipSim::hookEventLocked(int ch, bool offHook)
{
    Line& l = lines[ch];
    std::string who = "phone " + std::to_string(ch + 1);
    long long now = nowLocked();
    if (!offHook) {
        if (!l.offHook)
            return err(who + " is already on hook");
        l.offHook = false;
        // While this is set, QV_VC_HOOK_GET still reads off hook and the next off-hook is taken as
        // the end of a short break.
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
        // With a flash minimum of 80 ms, a break of 100 ms queues a flash, while one of 50 ms
        // queues nothing and still answers "ok". No OFFHOOK event follows in either case, since no
        // on-hook was confirmed.
        if (gone >= l.timing[QV_VC_TIMING_FLASH][0])
            queueEventLocked(QV_VC_UNIT_ALM, 0, ch, QV_VC_EV_FLASH, 0);
        return "ok\n";
    }
    // Answering stops the ringing and cancels its scheduled end before the off-hook is queued.
    if (l.ringing) {
        l.ringing = false;
        l.ringEnd = -1;
        l.ringTrips++;
    }
    queueEventLocked(QV_VC_UNIT_ALM, 0, ch, QV_VC_EV_OFFHOOK, 0);
    return "ok\n";
}

// Plays a whole flash in one step, without waiting: the duration is compared with the line's flash
// limits and the resulting events are queued at once. offHook stays true throughout, so the phone
// must be off hook before and is so afterwards.
std::string ChipSim::flashLocked(int ch, long ms)
{
    Line& l = lines[ch];
    std::string who = "phone " + std::to_string(ch + 1);
    if (!l.offHook)
        return err(who + " is on hook");
    uint32_t lo = l.timing[QV_VC_TIMING_FLASH][0], hi = l.timing[QV_VC_TIMING_FLASH][1];
    // The middle of the window always counts as a flash: limits of 80 and 200 give 140.
    if (ms < 0)
        ms = (lo + hi) / 2;
    if (ms < static_cast<long>(lo))
        return who + ": " + std::to_string(ms) + " ms on hook is shorter than a flash, ignored\nok\n";
    // Both limits belong to the window, so with 80 and 200 a flash of exactly 80 or 200 ms counts;
    // 79 is ignored and 201 becomes an on-hook and an off-hook.
    if (ms <= static_cast<long>(hi)) {
        queueEventLocked(QV_VC_UNIT_ALM, 0, ch, QV_VC_EV_FLASH, 0);
        return "ok\n";
    }
    // The order is what makes this read as hanging up and picking up again.
    queueEventLocked(QV_VC_UNIT_ALM, 0, ch, QV_VC_EV_ONHOOK, 0);
    queueEventLocked(QV_VC_UNIT_ALM, 0, ch, QV_VC_EV_OFFHOOK, 0);
    return who + ": " + std::to_string(ms) + " ms on hook is longer than a flash: on hook, then off hook\nok\n";
}
