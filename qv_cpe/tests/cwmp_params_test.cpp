// The parameter and attribute RPCs in sessions of the engine against the
// test ACS (every CPE message validated against the CWMP schema when the
// schema data is there), on the voice tree of cwmp_tree_support.h with its
// tables' add and delete handlers put in.
// Covers: AddObject and DeleteObject (names that are no table, instance
// names, unknown and "{i}" names; a new instance of a table with attribute
// 1 getting 0; a failed delete keeping the instance's attributes, a
// successful one removing them; ParameterKey and Status);
// SetParameterValues all or nothing (a failing setter after another ran:
// the other set back; every bad parameter listed with its code; no
// ParameterKey; anySimpleType; values past the receive area in total taken,
// a request the receive path cannot take refused with 9004; a value cut to
// 1024 characters; a new ACS URL and a change needing a reboot set back
// leave no "0 BOOTSTRAP", no session and no agent flag behind);
// GetParameterValues and GetParameterNames counts and forms (a getter
// failing without a fault: empty below a partial path, 9002 when named);
// SetParameterAttributes and GetParameterAttributes (9009, 9003,
// 9005, inheritance); passive parameters changed without cwmp_notify
// reported at the next session, and not after the ACS's own change.
// Shares the process root of cwmp_session_test.cpp.
#include "acs/cwmp_requests.h"
#include "cwmp/http.h"
#include "cwmp/notify.h"
#include "cwmp/params.h"
#include "cwmp_session_support.h"
#include "cwmp_tree_support.h"
#include "Poll.h"

#include <string>
#include <vector>

using namespace qvtest;
using namespace cwmp;
using namespace qvtest::requests;

namespace {

const std::string kVp = "Device.Services.VoiceService.1.VoiceProfile.";

int g_status = 0;
int status_flag() { return g_status; }

// A setter that raises the agent's need-commit and need-reboot flags as the
// agent's key setters do.
int agent_spv(cwmp_engine* e, uint16_t id, const char* name, const char* value)
{
    int rc = qvtest::param_spv(e, id, name, value);
    return rc < 0 ? rc : cpe::cpe_check_parameter_need_reboot(id - 1);
}

class Rpc : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvtest::g_profiles = {1, 2};
        qvtest::g_lines = {1, 3};
        qvtest::g_values.clear();
        qvtest::g_refused.clear();
        qvtest::g_unreadable.clear();
        qvtest::g_sets.clear();
        qvtest::g_delete_fails = false;
        tree = qvtest::build_voice_tree(&ids, true);
        ASSERT_NE(tree, nullptr);
        for (uint16_t table : {ids.vp, ids.line}) {
            tree->nodes[table - 1].handlers[PATTERN_ADD] = reinterpret_cast<uintptr_t>(&qvtest::table_add);
            tree->nodes[table - 1].handlers[PATTERN_DELETE] = reinterpret_cast<uintptr_t>(&qvtest::table_delete);
        }
        tree->nodes[ids.vp_enable - 1].flags |= CWMP_PATTERN_ACTIVENOTIF;
        // The ACS URL writable, as the agent's is: the engine wraps its
        // setter when the tree is attached.
        tree->nodes[ids.url - 1].flags |= CWMP_PATTERN_WRITABLE;
        tree->nodes[ids.url - 1].handlers[PATTERN_SPV] = reinterpret_cast<uintptr_t>(&qvtest::param_spv);
        e = cwmp_new();
        ASSERT_NE(e, nullptr);
        cwmp_open_pattern(e, tree);
        static int serial = 0;
        std::string ddb = "/usr/tr069/rpc-" + std::to_string(++serial) + ".ddb";
        qv_make_parent_dirs(qv_path(ddb));
        ASSERT_EQ(cwmp_open_ddb(e, ddb.c_str()), 0);
    }
    void TearDown() override
    {
        cpe::g_cwmp = nullptr;
        cpe::cpe_clear_session_flags(1);
        cwmp_set_status_function(nullptr);
        cwmp_delete(e);
        dp_delete_pattern(tree);
        acs.reset();
    }
    void start(const std::vector<std::vector<std::string>>& sessions)
    {
        std::string dir = std::string(qv_root()) + "/acs";
        mkdir(dir.c_str(), 0700);
        acs = qvtest::start_test_acs(dir, AcsOptions(), script(sessions));
        ASSERT_TRUE(acs->ok());
        qvtest::g_values["Device.ManagementServer.URL"] = acs->url();
        qvtest::g_values["Device.DeviceInfo.ManufacturerOUI"] = "00E4A7";
    }
    void session()
    {
        cwmp_event(e, CWMP_EVENT_CONNECTION_REQUEST, nullptr);
        ASSERT_EQ(cwmp_session(e), 0);
    }
    // The CPE's answers to the ACS requests, in order (all sessions).
    std::vector<Json> answers()
    {
        std::vector<Json> out;
        auto all = acs->requests();
        expect_all_valid(all);
        for (const auto& r : all)
            if (method(r) != "Inform" && !r["body"].s.empty())
                out.push_back(r);
        return out;
    }
    int records()
    {
        int n = 0;
        ddb_entry c;
        for (ddb_entry* r = ddb_begin(&e->ddb, &c); r; r = ddb_next(&e->ddb, r))
            n += r->type == CWMP_DDB_NOTIFICATION;
        return n;
    }
    static std::string body(const Json& r) { return r["body"].s; }
    static std::string fault(const Json& r) { return method(r) + " " + text(body(r), "FaultCode") + " " + text(body(r), "FaultString"); }

    qvtest::LogCapture log;
    std::unique_ptr<AcsServer> acs;
    pattern_tree* tree = nullptr;
    cwmp_engine* e = nullptr;
    qvtest::Ids ids{};
};

} // namespace

