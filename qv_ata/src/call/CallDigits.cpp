// Call: digit collection and the dialling decision.
//
// The collection loop (call thread) sleeps until a digit completes the
// number or the inter-digit time-out expires; the per-digit decision
// dialPlanEngine() runs on the main thread for every digit while collection
// lasts; the post-collection processing (call thread) applies the star
// codes, the dial-plan prefix, the voice menu and the direct IP syntax.
//
// Every failure posts CALL_FAILED for the port and channel without a status
// code. A failure of the per-digit decision lets collection run on until
// that event stops the session; a failure of the time-out decision or of
// the post-collection processing ends the call thread at once.
#include "Call.h"

#include "CallEvents.h"
#include "CallRecord.h"
#include "ClockWait.h"
#include "ConfigManager.h"
#include "DialPlan.h"
#include "EventManager.h"
#include "Lock.h"
#include "dbgstream.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Star codes complete at their third character.
const char* const IMMEDIATE_CODES[] = {"*16", "*17", "*30", "*31", "*50", "*51",
                                       "*69", "*73", "*78", "*79", "*91", "*93"};
// Star codes followed by a number that the dial plan matches on its own.
const char* const NUMBER_CODES[] = {"*02", "*03", "*18", "*19", "*67", "*70", "*71",
                                    "*72", "*74", "*82", "*87", "*90", "*92"};

bool startsWith(char const* text, char const* code)
{
    return strncmp(text, code, 3) == 0;
}

} // namespace

bool Call::starCodeActive(char const* code) const
{
    SIPAccount* acct = account();
    if (!acct || !acct->getEnableCallFeatures())
        return false;
    for (int i = 0; i < CALL_FEATURE_CODE_COUNT; ++i) {
        if (startsWith(code, callFeatureCodes[i]))
            return (callFeatureFlag & (1u << i)) == 0;
    }
    return false;
}

bool Call::isImmediateCode() const
{
    if (digitCount < 3)
        return false;
    for (char const* code : IMMEDIATE_CODES) {
        if (startsWith(digits, code))
            return starCodeActive(code);
    }
    return false;
}

bool Call::isNumberCode() const
{
    if (digitCount < 3)
        return false;
    for (char const* code : NUMBER_CODES) {
        if (startsWith(digits, code))
            return starCodeActive(code);
    }
    return false;
}

bool Call::recall(int kind)
{
    std::string number;
    CallRecord::CallRecordType type = kind == 0 ? CallRecord::DIALLED : CallRecord::RECEIVED;
    if (!CallRecord::getInstance()->get(type, port, number)) {
        QV_LOG(INFO, "Call history is empty on port " << port);
        postCallFailed();
        return false;
    }
    // A number that does not fit the digits cannot be dialled as recorded.
    if (number.size() >= static_cast<size_t>(MAX_DIGITS)) {
        QV_LOG(INFO, "Call::dialPlanEngine, recalled number of " << number.size() << " characters too long on port "
                                                                  << port);
        postCallFailed();
        return false;
    }
    memcpy(digits, number.c_str(), number.size() + 1);
    digitCount = static_cast<int>(number.size());
    applyPrefix = false;
    return true;
}

int Call::matchDialPlan(char const* text, int count)
{
    SIPAccount* acct = account();
    DialPlan* plan = dialPlan();
    if (!plan || !acct)
        return DialPlan::RESULT_NONE;
    return plan->dialPlanEngine(text, count, acct->getUsePoundAsDial(), planOutput, port, nullptr);
}

bool Call::takePlanOutput(bool afterCode)
{
    size_t out = strnlen(planOutput, sizeof planOutput);
    size_t head = afterCode ? 3 : 0;
    if (head + out > static_cast<size_t>(MAX_DIGITS)) {
        QV_LOG(INFO, "Call::dialPlanEngineDialPlan: number of " << head + out << " characters too long on port "
                                                                << port);
        postCallFailed();
        return false;
    }
    memcpy(digits + head, planOutput, out);
    digits[head + out] = '\0';
    digitCount = static_cast<int>(head + out);
    return true;
}

