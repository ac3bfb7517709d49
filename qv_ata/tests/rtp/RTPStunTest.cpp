// The RTP object's socket as STUN sees it: stund on 127.0.0.1 and
// 127.0.0.2 tells the public address and port of the socket that
// openSocketForSTUN bound, which is the endpoint's port on loopback.
#include "ConfigManager.h"
#include "PeerScript.h"
#include "RTP.h"
#include "STUN.h"
#include "TestRoot.h"
#include "nvram.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using qvtest::PeerScript;

namespace {

TEST(RTPStunTest, PublicAddressOfTheSocketComesFromStund)
{
    std::string dir = qvtest::makeRootDir("stund");
    PeerScript stund("stund", dir);
    ASSERT_TRUE(stund.start()) << stund.error();
    ConfigManager::getInstance()->load();
    ASSERT_TRUE(STUN::getInstance()->init("127.0.0.1", static_cast<unsigned short>(stund.port())));

    RTP rtp(2, 0);
    rtp.openSocketForSTUN();
    ASSERT_GE(rtp.getSocket(), 0);
    unsigned short ip[2] = {0, 0};
    unsigned short mapped = 0;
    ASSERT_TRUE(STUN::getInstance()->checkIPAndPort(rtp.getSocket(), static_cast<unsigned short>(rtp.getPort()), ip,
                                                    mapped));
    EXPECT_EQ(rtp.getPort(), mapped);
    EXPECT_EQ(0x7f00, ip[0]);
    EXPECT_EQ(0x0001, ip[1]);
    STUN::deleteInstance();
    ConfigManager::deleteInstance();
}

} // namespace