TEST_F(Rpc, AddAndDeleteObjects)
{
    qvtest::g_delete_fails = true;
    start({{
               spa({{kVp, 1}}),
               object_request("AddObject", kVp, "k1"),
               gpa({kVp + "1.Enable", kVp + "3.Enable"}),
               object_request("AddObject", "Device.DeviceInfo.", "x"),
               object_request("AddObject", kVp + "1.", "x"),
               object_request("AddObject", "Device.Nothing.", "x"),
               object_request("AddObject", kVp + "{i}.", "x"),
               object_request("DeleteObject", kVp + "9.", "x"),
               object_request("DeleteObject", "Device.DeviceInfo.", "x"),
               spa({{kVp + "2.Enable", 0}}),
               object_request("DeleteObject", kVp + "2.", "k2"),
               gpa({kVp + "2.Enable"}),
           },
           {object_request("DeleteObject", kVp + "2.", "k2")}});
    session();
    auto a = answers();
    ASSERT_EQ(a.size(), 12u);
    EXPECT_EQ(method(a[0]), "SetParameterAttributesResponse");
    EXPECT_EQ(method(a[1]), "AddObjectResponse");
    EXPECT_EQ(text(body(a[1]), "InstanceNumber"), "3");
    EXPECT_EQ(text(body(a[1]), "Status"), "0");
    EXPECT_EQ(qvtest::g_values["Device.ManagementServer.ParameterKey"], "k1");
    EXPECT_EQ(texts(body(a[2]), "Notification"), (std::vector<std::string>{"1", "0"}))
        << "the new instance does not inherit the table's attribute";
    EXPECT_EQ(fault(a[3]), "Fault 9005 Node Device.DeviceInfo. is not a array");
    EXPECT_EQ(fault(a[4]), "Fault 9005 Node " + kVp + "1. is not a array");
    EXPECT_EQ(fault(a[5]), "Fault 9005 Name incorrect");
    EXPECT_EQ(fault(a[6]), "Fault 9005 Name incorrect");
    EXPECT_EQ(fault(a[7]), "Fault 9005 Name incorrect");
    EXPECT_EQ(fault(a[8]), "Fault 9005 Node Device.DeviceInfo. is not a array");
    EXPECT_EQ(fault(a[10]), "Fault 9002 Error in delete object handler");
    EXPECT_EQ(texts(body(a[11]), "Notification"), std::vector<std::string>{"0"}) << "a failed delete keeps them";
    EXPECT_EQ(records(), 3);
    EXPECT_EQ(qvtest::g_profiles, (std::vector<int>{1, 2, 3}));

    qvtest::g_delete_fails = false;
    g_status = 1;
    cwmp_set_status_function(status_flag);
    session();
    a = answers();
    ASSERT_EQ(a.size(), 13u);
    EXPECT_EQ(method(a[12]), "DeleteObjectResponse");
    EXPECT_EQ(text(body(a[12]), "Status"), "1") << "the agent's need-reboot flag";
    EXPECT_EQ(qvtest::g_profiles, (std::vector<int>{1, 3}));
    EXPECT_EQ(records(), 2) << "the deleted instance's attributes went with it";
    EXPECT_EQ(qvtest::g_values["Device.ManagementServer.ParameterKey"], "k2");
}

