// SIPStack: digest authentication (placeholder until built).
#include "SIPStack.h"

#include "SIPRequest.h"

void SIPStack::saveRegisterChallenge(osip_message_t*) {}
bool SIPStack::addAuthInfo(osip_message_t*, osip_message_t*) { return false; }
bool SIPStack::createAuthorizationHeader(osip_message_t*, osip_www_authenticate_t*, osip_authorization_t**) { return false; }
bool SIPStack::createProxyAuthorizationHeader(osip_message_t*, osip_proxy_authenticate_t*, osip_proxy_authorization_t**) { return false; }
bool SIPStack::authenticate(osip_message_t*) { return false; }
bool SIPStack::authenticate(SIPRequest*) { return false; }
void SIPStack::makeNonce(char* buffer, size_t size) { if (size > 0) buffer[0] = '\0'; }
