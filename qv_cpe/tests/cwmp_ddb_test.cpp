// The record store and the event records kept in it.
// Covers: first open (file created, short read, empty image with the tree's
// hash, nothing written until a change), the exact fit limit of an append,
// deletion under a cursor, flush levels and the agent's copy function, a
// database of another data model (transfers and multiple events kept in
// order, the rest dropped, written at once), damaged record lengths;
// raising events (single, multiple with duplicate and cut CommandKeys,
// damaged rows, unknown bits) and clearing them with a limit.
// Left out: the Inform that reports them (cwmp_session_test).
#include "cwmp/cwmp.h"
#include "cwmp/ddb.h"
#include "cwmp/events.h"
#include "cwmp_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace cwmp;

namespace {

int g_saves = 0;
int count_save()
{
    ++g_saves;
    return 0;
}

std::vector<pattern_node> make_tree(const char* leaf)
{
    return {
        {"Device", nullptr, 0, 0, 0, {0, 0, 0, 0}, 0, nullptr},
        {leaf, "string", 1, 0, CWMP_PATTERN_PARAMETER, {0, 0, 0, 0}, 0, nullptr},
    };
}

long long file_bytes(const std::string& device_path)
{
    struct stat st;
    return stat(qv_path(device_path).c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::vector<std::pair<int, std::string>> records(ddb_store* s)
{
    std::vector<std::pair<int, std::string>> out;
    ddb_entry e;
    for (ddb_entry* c = ddb_begin(s, &e); c; c = ddb_next(s, c))
        out.emplace_back(c->type, std::string(reinterpret_cast<char*>(c->data), c->length));
    return out;
}

class Ddb : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int serial = 0;
        path = "/usr/tr069/test-" + std::to_string(++serial) + ".ddb";
        qv_make_parent_dirs(qv_path(path));
        g_saves = 0;
        ddb_set_copy_functions(nullptr, count_save);
        e = cwmp_new();
        ASSERT_NE(e, nullptr);
        attach("Alpha");
    }
    void TearDown() override
    {
        cwmp_delete(e);
        ddb_set_copy_functions(nullptr, nullptr);
    }
    void attach(const char* leaf)
    {
        nodes = make_tree(leaf);
        tree.nodes = nodes.data();
        tree.count = static_cast<uint16_t>(nodes.size());
        cwmp_open_pattern(e, &tree);
    }
    uint32_t stored_hash() const
    {
        const uint8_t* p = e->ddb.image;
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }

    qvtest::LogCapture log;
    cwmp_engine* e = nullptr;
    std::vector<pattern_node> nodes;
    pattern_tree tree{};
    std::string path;
};

} // namespace

TEST_F(Ddb, FirstOpenWritesNothingUntilAChange)
{
    ASSERT_EQ(cwmp_open_ddb(e, path.c_str()), 0);
    EXPECT_TRUE(log.has("Cannot read DDB file contents."));
    EXPECT_EQ(file_bytes(path), 0);
    // 5381 * 33 + byte over "Device" then "Alpha".
    uint32_t h = 5381;
    for (const char* c = "DeviceAlpha"; *c; ++c)
        h = h * 33 + static_cast<unsigned char>(*c);
    EXPECT_EQ(ddb_pattern_hash(e), h);
    EXPECT_EQ(stored_hash(), h);
    EXPECT_EQ(ddb_flush(&e->ddb), 0);
    EXPECT_EQ(file_bytes(path), 0);
    EXPECT_EQ(g_saves, 0);

    ASSERT_EQ(ddb_add(&e->ddb, CWMP_DDB_INFORM_PARAMETER, "\x00\x02", 2, 3), 0);
    EXPECT_EQ(ddb_flush(&e->ddb), 0);
    EXPECT_EQ(file_bytes(path), DDB_SIZE);
    EXPECT_EQ(g_saves, 1);
    EXPECT_EQ(ddb_flush(&e->ddb), 0);
    EXPECT_EQ(g_saves, 1) << "a clean image is not written again";

    // Removing from a clean image makes it dirty.
    ddb_entry c;
    ASSERT_NE(ddb_begin(&e->ddb, &c), nullptr);
    ddb_del(&e->ddb, &c, 3);
    EXPECT_EQ(ddb_flush(&e->ddb), 0);
    EXPECT_EQ(g_saves, 2);

    // Reopened with the same tree: the (now empty) image comes back as is.
    ASSERT_EQ(ddb_add(&e->ddb, CWMP_DDB_TRANSFER, "t", 1, 2), 0);
    ASSERT_EQ(cwmp_flush(e), 0);
    ASSERT_EQ(cwmp_open_ddb(e, path.c_str()), 0);
    EXPECT_EQ(records(&e->ddb), (std::vector<std::pair<int, std::string>>{{CWMP_DDB_TRANSFER, "t"}}));
}