TEST_F(Rpc, SetParameterValuesIsAllOrNothing)
{
    const std::string enable1 = kVp + "1.Enable";
    const std::string line = kVp + "1.Line.1.Enable";
    const std::string line3 = kVp + "1.Line.3.Enable";
    const std::string url = "Device.ManagementServer.URL";
    const std::string password = "Device.DeviceInfo.Password";
    qvtest::g_values[enable1] = "Disabled";
    qvtest::g_values[line3] = "Disabled";
    qvtest::g_refused.insert(line);
    // A line's Enable needs a reboot, through the agent's flags and its
    // transaction hooks.
    cpe::g_cwmp = e;
    cpe::cpe_clear_session_flags(1);
    tree->nodes[ids.line_enable - 1].data_flags |= cpe::CPE_DATA_NEEDREBOOT;
    tree->nodes[ids.line_enable - 1].handlers[PATTERN_SPV] = reinterpret_cast<uintptr_t>(&agent_spv);
    cwmp_register_handler(e, CWMP_HANDLER_BEGIN_TRANSACTION, cpe::cpe_begin_transaction);
    cwmp_register_handler(e, CWMP_HANDLER_COMMIT_TRANSACTION, cpe::cpe_commit_transaction);
    cwmp_register_handler(e, CWMP_HANDLER_ROLLBACK_TRANSACTION, cpe::cpe_rollback_transaction);
    // Names and values past the receive area in total, each read as it
    // comes; a ParameterKey longer than the receive area, which is left
    // unread at the end of the request, does not fit the receive path.
    std::vector<Value> big;
    for (int i = 0; i < 9; ++i)
        big.push_back({password, "xsd:string", std::string(1000, 'a')});
    const std::string too_long_key(HTTP_RECV_AREA + 2000, 'k');
    start({{
        spv({{enable1, "xsd:string", "Enabled"}, {line, "xsd:string", "Enabled"}}, "bad"),
        spv({{enable1, "xsd:string", "Bogus"},
             {"Device.DeviceInfo.Manufacturer", "xsd:string", "x"},
             {"Device.Nothing", "xsd:string", "x"},
             {kVp + "1.", "", "x"},
             {kVp + "2.Enable", "xsd:int", "Enabled"},
             {kVp + "{i}.Enable", "xsd:string", "Enabled"}},
            "bad"),
        spv({{kVp + "2.Enable", "xsd:anySimpleType", "Quiescent"}}, nullptr),
        spv(big, "big"),
        spv({{password, "xsd:string", "c"}}, too_long_key.c_str()),
        spv({{password, "", std::string(2000, 'b')}}, "good"),
        // A new ACS URL and a change needing a reboot, undone.
        spv({{url, "xsd:string", "http://127.0.0.1:9/other"}, {line3, "xsd:string", "Enabled"},
             {line, "xsd:string", "Enabled"}},
            "undone"),
    }});
    const std::string acs_url = qvtest::g_values[url];
    session();
    auto a = answers();
    ASSERT_EQ(a.size(), 7u);

    // The second setter failed: the first value is set back.
    EXPECT_EQ(fault(a[0]), "Fault 9003 ");
    EXPECT_EQ(texts(body(a[0]), "ParameterName"), std::vector<std::string>{line});
    EXPECT_EQ(texts(body(a[0]), "FaultCode"), (std::vector<std::string>{"9003", "9002"}));
    EXPECT_EQ(texts(body(a[0]), "FaultString"), (std::vector<std::string>{"", "SPV Handler error (code -1)"}));
    EXPECT_EQ(qvtest::g_values[enable1], "Disabled");

    // Every bad parameter is listed, nothing is set.
    EXPECT_EQ(texts(body(a[1]), "ParameterName"),
              (std::vector<std::string>{enable1, "Device.DeviceInfo.Manufacturer", "Device.Nothing", kVp + "1.",
                                        kVp + "2.Enable", kVp + "{i}.Enable"}));
    EXPECT_EQ(texts(body(a[1]), "FaultCode"),
              (std::vector<std::string>{"9003", "9007", "9008", "9005", "9002", "9006", "9005"}));
    EXPECT_EQ(texts(body(a[1]), "FaultString")[2], "This parameter is read-only");

    EXPECT_EQ(method(a[2]), "SetParameterValuesResponse");
    EXPECT_EQ(text(body(a[2]), "Status"), "0");
    EXPECT_TRUE(log.has("Bad Request. ACS has not send ParameterKey."));

    EXPECT_EQ(method(a[3]), "SetParameterValuesResponse") << "no limit of the request's own";
    EXPECT_EQ(fault(a[4]), "Fault 9004 Recv buffer exceeded");
    EXPECT_EQ(method(a[5]), "SetParameterValuesResponse");
    EXPECT_EQ(qvtest::g_values[password], std::string(1024, 'b'));

    // The undone request leaves no event, no flag and no session behind.
    EXPECT_EQ(texts(body(a[6]), "FaultCode"), (std::vector<std::string>{"9003", "9002"}));
    EXPECT_EQ(texts(body(a[6]), "ParameterName"), std::vector<std::string>{line});
    EXPECT_EQ(qvtest::g_values[url], acs_url);
    EXPECT_EQ(qvtest::g_values[line3], "Disabled");
    EXPECT_EQ(events_present(e) & CWMP_EVENT_BOOTSTRAP, 0u);
    EXPECT_EQ(cpe::cpe_get_need_reboot(), 0) << "no reboot at the session's end";
    EXPECT_EQ(cpe::cpe_get_need_commit(), 0);
    // The URL's setter asked for a session; it finds nothing to deliver.
    ASSERT_TRUE(eventually([&] {
        return log.has("Skipping session - there is no events to deliver") ||
               with_method(acs->requests(), "Inform").size() > 1;
    }, 30000));
    EXPECT_EQ(with_method(acs->requests(), "Inform").size(), 1u);

    std::vector<std::string> sets = {enable1 + "=Enabled", line + "=Enabled", enable1 + "=Disabled",
                                     kVp + "2.Enable=Quiescent"};
    sets.insert(sets.end(), 9, password + "=" + std::string(1000, 'a'));
    for (const std::string& set :
         {std::string("Device.ManagementServer.ParameterKey=big"), password + "=" + std::string(1024, 'b'),
          std::string("Device.ManagementServer.ParameterKey=good"), url + "=http://127.0.0.1:9/other",
          line3 + "=Enabled", line + "=Enabled", line3 + "=Disabled", url + "=" + acs_url})
        sets.push_back(set);
    EXPECT_TRUE(qvtest::g_sets == sets) << "the sets differ";
    EXPECT_EQ(qvtest::g_values["Device.ManagementServer.ParameterKey"], "good");
}

