/*
 * Implements the parts of the account record that need more than a field read: owned texts,
 * whole-record assignment and comparison, codec numbering, and getters that check an index or the
 * SRTP session state. Record assignment builds a complete copy first and then moves it in, so the
 * copy duplicates the texts and the move frees the old ones. The comparison is generated from the
 * field list, so a new field there is covered without a change here.
 */
#include "SIPAccount.h"

#include "SRTP.h"

#include <cstring>
#include <utility>

SIPAccount::Text& SIPAccount::Text::operator=(Text const& other) {
    // Copying first means a failed allocation leaves the held text intact and self-assignment
    // never reads freed memory. After the swap, the destructor of copy frees the old text.
    Text copy(other);
    char* held = text;
    text = copy.text;
    copy.text = held;
    return *this;
}

SIPAccount::Text& SIPAccount::Text::operator=(Text&& other) noexcept {
    // Without this test a self-move would free the text and leave none.
    if (this != &other) {
        delete[] text;
        text = other.text;
        other.text = nullptr;
    }
    return *this;
}

void SIPAccount::Text::reset(char* owned) {
    // The new text is in place before the old one is freed; owned must not be the text already
    // held.
    delete[] replace(owned);
}

char* SIPAccount::Text::replace(char* owned) {
    char* held = text;
    text = owned;
    return held;
}

bool SIPAccount::Text::operator==(Text const& other) const {
    // None and an empty text count as different, so a record holding "" differs from its own copy,
    // where copyStr made it null.
    if (text == nullptr || other.text == nullptr)
        return text == other.text;
    return std::strcmp(text, other.text) == 0;
}

char* SIPAccount::copyStr(char const* text) {
    if (text == nullptr || *text == '\0')
        return nullptr;
    size_t n = std::strlen(text) + 1;
    char* copy = new char[n];
    std::memcpy(copy, text, n);
    return copy;
}

SIPAccount& SIPAccount::assign(SIPAccount const& other) {
    // The port's own three values go into the copy before the move, because the move overwrites
    // every field.
    SIPAccount copy(other);
    // These belong to the port record.
    copy.map2FxoVlqPort = map2FxoVlqPort;
    copy.map2FxoVlqIpPort = map2FxoVlqIpPort;
    copy.enableFxsPort = enableFxsPort;
    // std::move selects the private defaulted move assignment; assigning plain copy would call the
    // public operator=, which calls assign() again without end.
    return *this = std::move(copy);
}

std::vector<char const*> SIPAccount::differingFields(SIPAccount const& other) const {
    std::vector<char const*> names;
// The names are string literals, so the pointers stay valid after both records are gone. An array
// field gives one name however many of its elements differ.
#define QV_SIPACCOUNT_COMPARE(kind, name, def) \
    if (!(name == other.name))                 \
        names.push_back(#name);
    QV_SIPACCOUNT_FIELDS(QV_SIPACCOUNT_COMPARE)
#undef QV_SIPACCOUNT_COMPARE
    return names;
}

// These are not the RTP payload numbers: iLBC is 98 here, while ilbcPayloadType defaults to 97. A
// codec outside the list gives 0, the same as PCMU.
int SIPAccount::mapVocoderType(SDPPayload::PAYLOAD_TYPE const& codec) {
    switch (codec) {
    case SDPPayload::PT_PCMU: return 0;
    case SDPPayload::PT_G721: return 2;
    case SDPPayload::PT_G723: return 4;
    case SDPPayload::PT_PCMA: return 8;
    case SDPPayload::PT_G729: return 18;
    case SDPPayload::PT_ILBC: return 98;
    case SDPPayload::PT_G729E: return 99;
    case SDPPayload::PT_G726_16: return 100;
    case SDPPayload::PT_G726_24: return 102;
    case SDPPayload::PT_G726_40: return 103;
    case SDPPayload::PT_G726_32: return 104;
    default: return 0;
    }
}

// Reverses the mapping above, but reports an unknown number: 1 returns false and leaves codec as
// the caller set it.
bool SIPAccount::mapVocoderType(int number, SDPPayload::PAYLOAD_TYPE& codec) {
    switch (number) {
    case 0: codec = SDPPayload::PT_PCMU; return true;
    case 2: codec = SDPPayload::PT_G721; return true;
    case 4: codec = SDPPayload::PT_G723; return true;
    case 8: codec = SDPPayload::PT_PCMA; return true;
    case 18: codec = SDPPayload::PT_G729; return true;
    case 98: codec = SDPPayload::PT_ILBC; return true;
    case 99: codec = SDPPayload::PT_G729E; return true;
    case 100: codec = SDPPayload::PT_G726_16; return true;
    case 102: codec = SDPPayload::PT_G726_24; return true;
    case 103: codec = SDPPayload::PT_G726_40; return true;
    case 104: codec = SDPPayload::PT_G726_32; return true;
    default: return false;
    }
}

SIPAccount::DTMF_METHOD SIPAccount::getDTMFPriority(int i) const {
    if (i < 0 || i >= DTMF_SLOTS)
        i = 0;
    return dtmfPriority[i];
}

char const* SIPAccount::getDTMFPriorityString(int i) const {
    switch (getDTMFPriority(i)) {
    case RFC_2833: return "RFC_2833";
    case SIP_INFO: return "SIP_INFO";
    default: return "IN_AUDIO";
    }
}

SDPPayload::PAYLOAD_TYPE SIPAccount::getVocoder(int i) const {
    if (i < 1 || i >= VOCODER_SLOTS)
        i = 0;
    return vocoder[i];
}

int SIPAccount::getDynamicPayloadType(SDPPayload::PAYLOAD_TYPE codec) const {
    switch (codec) {
    case SDPPayload::PT_G729E: return g729ePayloadType;
    case SDPPayload::PT_ILBC: return ilbcPayloadType;
    case SDPPayload::PT_G726_16: return g726_16PayloadType;
    case SDPPayload::PT_G726_24: return g726_24PayloadType;
    case SDPPayload::PT_G726_32: return g726_32PayloadType;
    case SDPPayload::PT_G726_40: return g726_40PayloadType;
    case SDPPayload::PT_TEL_EVENT: return telEventPayloadType;
    case SDPPayload::PT_G726_32_IETF: return g726_32IetfPayloadType;
    default: return -1;
    }
}

void SIPAccount::setOffhookAutoDial(char const* number) {
    // The copy is made before reset() frees the held text, so number may point at that very text.
    offhookAutoDial.reset(copyStr(number));
}

void SIPAccount::setMap2FxoVlqIP(char const* address) {
    map2FxoVlqIP.reset(copyStr(address));
}

bool SIPAccount::isSrtpAvailable() const {
    return SRTP::getInstance()->srtpAvailable();
}

bool SIPAccount::getSrtpEnabled() const {
    // Availability is asked anew on each call, and only when the mode wants SRTP, so the answer
    // can change while srtpMode stays the same.
    return (srtpMode == SRTP_OPTIONAL || srtpMode == SRTP_FORCED) && isSrtpAvailable();
}

bool SIPAccount::getSrtpForced() const {
    return srtpMode == SRTP_FORCED && isSrtpAvailable();
}
