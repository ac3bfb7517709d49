// Shared by the session tests: the engine in this process with the tree of
// the shipped data model file, the agent's handlers and session hooks, a
// private database file, and the test ACS (acs/acs_server.py) with its CWMP
// side on loopback; plus readers of the recorded CWMP messages.
//
// The test process's root (the private root of qv_test_support) is set up
// once: board files of a VLQ7316 and the store keys the DeviceId and the
// fixed Inform parameters read.
#pragma once

#include "AcsServer.h"
#include "agent_device.h"
#include "cpe_data.h"
#include "cpe_dp_builder.h"
#include "cpe_func.h"
#include "cpe_test_support.h"
#include "cwmp/cwmp.h"
#include "cwmp/datamodels.h"
#include "cwmp/ddb.h"
#include "cwmp/events.h"
#include "cwmp/messages.h"
#include "cwmp_test_support.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qvtest {

inline std::string text(const std::string& body, const std::string& tag)
{
    auto all = texts(body, tag);
    return all.empty() ? std::string("<none>") : all[0];
}

// Six upper-case hexadecimal digits.
inline bool is_oui(const std::string& text)
{
    if (text.size() != 6)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

// Every recorded message with a body validated against the schema (when
// the schema data is there), its array sizes matching what they hold.
inline void expect_all_valid(const std::vector<Json>& requests)
{
    for (const auto& r : requests) {
        if (r["body"].s.empty())
            continue;
        if (have_schema()) {
            EXPECT_TRUE(r["schema"]["ok"].b) << method(r) << ": " << r["schema"]["errors"].s << "\n" << r["body"].s;
        }
        EXPECT_TRUE(r["arrays"]["ok"].b) << method(r) << ": " << r["arrays"]["errors"].s;
    }
}

inline const std::vector<std::string>& fixed_inform_names()
{
    static const std::vector<std::string> names(cpe::g_fixed_inform_parameters,
                                                cpe::g_fixed_inform_parameters + cpe::CPE_FIXED_INFORM_COUNT);
    return names;
}

// The device every session test runs as.
inline void device_fixture()
{
    qvtest::device("VLQ7316", nullptr);
    agent_device("2.1", "1.2.3.4");
    nvram_set("4504", "cpe");
    nvram_set("4505", "");
    // The connection-request server listens from tree attachment on: on a
    // port the system picks, unless the test chose one.
    if (!nvram_get("4518"))
        nvram_set("4518", "0");
}

class AgentSession : public ::testing::Test {
protected:
    void TearDown() override { stop(); }

    // Builds the tree and the engine and starts the ACS with the CWMP
    // script cwmp (and the options in opt); the ACS URL goes to key 4503.
    void start(const std::string& cwmp, AcsOptions opt = AcsOptions())
    {
        device_fixture();
        std::string dir = std::string(qv_root()) + "/acs";
        mkdir(dir.c_str(), 0700);
        acs = start_test_acs(dir, opt, cwmp);
        ASSERT_TRUE(acs->ok());
        nvram_set("4503", acs->url().c_str());
        build();
    }

    // The engine and the tree alone (no ACS).
    void build()
    {
        device_fixture();
        tree = cpe::cpe_dp_build(QV_CPE_DATAMODEL);
        ASSERT_NE(tree, nullptr);
        e = cwmp::cwmp_new();
        ASSERT_NE(e, nullptr);
        cpe::g_cwmp = e;
        cpe::g_pattern = tree;
        cwmp::cwmp_set_http_user_agent(e, "QUORVANTEL CPE-test");
        cwmp::cwmp_register_handler(e, cwmp::CWMP_HANDLER_BEFORE_SESSION, cpe::cpe_before_session);
        cwmp::cwmp_register_handler(e, cwmp::CWMP_HANDLER_AFTER_SESSION, cpe::cpe_after_session);
        cwmp::cwmp_register_handler(e, cwmp::CWMP_HANDLER_SESSION_END, cpe::cpe_session_end);
        cwmp::cwmp_register_handler(e, cwmp::CWMP_HANDLER_BEGIN_TRANSACTION, cpe::cpe_begin_transaction);
        cwmp::cwmp_register_handler(e, cwmp::CWMP_HANDLER_COMMIT_TRANSACTION, cpe::cpe_commit_transaction);
        cwmp::cwmp_register_handler(e, cwmp::CWMP_HANDLER_ROLLBACK_TRANSACTION, cpe::cpe_rollback_transaction);
        cwmp::cwmp_open_pattern(e, tree);
        cpe::special_array_init(e);
        static int serial = 0;
        std::string ddb = "/usr/tr069/session-" + std::to_string(++serial) + ".ddb";
        qv_make_parent_dirs(qv_path(ddb));
        ASSERT_EQ(cwmp::cwmp_open_ddb(e, ddb.c_str()), 0);
        cpe::cpe_clear_session_flags(1);
    }

    void stop()
    {
        detach_agent_engine(e, tree);
        acs.reset();
    }

    std::vector<Json> requests() const { return acs->requests(); }

    qvtest::LogCapture log;
    std::unique_ptr<AcsServer> acs;
    cwmp::pattern_tree* tree = nullptr;
    cwmp::cwmp_engine* e = nullptr;
};

} // namespace qvtest