TEST_F(Rpc, ValuesAndNamesCountWhatTheyWrite)
{
    // A getter that fails without a fault: below a partial path its Value is
    // empty and the rest is answered; named, it is fault 9002.
    const std::string unreadable = kVp + "1.Line.3.DirectoryNumber";
    qvtest::g_unreadable.insert(unreadable);
    start({{
        gpv({kVp + "1.Enable", "Device.DeviceInfo.", kVp + "2.Line.3.DirectoryNumber"}),
        gpv({""}),
        gpv({"Device.Nothing"}),
        gpv({"Device.DeviceInfo"}),
        gpv({kVp + "{i}.Enable"}),
        gpv({kVp + "1.Line.", kVp + "2.Enable"}),
        gpv({kVp + "2.Enable", unreadable}),
        gpn("", false),
        gpn("", true),
        gpn(kVp, true),
        gpn("Device.DeviceInfo", false),
        gpn(kVp + "1.Enable", true),
    }});
    session();
    auto a = answers();
    ASSERT_EQ(a.size(), 12u);
    const std::string values = body(a[0]);
    EXPECT_NE(values.find("arrayType=\"cwmp:ParameterValueStruct[7]\""), std::string::npos) << values;
    EXPECT_EQ(texts(values, "Name").size(), 7u);
    EXPECT_NE(values.find("<Name>Device.DeviceInfo.Password</Name><Value xsi:type=\"xsd:string\"></Value>"),
              std::string::npos)
        << "a confidential value is empty";
    EXPECT_NE(values.find("<Name>" + kVp + "2.Line.3.DirectoryNumber</Name><Value xsi:type=\"xsd:string\">" + kVp +
                          "2.Line.3.DirectoryNumber</Value>"),
              std::string::npos);
    const std::string all = body(a[1]);
    size_t count = texts(all, "Name").size();
    EXPECT_NE(all.find("arrayType=\"cwmp:ParameterValueStruct[" + std::to_string(count) + "]\""), std::string::npos);
    EXPECT_EQ(count, 21u);
    EXPECT_EQ(fault(a[2]), "Fault 9005 Device.Nothing not found");
    EXPECT_EQ(fault(a[3]), "Fault 9005 Device.DeviceInfo not found");
    EXPECT_EQ(fault(a[4]), "Fault 9005 " + kVp + "{i}.Enable not found");
    const std::string lines = body(a[5]);
    EXPECT_EQ(texts(lines, "Name"), (std::vector<std::string>{kVp + "1.Line.1.Enable", kVp + "1.Line.1.DirectoryNumber",
                                                              kVp + "1.Line.3.Enable", unreadable, kVp + "2.Enable"}));
    EXPECT_NE(lines.find("arrayType=\"cwmp:ParameterValueStruct[5]\""), std::string::npos);
    EXPECT_NE(lines.find("<Name>" + unreadable + "</Name><Value xsi:type=\"xsd:string\"></Value>"), std::string::npos)
        << lines;
    EXPECT_EQ(fault(a[6]), "Fault 9002 GPV handler error (code -1)");

    auto names = texts(body(a[7]), "Name");
    ASSERT_GT(names.size(), 10u);
    EXPECT_EQ(names[0], "Device.");
    EXPECT_NE(body(a[7]).find("ParameterInfoStruct[" + std::to_string(names.size()) + "]"), std::string::npos);
    EXPECT_NE(body(a[7]).find("<Name>" + kVp + "2.Line.3.</Name><Writable>true</Writable>"), std::string::npos);
    EXPECT_NE(body(a[7]).find("<Name>Device.DeviceInfo.Manufacturer</Name><Writable>false</Writable>"),
              std::string::npos);
    EXPECT_EQ(texts(body(a[8]), "Name"), std::vector<std::string>{"Device."});
    EXPECT_EQ(texts(body(a[9]), "Name"), (std::vector<std::string>{kVp + "1.", kVp + "2."}));
    EXPECT_EQ(fault(a[10]), "Fault 9005 Parameter Device.DeviceInfo not found");
    EXPECT_TRUE(texts(body(a[11]), "Name").empty());
    EXPECT_NE(body(a[11]).find("ParameterInfoStruct[0]"), std::string::npos);
}

