// Signalling events (numbers 22-40 and 47), posted mostly by the SIP stack
// threads. Each class carries exactly one number (Event.h).
//
// What an event carries beyond the base:
// - texts, copied at construction into arrays of their length plus one and
//   freed by the destructor; a null text stays null and getters return it;
// - references to objects shared between threads, kept alive from
//   construction to destruction: a session description (SDP::use when made,
//   SDP::release when deleted) or a transaction and its dialog (their use
//   counts, taken transaction first and given back transaction first;
//   EventSigDialogReplaces gives them back in the reverse order).
// The objects handed to the constructors that take a count must exist; only
// a transaction's own dialog may be absent. Listeners never use the stored
// pointers: they find transactions and dialogs again by id through the
// account's stack and do nothing when they are gone.
//
// The holders write a DEBUG trace line on the poster's thread when they take
// their counts and on the main thread when they give them back.
#pragma once

#include "Event.h"

class SDP;
class SIPDialog;
class SIPTransaction;

// SIG_REGISTERED (not port-bound): a 2xx to REGISTER of the stack on netPort.
class EventSigRegistered : public Event {
public:
    EventSigRegistered(unsigned short netPort, int expires);
    ~EventSigRegistered() override;
    unsigned short getNetPort() const { return netPort; }
    int getExpires() const { return expires; }

private:
    unsigned short netPort;
    int expires;
};

// SIG_SUBSCRIBED (not port-bound): a 2xx to SUBSCRIBE; holds the dialog.
class EventSigSubscribed : public Event {
public:
    EventSigSubscribed(SIPDialog* dialog, unsigned short netPort, int expires);
    ~EventSigSubscribed() override;
    unsigned short getNetPort() const { return netPort; }
    int getExpires() const { return expires; }
    int getDialogId() const { return dialogId; }

private:
    SIPDialog* dialog;
    int dialogId;
    unsigned short netPort;
    int expires;
};

// SIG_LOCAL_RING: offer an incoming call to the port (callWaiting: the port
// is busy and this is a waiting call). SIG_INFO_RING is the same class with
// number 25 (EventSigInfoRing).
class EventSigLocalRing : public Event {
public:
    EventSigLocalRing(const char* name, const char* number, const char* alertInfoUri,
                      const char* alertInfoParam, bool callWaiting, int port, int channel);
    ~EventSigLocalRing() override;
    const char* getName() const { return name; }
    const char* getNumber() const { return number; }
    const char* getAlertInfoUri() const { return alertInfoUri; }
    const char* getAlertInfoParam() const { return alertInfoParam; }
    bool isCallWaiting() const { return callWaiting; }

protected:
    EventSigLocalRing(const EventType& type, const char* name, const char* number,
                      const char* alertInfoUri, const char* alertInfoParam, bool callWaiting,
                      int port, int channel);

private:
    char* name;
    char* number;
    char* alertInfoUri;
    char* alertInfoParam;
    bool callWaiting;
};

// SIG_INFO_RING: call-waiting caller ID from an in-dialog INFO; no Alert-Info
// texts, callWaiting true.
class EventSigInfoRing : public EventSigLocalRing {
public:
    EventSigInfoRing(const char* name, const char* number, int port, int channel);
    ~EventSigInfoRing() override;
};

// SIG_REMOTE_RING: 180 or 183 without session description.
class EventSigRemoteRing : public Event {
public:
    EventSigRemoteRing(int port, int channel);
    ~EventSigRemoteRing() override;
};

// SIG_REMOTE_CONNECT (not port-bound): a new incoming INVITE on the stack of
// netPort; holds the transaction and its dialog.
class EventSigRemoteConnect : public Event {
public:
    EventSigRemoteConnect(unsigned short netPort, const char* name, const char* number,
                          const char* alertInfoUri, const char* alertInfoParam,
                          const char* reqUriUsrId, const char* fromUsrId,
                          SIPTransaction* transaction);
    ~EventSigRemoteConnect() override;
    unsigned short getNetPort() const { return netPort; }
    const char* getName() const { return name; }
    const char* getNumber() const { return number; }
    const char* getAlertInfoUri() const { return alertInfoUri; }
    const char* getAlertInfoParam() const { return alertInfoParam; }
    const char* getReqUriUsrId() const { return reqUriUsrId; }
    const char* getFromUsrId() const { return fromUsrId; }
    int getTransactionId() const { return transactionId; }

private:
    unsigned short netPort;
    char* name;
    char* number;
    char* alertInfoUri;
    char* alertInfoParam;
    char* reqUriUsrId;
    char* fromUsrId;
    SIPTransaction* transaction;
    int transactionId;
    SIPDialog* dialog;
};

// SIG_REMOTE_RECONNECT: a re-INVITE, or an UPDATE with a new session
// description; holds the transaction and its dialog. The id argument is the
// poster's copy and is not used: the id is read from the transaction.
class EventSigRemoteReconnect : public Event {
public:
    EventSigRemoteReconnect(SIPTransaction* transaction, int transactionId, int port, int channel);
    ~EventSigRemoteReconnect() override;
    int getTransactionId() const { return transactionId; }

private:
    SIPTransaction* transaction;
    int transactionId;
    SIPDialog* dialog;
};

