// Session descriptions read from the SIP stack's own message wrappers and
// written into them: SDP::create takes a SIPRequest or SIPResponse, and
// SIPMessage::addContentType puts a rendered description back as the body.
#include "SIPRequest.h"
#include "SIPResponse.h"
#include "SdpTestUtil.h"

#include <gtest/gtest.h>

#include <string>

using namespace qvtest;

namespace {

const std::string OFFER = session() + crlf({"m=audio 5004 RTP/AVP 0 101", "a=rtpmap:101 telephone-event/8000"});

TEST(SdpSip, ParsedFromRequestAndResponseWrappers)
{
    MessageStandIn request;
    request.contentType("application/sdp").body(OFFER);
    SIPRequest wrappedRequest(request.get());
    SdpPtr fromRequest(SDP::create(&wrappedRequest), releaseSdp);
    ASSERT_TRUE(fromRequest);
    EXPECT_EQ(OFFER, render(*fromRequest));

    MessageStandIn response;
    response.contentType("text/plain").body(OFFER);
    SIPResponse wrappedResponse(response.get());
    EXPECT_EQ(nullptr, SDP::create(&wrappedResponse));
}

TEST(SdpSip, BodyWrittenByTheMessageParsesBack)
{
    SdpPtr offer = parseSdp(OFFER);
    ASSERT_TRUE(offer);
    MessageStandIn out;
    SIPRequest wrapped(out.get());
    wrapped.addContentType(offer.get());
    SdpPtr back(SDP::create(&wrapped), releaseSdp);
    ASSERT_TRUE(back);
    EXPECT_EQ(OFFER, render(*back));
}

} // namespace
