// For a test that lets a reboot run in a forked child (the reboot ends the
// process it runs in): the child sets rebootChild, and its leak check at exit,
// which would only see what the parent still holds, is off. Included by one
// source file of the test program. Test code.
#pragma once

namespace qvtest {

inline bool rebootChild = false;

} // namespace qvtest

extern "C" int __lsan_is_turned_off()
{
    return qvtest::rebootChild ? 1 : 0;
}
