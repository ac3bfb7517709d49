// Temporary stand-in for the voice-prompt clip catalogue until the call control subsystem lands.
//
// Created by main for the configured language. Holds one clip so far: 102,
// the not-registered announcement of off-hook handling, as placeholder
// frames in the stored form (G.723.1 5.3 kbit/s frames of 20 bytes, the two
// bytes of every 16-bit word swapped). Every other id gives clip 0 (eight
// placeholder frames).
#pragma once

class VoicePromptClip {
public:
    // The catalogue, created on first use for ConfigManager::getLanguage().
    static VoicePromptClip* getInstance();
    static void deleteInstance();

    int getLanguage() const { return language; }

    // Clip ids (0-110).
    typedef int CLIP;
    static const CLIP CLIP_NOT_REGISTERED = 102;
    // The clip's first stored byte; its length in bytes into length.
    virtual unsigned char const* getClip(CLIP const& id, unsigned& length) const;

protected:
    explicit VoicePromptClip(int language);
    virtual ~VoicePromptClip();

private:
    int language;
};
