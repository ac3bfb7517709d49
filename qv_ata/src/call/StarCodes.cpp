// Call: the star codes, carried out after digit collection.
//
// A number that begins with '*' is compared with the star-code table once
// collection has ended (call features on). A code applies when its two
// digits match, the port's dial plan leaves it to the line (its bit in
// callFeatureFlag is clear) and its own condition holds. Codes of three
// kinds:
// - line settings (SRTP, caller ID, call waiting, forwarding,
//   do-not-disturb): written to the store with a commit and set on the
//   port's own account at once (other ports of the profile take the stored
//   value at their next start); the phone hears dial tone (confirmation
//   tone when the line may not call), the channel goes idle and the session
//   ends without a call;
// - attributes of this call (anonymous, codec, SRTP, echo canceller,
//   intercom, direct IP address, conference): set on the attempt's CallAttr
//   or the session, the code is removed and the number goes on to be
//   dialled;
// - the transfer *87: CALL_TRANSFER is posted with the number and the
//   session ends without a status change.
// A forward code without a number and *18 without a free SRTP session play
// the reorder tone, idle the channel and end the session; a code that
// changes a call but leaves no number to call fails the attempt
// (CALL_FAILED) as any number the dial plan refuses.
#include "Call.h"

#include "ATACallControl.h"
#include "CallEvents.h"
#include "ConfigManager.h"
#include "EventManager.h"
#include "Lock.h"
#include "SDPPayload.h"
#include "dbgstream.h"

#include <cstring>

namespace {

enum Kind {
    LINE_SRTP,          // value: SIPAccount::SRTP_MODE for the line
    LINE_HIDE_ID,       // value: 1 caller ID hidden, 0 shown
    LINE_NO_WAITING,    // value: 1 call waiting off, 0 on
    FORWARD_SET,        // value: which forward (below)
    FORWARD_OFF,        // value: which forward
    DND,                // value: 1 on, 0 off
    CALL_SRTP,          // value: SIPAccount::SRTP_MODE for this call
    CALL_HIDE_ID,       // value: hideCallerId
    CALL_NO_WAITING,    // value: callWaitingOff
    CALL_INTERCOM,
    CALL_LEC_OFF,
    CALL_CODEC,
    CALL_CONFERENCE,
    CALL_DIRECT_IP,
    TRANSFER,
};

enum Forward { UNCONDITIONAL, BUSY, NO_ANSWER };

struct Entry {
    char const* code;
    Kind kind;
    int value;
};

// In the order the codes are tested.
const Entry ENTRIES[] = {
    {"*02", CALL_CODEC, 0},
    {"*16", LINE_SRTP, SIPAccount::SRTP_FORCED},
    {"*17", LINE_SRTP, SIPAccount::SRTP_OFF},
    {"*18", CALL_SRTP, SIPAccount::SRTP_FORCED},
    {"*19", CALL_SRTP, SIPAccount::SRTP_OFF},
    {"*23", CALL_CONFERENCE, 0},
    {"*67", CALL_HIDE_ID, 1},
    {"*82", CALL_HIDE_ID, 0},
    {"*30", LINE_HIDE_ID, 1},
    {"*31", LINE_HIDE_ID, 0},
    {"*50", LINE_NO_WAITING, 1},
    {"*51", LINE_NO_WAITING, 0},
    {"*70", CALL_NO_WAITING, 1},
    {"*71", CALL_NO_WAITING, 0},
    {"*87", TRANSFER, 0},
    {"*72", FORWARD_SET, UNCONDITIONAL},
    {"*73", FORWARD_OFF, UNCONDITIONAL},
    {"*74", CALL_INTERCOM, 0},
    {"*78", DND, 1},
    {"*79", DND, 0},
    {"*90", FORWARD_SET, BUSY},
    {"*91", FORWARD_OFF, BUSY},
    {"*92", FORWARD_SET, NO_ANSWER},
    {"*93", FORWARD_OFF, NO_ANSWER},
    {"*47", CALL_DIRECT_IP, 0},
    {"*03", CALL_LEC_OFF, 0},
};

// The codec digits after *02, tested in this order; `length` counts the
// code's three characters too.
struct Codec {
    char const* digits;
    int length;
    SDPPayload::PAYLOAD_TYPE type;
};
const Codec CODECS[] = {
    {"7110", 7, SDPPayload::PT_PCMU},      {"7111", 7, SDPPayload::PT_PCMA},
    {"723", 6, SDPPayload::PT_G723},       {"729", 6, SDPPayload::PT_G729},
    {"72616", 8, SDPPayload::PT_G726_16},  {"72624", 8, SDPPayload::PT_G726_24},
    {"72632", 8, SDPPayload::PT_G726_32},  {"72640", 8, SDPPayload::PT_G726_40},
    {"7201", 7, SDPPayload::PT_ILBC},
};

// The store keys of a line setting, by the profile the port's account was
// built from (0-3).
const char* const SRTP_KEYS[] = {"183", "443", "543", "643"};
const char* const HIDE_ID_KEYS[] = {"65", "765", "565", "621"};
const char* const NO_WAITING_KEYS[] = {"91", "791", "591", "4577"};

// Writes a line setting under the profile's key, committed.
void storeLineSetting(const char* const keys[4], SIPAccount const& account, int value)
{
    int profile = account.getProfileId();
    if (profile < 0 || profile > 3)
        return;
    ConfigManager::getInstance()->set(keys[profile], value, true);
}

// Removes `length` characters from the front of the number.
void strip(char* number, int& count, int length)
{
    if (length > count)
        length = count;
    memmove(number, number + length, static_cast<size_t>(count - length) + 1);
    count -= length;
}

} // namespace

