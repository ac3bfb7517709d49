// The shipped data model file: every handler name it gives resolves in the
// agent's table with the kind its field needs; every Password parameter is
// confidential; on the simulation's VLQ7316 it builds a tree in which every
// name the engine and the agent look up literally resolves (special
// parameters, the fixed Inform list, the TR-143 rows, the limits, the voice
// tables), and whole-tree walks and the dump run through.
// Left out: the comparison with the Broadband Forum definitions
// (check_datamodel_bbf.py) and load time (bench/cwmp_datamodel).
#include "cpe_test_support.h"
#include "cwmp_test_support.h"

#include "cwmp/cwmp.h"
#include "cwmp/datamodels.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace cpe;
using namespace cwmp;

namespace {

// Splits the file's text on its own, without cpe_dp_build(), so the tests can see fields as
// written. A file that cannot be opened gives no rows, which the row count in the handler test
// catches.
std::vector<std::vector<std::string>> data_lines()
{
    std::ifstream in(QV_CPE_DATAMODEL);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    bool header = false;
    while (std::getline(in, line)) {
        // Only the first line starting with "n" or "N" is taken as the header; later ones are
        // data. On an empty line line[0] is the terminating zero, so the test is still valid
        // there.
        if (!header && (line[0] == 'n' || line[0] == 'N')) {
            header = true;
            continue;
        }
        std::vector<std::string> fields;
        size_t start = 0;
        // A field counts only when a semicolon closes it: "a;b;c" gives "a" and "b", and the rest
        // of the line is dropped.
        for (size_t semi; (semi = line.find(';', start)) != std::string::npos; start = semi + 1)
            fields.push_back(line.substr(start, semi - start));
        // Brings each row to the same length, so that indexing with the CPE_DM_ constants stays in
        // range even for a short line; absent fields read as empty.
        fields.resize(CPE_DM_FIELDS);
        rows.push_back(fields);
    }
    return rows;
}

class ShippedFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The board files have to exist before the build, which reads the model and shapes the
        // tree by it.
        qvtest::device("VLQ7316", nullptr);
        tree = cpe_dp_build(QV_CPE_DATAMODEL);
        ASSERT_NE(tree, nullptr);
        pattern_up(&engine, tree);
        // Comes after pattern_up() because it is given only the engine and can reach the tree
        // through nothing else here.
        special_array_init(&engine);
    }
    void TearDown() override
    {
        // The engine lets go of the tree first; deleting the tree before that would leave the
        // engine with dangling pointers.
        pattern_fini(&engine);
        dp_delete_pattern(tree);
    }
    qvtest::LogCapture log;
    cwmp_engine engine;
    pattern_tree* tree = nullptr;
};

// Callback for both tree walks. It ignores the node and counts the call in the caller's integer;
// returning 0 lets the walk go on.
int count_names(cwmp_engine*, const char*, pattern_node*, int* user)
{
    ++*user;
    return 0;
}

} // namespace

TEST(ShippedFileText, EveryHandlerNameResolves)
{
    std::vector<std::vector<std::string>> rows = data_lines();
    ASSERT_GT(rows.size(), 100u);
    int named = 0;
    for (const auto& f : rows) {
        SCOPED_TRACE(f[CPE_DM_NAME]);
        bool object = f[CPE_DM_TYPE] == "object";
        bool changeable = f[CPE_DM_ACCESS] == "w" || f[CPE_DM_ACCESS] == "s";
        // A table row's name ends in "{i}.", as in "RouteHops.{i}.". The length test comes first
        // because size() - 4 would wrap around on a shorter name and compare() would throw.
        bool table = object && f[CPE_DM_NAME].size() >= 4 && f[CPE_DM_NAME].compare(f[CPE_DM_NAME].size() - 4, 4, "{i}.") == 0;
        // What a handler column means depends on the row. HANDLER1 is an EXISTS handler for a
        // changeable table but a GPV handler for a parameter, and HANDLER2 is INUMBER or SPV in
        // the same way. Other objects want no handler, so their list stays empty.
        std::vector<std::pair<int, cpe_handler_kind>> wanted;
        if (object && table && changeable)
            wanted = {{CPE_DM_HANDLER1, CPE_HANDLER_EXISTS}, {CPE_DM_HANDLER2, CPE_HANDLER_INUMBER},
                      {CPE_DM_HANDLER3, CPE_HANDLER_ADD}, {CPE_DM_HANDLER4, CPE_HANDLER_DELETE}};
        else if (!object && changeable)
            wanted = {{CPE_DM_HANDLER1, CPE_HANDLER_GPV}, {CPE_DM_HANDLER2, CPE_HANDLER_SPV}};
        else if (!object)
            wanted = {{CPE_DM_HANDLER1, CPE_HANDLER_GPV}};
        for (const auto& w : wanted) {
            const std::string& name = f[w.first];
            // A row may leave a handler out, so an empty field is no error. Only names that are
            // given must bind, and with the right kind.
            if (name.empty())
                continue;
            ++named;
            EXPECT_NE(cpe_bind_handler(name.c_str(), w.second), 0u) << name;
        }
        // Fields that no row kind reads stay empty.
        if (object && !(table && changeable)) {
            // Reached by objects that are no table and by tables whose access is neither "w" nor
            // "s". A name here would have no effect, so it points to a mistake in the row.
            for (int i : {CPE_DM_HANDLER2, CPE_DM_HANDLER3, CPE_DM_HANDLER4})
                EXPECT_TRUE(f[i].empty());
        }
    }
    // Guards against a pass without any work: if the columns shifted and the fields read as empty,
    // the loop would check nothing.
    EXPECT_GT(named, 80);
}

