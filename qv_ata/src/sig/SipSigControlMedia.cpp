// The audio media of the calls' offers and answers, built from the
// account's codec settings, and the SRTP result of a call (status and key,
// kept by call control) settled after an offer was answered or answered.
#include "SipSigControl.h"

#include "ConfigManager.h"
#include "RTP.h"
#include "SDP.h"
#include "SDPMedia.h"
#include "SDPPayload.h"
#include "SIPAccount.h"
#include "SIPStack.h"
#include "dbgstream.h"

#include <vector>

namespace {

// Codecs whose packet length createSDPMedia scales by the account's frames per packet: by 1 to 4
// in the listed branch, by 2 to 6 in the forced one.
bool tenMillisecond(SDPPayload::PAYLOAD_TYPE c)
{
    switch (c) {
    case SDPPayload::PT_PCMU:
    case SDPPayload::PT_PCMA:
    case SDPPayload::PT_G721:
    case SDPPayload::PT_G722:
    case SDPPayload::PT_G722_1:
    case SDPPayload::PT_G726_16:
    case SDPPayload::PT_G726_24:
    case SDPPayload::PT_G726_32:
    case SDPPayload::PT_G726_40:
    case SDPPayload::PT_G726_32_IETF:
    case SDPPayload::PT_G729:
    case SDPPayload::PT_G729D:
    case SDPPayload::PT_G729E:
        return true;
    default:
        return false;
    }
}

// Asked only in the forced branch, where these codecs take a factor of 2 or 3. In the listed
// branch they keep a single frame per packet.
bool gsmFamily(SDPPayload::PAYLOAD_TYPE c)
{
    return c == SDPPayload::PT_GSM || c == SDPPayload::PT_GSM_AMR || c == SDPPayload::PT_GSM_EFR;
}

// A copy of the codec for the account's media: G721 (and G726-32 IETF) as
// G726-32 IETF with its dynamic number, any other its standard description
// with the account's number for it; iLBC's frame mode and G729's annex B
// from the account.
SDPPayload* payloadFor(SDPPayload::PAYLOAD_TYPE codec, SIPAccount const& a)
{
    // The caller owns the result. It has to be a copy because the mode, annex B and later the
    // packet length are changed on it, which must not reach the shared standard descriptions.
    SDPPayload* p;
    if (codec == SDPPayload::PT_G721 || codec == SDPPayload::PT_G726_32_IETF)
        p = new SDPPayload(SDPPayload::G726_32_IETF, a.getDynamicPayloadType(SDPPayload::PT_G726_32_IETF));
    else
        p = new SDPPayload(*SDPPayload::getSDPPayload(codec), a.getDynamicPayloadType(codec));
    if (codec == SDPPayload::PT_ILBC)
        p->setMode(a.getILBCLoRate() ? 30 : 20);
    // Annex B is only ever switched off here; with VAD enabled the copied description keeps its
    // own setting.
    if (codec == SDPPayload::PT_G729 && !a.getEnableVAD())
        p->setAnnexb(false);
    return p;
}

} // namespace

