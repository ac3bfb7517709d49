/*
 * Keeps its own copies of two optional texts and reports a constant content type through the base
 * class interface.
 */
#include "SIPCallWaitingCID.h"

#include <cstring>

namespace {

char* copyText(char const* text)
{
    if (text == nullptr)
        return nullptr;
    size_t n = strlen(text);
    char* copy = new char[n + 1];
    memcpy(copy, text, n + 1);
    return copy;
}

} // namespace

SIPCallWaitingCID::SIPCallWaitingCID(char const* n, char const* num)
    : name(copyText(n)), number(copyText(num))
{
}

SIPCallWaitingCID::~SIPCallWaitingCID()
{
    // delete[] matches the new[] in copyText and accepts null for an absent text.
    delete[] name;
    delete[] number;
}

int SIPCallWaitingCID::getContentType() const
{
    return CONTENT_CALL_WAITING_CID;
}
