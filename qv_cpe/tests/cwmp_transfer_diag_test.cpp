// Download and upload diagnostics parameters, on a small tree holding the
// two objects. Covers: installation (handlers on all 20 rows, the Interface
// rule; a missing row attaches nothing); the DSCP setter (values mapped to
// their class, 64 and text refused with 9007 and the class kept);
// TestFileLength read back as set; DiagnosticsState, URL and Interface
// written and read; the result rows of a fresh test.
#include "cwmp/cwmp.h"
#include "cwmp/faults.h"
#include "cwmp/modules/transfer_diag.h"
#include "cwmp/patterns.h"
#include "cwmp_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace cwmp;

namespace {

const char* const kDownload[] = {"DiagnosticsState", "AvailableInterfaceValue", "DownloadURL", "Interface",
                                 "ROMTime", "DSCP", "BOMTime", "EOMTime", "TestBytesReceived",
                                 "TotalBytesReceived"};
const char* const kUpload[] = {"DiagnosticsState", "AvailableInterfaceValue", "UploadURL", "Interface",
                               "TestFileLength", "DSCP", "ROMTime", "BOMTime", "EOMTime", "TotalBytesSent"};

class TransferDiag : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (e)
            cwmp_delete(e);
    }

    // Device. with both objects; skip names one row to leave out.
    void build(const std::string& skip = "")
    {
        const uint16_t P = CWMP_PATTERN_PARAMETER;
        nodes.push_back({"Device", nullptr, 0, 0, 0, {0, 0, 0, 0}, 0, nullptr});
        auto object = [&](const char* name, const char* const* params, size_t count) {
            uint16_t id = static_cast<uint16_t>(nodes.size() + 1);
            if (nodes.size() > 1)
                nodes[first_object - 1].next_sibling = id;
            else
                first_object = id;
            nodes.push_back({name, nullptr, 1, 0, 0, {0, 0, 0, 0}, 0, nullptr});
            for (size_t i = 0; i < count; ++i) {
                if (skip == std::string(name) + "." + params[i])
                    continue;
                if (nodes.back().parent == id)
                    nodes.back().next_sibling = static_cast<uint16_t>(nodes.size() + 1);
                nodes.push_back({params[i], "string", id, 0, P, {0, 0, 0, 0}, 0, nullptr});
            }
        };
        object("DownloadDiagnostics", kDownload, 10);
        object("UploadDiagnostics", kUpload, 10);
        tree = {nodes.data(), static_cast<uint16_t>(nodes.size()), nullptr};
        e = cwmp_new();
        ASSERT_NE(e, nullptr);
        cwmp_open_pattern(e, &tree);
    }

    std::string get(const std::string& name)
    {
        fault_reset(e);
        char out[300] = "";
        e->capture = out;
        e->capture_size = sizeof out;
        e->capture_len = 0;
        int rc = tr143_transfer_gpv(e, 0, name.c_str());
        e->capture = nullptr;
        e->capture_size = 0;
        e->capture_len = 0;
        return rc == 0 ? std::string(out) : "<rc " + std::to_string(rc) + ">";
    }
    int set(const std::string& name, const char* value)
    {
        fault_reset(e);
        return tr143_transfer_spv(e, 0, name.c_str(), value);
    }

    std::vector<pattern_node> nodes;
    uint16_t first_object = 0;
    pattern_tree tree{};
    cwmp_engine* e = nullptr;
    qvtest::LogCapture log;
};

} // namespace

TEST_F(TransferDiag, InstallAttachesEveryRow)
{
    build();
    ASSERT_EQ(tr143_transfer_install(e), 0);
    for (const char* object : {"Device.DownloadDiagnostics.", "Device.UploadDiagnostics."})
        for (const char* const* params : {kDownload, kUpload}) {
            if ((params == kDownload) != (std::string(object).find("Download") != std::string::npos))
                continue;
            for (int i = 0; i < 10; ++i) {
                std::string name = std::string(object) + params[i];
                SCOPED_TRACE(name);
                pattern_node* n = pattern_find_node_for_name(e, name.c_str());
                ASSERT_NE(n, nullptr);
                EXPECT_EQ(n->handlers[PATTERN_GPV], reinterpret_cast<uintptr_t>(tr143_transfer_gpv));
                EXPECT_EQ(n->handlers[PATTERN_SPV], reinterpret_cast<uintptr_t>(tr143_transfer_spv));
                EXPECT_EQ(get(name).rfind("<rc", 0), std::string::npos) << "every row reads";
            }
        }
    pattern_node* iface = pattern_find_node_for_name(e, "Device.UploadDiagnostics.Interface");
    EXPECT_EQ(iface->handlers[PATTERN_RULE], reinterpret_cast<uintptr_t>(g_string_enum));
    EXPECT_EQ(get("Device.DownloadDiagnostics.AvailableInterfaceValue"), g_string_enum);
    EXPECT_NE((std::string(",") + g_string_enum + ",").find(",lo,"), std::string::npos) << "loopback is listed";
}

