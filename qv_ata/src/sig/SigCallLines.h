// What signalling control asks of call control about the lines: busy ports,
// voice-mail counts, the message-waiting indication and LED, channel status
// and the SRTP result of a call. Call control sits in the same layer but
// links signalling control, so signalling control reaches it through this
// interface, which main sets at start (SipSigControl::setCallLines).
// Without one set: no port is busy, every line is idle and on hook, no
// voice mail waits, an incoming call rings the port of its account, and
// nothing is shown or stored.
#pragma once

class RTP;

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
    // Incoming calls, ringing and the SIP side of call ending; the defaults
    // are those of no call control.
    // The port an incoming call of the account of `port` rings: the port
    // itself, or for a hunting-group leader the next member (the group's
    // next-ring position moves past it); -1 when no port can take it.
    virtual int getRingPort(int port) { return port; }
    // Sets a hunting group's next-ring position (the leader's port).
    virtual void setHuntingGroupRingPort(int, int) {}
    // Moves a channel's status (CallControl::CallStatus).
    virtual void setStatus(int, int, int) {}
    // One short splash ring, only when the port is on hook with both lines idle.
    virtual void startSplashRing(int) {}
    virtual void stopRing(int) {}
    // Stops the port's tone (direction 0 both, 1 phone, 2 network).
    virtual void stopTone(int, int) {}
    // The DTMF method agreed for the call (SIPAccount::DTMF_METHOD; 100 in audio).
    virtual int getDTMFMethodNegotiated(int, int) { return 100; }
    // The channel runs early media (it has an early-media thread).
    virtual bool hasEarlyMedia(int, int) { return false; }
    // Lists the caller's number (null: none) among the port's received calls.
    virtual void recordReceivedCall(int, char const*) {}
    // Hold and the peer's re-INVITE: the RTP object of the line's call (null:
    // none), whose SRTP key a changed call keeps.
    virtual RTP* getRtp(int, int) { return nullptr; }
    // Call transfer: a tone (Tone::TONE_ID) in a direction (0 both, 1 phone,
    // 2 network), and the port's dial tone.
    virtual void playTone(int, int, int) {}
    virtual void playDialTone(int) {}
    // Dialog replacement and fax switch-over; the defaults are those of no
    // call control.
    // Starts the line's Call thread that answers the call ringing on it.
    virtual void startAnsweringCall(int, int) {}
    // This side placed the line's call.
    virtual bool getIsCaller(int, int) { return false; }
    // Stops the T.38 session of the line on the chip.
    virtual void stopT38(int, int) {}
};