Call::StarCodeOutcome Call::applyStarCode(char* number, int& count, CallAttr& attr)
{
    SIPAccount* acct = account();
    if (!acct || count < 3 || number[0] != '*')
        return STAR_CODE_NONE;
    ConfigManager* config = ConfigManager::getInstance();
    Entry const* entry = nullptr;
    for (Entry const& e : ENTRIES) {
        if (strncmp(number, e.code, 3) != 0 || !starCodeActive(e.code))
            continue;
        // Codes with a condition of their own.
        if (e.kind == CALL_DIRECT_IP && config->getDisableDirectIPCall())
            continue;
        if (e.kind == CALL_CONFERENCE && !acct->getEnableStarCode3WC())
            continue;
        if (e.kind == TRANSFER && acct->getEnableRingTransfer())
            continue;
        entry = &e;
        break;
    }
    if (!entry)
        return STAR_CODE_NONE;

    ATACallControl* cc = ATACallControl::getInstance();
    char const* target = number + 3;
    bool hasNumber = count > 3;
    QV_LOG(INFO, "Call::applyStarCode, " << entry->code << " on port " << port << ":" << channel);
    // The session ends with a tone and the channel idle.
    auto confirm = [&] {
        cc->playDialToneOrConfirmationTone(port);
        cc->setStatus(port, channel, CallControl::CALL_IDLE);
        return STAR_CODE_END;
    };
    auto refuse = [&] {
        cc->playTone(port, Tone::ID_REORDER, CallControl::TONE_LOCAL);
        cc->setStatus(port, channel, CallControl::CALL_IDLE);
        return STAR_CODE_END;
    };

    // A code that changes a call but leaves no number: an INVITE without a
    // user part is no call; the attempt fails as an unmatched number does.
    auto nothingToCall = [&](char const* code) {
        QV_LOG(INFO, "Call::applyStarCode, " << code << " without a number on port " << port << ":" << channel);
        postCallFailed();
        return STAR_CODE_END;
    };

    switch (entry->kind) {
    case LINE_SRTP:
        storeLineSetting(SRTP_KEYS, *acct, entry->value);
        acct->setSrtpMode(static_cast<SIPAccount::SRTP_MODE>(entry->value));
        return confirm();
    case LINE_HIDE_ID:
        storeLineSetting(HIDE_ID_KEYS, *acct, entry->value);
        acct->setSendCallerId(entry->value == 0);
        return confirm();
    case LINE_NO_WAITING:
        storeLineSetting(NO_WAITING_KEYS, *acct, entry->value);
        acct->setDisableCallWaiting(entry->value != 0);
        return confirm();
    case FORWARD_SET:
    case FORWARD_OFF: {
        if (entry->kind == FORWARD_SET && !hasNumber)
            return refuse();
        char const* to = entry->kind == FORWARD_SET ? target : nullptr;
        if (entry->value == UNCONDITIONAL)
            config->setForward(port, to);
        else if (entry->value == BUSY)
            config->setBusyForward(port, to);
        else
            config->setDelayedForward(port, to);
        return confirm();
    }
    case DND:
        config->setDND(port, entry->value != 0);
        return confirm();
    case TRANSFER:
        strip(number, count, 3);
        QV_LOG(INFO, "Transferring to " << number);
        EventManager::getInstance()->postEvent(new EventCallTransfer(number, false, port, channel));
        return STAR_CODE_END;
    case CALL_SRTP:
        if (entry->value == SIPAccount::SRTP_FORCED && !acct->isSrtpAvailable())
            return refuse();
        attr.srtpMode = entry->value;
        break;
    case CALL_HIDE_ID:
        attr.hideCallerId = entry->value != 0;
        break;
    case CALL_NO_WAITING:
        attr.callWaitingOff = entry->value != 0;
        break;
    case CALL_INTERCOM:
        attr.intercom = true;
        break;
    case CALL_LEC_OFF:
        attr.forceLECOff = true;
        break;
    case CALL_CONFERENCE:
        cc->setCanConference(port, true);
        break;
    case CALL_DIRECT_IP: {
        // Read by the per-digit decision on the main thread.
        Lock lock(cond.getMutex());
        directIp = true;
        break;
    }
    case CALL_CODEC:
        for (Codec const& c : CODECS) {
            if (strncmp(target, c.digits, strlen(c.digits)) == 0) {
                attr.forcedVocoder = c.type;
                strip(number, count, c.length);
                return count > 0 ? STAR_CODE_CALL : nothingToCall(entry->code);
            }
        }
        // Other digits: dialled as they stand, the code included.
        return STAR_CODE_CALL;
    }
    strip(number, count, 3);
    // Nothing left to call: an INVITE without a user part is no call.
    bool direct;
    {
        Lock lock(cond.getMutex());
        direct = directIp;
    }
    if (count == 0 && !direct)
        return nothingToCall(entry->code);
    return STAR_CODE_CALL;
}
