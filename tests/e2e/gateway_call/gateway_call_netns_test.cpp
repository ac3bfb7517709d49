// The two-phone call of the run's end state (TwoPhoneCall.h) in a network
// namespace of this test's own: the process enters a fresh namespace (only
// its loopback, brought up) before main, so qv_ata, qv_chipsim, kamailio and
// tshark, all started by it, see no other network and nothing they send
// can leave it.
#include "GatewayRun.h"
#include "PrivateNetwork.h"
#include "TwoPhoneCall.h"

#include <gtest/gtest.h>

namespace {

qvtest::PrivateNetwork& privateNetwork()
{
    static qvtest::PrivateNetwork network(std::initializer_list<const char*>{});
    return network;
}

// Before main, while the process has one thread.
bool const g_inPrivateNetwork = privateNetwork().ok;

TEST(GatewayCallInANamespace, TwoPhonesCallEachOtherThroughTheLocalServer)
{
    ASSERT_TRUE(g_inPrivateNetwork) << privateNetwork().error;
    qvtest::GatewayRun gw;
    ASSERT_EQ("", gw.prepare());
    ASSERT_EQ("", gw.start({0, 1}));
    ASSERT_NO_FATAL_FAILURE(qvtest::twoPhonesCallEachOther(gw, false));
}

} // namespace