bool Call::judge(int bits, bool afterCode)
{
    dialPlanStatus = static_cast<unsigned>(bits);
    if (bits & DialPlan::RESULT_NONE) {
        QV_LOG(INFO, "Call::dialPlanEngineDialPlan: error 0x" << std::hex << bits << std::dec);
        postCallFailed();
        return false;
    }
    if ((bits & DialPlan::RESULT_BLOCKED) && !(bits & DialPlan::RESULT_PARTIAL)) {
        QV_LOG(INFO, "Call::dialPlanEngineDialPlan: prohibitive rule");
        postCallFailed();
        return false;
    }
    if (!(bits & DialPlan::RESULT_COMPLETE))
        return false;
    return takePlanOutput(afterCode);
}

// ---- the per-digit decision (main thread, cond's mutex held) ----------------------

bool Call::dialPlanEngine()
{
    SIPAccount* acct = account();
    if (!acct || digitCount == 0)
        return false;
    bool pound = acct->getUsePoundAsDial();
    bool features = acct->getEnableCallFeatures();
    bool menu = !ConfigManager::getInstance()->getDisableVoicePrompt();

    // Redial.
    if (pound && strcmp(digits, "#") == 0) {
        digits[0] = '\0';
        digitCount = 0;
        return recall(0);
    }
    // Voice menu.
    if (menu && strcmp(digits, "***") == 0) {
        voiceMenu = true;
        return true;
    }
    // An immediate star code; the return call recalls the last caller.
    if (isImmediateCode()) {
        if (startsWith(digits, "*69"))
            return recall(1);
        return true;
    }
    // Early dial: every digit sends the number dialled so far.
    if (acct->getEarlyDial())
        return true;
    // A direct IP address after *47, ended by '#'.
    if (features && digitCount >= 3 && startsWith(digits, "*47") && starCodeActive("*47")) {
        if (pound && digits[digitCount - 1] == '#') {
            digits[--digitCount] = '\0';
            return true;
        }
        return false;
    }
    // A number-taking code with its number: the number alone is matched.
    if (features && digitCount >= 4 && isNumberCode())
        return judge(matchDialPlan(digits + 3, digitCount - 3), true);
    // An incomplete star code.
    if (features && digitCount == 1 && digits[0] == '*')
        return false;
    if (features && digitCount == 2 && digits[0] == '*' && isdigit(static_cast<unsigned char>(digits[1])))
        return false;
    if (features && digitCount == 3 && isNumberCode())
        return false;
    if (menu && (strcmp(digits, "*") == 0 || strcmp(digits, "**") == 0))
        return false;
    // A direct IP session: the address ends with '#'.
    if (directIp) {
        if (pound && digits[digitCount - 1] == '#') {
            digits[--digitCount] = '\0';
            return true;
        }
        return false;
    }
    return judge(matchDialPlan(digits, digitCount), false);
}

// ---- the time-out decision (call thread, cond's mutex held) -----------------------

bool Call::dialPlanTimeout()
{
    SIPAccount* acct = account();
    bool features = acct && acct->getEnableCallFeatures();
    unsigned bits = dialPlanStatus;
    if (bits == 0) {
        if ((features && digits[0] == '*') || directIp)
            return true;
        QV_LOG(INFO, "DialPlan timeout: no match");
        postCallFailed();
        return false;
    }
    if (bits & DialPlan::RESULT_BLOCKED) {
        QV_LOG(INFO, "DialPlan timeout: prohibitive rule");
        postCallFailed();
        return false;
    }
    if (bits & DialPlan::RESULT_REPETITIVE)
        return takePlanOutput(isNumberCode());
    if (bits & DialPlan::RESULT_PARTIAL) {
        QV_LOG(INFO, "DialPlan timeout: partial match");
        postCallFailed();
        return false;
    }
    // A failure was posted when that result was judged.
    return false;
}

// ---- the collection loop (call thread) --------------------------------------------

Call::Collected Call::collectDigits(char const* lastDialled)
{
    SIPAccount* acct = account();
    long timeout = acct ? acct->getDialingTimeout() : 4;
    if (timeout < 1)
        timeout = 1;
    bool earlyDial = acct && acct->getEarlyDial();
    for (;;) {
        {
            Lock lock(cond.getMutex());
            // Wake-ups so far changed what is tested here under the mutex;
            // one that comes after it leaves a count that ends the wait.
            if (wakeFd >= 0) {
                uint64_t count;
                ssize_t n = read(wakeFd, &count, sizeof count);
                (void)n;
            }
            if (digitsDone || !running)
                break;
            // Digits came in while the previous INVITE was under way.
            if (earlyDial && strcmp(digits, lastDialled) != 0)
                return COLLECT_DIAL;
            if (wakeFd < 0) {
                // No wake-up descriptor: the condition alone, on real time.
                if (cond.wait(static_cast<int>(timeout)))
                    continue;
                if (digitsDone || !running)
                    continue;
                return dialPlanTimeout() ? COLLECT_DIAL : COLLECT_ENDED;
            }
        }
        // A wake-up starts the full time-out again.
        ClockWait wait(timeout * 1000);
        if (wait.readable(wakeFd))
            continue;
        Lock lock(cond.getMutex());
        if (digitsDone || !running)
            continue;
        return dialPlanTimeout() ? COLLECT_DIAL : COLLECT_ENDED;
    }
    return running ? COLLECT_DIAL : COLLECT_STOPPED;
}

