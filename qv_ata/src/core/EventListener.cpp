/*
 * Keeps the name pointer uncopied; null becomes "", which EventManager's strcmp needs.
 */
#include "EventListener.h"

EventListener::EventListener(char const* name_) : name(name_ ? name_ : "") {}

EventListener::~EventListener() = default;
