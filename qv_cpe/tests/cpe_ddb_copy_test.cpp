// The database copy in keys 8214 to 8219.
// Covers: the encoding's vectors (three bytes, one zero byte, 45 and 46
// bytes, the characters never written, '[' read like 'd') and its round
// trip; a save split over the keys (2047 characters each, the rest
// cleared), a save that changes nothing (no key set, no commit), a load
// joining keys around an empty one; damaged, foreign and oversized copies;
// a copy too large for the keys logged as an error; the files (the
// restored database 0600 in the private directory, no intermediate left);
// and the engine's database opened, changed and opened again through the
// copy.
// Shares the process root of cpe_instance_test.cpp.
#include "cpe_ddb_copy.h"
#include "cpe_func.h"
#include "cwmp/cwmp.h"
#include "cwmp/ddb.h"
#include "cwmp_test_support.h"
#include "nvram.h"
#include "qv_root.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

using namespace cpe;

namespace {

std::string encoded(const std::string& bytes)
{
    FILE* in = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), in);
    rewind(in);
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    encode(in, out);
    fclose(in);
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

std::string decoded(const std::string& text)
{
    FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    char* bytes = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&bytes, &size);
    decode(in, out);
    fclose(in);
    fclose(out);
    std::string result(bytes, size);
    free(bytes);
    return result;
}

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

std::string read_host(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_host(const std::string& path, const std::string& data)
{
    qv_make_parent_dirs(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// zlib's gzip writer at its default level, as the save uses it.
std::string gzip_of(const std::string& data)
{
    std::string path = qv_path("/tmp/gzip-check");
    gzFile f = gzopen(path.c_str(), "wb");
    gzwrite(f, data.data(), static_cast<unsigned>(data.size()));
    gzflush(f, Z_PARTIAL_FLUSH);
    gzclose(f);
    std::string result = read_host(path);
    unlink(path.c_str());
    return result;
}

std::string database_path() { return qv_path(NVRAM_TEMP_DECOMPRESS_FILE); }

std::string key(const char* k)
{
    const char* v = nvram_get(k);
    return v ? v : "";
}

std::string joined_keys()
{
    std::string all;
    for (const char* k : NVRAM_FILE_PVALUES)
        all += key(k);
    return all;
}

// A gzip stream of data, encoded as the keys hold it.
std::string copy_text_of(const std::string& data)
{
    write_host(database_path(), data);
    for (const char* k : NVRAM_FILE_PVALUES)
        nvram_set(k, "");
    cpe_save_nvram_ddb();
    return joined_keys();
}

class Copy : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* k : NVRAM_FILE_PVALUES)
            nvram_set(k, "");
    }
    std::string load()
    {
        char name[64] = "";
        EXPECT_EQ(cpe_load_nvram_ddb(name, sizeof name), 0);
        EXPECT_STREQ(name, NVRAM_TEMP_DECOMPRESS_FILE);
        return read_host(database_path());
    }
    qvtest::LogCapture log;
};

} // namespace

TEST(Encoding, Vectors)
{
    EXPECT_EQ(encoded("abc"), "#86)C\nm\n");
    EXPECT_EQ(encoded(std::string(1, '\0')), "!mmmm\nm\n");
    EXPECT_EQ(encoded(""), "m\n");
    std::string full = encoded(std::string(45, 'x'));
    ASSERT_EQ(full.size(), 62u + 2u);
    EXPECT_EQ(full.substr(61), "\nm\n");
    EXPECT_EQ(full[0], 'M');
    std::string more = encoded(std::string(46, 'x'));
    EXPECT_EQ(more.substr(0, 62), full.substr(0, 62));
    EXPECT_EQ(more.substr(62, 1), "!");
    EXPECT_EQ(more.substr(67), "\nm\n");

    EXPECT_EQ(ENC(7), 'h');
    EXPECT_EQ(ENC(62), 'g');
    EXPECT_EQ(ENC(0), 'm');
    EXPECT_EQ(DECN('['), 59);
    EXPECT_EQ(DECN('d'), 59);
    EXPECT_EQ(DECN('`'), 0) << "standard uuencode characters read the same";
    for (int v = 0; v < 64; ++v) {
        SCOPED_TRACE(v);
        char c = ENC(v);
        EXPECT_EQ(strchr(" '[\\]^", c), nullptr);
        EXPECT_EQ(DECN(static_cast<unsigned char>(c)), v);
    }
    for (size_t n : {0u, 1u, 2u, 3u, 44u, 45u, 46u, 90u, 1000u}) {
        SCOPED_TRACE(n);
        std::string data = random_bytes(n, static_cast<unsigned>(n));
        EXPECT_EQ(decoded(encoded(data)), data);
    }
    // Without its last line the bytes decoded so far stay.
    std::string text = encoded("abcdef");
    EXPECT_EQ(decoded(text.substr(0, text.size() - 2)), "abcdef");
    // A damaged line reads as far as it goes, no further.
    EXPECT_EQ(decoded("M\nm\n").size(), 45u);
}

