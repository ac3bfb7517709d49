// Temporary stand-in for the voice-prompt clip catalogue until the call control subsystem lands.
#include "VoicePromptClip.h"

#include "ConfigManager.h"
#include "dbgstream.h"

#include <mutex>

namespace {

std::mutex g_instanceMutex;
VoicePromptClip* g_instance = nullptr;

} // namespace

VoicePromptClip* VoicePromptClip::getInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    if (!g_instance) {
        int language = ConfigManager::getInstance()->getLanguage();
        QV_LOG(DEBUG, "Configured language: " << language);
        g_instance = new VoicePromptClip(language);
    }
    return g_instance;
}

void VoicePromptClip::deleteInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    delete g_instance;
    g_instance = nullptr;
}

VoicePromptClip::VoicePromptClip(int language_) : language(language_) {}

VoicePromptClip::~VoicePromptClip() = default;

namespace {

// Placeholder frames: every frame is of the 5.3 kbit/s type (the two low
// bits of its first byte 01, stored as the second byte of the pair).
template <unsigned FRAMES>
struct Frames {
    unsigned char bytes[FRAMES * 20];
    Frames()
    {
        for (unsigned f = 0; f < FRAMES; ++f) {
            for (unsigned i = 0; i < 20; ++i)
                bytes[f * 20 + i] = static_cast<unsigned char>(f * 7 + i);
            bytes[f * 20 + 1] = static_cast<unsigned char>(0x01 | (f << 2));
        }
    }
};

// Clip 0: 8 frames. Clip 102: 20 frames (0.6 s).
const Frames<8> clipZero;
const Frames<20> clipNotRegistered;

} // namespace

unsigned char const* VoicePromptClip::getClip(CLIP const& id, unsigned& length) const
{
    if (id == CLIP_NOT_REGISTERED) {
        length = sizeof clipNotRegistered.bytes;
        return clipNotRegistered.bytes;
    }
    length = sizeof clipZero.bytes;
    return clipZero.bytes;
}
