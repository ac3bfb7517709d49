// Holder of one active SRTP session in the SRTP session counter: creating
// one counts a session, destroying it releases the session. The RTP object
// keeps one while it has an SRTP context.
#pragma once

class SRTPCount {
public:
    SRTPCount();
    ~SRTPCount();
    SRTPCount(SRTPCount const&) = delete;
    SRTPCount& operator=(SRTPCount const&) = delete;
};