// Builds the media in one of two ways: from the account's eight vocoder slots when forced is
// NO_FORCED_CODEC, else with the one codec that forced names. Either way the DTMF event payload
// comes last. The caller owns the returned media and deletes it.
SDPMedia* SipSigControl::createSDPMedia(int account, unsigned short port, SDPMedia::MODE mode, int forced)
{
    // An unknown account falls back to account 0 instead of failing, so a media is always
    // returned.
    if (!validAccount(account))
        account = 0;
    SIPAccount const& a = *ConfigManager::getInstance()->getSIPAccountByIndex(account);
    // Held until the function returns, because host comes from the stack. Without a stack the host
    // is an empty string.
    HeldStack stack = holdSipStack(account);
    char const* host = stack ? stack->getHost() : "";
    auto* media = new SDPMedia(SDPPayload::MEDIA_AUDIO, host, port, static_cast<unsigned short>(a.getPTime()), mode);
    int frames = a.getVoiceFramesPerTx();

    if (forced == NO_FORCED_CODEC) {
        std::vector<SDPPayload::PAYLOAD_TYPE> listed;
        // Slot order is the order of preference in the description. A codec that repeats an
        // earlier slot is skipped, so PCMU, G729, PCMU yields two payloads.
        for (int slot = 0; slot < 8; ++slot) {
            SDPPayload::PAYLOAD_TYPE codec = a.getVocoder(slot);
            bool seen = false;
            for (SDPPayload::PAYLOAD_TYPE l : listed)
                seen = seen || l == codec;
            if (!seen) {
                SDPPayload* p = payloadFor(codec, a);
                int length = p->getFrameLength();
                // A frames setting outside 1 to 4 counts as 4. With a frame length of 10, a
                // setting of 3 gives 30 and a setting of 6 gives 40.
                if (tenMillisecond(codec))
                    length *= frames >= 1 && frames <= 4 ? frames : 4;
                // G723 and iLBC keep the packet length they were created with; their frame length
                // can still become the media's packet time below.
                if (codec != SDPPayload::PT_G723 && codec != SDPPayload::PT_ILBC)
                    p->setPacketLength(length);
                // Must come before addPayload: the count is zero only for the first codec, so that
                // codec alone decides the packet time of the whole media.
                if (media->getNumOfCodecs(false) == 0)
                    media->setPTime(static_cast<unsigned short>(length));
                media->addPayload(p);
                listed.push_back(codec);
            }
            // Only the first slot decides on comfort noise, which therefore stands right after the
            // first codec. G723, G729 and G729E as first codec get none.
            if (slot == 0 && a.getEnableVAD() && codec != SDPPayload::PT_G723 && codec != SDPPayload::PT_G729 &&
                codec != SDPPayload::PT_G729E)
                media->addPayload(new SDPPayload(SDPPayload::COMFORT_NOISE, -1));
        }
    } else {
        auto codec = static_cast<SDPPayload::PAYLOAD_TYPE>(forced);
        SDPPayload* p = payloadFor(codec, a);
        if (codec == SDPPayload::PT_G721 || codec == SDPPayload::PT_G726_32_IETF)
            QV_LOG(INFO, "SipCtrl::createSDPMedia, forcedCodec G721 or G726-32 IETF port "
                             << port << " payload " << p->getPayloadType() << " " << p->getMime());
        int length = p->getFrameLength();
        bool lowRate = a.getILBCLoRate();
        // Unlike the listed branch, a setting outside a codec's range leaves one frame per packet.
        // With a frame length of 10, a setting of 6 gives 60 but 7 stays at 10. For iLBC, a frame
        // length of 30 at the low rate allows 60 or 90, while 20 at the other rate allows only 40.
        if (tenMillisecond(codec)) {
            if (frames >= 2 && frames <= 6)
                length *= frames;
        } else if (gsmFamily(codec)) {
            if (frames == 2 || frames == 3)
                length *= frames;
        } else if (codec == SDPPayload::PT_ILBC) {
            if (lowRate && (frames == 2 || frames == 3))
                length *= frames;
            else if (!lowRate && frames == 2)
                length *= 2;
        } else if (codec == SDPPayload::PT_G723 || codec == SDPPayload::PT_T38) {
            if (frames == 1 || frames == 2)
                length *= frames;
        }
        p->setPacketLength(length);
        media->setPTime(static_cast<unsigned short>(length));
        media->addPayload(p);
    }

    // RFC 2833 in any priority slot is enough to offer telephone events; the break keeps the
    // payload from being added once per matching slot.
    for (int i = 0; i < SIPAccount::DTMF_SLOTS; ++i) {
        if (a.getDTMFPriority(i) == SIPAccount::RFC_2833) {
            media->addPayload(
                new SDPPayload(SDPPayload::TEL_EVENT, a.getDynamicPayloadType(SDPPayload::PT_TEL_EVENT)));
            break;
        }
    }
    return media;
}