TEST_F(Ddb, AppendFitsExactlyWhenTwoZeroBytesFollow)
{
    ASSERT_EQ(cwmp_open_ddb(e, path.c_str()), 0);
    std::vector<uint8_t> big(10230, 0xAB);
    // End mark at 4: 4 + L + 6 < 10240 holds up to L = 10229.
    EXPECT_EQ(ddb_add(&e->ddb, CWMP_DDB_TRANSFER, big.data(), 10230, 2), -1);
    EXPECT_EQ(e->ddb.flush_level, DDB_CLEAN) << "a refused add changes nothing";
    ddb_entry c;
    EXPECT_EQ(ddb_begin(&e->ddb, &c), nullptr);
    EXPECT_EQ(ddb_add(&e->ddb, CWMP_DDB_TRANSFER, big.data(), 10229, 2), 0);
    EXPECT_EQ(e->ddb.image[DDB_SIZE - 2], 0);
    EXPECT_EQ(e->ddb.image[DDB_SIZE - 1], 0);
    EXPECT_EQ(ddb_add(&e->ddb, CWMP_DDB_TRANSFER, "", 0, 2), -1);
}

TEST_F(Ddb, DeleteUnderTheCursorContinuesWithTheNextRecord)
{
    ASSERT_EQ(cwmp_open_ddb(e, path.c_str()), 0);
    ddb_add(&e->ddb, CWMP_DDB_INFORM_PARAMETER, "aa", 2, 3);
    ddb_add(&e->ddb, CWMP_DDB_MULTIPLE_EVENT, "bbb", 3, 3);
    ddb_add(&e->ddb, CWMP_DDB_NOTIFICATION, "c", 1, 3);
    ddb_entry c;
    ddb_entry* x = ddb_next(&e->ddb, ddb_begin(&e->ddb, &c));
    ASSERT_NE(x, nullptr);
    x = ddb_del(&e->ddb, x, 3);
    x = ddb_next(&e->ddb, x);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->type, CWMP_DDB_NOTIFICATION);
    // Deleting the last one leaves the end mark where it began.
    size_t last_start = static_cast<size_t>(x->data - e->ddb.image) - 5;
    x = ddb_del(&e->ddb, x, 3);
    EXPECT_EQ(ddb_next(&e->ddb, x), nullptr);
    EXPECT_EQ(e->ddb.image[last_start], 0);
    EXPECT_EQ(records(&e->ddb), (std::vector<std::pair<int, std::string>>{{CWMP_DDB_INFORM_PARAMETER, "aa"}}));
    for (size_t i = last_start; i < DDB_SIZE; ++i)
        ASSERT_EQ(e->ddb.image[i], 0) << i;
}

