// Store file text: round trips of awkward values, refusal of damaged files,
// hand-written factory files. Not covered here: reading and writing the
// files themselves (NvramStoreTest).
#include "NvramFormat.h"

#include <gtest/gtest.h>

using qvnvram::KeyValues;

namespace {

std::string allBytes()
{
    std::string v;
    for (int i = 0; i < 65536; ++i)
        v += static_cast<char>(1 + i % 255);
    return v;
}

TEST(NvramFormat, RoundTripsAwkwardValues)
{
    const KeyValues entries = {
        {"100", "plain"},
        {"101", ""},
        {"102", "a=b=c"},
        {"103", "-----BEGIN PRIVATE KEY-----\nMIIB\nVQ==\n-----END PRIVATE KEY-----\n"},
        {"104", "back\\slash and a literal \\n"},
        {"105", "\r\n\r"},
        {"106", "ends with a backslash\\"},
        {"#end 1", "key that looks like a marker"},
        {"wan_device", " spaces \t and tabs "},
        {"big", allBytes()},
    };
    std::string text = qvnvram::formatStore(entries, 7);
    KeyValues back;
    unsigned long commits = 0;
    std::string why;
    ASSERT_TRUE(qvnvram::parseStore(text, back, &commits, &why)) << why;
    EXPECT_EQ(commits, 7u);
    ASSERT_EQ(back.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].first);
        EXPECT_EQ(back[i], entries[i]);
    }
}

TEST(NvramFormat, RefusesDamagedText)
{
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"torn: no end line", "#qvnvram 1 2\na=1\nb=2\n"},
        {"torn in a line", "#qvnvram 1 2\na=1\nb"},
        {"end counts more", "#qvnvram 1 2\na=1\n#end 2\n"},
        {"end counts fewer", "#qvnvram 1 2\na=1\nb=2\n#end 1\n"},
        {"text after the end", "#qvnvram 1 2\na=1\n#end 1\nb=2\n"},
        {"line without =", "a=1\ngarbage\n"},
        {"empty key", "=1\n"},
        {"bad end number", "#qvnvram 1 2\n#end x\n"},
        {"bad first line", "#qvnvram 1 x\n#end 0\n"},
        {"NUL byte", std::string("a=1\0\n", 5)},
        {"value too long", "a=" + std::string(65537, 'x') + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyValues out = {{"stale", "x"}};
        std::string why;
        EXPECT_FALSE(qvnvram::parseStore(c.text, out, nullptr, &why));
        EXPECT_TRUE(out.empty());
        EXPECT_FALSE(why.empty());
    }
}

TEST(NvramFormat, ReadsHandWrittenFiles)
{
    std::string text = "cert_key=-----BEGIN KEY-----\\nAAAA\\n-----END KEY-----\\n\r\n"
                       "\n"
                       "a=1\r\n"
                       "a=2\n"
                       "odd=\\q stays";
    KeyValues out;
    unsigned long commits = 9;
    std::string why;
    ASSERT_TRUE(qvnvram::parseStore(text, out, &commits, &why)) << why;
    EXPECT_EQ(commits, 0u);
    const KeyValues expected = {
        {"cert_key", "-----BEGIN KEY-----\nAAAA\n-----END KEY-----\n"},
        {"a", "2"},
        {"odd", "\\q stays"},
    };
    EXPECT_EQ(out, expected);
    // An empty store file is a valid empty store.
    EXPECT_TRUE(qvnvram::parseStore(qvnvram::formatStore({}, 0), out, &commits, &why));
    EXPECT_TRUE(out.empty());
}

TEST(NvramFormat, KeyRules)
{
    struct Case {
        std::string key;
        bool ok;
    };
    const Case cases[] = {
        {"100", true},         {":4901", true},       {"::x", true},
        {"", false},           {":", false},          {"a=b", false},
        {"a\nb", false},       {"a\rb", false},       {std::string(255, 'k'), true},
        {std::string(256, 'k'), false},               {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(qvnvram::validKey(c.key), c.ok);
    }
}

} // namespace