TEST_F(TransferDiag, MissingRowAttachesNothing)
{
    build("UploadDiagnostics.TotalBytesSent");
    EXPECT_EQ(tr143_transfer_install(e), -1);
    EXPECT_TRUE(log.has("Required parameter Device.UploadDiagnostics.TotalBytesSent not found"));
    pattern_node* n = pattern_find_node_for_name(e, "Device.DownloadDiagnostics.DSCP");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->handlers[PATTERN_GPV], 0u);
    EXPECT_EQ(e->transfer_diag, nullptr);
}

TEST_F(TransferDiag, DscpKeepsItsClass)
{
    build();
    ASSERT_EQ(tr143_transfer_install(e), 0);
    struct Case {
        const char* value;
        int rc;
        const char* read;
    } cases[] = {
        {"12", 0, "10"}, {"63", 0, "56"}, {"64", -1, "56"}, {"0", 0, "0"},  {"47", 0, "46"},
        {"26", 0, "26"}, {"-1", -1, "26"}, {"x", -1, "26"}, {"", -1, "26"},
    };
    for (const char* object : {"Device.DownloadDiagnostics.DSCP", "Device.UploadDiagnostics.DSCP"})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(object) + " = " + c.value);
            EXPECT_EQ(set(object, c.value), c.rc);
            EXPECT_EQ(get(object), c.read);
            if (c.rc != 0) {
                EXPECT_TRUE(log.has("Invalid DSCP!"));
            }
        }
    EXPECT_EQ(e->transfer_diag->download.DSCP, 26);
}

TEST_F(TransferDiag, WrittenValuesReadBack)
{
    build();
    ASSERT_EQ(tr143_transfer_install(e), 0);
    const std::string up = "Device.UploadDiagnostics.", down = "Device.DownloadDiagnostics.";
    EXPECT_EQ(get(up + "TestFileLength"), "0");
    for (const char* v : {"5000", "0", "4294967295"}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(set(up + "TestFileLength", v), 0);
        EXPECT_EQ(get(up + "TestFileLength"), v);
    }
    for (const char* bad : {"4294967296", "-5", "5k"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(set(up + "TestFileLength", bad), -1);
        EXPECT_EQ(get(up + "TestFileLength"), "4294967295");
    }

    EXPECT_EQ(set(down + "DownloadURL", "http://127.0.0.1:8080/file"), 0);
    EXPECT_EQ(set(up + "UploadURL", "http://127.0.0.1:8080/in"), 0);
    EXPECT_EQ(get(down + "DownloadURL"), "http://127.0.0.1:8080/file");
    EXPECT_EQ(get(up + "UploadURL"), "http://127.0.0.1:8080/in");
    EXPECT_EQ(set(down + "Interface", "lo"), 0);
    EXPECT_EQ(set(down + "Interface", nullptr), 0) << "a null value changes nothing";
    EXPECT_EQ(get(down + "Interface"), "lo");
    EXPECT_EQ(get(up + "Interface"), "");

    EXPECT_EQ(get(down + "DiagnosticsState"), "None");
    e->transfer_diag->download.state = 3;
    e->transfer_diag->download.bytes = 77;
    e->transfer_diag->download.ROMTime = {1000, 5};
    EXPECT_EQ(get(down + "DiagnosticsState"), "Error_InitConnectionFailed");
    EXPECT_EQ(get(down + "TestBytesReceived"), "77");
    EXPECT_EQ(get(down + "TotalBytesReceived"), "77");
    EXPECT_EQ(get(down + "ROMTime"), "1970-01-01T00:16:40.000005");
    EXPECT_EQ(set(down + "DiagnosticsState", "Requested"), 0);
    EXPECT_EQ(get(down + "DiagnosticsState"), "Requested");
    EXPECT_EQ(get(down + "TestBytesReceived"), "0") << "a request clears the results";
    EXPECT_EQ(get(down + "ROMTime"), get(down + "EOMTime"));
    EXPECT_EQ(get(up + "DiagnosticsState"), "None") << "the other test keeps its state";
    e->transfer_diag->upload.state = 5;
    EXPECT_EQ(get(up + "DiagnosticsState"), "Error_PasswordRequestFailed") << "the upload list";
}
