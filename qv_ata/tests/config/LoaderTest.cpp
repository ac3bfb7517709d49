// The typed loaders of the configuration manager, one table per loader
// family: what a stored text (or an absent key) gives, whether the loader
// reports that it applied its default, and what the store holds afterwards
// (the default written back, or the stored text left as it was).
// Also: the run-time status keys, the store access and the telephone setters.
// Not here: the whole load (LoadTest.cpp).
#include "ConfigTestSupport.h"

#include <climits>

using namespace qvtest;

namespace {

// Every table in this file reuses this one key, so each row must put its own stored text, or null
// to remove the key, before it loads. Otherwise it would read the default that an earlier row's
// load wrote back.
char const* const kKey = "9100";  // a key no loader of the daemon uses

// Adds nothing to ConfigTest. It only gives these tests their own suite name.
class LoaderTest : public ConfigTest {};

// Expected store text after the call: the stored text unchanged, a written
// default, or absent.
struct After {
    char const* text;  // null: absent
};

// Null is checked through nvram_get itself, so an absent key and a key holding empty text stay
// distinct. The checks are non-fatal, so the remaining rows still run, and the caller's
// SCOPED_TRACE tells which row failed.
void expectStore(char const* expected) {
    if (expected == nullptr)
        EXPECT_EQ(nullptr, nvram_get(kKey));
    else
        EXPECT_EQ(std::string(expected), value(kKey));
}

// The loader returns true when it fell back to the default, so true does not mean "loaded". Text
// is first read as a number and only then checked against the inclusive range. "abc" reads as 0:
// with 0..4 that is accepted and the text stays, with 1..4 it is rejected and the default 2 is
// written.
TEST_F(LoaderTest, IntLoader) {
    struct Case {
        char const* name;
        // Null means the key is absent, which takes the default. Empty text is present and reads
        // as 0, so the row with default 1 still yields 0.
        char const* stored;
        int min, max, def;
        int value;
        bool applied;
        char const* after;
    } cases[] = {
        {"in range", "2", 0, 4, 0, 2, false, "2"},
        {"above range", "7", 0, 4, 0, 0, true, "0"},
        {"below range", "-1", 0, 4, 3, 3, true, "3"},
        {"absent", nullptr, 0, 4, 0, 0, true, "0"},
        {"no digits read as 0, in range", "abc", 0, 4, 0, 0, false, "abc"},
        {"no digits read as 0, out of range", "abc", 1, 4, 2, 2, true, "2"},
        {"digits then letters", "3xy", 0, 4, 0, 3, false, "3xy"},
        {"blanks and sign", "  -4", -5, 5, 0, -4, false, "  -4"},
        {"empty text", "", 0, 4, 1, 0, false, ""},
        {"beyond 32 bits", "99999999999", 0, 65535, 5, 5, true, "5"},
        {"range bounds", "65535", 0, 65535, 1812, 65535, false, "65535"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        put(kKey, c.stored);
        // A start value that no row expects, so a loader that leaves v untouched fails every row.
        int v = -12345;
        // All typed loaders share the name load, and the type of v picks the overload. Changing
        // the type of v would test another loader.
        EXPECT_EQ(c.applied, cm().load(kKey, v, c.min, c.max, c.def));
        EXPECT_EQ(c.value, v);
        expectStore(c.after);
    }
}

// The number's prefix sets the base here: "0x10" gives 16 and "010" gives 8. A minus sign wraps
// modulo 2^32, so "-1" becomes 4294967295 and passes because the maximum is UINT_MAX. The default
// is written as signed text: 4000000000 - 4294967296 = -294967296, which the same wrap turns back
// into 4000000000.
TEST_F(LoaderTest, UnsignedLoader) {
    struct Case {
        char const* name;
        char const* stored;
        unsigned min, max, def;
        unsigned value;
        bool applied;
        char const* after;
    } cases[] = {
        {"hexadecimal", "0x10", 0, 100, 5, 16, false, "0x10"},
        {"octal", "010", 0, 100, 5, 8, false, "010"},
        {"decimal", "99", 0, 100, 5, 99, false, "99"},
        {"above maximum", "101", 0, 100, 5, 5, true, "5"},
        {"zero below 1", "0", 1, UINT_MAX, 300, 300, true, "300"},
        {"hex in full range", "0x20", 1, UINT_MAX, 300, 32, false, "0x20"},
        {"negative wraps as 32 bits", "-1", 1, UINT_MAX, 300, UINT_MAX, false, "-1"},
        {"absent", nullptr, 1, UINT_MAX, 300, 300, true, "300"},
        {"default written as signed text", nullptr, 0, UINT_MAX, 4000000000U, 4000000000U, true,
         "-294967296"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        put(kKey, c.stored);
        unsigned v = 12345;
        EXPECT_EQ(c.applied, cm().load(kKey, v, c.min, c.max, c.def));
        EXPECT_EQ(c.value, v);
        expectStore(c.after);
    }
}

// Only the numbers 0 and 1 are accepted. "2" and "-1" give the default and are overwritten with
// it, while "abc" reads as 0 and so gives false even though the default is true, with the text
// left in place.
TEST_F(LoaderTest, BoolLoader) {
    struct Case {
        char const* name;
        char const* stored;
        bool def;
        bool value;
        bool applied;
        char const* after;
    } cases[] = {
        {"1", "1", true, true, false, "1"},
        {"0", "0", true, false, false, "0"},
        {"2 gives the default", "2", true, true, true, "1"},
        {"absent, default true", nullptr, true, true, true, "1"},
        {"absent, default false", nullptr, false, false, true, "0"},
        {"no digits read as 0", "abc", true, false, false, "abc"},
        {"negative", "-1", false, false, true, "0"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        put(kKey, c.stored);
        // Starts as the opposite of the expected value, so a row cannot pass unless the loader
        // really assigns v.
        bool v = !c.value;
        EXPECT_EQ(c.applied, cm().load(kKey, v, c.def));
        EXPECT_EQ(c.value, v);
        expectStore(c.after);
    }
}

// Empty text counts as a value and wins over the default; only an absent key takes it. With a null
// default the loader still reports true, but v is null and nothing is written.
TEST_F(LoaderTest, TextLoader) {
    struct Case {
        char const* name;
        char const* stored;
        char const* def;
        char const* value;  // null: none
        bool applied;
        char const* after;
    } cases[] = {
        {"present", "abc", "def", "abc", false, "abc"},
        {"present and empty is empty, not none", "", "def", "", false, ""},
        {"absent with default", nullptr, "def", "def", true, "def"},
        {"absent without default", nullptr, nullptr, nullptr, true, nullptr},
        {"newline kept", "a\nb", nullptr, "a\nb", false, "a\nb"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        put(kKey, c.stored);
        char* v = nullptr;
        EXPECT_EQ(c.applied, cm().load(kKey, v, c.def));
        if (c.value == nullptr) {
            EXPECT_EQ(nullptr, v);
        } else {
            // Non-fatal on purpose: the delete[] and the store check below still run after a
            // failure, and EXPECT_STREQ accepts a null pointer.
            EXPECT_NE(nullptr, v);
            EXPECT_STREQ(c.value, v);
        }
        // The caller owns the returned text and frees it with delete[]. This holds for the default
        // too, so the loader has to hand out a heap copy and not the literal passed as def. For
        // the row without a value, delete[] of null does nothing.
        delete[] v;
        expectStore(c.after);
    }
}

// The text is split at the first colon. A port that is absent, 0 or without digits becomes the
// default 3478. Larger numbers keep their low 16 bits: 70000 - 65536 = 4464. For "h:5070:1"
// reading stops at the second colon, giving 5070.
TEST_F(LoaderTest, HostAndPortLoaderNeverWrites) {
    struct Case {
        char const* name;
        char const* stored;
        char const* host;  // null: none
        unsigned short port;
    } cases[] = {
        {"name and port 0", "stun.example.net:0", "stun.example.net", 3478},
        {"dotted address without port", "192.0.2.7", "192.0.2.7", 3478},
        {"name and port", "stun.example.net:3479", "stun.example.net", 3479},
        {"port reduced to 16 bits", "h:70000", "h", 70000 & 0xFFFF},
        {"port without digits", "h:x", "h", 3478},
        {"second colon", "h:5070:1", "h", 5070},
        {"empty", "", "", 3478},
        {"absent", nullptr, nullptr, 3478},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        put(kKey, c.stored);
        // The whole store is compared before and after, so a write under some other key would be
        // noticed as well.
        Store before = dumpStore();
        char* host = nullptr;
        unsigned short port = 1;
        // False in every row, even where the default port is used, so a caller cannot learn from
        // the result that the default was applied.
        EXPECT_FALSE(cm().load(kKey, host, port, 3478));
        EXPECT_EQ(c.port, port);
        // An absent key leaves the host null, while empty text yields an allocated empty string.
        // Callers have to tell the two apart.
        if (c.host == nullptr) {
            EXPECT_EQ(nullptr, host);
        } else {
            EXPECT_NE(nullptr, host);
            EXPECT_STREQ(c.host, host);
        }
        delete[] host;
        EXPECT_EQ(before, dumpStore());
    }
    // An absent key leaves a host the caller already has.
    put(kKey, nullptr);
    // A local array, so the loader may neither free nor replace the pointer when the key is
    // absent. The check below compares addresses, not text. The port is still set to its default
    // in that case.
    char keep[] = "kept";
    char* host = keep;
    unsigned short port = 0;
    cm().load(kKey, host, port, 3478);
    EXPECT_EQ(keep, host);
    EXPECT_EQ(3478, port);
}

// The loaders built on the int loader with a fixed range and a conversion.
TEST_F(LoaderTest, ConvertingLoaders) {
    struct Case {
        char const* name;
        char const* stored;
        // A plain function pointer lets loaders with different result types share one table.
        // Lambdas convert to it only as long as they capture nothing, which is why the manager and
        // the flag are passed as arguments.
        int (*loadIt)(ConfigManager&, bool&);  // returns the converted value
        int value;
        bool applied;
        char const* after;
    };
    // The cast on 5060 gives the default the same 16-bit type as v. Accepted numbers are 1 to
    // 65535, so a stored 0 is replaced by the default.
    auto port16 = [](ConfigManager& m, bool& applied) {
        unsigned short v = 0;
        applied = m.load(kKey, v, static_cast<unsigned short>(5060));
        return static_cast<int>(v);
    };
    // The store holds an index while the caller gets the gain it stands for: "1" gives 6 and "5"
    // gives -4. The stored text stays the index, so a result must not be written back as if it
    // were the stored number.
    auto gain = [](ConfigManager& m, bool& applied) {
        int v = 99;
        applied = m.load(kKey, v);
        return v;
    };
    auto dtmf = [](ConfigManager& m, bool& applied) {
        SIPAccount::DTMF_METHOD v = SIPAccount::SIP_INFO;
        applied = m.load(kKey, v);
        return static_cast<int>(v);
    };
    // Two checks apply in turn. 99 and 1001 fail the range, so the default 100 is written and
    // reported. 500 passes the range but has no feature of its own, so the result is 100 while the
    // store keeps "500" and the loader reports false.
    auto feature = [](ConfigManager& m, bool& applied) {
        SIPAccount::SPECIAL_FEATURE v = SIPAccount::SF_119;
        applied = m.load(kKey, v);
        return static_cast<int>(v);
    };
    auto telUri = [](ConfigManager& m, bool& applied) {
        SIPAccount::TEL_URI v = SIPAccount::URI_TEL;
        applied = m.load(kKey, v);
        return static_cast<int>(v);
    };
    // "0", "abc" and "9" all end as LOG_LEVEL_NONE. Only the applied flag and the stored text
    // separate them: the first two are accepted as 0 and kept, while "9" is out of range and
    // replaced by "0".
    auto logLevel = [](ConfigManager& m, bool& applied) {
        LOG_PRIORITY v = INFO;
        applied = m.load(kKey, v);
        return static_cast<int>(v);
    };
    auto dns = [](ConfigManager& m, bool& applied) {
        SIPAccount::DNS_MODE v = SIPAccount::DNS_NAPTR;
        applied = m.load(kKey, v);
        return static_cast<int>(v);
    };
    auto srtp = [](ConfigManager& m, bool& applied) {
        SIPAccount::SRTP_MODE v = SIPAccount::SRTP_FORCED;
        applied = m.load(kKey, v);
        return static_cast<int>(v);
    };
    auto transport = [](ConfigManager& m, bool& applied) {
        TRANSPORT v = TRANSPORT_TLS;
        applied = m.load(kKey, v);
        return static_cast<int>(v);
    };
    auto slic = [](ConfigManager& m, bool& applied) {
        SIPAccount::SLIC_SETTING v = SIPAccount::SLIC_CHINA;
        applied = m.load(kKey, v);
        return static_cast<int>(v);
    };
    auto cid = [](ConfigManager& m, bool& applied) {
        SIPAccount::CALLER_ID_SCHEME v = SIPAccount::CALLER_ID_SCHEME_LAST;
        applied = m.load(kKey, v);
        return static_cast<int>(v);
    };
    auto language = [](ConfigManager& m, bool& applied) {
        ConfigManager::LANGUAGE v = ConfigManager::LANGUAGE_LAST;
        applied = m.load(kKey, v);
        return static_cast<int>(v);
    };
    // Declared apart from the struct because the rows name the lambdas above, which must exist
    // first.
    Case cases[] = {
        {"16-bit 0 is out of range", "0", port16, 5060, true, "5060"},
        {"16-bit maximum", "65535", port16, 65535, false, "65535"},
        {"16-bit above maximum", "65536", port16, 5060, true, "5060"},
        {"gain index 0", "0", gain, 0, false, "0"},
        {"gain index 1", "1", gain, 6, false, "1"},
        {"gain index 3", "3", gain, 2, false, "3"},
        {"gain index 5", "5", gain, -4, false, "5"},
        {"gain index 6", "6", gain, -6, false, "6"},
        {"gain index 9", "9", gain, 0, true, "0"},
        {"DTMF RFC 2833", "101", dtmf, SIPAccount::RFC_2833, false, "101"},
        {"DTMF SIP INFO", "102", dtmf, SIPAccount::SIP_INFO, false, "102"},
        {"DTMF 103", "103", dtmf, SIPAccount::IN_AUDIO, true, "100"},
        {"DTMF absent", nullptr, dtmf, SIPAccount::IN_AUDIO, true, "100"},
        {"special feature 108", "108", feature, 108, false, "108"},
        {"special feature 500 read as 100, not rewritten", "500", feature, 100, false, "500"},
        {"special feature 1001", "1001", feature, 100, true, "100"},
        {"special feature 99", "99", feature, 100, true, "100"},
        {"tel URI stored 0", "0", telUri, SIPAccount::URI_SIP, false, "0"},
        {"tel URI stored 1 is user=phone", "1", telUri, SIPAccount::URI_SIP_USER_PHONE, false, "1"},
        {"tel URI stored 2 is tel:", "2", telUri, SIPAccount::URI_TEL, false, "2"},
        {"tel URI stored 3", "3", telUri, SIPAccount::URI_SIP, true, "0"},
        {"log level 1", "1", logLevel, DEBUG, false, "1"},
        {"log level 2", "2", logLevel, INFO, false, "2"},
        {"log level 3", "3", logLevel, WARNING, false, "3"},
        {"log level 4", "4", logLevel, ERROR, false, "4"},
        {"log level 0 logs nothing", "0", logLevel, LOG_LEVEL_NONE, false, "0"},
        {"log level 9", "9", logLevel, LOG_LEVEL_NONE, true, "0"},
        {"log level without digits", "abc", logLevel, LOG_LEVEL_NONE, false, "abc"},
        {"log level absent", nullptr, logLevel, LOG_LEVEL_NONE, true, "0"},
        {"DNS mode 2", "2", dns, SIPAccount::DNS_NAPTR, false, "2"},
        {"DNS mode 3", "3", dns, SIPAccount::DNS_A, true, "0"},
        {"SRTP mode 1", "1", srtp, SIPAccount::SRTP_OPTIONAL, false, "1"},
        {"SRTP mode -1", "-1", srtp, SIPAccount::SRTP_OFF, true, "0"},
        {"transport 2", "2", transport, TRANSPORT_TLS, false, "2"},
        {"transport 3", "3", transport, TRANSPORT_UDP, true, "0"},
        {"SLIC 14", "14", slic, SIPAccount::SLIC_CHINA, false, "14"},
        {"SLIC 15", "15", slic, SIPAccount::SLIC_USA, true, "0"},
        {"caller-ID scheme 10", "10", cid, 10, false, "10"},
        {"caller-ID scheme 11", "11", cid, 0, true, "0"},
        {"language 10", "10", language, 10, false, "10"},
        {"language 11", "11", language, 0, true, "0"},
        {"language without digits", "x", language, 0, false, "x"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        put(kKey, c.stored);
        bool applied = !c.applied;
        // This call also fills applied, so it has to come before the check of the flag. The flag
        // starts out wrong so that a loader wrapper that does not set it fails.
        EXPECT_EQ(c.value, c.loadIt(cm(), applied));
        EXPECT_EQ(c.applied, applied);
        expectStore(c.after);
    }
}

// Accepted values form a set of known numbers, not a range: 99 and 104 are taken, 101 between them
// is not. Codec names are not parsed, so "pcmu" reads as 0 and matches PCMU only because 0 is its
// number.
TEST_F(LoaderTest, CodecLoader) {
    struct Case {
        char const* name;
        char const* stored;
        SDPPayload::PAYLOAD_TYPE codec;
        bool applied;
        char const* after;
    } cases[] = {
        {"0 is PCMU", "0", SDPPayload::PT_PCMU, false, "0"},
        {"8 is PCMA", "8", SDPPayload::PT_PCMA, false, "8"},
        {"104 is G726_32", "104", SDPPayload::PT_G726_32, false, "104"},
        {"99 is G729E", "99", SDPPayload::PT_G729E, false, "99"},
        {"5 is no stored number", "5", SDPPayload::PT_G729, true, "18"},
        {"101 is no stored number", "101", SDPPayload::PT_G729, true, "18"},
        {"absent", nullptr, SDPPayload::PT_G729, true, "18"},
        {"no digits read as 0", "pcmu", SDPPayload::PT_PCMU, false, "pcmu"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        put(kKey, c.stored);
        // No row expects this codec, so an untouched variable is noticed.
        SDPPayload::PAYLOAD_TYPE codec = SDPPayload::PT_H264;
        EXPECT_EQ(c.applied, cm().load(kKey, codec, SDPPayload::PT_G729));
        EXPECT_EQ(c.codec, codec);
        expectStore(c.after);
    }
    // A default without a stored number is written as 0.
    put(kKey, nullptr);
    SDPPayload::PAYLOAD_TYPE codec = SDPPayload::PT_PCMU;
    // The caller receives G722 as asked, while the store receives "0", the number the first row of
    // the table reads as PCMU.
    EXPECT_TRUE(cm().load(kKey, codec, SDPPayload::PT_G722));
    EXPECT_EQ(SDPPayload::PT_G722, codec);
    expectStore("0");
}

TEST_F(LoaderTest, LoadersNeverCommit) {
    // Compared with its own earlier value and not with 0, because other tests in the same process
    // may have raised the count.
    unsigned long before = nvram_commit_count();
    int i = 0;
    bool b = false;
    char* t = nullptr;
    cm().load("9101", i, 1, 2, 1);
    cm().load("9102", b, true);
    cm().load("9103", t, "x");
    delete[] t;
    EXPECT_EQ(before, nvram_commit_count());
}

// Run-time status keys: written in memory only, readable with and without
// the colon, also by another process, and never committed.
TEST_F(LoaderTest, StatusKeys) {
    unsigned long before = nvram_commit_count();
    // The first argument is the port and the last selects the key: port 3 gives 4904 for 0 and
    // 4924 for 1. The three calls after these two, with selector 2 and ports 16 and -1, must be
    // ignored without writing.
    cm().set(3, "Off Hook", 0);
    cm().set(3, "Registered", 1);
    cm().set(3, "Other", 2);
    cm().set(16, "Off Hook", 0);
    cm().set(-1, "Off Hook", 0);
    EXPECT_EQ("Off Hook", value(":4904"));
    // Both spellings reach the same entry: the key is kept once, as the size check below confirms.
    EXPECT_EQ("Off Hook", value("4904"));
    EXPECT_EQ("Registered", value("4924"));
    EXPECT_EQ(before, nvram_commit_count());
    Store store = dumpStore();
    // This count also relies on the test starting with an empty store.
    EXPECT_EQ(2u, store.size()) << "only the two status keys were written";

    // A second process reads the key without the colon.
    std::string out;
    // Fatal, because the output means nothing if the tool failed. Running a separate process shows
    // that the status text is visible outside the memory of this one, although nothing was
    // committed.
    ASSERT_EQ(0, run({std::string(QV_BINARY_DIR) + "/tools/nvram/nvram", "get", "4904"}, &out));
    EXPECT_EQ("Off Hook\n", out);

    // A commit of other keys leaves the status keys out of the store file.
    cm().set("9104", "x", true);
    // The last argument of this set overload asks for a commit, and exactly one must follow.
    EXPECT_EQ(before + 1, nvram_commit_count());
    std::string file = readFile(nvram_store_file());
    // Shows that the commit really reached the file, which gives the two absence checks below
    // their meaning.
    EXPECT_NE(std::string::npos, file.find("9104=x"));
    EXPECT_EQ(std::string::npos, file.find("4904"));
    EXPECT_EQ(std::string::npos, file.find("Off Hook"));
}

TEST_F(LoaderTest, StoreAccess) {
    unsigned long before = nvram_commit_count();
    // The number is stored as decimal text, and false leaves it uncommitted though it can be read
    // back at once.
    cm().set("9105", -42, false);
    EXPECT_STREQ("-42", cm().get("9105"));
    EXPECT_EQ(before, nvram_commit_count());
    cm().set("9106", "text", true);
    EXPECT_EQ(before + 1, nvram_commit_count());
    EXPECT_EQ(nullptr, cm().get("9107"));

    // Erasing empties the store and commits once by itself, so no further commit is needed from
    // the caller.
    cm().eraseNVRam();
    EXPECT_EQ(before + 2, nvram_commit_count());
    EXPECT_TRUE(dumpStore().empty());
}

// The star-code setters store the key, update the port's own record and
// commit; a null forward target removes the key.
TEST_F(LoaderTest, TelephoneSetters) {
    provision();
    // Both keys must be stored before cm().load(), which builds the group from them.
    put("4301", "1");  // port 1 is a member of port 0's hunting group
    put("4300", "1");
    cm().load();
    SIPAccount* port1 = cm().getSIPAccountByIndex(1);
    SIPAccount* leader = cm().getSIPAccountByIndex(0);
    // By index, port 1 has its own record; by port, the lookup yields the group leader's. This
    // check is fatal because, without the grouping, the later checks that the leader stays
    // unchanged would prove nothing.
    ASSERT_EQ(leader, cm().getSIPAccountByPort(1));

    // Row order matters: the "replaced" and "removed" rows act on what the row before them stored.
    // An empty target is a value that is stored as such, and only null removes the key.
    struct Case {
        char const* name;
        void (*act)(ConfigManager&);
        char const* key;
        char const* stored;  // null: absent
        char const* (*field)(SIPAccount const&);
    } cases[] = {
        {"forward", [](ConfigManager& m) { m.setForward(1, "1002"); }, "forward_1", "1002",
         [](SIPAccount const& a) { return a.getForward(); }},
        {"forward replaced", [](ConfigManager& m) { m.setForward(1, "1003"); }, "forward_1",
         "1003", [](SIPAccount const& a) { return a.getForward(); }},
        {"forward removed", [](ConfigManager& m) { m.setForward(1, nullptr); }, "forward_1",
         nullptr, [](SIPAccount const& a) { return a.getForward(); }},
        {"busy forward", [](ConfigManager& m) { m.setBusyForward(1, "2000"); },
         "busyForward_1", "2000", [](SIPAccount const& a) { return a.getBusyForward(); }},
        {"busy forward removed", [](ConfigManager& m) { m.setBusyForward(1, nullptr); },
         "busyForward_1", nullptr, [](SIPAccount const& a) { return a.getBusyForward(); }},
        {"delayed forward", [](ConfigManager& m) { m.setDelayedForward(1, "3000"); },
         "delayedForward_1", "3000",
         [](SIPAccount const& a) { return a.getDelayedForward(); }},
        {"delayed forward empty", [](ConfigManager& m) { m.setDelayedForward(1, ""); },
         "delayedForward_1", "", [](SIPAccount const& a) { return a.getDelayedForward(); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned long before = nvram_commit_count();
        c.act(cm());
        EXPECT_EQ(before + 1, nvram_commit_count());
        // Fetched after the setter has run, so that it is the record's current text and not a
        // pointer from before the change.
        char const* f = c.field(*port1);
        if (c.stored == nullptr) {
            EXPECT_EQ(nullptr, nvram_get(c.key));
            EXPECT_EQ(nullptr, f);
        } else {
            EXPECT_EQ(c.stored, value(c.key));
            ASSERT_NE(nullptr, f);
            EXPECT_STREQ(c.stored, f);
        }
        // A setter that looked the record up by port would change the leader instead, and this
        // check would catch it.
        EXPECT_EQ(nullptr, c.field(*leader));
        // Committed: the store file holds the key (or no longer holds it).
        std::string file = readFile(nvram_store_file());
        // The leading newline ties the match to the start of a line, so a longer key ending in the
        // same name cannot match. It also means that the key must not be on the first line of the
        // file.
        EXPECT_EQ(c.stored != nullptr, file.find(std::string("\n") + c.key + "=") != std::string::npos);
    }

    unsigned long before = nvram_commit_count();
    cm().setDND(1, true);
    EXPECT_EQ("1", value("dnd_1"));
    EXPECT_TRUE(port1->getDND());
    EXPECT_FALSE(leader->getDND()) << "the port's own record, not the leader's";
    // Switching off stores "0" and keeps the key, unlike a null forward target. Each of the two
    // calls commits once, hence the + 2 below.
    cm().setDND(1, false);
    EXPECT_EQ("0", value("dnd_1"));
    EXPECT_FALSE(port1->getDND());
    EXPECT_EQ(before + 2, nvram_commit_count());
}

}  // namespace
