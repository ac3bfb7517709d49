// Temporary stand-in for the voice-prompt clip catalogue until the call control subsystem lands.
//
// Created by main for the configured language; holds no clips yet.
#pragma once

class VoicePromptClip {
public:
    // The catalogue, created on first use for ConfigManager::getLanguage().
    static VoicePromptClip* getInstance();
    static void deleteInstance();

    int getLanguage() const { return language; }

protected:
    explicit VoicePromptClip(int language);
    virtual ~VoicePromptClip();

private:
    int language;
};