TEST_F(Rpc, AttributesThroughTheRpcs)
{
    start({{
        spa({{kVp + "1.", 1}}),
        spa({{"Device.DeviceInfo.Manufacturer", 2}}, false),
        gpa({kVp + "1.Enable", kVp + "2.Enable", "Device.DeviceInfo."}),
        spa({{kVp + "1.Line.1.Enable", 2}}),
        spa({{kVp + "2.", 2}}),
        spa({{kVp + "1.Enable", 2}}),
        spa({{kVp + "1.Enable", 3}}),
        gpa({"Device.DeviceInfo"}),
        gpa({kVp + "1.Enable"}),
        spa({{"Device.Nothing", 1}}),
    }});
    session();
    auto a = answers();
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(method(a[0]), "SetParameterAttributesResponse");
    EXPECT_EQ(method(a[1]), "SetParameterAttributesResponse") << "NotificationChange false: skipped";
    EXPECT_NE(body(a[2]).find("arrayType=\"cwmp:ParameterAttributeStruct[7]\""), std::string::npos);
    EXPECT_EQ(texts(body(a[2]), "Notification"), (std::vector<std::string>{"1", "0", "0", "0", "0", "0", "0"}));
    EXPECT_EQ(fault(a[3]), "Fault 9009 Parameter " + kVp + "1.Line.1.Enable does not support active notification");
    EXPECT_EQ(fault(a[4]), "Fault 9009 Parameter " + kVp + "2.Line.1.Enable does not support active notification");
    EXPECT_EQ(method(a[5]), "SetParameterAttributesResponse");
    EXPECT_EQ(fault(a[6]), "Fault 9003 Invalid notification 3 for param " + kVp + "1.Enable");
    EXPECT_EQ(fault(a[7]), "Fault 9005 Couldn't find param Device.DeviceInfo");
    EXPECT_EQ(texts(body(a[8]), "Notification"), std::vector<std::string>{"2"});
    EXPECT_EQ(fault(a[9]), "Fault 9005 Couldn't find param Device.Nothing");
}

TEST_F(Rpc, PassiveParametersChangedOutsideAreReported)
{
    const std::string enable1 = kVp + "1.Enable";
    start({{spa({{enable1, 1}})}, {}, {}, {spv({{enable1, "xsd:string", "Disabled"}}, "k")}, {}});
    qvtest::g_values[enable1] = "Enabled";
    session(); // stores the attribute
    session(); // the value is read and kept
    qvtest::g_values[enable1] = "Quiescent";
    session(); // a changed value is reported
    session(); // the ACS changes it itself
    session(); // which is no change to report
    auto inform = with_method(acs->requests(), "Inform");
    ASSERT_EQ(inform.size(), 5u);
    for (size_t i = 0; i < inform.size(); ++i) {
        SCOPED_TRACE(i);
        auto events = texts(body(inform[i]), "EventCode");
        bool changed = std::find(events.begin(), events.end(), "4 VALUE CHANGE") != events.end();
        EXPECT_EQ(changed, i == 2);
        EXPECT_EQ(body(inform[i]).find("<Name>" + enable1 + "</Name>") != std::string::npos, i == 2);
    }
    expect_all_valid(acs->requests());
}
