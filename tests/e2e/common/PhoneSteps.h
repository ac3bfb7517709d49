// What a person does with the phones of the running gateway, as steps of
// end-to-end tests: lifting a handset until dial tone is heard, hanging it
// up until the gateway took it as on hook, one phone calling another that
// answers, every phone hung up until no call is left.
//
//   ASSERT_TRUE(qvtest::lift(gw, 1));
//   ASSERT_NO_FATAL_FAILURE(qvtest::connect(gw, 1, "1002#", 2));
//   ASSERT_TRUE(qvtest::hangUp(gw, 1));
//
// Header-only; test code (GoogleTest).
#pragma once

#include "GatewayRun.h"
#include "Tone.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace qvtest {

// The phone lifted, hearing dial tone.
inline ::testing::AssertionResult lift(GatewayRun& gw, int phone)
{
    if (!phoneDoes(phone, {"offhook"}))
        return ::testing::AssertionFailure() << "phone " << phone << " offhook failed";
    if (!gw.waitFor([&] { return showPhone(phone).toneId == Tone::ID_DIAL; }))
        return ::testing::AssertionFailure() << "no dial tone: " << showPhone(phone).text;
    return ::testing::AssertionSuccess();
}

// The phone hung up, and the gateway took it as on hook (the chip reports an
// on-hook once the flash window has passed): a call that came before would
// find the phone still off hook.
inline ::testing::AssertionResult hangUp(GatewayRun& gw, int phone)
{
    if (!phoneDoes(phone, {"onhook"}))
        return ::testing::AssertionFailure() << "phone " << phone << " onhook failed";
    if (!gw.waitFor([&] { return storeValue(hookKey(phone - 1)) == "On Hook"; }))
        return ::testing::AssertionFailure() << "hook key " << storeValue(hookKey(phone - 1));
    return ::testing::AssertionSuccess();
}

// Phone `from` dials `number` and phone `to` answers: both "In Use".
inline void connect(GatewayRun& gw, int from, std::string const& number, int to)
{
    ASSERT_TRUE(lift(gw, from));
    ASSERT_TRUE(phoneDoes(from, {"dial", number}));
    ASSERT_TRUE(gw.waitFor([&] { return showPhone(to).ringing; })) << showPhone(to).text;
    ASSERT_TRUE(phoneDoes(to, {"offhook"}));
    ASSERT_TRUE(gw.waitFor([&] {
        return storeValue(hookKey(from - 1)) == "In Use" && storeValue(hookKey(to - 1)) == "In Use";
    })) << storeValue(hookKey(from - 1)) << " / " << storeValue(hookKey(to - 1));
}

// The phones hung up, one after another: no call is left.
inline void hangUpAll(GatewayRun& gw, std::initializer_list<int> phones)
{
    for (int p : phones)
        ASSERT_TRUE(phoneDoes(p, {"onhook"}));
    EXPECT_TRUE(gw.waitFor([] { return storeValue(":cur_call_cnt") == "0"; })) << storeValue(":cur_call_cnt");
}

} // namespace qvtest
