// Tables of the transfer pieces that need no peer: the stored form of a
// transfer entry, the window choice and planning delay, the firmware URL
// split into the upgrade keys, the setup's key writes, the configuration
// text (escaping, order, skipped keys) and its frame, and the line applier
// of downloaded configuration files.
#include "cpe_config_file.h"
#include "cpe_func.h"
#include "cpe_test_support.h"
#include "cpe_upgrade.h"
#include "cwmp/ddb.h"
#include "cwmp/transfers.h"
#include "nvram.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

using namespace cwmp;

namespace {

// The four-digit pattern of arguments is start, end and a third number for each window. In the
// tables below an end of 0 leaves a window open-ended and a third number of -1 marks it as used up
// or absent.
transfer_entry entry_with(uint32_t s1, uint32_t e1, int32_t a1, uint32_t s2, uint32_t e2, int32_t a2)
{
    transfer_entry e{};
    e.window[0] = transfer_window{s1, e1, a1};
    e.window[1] = transfer_window{s2, e2, a2};
    return e;
}

} // namespace

// Encodes a filled entry, checks single bytes of the record, decodes it again and then feeds the
// decoder shortened copies. The entries start from {}, so the bytes behind the short texts are
// zero on both sides and a whole-struct comparison is possible.
TEST(TransferEntry, StoredFormRoundTripsAndRefusesDamagedRecords)
{
    transfer_entry e{};
    e.status = TRANSFER_DOWNLOAD | TRANSFER_COMPLETED;
    // Four different bytes, so a swapped byte order cannot go unnoticed.
    e.file_size = 0x01020304;
    e.window[0] = transfer_window{100, 0, 2};
    e.window[1] = transfer_window{0, 0, -1};
    strcpy(e.command_key, "k&1");
    strcpy(e.file_type, "3 Vendor Configuration File");
    strcpy(e.url, "http://127.0.0.1:8080/c.bin");
    strcpy(e.username, "u");
    strcpy(e.password, "p");
    strcpy(e.target, "/tmp/cwmp/cwmp_abcdef");
    e.fault_code = 9018;
    strcpy(e.fault_string, "File is invalid!");
    e.start_time = 7;
    e.complete_time = 9;
    uint8_t buf[2048];
    uint32_t n = transfer_encode(&e, buf, sizeof buf);
    ASSERT_GT(n, 0u);
    // Big-endian fields at their fixed places; the second window's -1.
    EXPECT_EQ(buf[0], 3);
    // The status takes byte 0 and file_size bytes 1 to 4. The first window's three 4-byte numbers
    // fill 5 to 16, so its 2 ends in byte 16; the second window fills 17 to 28, so its -1 begins
    // at 25. The command key's text follows at 29, with a terminating zero.
    EXPECT_EQ(buf[1], 1);
    EXPECT_EQ(buf[4], 4);
    EXPECT_EQ(buf[16], 2);
    EXPECT_EQ(buf[25], 0xFF);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 29)), "k&1");
    transfer_entry back{};
    ASSERT_TRUE(transfer_decode(buf, n, &back));
    EXPECT_EQ(memcmp(&back, &e, sizeof e), 0);
    // Every cut of the record is refused, never read past its end.
    for (uint32_t cut = 0; cut < n; ++cut) {
        SCOPED_TRACE(cut);
        // The loop stops at n - 1, the record with just its last byte gone, and begins with an
        // empty record.
        EXPECT_FALSE(transfer_decode(buf, cut, &back));
    }
    // The 29 leading bytes plus "k&1" and its terminator already take 33 of the 40, and the file
    // type alone has 27 characters.
    EXPECT_EQ(transfer_encode(&e, buf, 40), 0u) << "a buffer too small gives no record";
}