// SIG_REMOTE_UPDATE: an UPDATE without a new session description; as
// EventSigRemoteReconnect.
class EventSigRemoteUpdate : public Event {
public:
    EventSigRemoteUpdate(SIPTransaction* transaction, int transactionId, int port, int channel);
    ~EventSigRemoteUpdate() override;
    int getTransactionId() const { return transactionId; }

private:
    SIPTransaction* transaction;
    int transactionId;
    SIPDialog* dialog;
};

// SIG_REMOTE_DISCONNECT: BYE of an answered call.
class EventSigRemoteDisconnect : public Event {
public:
    EventSigRemoteDisconnect(int port, int channel);
    ~EventSigRemoteDisconnect() override;
};

// SIG_EARLY_MEDIA: 180 or 183 with a session description (held).
class EventSigEarlyMedia : public Event {
public:
    EventSigEarlyMedia(int port, int channel, SDP* sdp, bool hasInfoMethod);
    ~EventSigEarlyMedia() override;
    SDP* getSDP() const { return sdp; }
    bool getHasInfoMethodFlag() const { return hasInfoMethodFlag; }

private:
    SDP* sdp;
    bool hasInfoMethodFlag;
};

// SIG_MEDIA_CHANGE: the call's media changed; carries the new description
// (held).
class EventSigMediaChange : public Event {
public:
    EventSigMediaChange(SDP* sdp, int port, int channel);
    ~EventSigMediaChange() override;
    SDP* getSDP() const { return sdp; }

private:
    SDP* sdp;
};

// SIG_DTMF: a digit to send to the peer.
class EventSigDTMF : public Event {
public:
    EventSigDTMF(char digit, int port, int channel);
    ~EventSigDTMF() override;
    char getDigit() const { return digit; }

private:
    char digit;
};

// SIG_REMOTE_DTMF: a digit received from the peer.
class EventSigRemoteDTMF : public Event {
public:
    EventSigRemoteDTMF(char digit, int port, int channel);
    ~EventSigRemoteDTMF() override;
    char getDigit() const { return digit; }

private:
    char digit;
};

// SIG_REFER: a REFER in dialog dialogId: the Refer-To target without its URI
// headers and the decoded Replaces value (null for a blind transfer).
class EventSigRefer : public Event {
public:
    EventSigRefer(unsigned int dialogId, const char* contact, const char* replaces, int port,
                  int channel);
    ~EventSigRefer() override;
    const char* getContact() const { return contact; }
    const char* getReplaces() const { return replaces; }
    unsigned int getDialogId() const { return dialogId; }

private:
    char* contact;
    char* replaces;
    unsigned int dialogId;
};

// SIG_DIALOG_REPLACES: an INVITE with Replaces naming a dialog of the stack;
// holds the transaction, the new dialog and the dialog to be replaced.
class EventSigDialogReplaces : public Event {
public:
    EventSigDialogReplaces(SIPTransaction* transaction, SIPDialog* dialog, SIPDialog* origDialog,
                           int port, int channel);
    ~EventSigDialogReplaces() override;
    int getTransactionId() const { return transactionId; }
    int getDialogId() const { return dialogId; }
    int getOrigDialogId() const { return origDialogId; }

private:
    SIPTransaction* transaction;
    int transactionId;
    SIPDialog* dialog;
    int dialogId;
    SIPDialog* origDialog;
    int origDialogId;
};

// SIG_MWI (not port-bound): voice message counts for the stack of netPort.
class EventSigMwi : public Event {
public:
    EventSigMwi(unsigned short netPort, int newVM, int oldVM);
    ~EventSigMwi() override;
    unsigned short getNetPort() const { return netPort; }
    int getNewVM() const { return newVM; }
    int getOldVM() const { return oldVM; }

private:
    unsigned short netPort;
    int newVM;
    int oldVM;
};

// SIG_EVENT_TALK: in-dialog NOTIFY with Event talk.
class EventSigEventTalk : public Event {
public:
    EventSigEventTalk(int port, int channel);
    ~EventSigEventTalk() override;
};

// SIG_EVENT_HOLD: in-dialog NOTIFY with Event hold.
class EventSigEventHold : public Event {
public:
    EventSigEventHold(int port, int channel);
    ~EventSigEventHold() override;
};

// SIG_MIN_EXPIRES (not port-bound): the Min-Expires of a 423 answer.
class EventSigMinExpires : public Event {
public:
    EventSigMinExpires(unsigned short netPort, int expires);
    ~EventSigMinExpires() override;
    unsigned short getNetPort() const { return netPort; }
    int getExpires() const { return expires; }

private:
    unsigned short netPort;
    int expires;
};

// SIG_FAILOVER (not port-bound): a transaction of the stack of netPort timed
// out or could not be sent; every poster gives 1 as isRegisterRequest.
class EventSigFailover : public Event {
public:
    EventSigFailover(unsigned short netPort, int isRegisterRequest);
    ~EventSigFailover() override;
    unsigned short getNetPort() const { return netPort; }
    int getIsRegisterRequest() const { return isRegisterRequest; }

private:
    unsigned short netPort;
    int isRegisterRequest;
};
