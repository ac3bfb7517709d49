// The constant data of the voice-prompt clip sets, made at build time by
// clips/make_prompt_clips.cpp (VoicePromptClipData.cpp in the build folder).
// Each table holds, for the clip ids 0-110, a pointer to the clip's first
// stored byte and its length; the clips of a set lie back to back in
// read-only data. Only VoicePromptClip.cpp reads these tables.
#pragma once

const int PROMPT_CLIP_COUNT = 111;

struct PromptClipRef {
    unsigned char const* data;
    unsigned length;
};

extern const PromptClipRef kPromptClipsEN[PROMPT_CLIP_COUNT];
extern const PromptClipRef kPromptClipsCN[PROMPT_CLIP_COUNT];
extern const PromptClipRef kPromptClipsSP[PROMPT_CLIP_COUNT];
