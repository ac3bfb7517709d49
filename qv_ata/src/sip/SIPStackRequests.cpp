// SIPStack: request builders and text helpers (placeholder until built).
#include "SIPStack.h"

#include "SIPRequest.h"

SIPMessage* SIPStack::createRequest(METHOD) { return nullptr; }
SIPRequest* SIPStack::createInviteRequest(char const*, bool) { return nullptr; }
SIPRequest* SIPStack::createInviteRequest(unsigned short const*, char const*) { return nullptr; }
SIPRequest* SIPStack::createRegisterRequest(int) { return nullptr; }
SIPRequest* SIPStack::createUnRegisterRequest() { return nullptr; }
SIPRequest* SIPStack::createMWISubscribeRequest(int) { return nullptr; }
void SIPStack::addRecordRoute(osip_message_t*, char const*, char const*, osip_from_t*) {}
void SIPStack::addRecordRoute(osip_message_t*, char const*) {}
void SIPStack::addRecordRoute(osip_message_t*, osip_uri_t*) {}
osip_contact_t* SIPStack::getContact(osip_message_t*) { return nullptr; }
char* SIPStack::encodeURI(char const*) { return nullptr; }
char* SIPStack::decodeURI(char const*) { return nullptr; }
char const* SIPStack::stristr(char const* text, char const*) { return text; }
bool SIPStack::isMessegeFromAllowedProxy(char*, unsigned int, unsigned short) { return false; }