TEST(ShippedFileText, PasswordsAreConfidential)
{
    int passwords = 0;
    for (const auto& f : data_lines()) {
        // Matches the word anywhere in the name, with this exact letter case, so "STUNPassword"
        // and "ConnectionRequestPassword" are included.
        if (f[CPE_DM_NAME].find("Password") == std::string::npos)
            continue;
        ++passwords;
        EXPECT_EQ(f[CPE_DM_CONFIDENTIAL], "true") << f[CPE_DM_NAME];
    }
    // The count is exact, so adding or removing a Password row means changing it here too.
    EXPECT_EQ(passwords, 4);
}

TEST_F(ShippedFile, NamesTheEngineAndAgentLookUp)
{
    // The lookups use these names as literal text, so a renamed row would still build and would
    // show up only as a failed lookup. Objects appear with and without the final dot, since both
    // forms have to resolve.
    const char* concrete[] = {
        // special parameters (root "Device")
        "Device.DeviceInfo.Manufacturer", "Device.DeviceInfo.ManufacturerOUI", "Device.DeviceInfo.ProductClass",
        "Device.DeviceInfo.SerialNumber", "Device.ManagementServer.URL", "Device.ManagementServer.Username",
        "Device.ManagementServer.Password", "Device.ManagementServer.ConnectionRequestURL",
        "Device.ManagementServer.ConnectionRequestUsername", "Device.ManagementServer.ConnectionRequestPassword",
        "Device.ManagementServer.ParameterKey", "Device.ManagementServer.CWMPRetryMinimumWaitInterval",
        "Device.ManagementServer.CWMPRetryIntervalMultiplier", "Device.ManagementServer.UDPConnectionRequestAddress",
        "Device.ManagementServer.STUNEnable", "Device.ManagementServer.STUNServerAddress",
        "Device.ManagementServer.STUNServerPort", "Device.ManagementServer.STUNUsername",
        "Device.ManagementServer.STUNPassword", "Device.ManagementServer.NATDetected",
        "Device.ManagementServer.PeriodicInformEnable", "Device.ManagementServer.PeriodicInformInterval",
        "Device.ManagementServer.PeriodicInformTime", "Device.GatewayInfo.ManufacturerOUI",
        "Device.GatewayInfo.ProductClass", "Device.GatewayInfo.SerialNumber", "Device.DeviceInfo.ProvisioningCode",
        // the fixed Inform list
        "Device.DeviceInfo.HardwareVersion", "Device.DeviceInfo.SoftwareVersion", "Device.LAN.IPAddress",
        "Device.DeviceSummary",
        // memory check, limits, diagnostics roots
        "Device.DeviceInfo.MemoryStatus.Total", "Device.DeviceInfo.MemoryStatus.Free", "Device.Services.VoiceService",
        "Device.Services.VoiceService.1.Capabilities.MaxProfileCount", "Device",
        "Device.LAN.TraceRouteDiagnostics.RouteHops.",
        // the twenty throughput-test rows
        "Device.DownloadDiagnostics.DiagnosticsState", "Device.DownloadDiagnostics.AvailableInterfaceValue",
        "Device.DownloadDiagnostics.DownloadURL", "Device.DownloadDiagnostics.Interface",
        "Device.DownloadDiagnostics.ROMTime", "Device.DownloadDiagnostics.DSCP", "Device.DownloadDiagnostics.BOMTime",
        "Device.DownloadDiagnostics.EOMTime", "Device.DownloadDiagnostics.TestBytesReceived",
        "Device.DownloadDiagnostics.TotalBytesReceived", "Device.UploadDiagnostics.DiagnosticsState",
        "Device.UploadDiagnostics.AvailableInterfaceValue", "Device.UploadDiagnostics.UploadURL",
        "Device.UploadDiagnostics.Interface", "Device.UploadDiagnostics.TestFileLength",
        "Device.UploadDiagnostics.DSCP", "Device.UploadDiagnostics.ROMTime", "Device.UploadDiagnostics.BOMTime",
        "Device.UploadDiagnostics.EOMTime", "Device.UploadDiagnostics.TotalBytesSent",
        // ping and trace route rows
        "Device.LAN.IPPingDiagnostics.DiagnosticsState", "Device.LAN.IPPingDiagnostics.Host",
        "Device.LAN.IPPingDiagnostics.NumberOfRepetitions", "Device.LAN.IPPingDiagnostics.Timeout",
        "Device.LAN.IPPingDiagnostics.DataBlockSize", "Device.LAN.IPPingDiagnostics.DSCP",
        "Device.LAN.IPPingDiagnostics.SuccessCount", "Device.LAN.IPPingDiagnostics.FailureCount",
        "Device.LAN.IPPingDiagnostics.AverageResponseTime", "Device.LAN.IPPingDiagnostics.MinimumResponseTime",
        "Device.LAN.IPPingDiagnostics.MaximumResponseTime", "Device.LAN.TraceRouteDiagnostics.DiagnosticsState",
        "Device.LAN.TraceRouteDiagnostics.Host", "Device.LAN.TraceRouteDiagnostics.Timeout",
        "Device.LAN.TraceRouteDiagnostics.DataBlockSize", "Device.LAN.TraceRouteDiagnostics.MaxHopCount",
        "Device.LAN.TraceRouteDiagnostics.DSCP", "Device.LAN.TraceRouteDiagnostics.ResponseTime",
        "Device.LAN.TraceRouteDiagnostics.NumberOfRouteHops",
    };
    for (const char* name : concrete) {
        SCOPED_TRACE(name);
        // An id of 0 is the answer for a name that is not in the tree.
        EXPECT_NE(cwmp_get_param_id(&engine, name), 0);
    }
    // Here "{i}" is part of the name looked up. The VoiceService number is already fixed in the
    // tree for the model, while profiles, lines and hops are still described by their "{i}" nodes.
    const char* schema[] = {
        "Device.Services.VoiceService.1.VoiceProfile.{i}",
        "Device.Services.VoiceService.1.VoiceProfile.{i}.Enable",
        "Device.Services.VoiceService.1.VoiceProfile.{i}.Line.{i}",
        "Device.Services.VoiceService.1.VoiceProfile.{i}.Line.{i}.Enable",
        "Device.LAN.TraceRouteDiagnostics.RouteHops.{i}.HopHost",
    };
    for (const char* name : schema) {
        SCOPED_TRACE(name);
        EXPECT_NE(cwmp_get_schema_id(&engine, name), 0);
    }
    // HopHost is the second node after "RouteHops." (its "{i}" comes first).
    uint16_t hops = cwmp_get_param_id(&engine, "Device.LAN.TraceRouteDiagnostics.RouteHops.");
    // Ids follow the order of the nodes: with "RouteHops." at 200, "{i}" is 201 and HopHost 202.
    // HopHost therefore has to stay the first row below "{i}" in the file. The cast is needed
    // because the sum is an int.
    EXPECT_STREQ(pattern_find_byid(&engine, static_cast<uint16_t>(hops + 2))->name, "HopHost");
    // Values and flags the agent relies on.
    EXPECT_STREQ(pattern_find(&engine, "Device.Services.VoiceService.")->value, "");
    // ParameterKey must be special and yet not writable. Each check masks a single bit, so other
    // flags on the node do not matter.
    EXPECT_TRUE(pattern_find(&engine, "Device.ManagementServer.ParameterKey")->flags & CWMP_PATTERN_SPECIAL);
    EXPECT_FALSE(pattern_find(&engine, "Device.ManagementServer.ParameterKey")->flags & CWMP_PATTERN_WRITABLE);
}

TEST_F(ShippedFile, WholeTreeWalksAndDump)
{
    int names = 0;
    // The empty path stands for the whole tree, whereas the second walk names its root, "Device.".
    // Each walk has its own counter, and the lower bounds catch one that returns 0 but stops
    // early.
    EXPECT_EQ(pattern_gpn(&engine, "", 0, 500, count_names, &names), 0);
    EXPECT_GT(names, 100);
    int parameters = 0;
    EXPECT_EQ(pattern_gpa(&engine, "Device.", count_names, &parameters), 0);
    EXPECT_GT(parameters, 90);
    std::string text = qvtest::dump(tree);
    EXPECT_EQ(text.find("?address"), std::string::npos);
    // The total must exceed the bare node array, so it has to count something beyond the nodes
    // themselves.
    EXPECT_GT(pattern_tree_memory(tree), sizeof(pattern_node) * tree->count);
}
