// The agent's engine in the test process, shared by its tests and
// benchmarks: attached to a tree as the agent's own, and released again.
//
// Header-only; test code (no GoogleTest).
#pragma once

#include "cpe_data.h"
#include "cpe_func.h"
#include "cwmp/cwmp.h"
#include "cwmp/datamodels.h"

namespace qvtest {

// An engine made for tree and attached as the agent's own (cpe::g_cwmp,
// cpe::g_pattern), the special parameters' arrays set up; nullptr when no
// engine could be made.
inline cwmp::cwmp_engine* attach_agent_engine(cwmp::pattern_tree* tree)
{
    cwmp::cwmp_engine* e = cwmp::cwmp_new();
    if (!e)
        return nullptr;
    cwmp::cwmp_open_pattern(e, tree);
    cpe::g_cwmp = e;
    cpe::g_pattern = tree;
    cpe::special_array_init(e);
    return e;
}

// Deletes the engine and the tree (either may be nullptr) and clears the
// agent's pointers to them.
inline void detach_agent_engine(cwmp::cwmp_engine*& e, cwmp::pattern_tree*& tree)
{
    if (e) {
        cwmp::cwmp_delete(e);
        e = nullptr;
        cpe::g_cwmp = nullptr;
    }
    if (tree) {
        cwmp::dp_delete_pattern(tree);
        tree = nullptr;
        cpe::g_pattern = nullptr;
    }
}

} // namespace qvtest
