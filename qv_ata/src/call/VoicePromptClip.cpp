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
