// What signalling control asks of call control about the lines: busy ports,
// voice-mail counts, the message-waiting indication and LED, channel status
// and the SRTP result of a call. Call control sits in the same layer but
// links signalling control, so signalling control reaches it through this
// interface, which main sets at start (SipSigControl::setCallLines).
// Without one set: no port is busy, every line is idle and on hook, no
// voice mail waits, and nothing is shown or stored.
#pragma once

class SigCallLines {
public:
    virtual ~SigCallLines() = default;

    // A call is up or being set up on any port.
    virtual bool isBusy() = 0;
    virtual bool isPhoneOffHook(int port) = 0;
    // Channel status (CallControl::CallStatus; 0 idle).
    virtual int getStatus(int port, int channel) = 0;
    virtual int getNewVMCount(int port) = 0;
    virtual void setNewVMCount(int port, int count) = 0;
    virtual void setMWI(int port, bool on) = 0;
    virtual void flashLED(int port) = 0;
    // SRTP result of a call: status (SDPMedia::SRTP_STATUS) and the 30-byte
    // key (null: none).
    virtual void setSrtpStatusAndKey(int port, int channel, int status, char const* key) = 0;
    virtual int getSrtpStatus(int port, int channel) = 0;
    // The call's 30-byte key, or null.
    virtual char const* getSrtpKey(int port, int channel) = 0;

    // Placing and answering calls. Each has a default for implementations
    // that do not place calls: full codec support, nothing stopped, stored
    // or recorded.
    // The channel's coder supports every codec.
    virtual bool getFullCodecSupport(int, int) { return true; }
    // Ends the early media of the line.
    virtual void stopEarlyMedia(int, int) {}
    // The DTMF method the call agreed (SIPAccount::DTMF_METHOD).
    virtual void setDTMFMethodNegotiated(int, int, int) {}
    // Appends a number the port dialled to its call record.
    virtual void putDialledNumber(int, char const*) {}
};