// Asks both functions about the same entry at the same time: the choice names the window that
// applies, the delay says how long to wait for the next run, with 0 for now and -1 for no run
// left.
TEST(TransferEntry, WindowChoiceAndPlanningDelay)
{
    struct Case {
        const char* what;
        transfer_entry e;
        uint32_t now;
        transfer_choice choice;
        // Signed, so that -1 can stand beside real waiting times.
        int64_t delay;
    };
    // The end belongs to the window: with 100 to 200, time 200 still gives the first window and
    // 201 none. A wait is the next start minus now, as in 300 - 250 = 50. The choice goes by the
    // times alone, so a used-up open-ended first window is still TRANSFER_FIRST at 150, while the
    // delay passes over it to the second start, 300 - 150 = 150.
    const Case cases[] = {
        {"before the first start", entry_with(100, 0, 0, 0, 0, -1), 50, TRANSFER_EARLY, 50},
        {"first window without end", entry_with(100, 0, 0, 0, 0, -1), 5000, TRANSFER_FIRST, 0},
        {"first window at its end", entry_with(100, 200, 1, 0, 0, -1), 200, TRANSFER_FIRST, 0},
        {"first ended, no second", entry_with(100, 200, 1, 0, 0, -1), 201, TRANSFER_NONE, -1},
        {"first ended, second not yet open", entry_with(100, 200, 1, 300, 400, 0), 250, TRANSFER_NONE, 50},
        {"second open", entry_with(100, 200, 1, 300, 400, 0), 350, TRANSFER_SECOND, 0},
        {"second ended", entry_with(100, 200, 1, 300, 400, 0), 401, TRANSFER_NONE, -1},
        {"second without end", entry_with(100, 200, 1, 300, 0, 0), 9999, TRANSFER_SECOND, 0},
        {"first used up, second planned", entry_with(100, 0, -1, 300, 400, 2), 150, TRANSFER_FIRST, 150},
        {"both used up", entry_with(100, 0, -1, 300, 400, -1), 150, TRANSFER_FIRST, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(transfer_window_choice(&c.e, c.now), c.choice);
        EXPECT_EQ(transfer_plan_delay(&c.e, c.now), c.delay);
    }
}

TEST(TransferEntry, FirmwareFileTypeIgnoresCase)
{
    EXPECT_TRUE(transfer_is_firmware("1 firmware upgrade image"));
    // A mere beginning of the full type text does not count as firmware.
    EXPECT_FALSE(transfer_is_firmware("1 Firmware Upgrade"));
    EXPECT_FALSE(transfer_is_firmware(nullptr));
}

// The scheme, in either case, picks the mode: "0" for TFTP, "1" for HTTP, "2" for HTTPS. The last
// '/' behind the host separates file from server, so directories stay with the server:
// "h/x/y/z.img" gives "h/x/y" and "z.img".
TEST(Upgrade, UrlSplitIntoModeServerAndFile)
{
    struct Case {
        const char* url;
        const char* mode;
        const char* server;
        const char* file;
    };
    const Case cases[] = {
        {"TFTP://10.0.0.1/a.bin", "0", "10.0.0.1", "a.bin"},
        {"http://h:8080/fw/img.bin", "1", "h:8080/fw", "img.bin"},
        {"HTTPS://h/x/y/z.img", "2", "h/x/y", "z.img"},
        {"http://h", "1", "h", ""},
        {"http://h/", "1", "h", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        cpe::upgrade_target t;
        cpe::upgrade_split_url(c.url, &t);
        EXPECT_STREQ(t.mode, c.mode);
        EXPECT_STREQ(t.server, c.server);
        EXPECT_STREQ(t.file, c.file);
    }
}

TEST(Upgrade, SetupWritesChangedKeysOnlyAndRefusesFtpAndASecondUpgrade)
{
    // The flags start at rest, since a running or pending upgrade would turn the results below
    // into -2.
    set_downloding_flag(-1);
    cpe::cpe_clear_session_flags(1);
    // These stored values differ from what the TFTP request writes, so the keys are seen to
    // change.
    nvram_set("212", "1");
    nvram_set("7058", "old.bin");
    nvram_set("1360", nullptr);
    nvram_set("1361", nullptr);
    // The commit counter runs on from earlier tests, so it is compared with this starting value.
    unsigned long commits = nvram_commit_count();
    EXPECT_EQ(cpe::cpe_setup_upgrade("ftp://h/a.bin", "", "", ""), -1);
    EXPECT_EQ(cpe::cpe_get_upgrade_pending(), 0);
    EXPECT_EQ(nvram_commit_count(), commits) << "a refused request writes nothing";

    // The result 1 means that keys changed. Five keys are written here under a single commit, and
    // the accepted request leaves the pending flag set, which is what the next call runs into.
    EXPECT_EQ(cpe::cpe_setup_upgrade("tftp://10.0.0.1/a.bin", "user", "secret", ""), 1);
    EXPECT_STREQ(nvram_get("212"), "0");
    EXPECT_STREQ(nvram_get("192"), "10.0.0.1");
    EXPECT_STREQ(nvram_get("7058"), "a.bin");
    EXPECT_STREQ(nvram_get("1360"), "user");
    EXPECT_STREQ(nvram_get("1361"), "secret");
    EXPECT_EQ(nvram_commit_count(), commits + 1);
    EXPECT_EQ(cpe::cpe_setup_upgrade("tftp://10.0.0.1/b.bin", "", "", ""), -2) << "one upgrade at a time";

    // Unchanged again: nothing written, nothing committed, still accepted.
    cpe::cpe_set_upgrade_pending(0);
    // The pending flag had to be cleared first, or the same request would be answered -2 before
    // its keys are compared.
    EXPECT_EQ(cpe::cpe_setup_upgrade("tftp://10.0.0.1/a.bin", "user", "secret", ""), 0);
    EXPECT_EQ(nvram_commit_count(), commits + 1);
    // A URL without file clears key 7058; the flag of a running upgrade
    // refuses as the pending flag does.
    cpe::cpe_set_upgrade_pending(0);
    EXPECT_EQ(cpe::cpe_setup_upgrade("http://h", "user", "secret", ""), 1);
    EXPECT_EQ(nvram_get("7058"), nullptr);
    cpe::cpe_set_upgrade_pending(0);
    // With the pending flag at 0, the running upgrade's flag is the sole reason for this refusal.
    set_downloding_flag(2);
    EXPECT_EQ(cpe::cpe_setup_upgrade("http://h/c.bin", "", "", ""), -2);
    // Both flags live outside the test, so they are put back for the tests that follow.
    set_downloding_flag(-1);
    cpe::cpe_set_upgrade_pending(0);
}

// Plays the upgrade daemon by writing its two answer keys and calling the monitor with the name of
// the changed key. Request 2 is work in progress, -1 comes with a result, and 0 ends the upgrade.
TEST(Upgrade, DaemonAnswersSetFlagAndResultAndTheEndClearsTheCredentials)
{
    set_downloding_flag(2);
    set_upgrade_result(0);
    nvram_set("1360", "user");
    nvram_set("1361", "secret");
    nvram_set("New_firmware_request", "2");
    nvram_set("New_firmware_updated", "0");
    cpe::firmware_upgrade_result_monitor("208");
    EXPECT_EQ(get_downloding_flag(), 2) << "other keys are not looked at";
    cpe::firmware_upgrade_result_monitor("new_firmware_request");
    EXPECT_EQ(get_downloding_flag(), 2);
    EXPECT_STREQ(nvram_get("1361"), "secret") << "kept while the daemon works";
    // The flag stays at 2 although the request now reads -1; the 4 is taken over as the result.
    nvram_set("New_firmware_request", "-1");
    nvram_set("New_firmware_updated", "4");
    cpe::firmware_upgrade_result_monitor("New_firmware_updated");
    EXPECT_EQ(get_upgrade_result(), 4);
    EXPECT_EQ(get_downloding_flag(), 2) << "-1 changes only the result";
    // The credentials are needed until the daemon reports the end, so their keys go away together
    // with the flag's change to 0.
    nvram_set("New_firmware_request", "0");
    cpe::firmware_upgrade_result_monitor("New_firmware_request");
    EXPECT_EQ(get_downloding_flag(), 0);
    EXPECT_EQ(nvram_get("1360"), nullptr);
    EXPECT_EQ(nvram_get("1361"), nullptr);
    set_downloding_flag(-1);
    set_upgrade_result(0);
    nvram_set("New_firmware_request", nullptr);
}

TEST(ConfigFile, HexEscapeAndTextInReverseStoreOrder)
{
    EXPECT_EQ(cpe::hex_escape("a:b/c"), "a%3Ab%2Fc");
    // The characters listed before the space are turned into %XX, while the space and the letter
    // pass unchanged.
    EXPECT_EQ(cpe::hex_escape("$%&+,/:;=?@ x"), "%24%25%26%2B%2C%2F%3A%3B%3D%3F%40 x");
    // "key=value\0" entries ended by an empty one.
    const char listing[] = "208=2\0"
                           "4503=a:b/c\0"
                           ":4901=On Hook\0"
                           "8214=abc\0"
                           "8219=abc\0"
                           "8213=kept\0"
                           "77=\0"
                           "noequals\0"
                           "\0";
    // Three of the eight entries survive. Dropped are the key with a leading ':', the keys 8214
    // and 8219, the empty value of 77 and the text without '='. One literal per entry keeps "\0"
    // apart from the digits behind it, which would otherwise extend the octal escape.
    EXPECT_EQ(cpe::generateConfig(listing), "P8213=kept&P4503=a%3Ab%2Fc&P208=2");
    EXPECT_EQ(cpe::generateConfig("\0"), "");
}

// The frame is a 16-byte header, the text and, for an odd length, one padding byte: 6 characters
// give 22 bytes or 11 words, 7 give 24 bytes or 12 words, and the empty text 8 words.
TEST(ConfigFile, FrameHasEvenLengthWordCountMacAndZeroSum)
{
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    for (const std::string& text : {std::string("P208=2"), std::string("P208=23"), std::string(""),
                                    std::string("P1=\xff\xfe"), std::string(40000, 'x')}) {
        SCOPED_TRACE(text.size());
        std::vector<uint8_t> f = cpe::checksum_encryption(text, mac);
        ASSERT_EQ(f.size() % 2, 0u);
        ASSERT_LE(f.size(), 16u + cpe::CPE_CONFIG_TEXT_MAX + 1);
        EXPECT_EQ(f[0], 0);
        EXPECT_EQ(f[1], 0);
        EXPECT_EQ(static_cast<size_t>(f[2] << 8 | f[3]), f.size() / 2);
        EXPECT_EQ(memcmp(&f[6], mac, 6), 0);
        EXPECT_EQ(std::string(f.begin() + 12, f.begin() + 16), "\r\n\r\n");
        // Bytes 4 and 5 have no check of their own; they enter through this sum of big-endian
        // 16-bit words. Some 20000 words of at most 65535 stay below the 32-bit limit.
        uint32_t sum = 0;
        for (size_t i = 0; i < f.size(); i += 2)
            sum += static_cast<uint32_t>(f[i] << 8 | f[i + 1]);
        EXPECT_EQ(sum % 65536, 0u);
        std::string expected = text.substr(0, cpe::CPE_CONFIG_TEXT_MAX);
        // 0xFF is stored as 0 in the frame, while the 0xFE next to it is kept.
        for (char& c : expected)
            if (c == '\xff')
                c = 0;
        EXPECT_EQ(std::string(f.begin() + 16, f.begin() + 16 + static_cast<long>(expected.size())), expected);
    }
}

namespace {

// The applier takes a plain function pointer, which cannot carry a context, so the pairs are
// collected in a global.
std::vector<std::pair<std::string, std::string>> g_set;

int record_set(const char* key, const char* value)
{
    g_set.emplace_back(key, value);
    return 0;
}

// Runs the applier on a text in memory and returns a copy of the pairs in file order. The cast is
// needed for fmemopen's signature; mode "r" does not write to the text.
std::vector<std::pair<std::string, std::string>> apply(const std::string& text)
{
    g_set.clear();
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    cpe::cpe_apply_config_stream(f, record_set);
    fclose(f);
    return g_set;
}

} // namespace

TEST(ConfigFile, AppliesKeyValueLinesAndSkipsGarbageAndTheAgentsOwnKeys)
{
    using KV = std::vector<std::pair<std::string, std::string>>;
    // The split is at the first '=', so the URL keeps its own. Just the newline is cut off, which
    // is why the '\r' stays in the value.
    EXPECT_EQ(apply("208=3\nno equals here\n\n4503=http://a/b?c=d\r\n"),
              (KV{{"208", "3"}, {"4503", "http://a/b?c=d\r"}}));
    // Keys are compared whole: 8204, 8214 and 8219 are skipped, but 82140 is applied.
    EXPECT_EQ(apply("8204=/tmp/evil\n8214=x\n8219=y\n8220=z\n82140=w\n"), (KV{{"8220", "z"}, {"82140", "w"}}));
    EXPECT_EQ(apply("k="), (KV{{"k", ""}}));
    // A line longer than 1023 bytes is taken in pieces.
    KV long_line = apply("1=" + std::string(1500, 'a') + "\n");
    // The first piece is "1=" with 1021 letters, 1023 bytes in all. The remaining 479 letters hold
    // no '=' and are skipped like other garbage, so one pair results.
    ASSERT_EQ(long_line.size(), 1u);
    EXPECT_EQ(long_line[0].second.size(), 1021u);
}

TEST(ConfigFile, ParseNvramWritesTheStoreAndRefusesAMissingFile)
{
    nvram_set("208", "1");
    std::string path = qv_path("/tmp/parse-test.txt");
    qv_make_parent_dirs(path);
    FILE* f = fopen(path.c_str(), "w");
    fputs("208=3\ngarbage\n", f);
    fclose(f);
    // Starts at a value no run can count to, so the 1 below must come from the call.
    int applied = -1;
    EXPECT_EQ(cpe::cpe_parse_nvram("/tmp/parse-test.txt", &applied), 0);
    EXPECT_EQ(applied, 1);
    EXPECT_STREQ(nvram_get("208"), "3");
    EXPECT_EQ(cpe::cpe_parse_nvram("/tmp/no-such-file.txt", &applied), -1);
    EXPECT_EQ(cpe::cpe_parse_nvram("", &applied), -1);
}

// The store's in-place rewrite that transfer runs use.
TEST(TransferEntry, RecordsAreRewrittenInPlaceKeepingTheListAndAZeroTail)
{
    auto store = std::make_unique<ddb_store>();
    ddb_reset(store.get());
    const std::string a(10, 'a'), b(20, 'b'), c(30, 'c');
    ASSERT_EQ(ddb_add(store.get(), CWMP_DDB_TRANSFER, a.data(), 10, 2), 0);
    ASSERT_EQ(ddb_add(store.get(), CWMP_DDB_TRANSFER, b.data(), 20, 2), 0);
    ASSERT_EQ(ddb_add(store.get(), CWMP_DDB_TRANSFER, c.data(), 30, 2), 0);
    auto contents = [&] {
        std::vector<std::string> out;
        ddb_entry cur;
        for (ddb_entry* x = ddb_begin(store.get(), &cur); x; x = ddb_next(store.get(), x))
            out.emplace_back(reinterpret_cast<char*>(x->data), x->length);
        return out;
    };
    // Copies the entry out, since the cursor ends with the lambda. The list must hold at least two
    // records.
    auto second = [&](ddb_entry* out) {
        ddb_entry cur;
        *out = *ddb_next(store.get(), ddb_begin(store.get(), &cur));
    };
    // Finds the end of the last record and requires zeros from there to the end of the image; 4 is
    // the end when the list is empty.
    auto tail_is_zero = [&] {
        ddb_entry cur;
        uint32_t end = 4;
        for (ddb_entry* x = ddb_begin(store.get(), &cur); x; x = ddb_next(store.get(), x))
            end = static_cast<uint32_t>(x->data - store->image) + x->length;
        for (uint32_t i = end; i < static_cast<uint32_t>(DDB_SIZE); ++i)
            if (store->image[i])
                return false;
        return true;
    };
    ddb_entry r;
    second(&r);
    const std::string longer(100, 'B');
    ASSERT_EQ(ddb_replace(store.get(), &r, longer.data(), 100, 1), 0);
    EXPECT_EQ(contents(), (std::vector<std::string>{a, longer, c}));
    EXPECT_TRUE(tail_is_zero());
    // The entry is fetched anew before each replacement, because the earlier copy still has the
    // old length.
    second(&r);
    ASSERT_EQ(ddb_replace(store.get(), &r, "x", 1, 1), 0);
    EXPECT_EQ(contents(), (std::vector<std::string>{a, "x", c}));
    EXPECT_TRUE(tail_is_zero()) << "a shorter record leaves no stale bytes behind the end";
    // Growing past the image's end changes nothing.
    const std::string huge(DDB_SIZE, 'h');
    second(&r);
    // This leaves 60 bytes for the 40 data bytes of the other two records and the bookkeeping
    // around them, which is not enough.
    EXPECT_EQ(ddb_replace(store.get(), &r, huge.data(), DDB_SIZE - 60, 1), -1);
    EXPECT_EQ(contents(), (std::vector<std::string>{a, "x", c}));
    // ddb_fits answers as ddb_add decides.
    uint32_t room = 0;
    while (ddb_fits(store.get(), room + 1))
        ++room;
    // The refused size has to come first, since the successful add uses up the room. After the
    // loop, room fits and room + 1 does not.
    EXPECT_EQ(ddb_add(store.get(), CWMP_DDB_TRANSFER, huge.data(), room + 1, 2), -1);
    EXPECT_EQ(ddb_add(store.get(), CWMP_DDB_TRANSFER, huge.data(), room, 2), 0);
}