TEST_F(Copy, SaveSplitsOverTheKeysAndLoadRestores)
{
    std::string db = random_bytes(3000, 7);
    std::string text = copy_text_of(db);
    ASSERT_GT(text.size(), 2047u);
    EXPECT_EQ(key("8214").size(), 2047u);
    EXPECT_EQ(text, encoded(gzip_of(db)));
    write_host(database_path(), "overwritten");
    EXPECT_EQ(load(), db);

    // An encoded text of 2048 characters: 2047 in 8214, one in 8215, the
    // rest cleared. Gzip of random bytes grows by one byte per byte, so one
    // size gives exactly 33 full lines (1485 gzip bytes).
    for (const char* k : {"8216", "8217", "8218", "8219"})
        nvram_set(k, "junk");
    bool found = false;
    for (size_t n = 1400; n < 1500 && !found; ++n) {
        std::string data = random_bytes(n, 11);
        write_host(database_path(), data);
        cpe_save_nvram_ddb();
        if (joined_keys().size() != 2048)
            continue;
        found = true;
        EXPECT_EQ(key("8214").size(), 2047u);
        EXPECT_EQ(key("8215"), "\n");
        for (const char* k : {"8216", "8217", "8218", "8219"})
            EXPECT_EQ(key(k), "") << k;
        EXPECT_EQ(load(), data);
    }
    EXPECT_TRUE(found);
}

TEST_F(Copy, AnUnchangedCopySetsNoKeyAndDoesNotCommit)
{
    copy_text_of(random_bytes(500, 3));
    unsigned long commits = nvram_commit_count();
    cpe_save_nvram_ddb();
    EXPECT_EQ(nvram_commit_count(), commits);
    write_host(database_path(), random_bytes(500, 4));
    cpe_save_nvram_ddb();
    EXPECT_EQ(nvram_commit_count(), commits + 1);
}

TEST_F(Copy, LoadJoinsTheKeysAroundAnEmptyOne)
{
    std::string db = random_bytes(1000, 5);
    std::string text = copy_text_of(db);
    ASSERT_LT(text.size(), 2047u);
    for (const char* k : NVRAM_FILE_PVALUES)
        nvram_set(k, "");
    nvram_set("8214", text.substr(0, 700).c_str());
    nvram_set("8216", text.substr(700).c_str());
    EXPECT_EQ(load(), db);
}

TEST_F(Copy, DamagedForeignAndOversizedCopies)
{
    // First start: no copy at all, an empty database file.
    EXPECT_EQ(load(), "");
    // Text that is no encoding, and encoded bytes that are no gzip data.
    nvram_set("8214", "hello, world\n");
    EXPECT_EQ(load(), "");
    nvram_set("8214", encoded("plain bytes, not gzip").c_str());
    EXPECT_EQ(load(), "");
    EXPECT_TRUE(log.has("The database copy is no gzip data"));
    // A cut copy gives what could be read.
    std::string text = copy_text_of(random_bytes(3000, 9));
    nvram_set("8215", "");
    EXPECT_LT(load().size(), 3000u);
    // Data that inflates far beyond a database is cut at 10240 bytes.
    std::string zeros = copy_text_of(std::string(1 << 20, '\0'));
    ASSERT_LT(zeros.size(), static_cast<size_t>(NVRAM_COPY_CAPACITY));
    EXPECT_EQ(load().size(), static_cast<size_t>(NVRAM_RESTORED_MAX));
}

TEST_F(Copy, ACopyTooLargeForTheKeysIsLogged)
{
    copy_text_of(random_bytes(10240, 13));
    EXPECT_TRUE(log.has("the database would be lost at the next start"));
    EXPECT_EQ(key("8219").size(), 2047u) << "what fits is stored";
}

TEST_F(Copy, FilesArePrivateAndIntermediatesGo)
{
    copy_text_of(random_bytes(200, 1));
    load();
    struct stat st;
    ASSERT_EQ(stat(database_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string dir = qv_path("/tmp/cwmp");
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    EXPECT_EQ(names, std::vector<std::string>{"nvram_decompress"});
}

TEST_F(Copy, TheEngineDatabaseThroughTheCopy)
{
    cwmp::ddb_set_copy_functions(cpe_load_nvram_ddb, cpe_save_nvram_ddb);
    std::vector<cwmp::pattern_node> nodes = {{"Device", nullptr, 0, 0, 0, {0, 0, 0, 0}, 0, nullptr}};
    cwmp::pattern_tree tree{nodes.data(), 1, nullptr};
    auto open = [&] {
        cwmp::cwmp_engine* e = cwmp::cwmp_new();
        cwmp::pattern_up(e, &tree);
        EXPECT_EQ(cwmp::cwmp_open_ddb(e, DDB_FILE), 0);
        return e;
    };
    cwmp::cwmp_engine* e = open();
    EXPECT_TRUE(log.has("Cannot read DDB file contents."));
    const uint8_t record[] = {7, 'k', 0};
    ASSERT_EQ(cwmp::ddb_add(&e->ddb, cwmp::CWMP_DDB_MULTIPLE_EVENT, record, sizeof record, 2), 0);
    ASSERT_EQ(cwmp::ddb_flush(&e->ddb), 0);
    EXPECT_FALSE(key("8214").empty());
    cwmp::pattern_fini(e);
    cwmp::cwmp_delete(e);

    // The file under the root goes; the keys bring the record back.
    unlink(database_path().c_str());
    log.clear();
    e = open();
    EXPECT_FALSE(log.has("Cannot read DDB file contents."));
    cwmp::ddb_entry c;
    ASSERT_NE(cwmp::ddb_begin(&e->ddb, &c), nullptr);
    EXPECT_EQ(c.type, cwmp::CWMP_DDB_MULTIPLE_EVENT);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c.data), c.length), std::string("\7k\0", 3));
    cwmp::pattern_fini(e);
    cwmp::cwmp_delete(e);
    cwmp::ddb_set_copy_functions(nullptr, nullptr);
}
