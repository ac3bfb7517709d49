// The voice chip tests run under the same private simulation root as the
// other test programs (qv_ata/tests/runtime/TestRoot.cpp: made before any
// static constructor runs, so every path lookup of the process and of the
// children it starts uses it, and removed when the process ends).
#include "TestRoot.h"
#include "VcTestEnv.h"

namespace vctest {

std::string root()
{
    return qvtest::root();
}

} // namespace vctest
