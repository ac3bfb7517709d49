// libsrtp2 set up once for a test program that talks to it directly (a
// reference SRTP end): initialised before the first test, shut down after
// the last. Included by one source file of the test program; test code.
#pragma once

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

namespace qvtest {

class LibsrtpEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(srtp_err_status_ok, srtp_init()); }
    void TearDown() override { srtp_shutdown(); }
};

static const ::testing::Environment* const libsrtpEnvironment =
    ::testing::AddGlobalTestEnvironment(new LibsrtpEnvironment);

} // namespace qvtest
