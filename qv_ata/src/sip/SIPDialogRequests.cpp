// SIPDialog: in-dialog requests, saved messages and request handlers
// (placeholders until built).
#include "SIPDialog.h"

#include "SIPRequest.h"
#include "SIPResponse.h"

void SIPDialog::processInCall(SIPTransaction*, osip_event_t* e) { if (e != nullptr) osip_event_free(e); }
void SIPDialog::processInSubscription(SIPTransaction*, osip_event_t* e) { if (e != nullptr) osip_event_free(e); }
void SIPDialog::processInNotify(SIPTransaction*, osip_event_t* e) { if (e != nullptr) osip_event_free(e); }
bool SIPDialog::matchNotifyForSubscribe(SIPRequest*) { return false; }
SIPMessage* SIPDialog::createRequest(SIPStack::METHOD) { return nullptr; }
SIPRequest* SIPDialog::createByeRequest() { return nullptr; }
SIPRequest* SIPDialog::createPRackRequest() { return nullptr; }
SIPRequest* SIPDialog::createAckRequest(SIPResponse*) { return nullptr; }
void SIPDialog::save200OK(SIPResponse*) {}
void SIPDialog::saveAck(SIPRequest*) {}
void SIPDialog::save100REL(SIPResponse*) {}
void SIPDialog::sendAck() {}