// Copies the suite found in the answer's media to the answer, then records it for the line with
// this side's sender key. Without answer media nothing changes.
void SipSigControl::setSrtpStatusCaller(int port, int channel, SDP* answer, SDPMedia* answerMedia, RTP* rtp)
{
    if (answerMedia == nullptr)
        return;
    SDPMedia::SRTP_STATUS status = answerMedia->getSrtpStatus();
    if (answer != nullptr)
        answer->setSrtpStatus(status);
    SigCallLines* lines = callLines();
    if (status == SDPMedia::SRTP_STATUS_AES_80 || status == SDPMedia::SRTP_STATUS_AES_32) {
        // The sender keys are indexed by suite: 0 for AES_80, 1 for AES_32.
        int index = status == SDPMedia::SRTP_STATUS_AES_80 ? 0 : 1;
        // The key is set up before it is read on the next line. Without an RTP object the status
        // is still recorded, with a null key.
        if (rtp != nullptr)
            rtp->setSrtpSenderKey();
        lines->setSrtpStatusAndKey(port, channel, status, rtp != nullptr ? rtp->getSrtpSenderKey(index) : nullptr);
        return;
    }
    // The account lookup below needs a port from 0 to PORTS - 1.
    if (port < 0 || port >= PORTS)
        return;
    // No suite was agreed: the record is cleared only for an account with SRTP disabled. With SRTP
    // enabled the earlier status and key stay.
    if (!ConfigManager::getInstance()->getSIPAccountByPort(port)->getSrtpEnabled())
        lines->setSrtpStatusAndKey(port, channel, SDPMedia::SRTP_STATUS_NONE, nullptr);
}

// Returns false when the offer has to be refused; answerOffer then marks the offer unacceptable
// and a 488 goes out. Missing answer media counts as no agreed suite.
bool SipSigControl::setSrtpStatusCallee(int port, int channel, SDP* offer, SDPMedia* answerMedia, RTP* rtp)
{
    SDPMedia::SRTP_STATUS status =
        answerMedia != nullptr ? answerMedia->getSrtpStatus() : SDPMedia::SRTP_STATUS_NONE;
    if (offer != nullptr)
        offer->setSrtpStatus(status);
    bool agreed = status == SDPMedia::SRTP_STATUS_AES_80 || status == SDPMedia::SRTP_STATUS_AES_32;
    // A port out of range has no account to demand SRTP, so the offer passes and nothing is
    // recorded.
    if (port < 0 || port >= PORTS)
        return true;
    // A forced account refuses every offer without an agreed suite: none
    // offered, and offered without a common one alike.
    if (!agreed && ConfigManager::getInstance()->getSIPAccountByPort(port)->getSrtpForced()) {
        QV_LOG(INFO, "SigCtrl::setSrtpStatusCallee: SRTP error on port " << port << ":" << channel);
        return false;
    }
    // Without an agreed suite the line's recorded status and key are left as they were.
    if (agreed) {
        int index = status == SDPMedia::SRTP_STATUS_AES_80 ? 0 : 1;
        if (rtp != nullptr)
            rtp->setSrtpSenderKey();
        callLines()->setSrtpStatusAndKey(port, channel, status,
                                         rtp != nullptr ? rtp->getSrtpSenderKey(index) : nullptr);
    }
    return true;
}

// Applies the same rule as setSrtpStatusCallee without recording anything: an agreed suite always
// passes, and its absence fails only for an account that forces SRTP. A null description counts as
// having no suite, and a null account forces nothing.
bool SipSigControl::isSrtpConfigValid(SDP* sdp, SIPAccount* account)
{
    SDPMedia::SRTP_STATUS status = sdp != nullptr ? sdp->getSrtpStatus() : SDPMedia::SRTP_STATUS_NONE;
    if (status == SDPMedia::SRTP_STATUS_AES_80 || status == SDPMedia::SRTP_STATUS_AES_32)
        return true;
    return account == nullptr || !account->getSrtpForced();
}

// Puts the key recorded for the line into a newly built media, so that a re-INVITE is answered
// with the running call's key and not a fresh one.
void SipSigControl::setSrtpKey(int port, int channel, SDPMedia* media)
{
    if (media == nullptr || !validLine(port, channel))
        return;
    SigCallLines* lines = callLines();
    int status = lines->getSrtpStatus(port, channel);
    char const* key = lines->getSrtpKey(port, channel);
    // No key recorded means the media is left without one.
    if (key == nullptr)
        return;
    // The first pair of arguments carries the 80-bit suite and the second the 32-bit one; the
    // unused pair is passed as none.
    if (status == SDPMedia::SRTP_STATUS_AES_80)
        media->setSrtpKey(AES_CM_128_HMAC_SHA1_80, key, CRYPTO_SUITE_NONE, nullptr);
    else if (status == SDPMedia::SRTP_STATUS_AES_32)
        media->setSrtpKey(CRYPTO_SUITE_NONE, nullptr, AES_CM_128_HMAC_SHA1_32, key);
}
