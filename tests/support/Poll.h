// Waiting in a test for what another thread or process does: the one poll
// helper of the tests. It checks the condition at once, then after every
// step until it holds or the time is up, and once more at the end.
//
//   ASSERT_TRUE(qvtest::eventually([&] { return peer.requests() >= 2; }));
//
// A wait that must prove that nothing arrives ends the sender first and then
// counts; it never sleeps a fixed time.
#pragma once

#include <functional>

namespace qvtest {

// True as soon as condition() holds; false when it still fails after ms.
bool eventually(std::function<bool()> const& condition, int ms = 20000, int stepMs = 10);

// Milliseconds of a monotonic clock (for time-outs of waits).
double nowMs();

// Sleeps ms milliseconds (signals do not cut it short).
void sleepMs(int ms);

} // namespace qvtest