// ---- after collection (call thread) -----------------------------------------------

Call::Processed Call::postCollection(char* number, char* savedStarCode, CallAttr& attr)
{
    SIPAccount* acct = account();
    if (!acct)
        return PROCESS_END;
    bool features = acct->getEnableCallFeatures();
    bool menu = !ConfigManager::getInstance()->getDisableVoicePrompt();
    // The main thread may still append digits meanwhile (and, with early
    // dial, decide on them): what the session's fields say is taken in one
    // hold of cond's mutex, and the number is worked on in its own copy, so
    // `digits` keeps what was dialled (an early-dial repeat compares and
    // extends it, never the prefixed or stripped form). The rest runs
    // without the mutex (star codes commit the store, play tones and post),
    // so that the event handler, and the bus with it, never waits for it;
    // a field the handler also uses is written under the mutex.
    int count;
    bool chosenMenu;
    bool prefixWanted;
    {
        Lock lock(cond.getMutex());
        memcpy(number, digits, MAX_DIGITS + 1);
        count = digitCount;
        chosenMenu = voiceMenu;
        prefixWanted = applyPrefix;
    }

    // Star codes.
    if (features && number[0] == '*') {
        memcpy(savedStarCode, number, 3);
        savedStarCode[3] = '\0';
        StarCodeOutcome outcome = applyStarCode(number, count, attr);
        if (outcome == STAR_CODE_END)
            return PROCESS_END;
        if (outcome == STAR_CODE_NONE && !(menu && strcmp(number, "***") == 0)) {
            int bits;
            {
                // The match writes planOutput, as the per-digit decision does.
                Lock lock(cond.getMutex());
                bits = matchDialPlan(number, count);
                dialPlanStatus = static_cast<unsigned>(bits);
            }
            if ((bits & DialPlan::RESULT_NONE) ||
                ((bits & DialPlan::RESULT_BLOCKED) && !(bits & DialPlan::RESULT_PARTIAL))) {
                postCallFailed();
                return PROCESS_END;
            }
        }
    }
    bool direct;
    {
        Lock lock(cond.getMutex());
        direct = directIp; // *47 may have set it
    }

    // The dial-plan prefix (not for a recalled number: it has it already).
    char const* prefix = acct->getDialPlanPrefix();
    if (prefix && *prefix && !direct && prefixWanted) {
        int length = static_cast<int>(strlen(prefix));
        if (length + count > MAX_DIGITS) {
            QV_LOG(INFO, "Call::run(), Combined length of dial Plan Prefix(" << length << ") and dtmf buffer("
                                                                           << count << ") exceeds maximum length("
                                                                           << MAX_DIGITS << ")!!");
            postCallFailed();
            return PROCESS_END;
        }
        memmove(number + length, number, static_cast<size_t>(count) + 1);
        memcpy(number, prefix, static_cast<size_t>(length));
        count += length;
    }

    // The voice menu takes the line over; the session dials nothing.
    if (chosenMenu)
        return PROCESS_MENU;

    // A direct IP address: 7-21 characters, '*' for '.' three times, then
    // one more for ':' and the SIP port (5060 when none is given).
    if (direct) {
        int stars = 0;
        bool ok = count >= 7 && count <= 21;
        for (int i = 0; ok && i < count; ++i) {
            if (number[i] == '*') {
                ++stars;
                number[i] = stars <= 3 ? '.' : ':';
            }
        }
        ok = ok && (stars == 3 || stars == 4);
        if (!ok) {
            QV_LOG(INFO, "Incorrect Direct IP Call syntax");
            postCallFailed();
            return PROCESS_END;
        }
        if (stars == 3)
            memcpy(number + count, ":5060", 6);
        return PROCESS_DIRECT_IP;
    }
    return PROCESS_DIAL;
}
