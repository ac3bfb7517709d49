// The voice-prompt clip catalogue: the choice of set and the lookups.
#include "VoicePromptClip.h"

#include "ConfigManager.h"
#include "VoicePromptClipData.h"
#include "dbgstream.h"

#include <mutex>

namespace {

// Guards creation and deletion of the instance; it does not cover later use of the pointer that
// getInstance() returns.
std::mutex g_instanceMutex;

const int LANGUAGE_CHINESE = 4;
const int LANGUAGE_SPANISH = 10;

unsigned char const* lookUp(PromptClipRef const* set, VoicePromptClip::CLIP id, unsigned& length)
{
    // The replacement keeps the index inside the 111-entry tables: -1 and 111 both read entry 0,
    // while 110 is the last id looked up as it stands.
    if (id < 0 || id > VoicePromptClip::CLIP_LAST)
        id = VoicePromptClip::CLIP_SHORT;
    length = set[id].length;
    return set[id].data;
}

} // namespace

VoicePromptClip* VoicePromptClip::instance = nullptr;

VoicePromptClip* VoicePromptClip::getInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    if (!instance) {
        // The language is read while there is no instance, so a changed setting has no effect on a
        // catalogue that already exists.
        int language = ConfigManager::getInstance()->getLanguage();
        QV_LOG(DEBUG, "Configured language:" << language);
        if (language == LANGUAGE_CHINESE)
            instance = new VoicePromptClipCN();
        else if (language == LANGUAGE_SPANISH)
            instance = new VoicePromptClipSP();
        else
            instance = new VoicePromptClipEN();
    }
    return instance;
}

void VoicePromptClip::deleteInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    delete instance;
    // Clearing the pointer lets a later getInstance() build a new catalogue. Catalogue pointers
    // handed out before are dangling from here on; clip data stays valid because it is constant.
    instance = nullptr;
}

VoicePromptClip::~VoicePromptClip() = default;

unsigned char const* VoicePromptClipEN::getClip(CLIP const& id, unsigned& length) const
{
    return lookUp(kPromptClipsEN, id, length);
}

unsigned char const* VoicePromptClipCN::getClip(CLIP const& id, unsigned& length) const
{
    return lookUp(kPromptClipsCN, id, length);
}

unsigned char const* VoicePromptClipSP::getClip(CLIP const& id, unsigned& length) const
{
    return lookUp(kPromptClipsSP, id, length);
}