TEST_F(Ddb, AnotherDataModelKeepsTransfersAndMultipleEvents)
{
    ASSERT_EQ(cwmp_open_ddb(e, path.c_str()), 0);
    ddb_add(&e->ddb, CWMP_DDB_MULTIPLE_EVENT, "m1", 2, 2);
    ddb_add(&e->ddb, CWMP_DDB_INFORM_PARAMETER, "pp", 2, 3);
    ddb_add(&e->ddb, CWMP_DDB_TRANSFER, "t1", 2, 2);
    ddb_add(&e->ddb, CWMP_DDB_NOTIFICATION, "n", 1, 1);
    ASSERT_EQ(cwmp_flush(e), 0);
    int saves = g_saves;

    attach("Beta");
    ASSERT_EQ(cwmp_open_ddb(e, path.c_str()), 0);
    EXPECT_TRUE(log.has("Pattern hash is different in old DDB file. DDB file will be rewritten."));
    EXPECT_EQ(records(&e->ddb),
              (std::vector<std::pair<int, std::string>>{{CWMP_DDB_MULTIPLE_EVENT, "m1"}, {CWMP_DDB_TRANSFER, "t1"}}));
    EXPECT_EQ(g_saves, saves + 1) << "written back at once";
    EXPECT_EQ(stored_hash(), ddb_pattern_hash(e));
    std::ifstream in(qv_path(path), std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(file.size(), static_cast<size_t>(DDB_SIZE));
    EXPECT_EQ(0, memcmp(file.data(), e->ddb.image, DDB_SIZE));
}

TEST_F(Ddb, DamagedLengthEndsTheList)
{
    ASSERT_EQ(cwmp_open_ddb(e, path.c_str()), 0);
    ddb_add(&e->ddb, CWMP_DDB_TRANSFER, "ok", 2, 2);
    ddb_add(&e->ddb, CWMP_DDB_TRANSFER, "xy", 2, 2);
    // The second record claims more bytes than the image holds.
    uint8_t* second = e->ddb.image + 4 + 5 + 2;
    second[1] = 0x7F;
    EXPECT_EQ(records(&e->ddb).size(), 1u);
    EXPECT_EQ(ddb_add(&e->ddb, CWMP_DDB_TRANSFER, "z", 1, 2), 0) << "appends go after the readable records";
    EXPECT_EQ(records(&e->ddb).size(), 2u);
}

TEST_F(Ddb, MultipleEventsWithCommandKeys)
{
    ASSERT_EQ(cwmp_open_ddb(e, path.c_str()), 0);
    const std::string long_key(40, 'k');
    EXPECT_EQ(cwmp_event(e, CWMP_EVENT_M_REBOOT, long_key.c_str()), 0);
    EXPECT_EQ(cwmp_event(e, CWMP_EVENT_M_REBOOT, long_key.c_str()), -1);
    EXPECT_TRUE(log.has("is duplicated, ignore it."));
    EXPECT_EQ(cwmp_event(e, CWMP_EVENT_M_REBOOT, "other"), 0);
    EXPECT_EQ(cwmp_event(e, CWMP_EVENT_M_SCHEDULE_INFORM, "other"), 0) << "the same key on another event";
    EXPECT_EQ(cwmp_event(e, CWMP_EVENT_M_DOWNLOAD, nullptr), 0);
    EXPECT_EQ(cwmp_event(e, CWMP_EVENT_M_DOWNLOAD, nullptr), 0) << "no key: no duplicate test";
    auto r = records(&e->ddb);
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].second, std::string(1, '\x0D') + std::string(32, 'k') + '\0');
    EXPECT_EQ(r[4].second, std::string("\x0F\0", 2));
    EXPECT_EQ(e->events.load(), 0u) << "multiple events set no bit";

    uint32_t before = e->events.load();
    EXPECT_EQ(cwmp_event(e, 0x80000000u, nullptr), -1);
    EXPECT_EQ(cwmp_event(e, 0, nullptr), -1);
    EXPECT_EQ(e->events.load(), before);
    EXPECT_EQ(records(&e->ddb).size(), 5u);

    // Clearing with a limit takes records of the mask in database order.
    ASSERT_EQ(events_clear_ex(e, CWMP_EVENT_M_REBOOT | CWMP_EVENT_M_DOWNLOAD, 2), 0);
    r = records(&e->ddb);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].second[0], '\x0E');
    EXPECT_EQ(r[1].second[0], '\x0F');

    // A record with a row outside the table stops a keyed raise.
    uint8_t bad[] = {40, 'x', 0};
    ddb_add(&e->ddb, CWMP_DDB_MULTIPLE_EVENT, bad, sizeof bad, 2);
    EXPECT_EQ(cwmp_event(e, CWMP_EVENT_M_UPLOAD, "u"), -1);
    EXPECT_TRUE(log.has("Event is invalid"));
}

TEST_F(Ddb, SingleEventsAreBitsClearedByMask)
{
    cwmp_event(e, CWMP_EVENT_VALUE_CHANGE, nullptr);
    cwmp_event(e, CWMP_EVENT_VALUE_CHANGE, nullptr);
    cwmp_event(e, CWMP_EVENT_CONNECTION_REQUEST, nullptr);
    cwmp_event(e, CWMP_EVENT_TRANSFER_COMPLETE, nullptr);
    EXPECT_EQ(events_present(e), uint32_t(CWMP_EVENT_VALUE_CHANGE | CWMP_EVENT_CONNECTION_REQUEST |
                                          CWMP_EVENT_TRANSFER_COMPLETE));
    events_clear(e, CWMP_EVENT_INFORM_SETTLED);
    EXPECT_EQ(events_present(e), uint32_t(CWMP_EVENT_TRANSFER_COMPLETE));
    for (int row = 0; row < CWMP_EVENT_COUNT; ++row)
        EXPECT_EQ(cwmp_event_row_of(cwmp_event_row_at(row)->bit), row);
    EXPECT_EQ(cwmp_event_row_at(CWMP_EVENT_COUNT), nullptr);
}
