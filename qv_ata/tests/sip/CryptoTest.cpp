// Packet scrambler: the XOR rule with its odd-length exception, the copy
// forms, the selector, the empty second variant, and the key setting.
#include "Crypto.h"
#include "Crypto_VERDA.h"
#include "Crypto_VERDAv11.h"
#include "TestRoot.h"
#include "nvram.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

// The two key bytes differ, so a swap of the even and odd positions shows up in the expected
// results.
const unsigned char EVEN = 0x5a;
const unsigned char ODD = 0xc3;

TEST(Scrambler, XorRuleAndItsOddLengthException)
{
    // Bytes at even indexes are XORed with the first key byte and those at odd indexes with the
    // second. An unpaired last byte takes the odd key instead, unless it is 0, which takes the
    // even key.
    Crypto_VERDA c(EVEN, ODD);
    struct Case {
        char const* name;
        std::vector<unsigned char> in;
        std::vector<unsigned char> once;
        // Differs from the input only for a trailing 0 at odd length: 0x00 becomes 0x5a, which is
        // no longer 0, so the second pass XORs it with 0xc3 and leaves 0x99.
        std::vector<unsigned char> twice;
    };
    Case cases[] = {
        {"empty", {}, {}, {}},
        {"two bytes", {0x01, 0x02}, {0x01 ^ EVEN, 0x02 ^ ODD}, {0x01, 0x02}},
        {"odd, last not 0", {0x10, 0x20, 0x30}, {0x10 ^ EVEN, 0x20 ^ ODD, 0x30 ^ ODD}, {0x10, 0x20, 0x30}},
        {"odd, last 0", {0x10, 0x20, 0x00}, {0x10 ^ EVEN, 0x20 ^ ODD, EVEN}, {0x10, 0x20, EVEN ^ ODD}},
        {"one byte", {0x7f}, {0x7f ^ ODD}, {0x7f}},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<unsigned char> b = k.in;
        EXPECT_TRUE(c.encrypt(b.data(), static_cast<unsigned>(b.size())));
        EXPECT_EQ(k.once, b);
        EXPECT_TRUE(c.decrypt(b.data(), static_cast<unsigned>(b.size())));
        EXPECT_EQ(k.twice, b);
    }
}

TEST(Scrambler, CopyFormsAndSelector)
{
    std::unique_ptr<Crypto> none(Crypto::getInstance(static_cast<Crypto::CRYPTO_ALGO>(2)));
    EXPECT_EQ(nullptr, none);

    Crypto_VERDA c(EVEN, ODD);
    unsigned char src[4] = {1, 2, 3, 4};
    unsigned char dst[4] = {0, 0, 0, 0};
    // A start value other than 4 proves that the call writes the length.
    unsigned out = 99;
    EXPECT_TRUE(c.encrypt(src, 4, dst, out));
    EXPECT_EQ(4u, out);
    EXPECT_EQ(1, src[0]);
    EXPECT_EQ(1 ^ EVEN, dst[0]);
    EXPECT_EQ(4 ^ ODD, dst[3]);
    unsigned char back[4];
    EXPECT_TRUE(c.decrypt(dst, 4, back, out));
    EXPECT_EQ(0, memcmp(src, back, 4));

    std::unique_ptr<Crypto> v11(Crypto::getInstance(Crypto::CRYPTO_VERDA_V11));
    ASSERT_NE(nullptr, v11);
    unsigned char b[3] = {7, 8, 9};
    EXPECT_FALSE(v11->encrypt(b, 3));
    EXPECT_FALSE(v11->decrypt(b, 3));
    EXPECT_EQ(7, b[0]);
    unsigned char d[3] = {0, 0, 0};
    // Encrypting reports success yet writes neither length nor output, so 42 and the zeros must
    // survive.
    out = 42;
    EXPECT_TRUE(v11->encrypt(static_cast<unsigned char const*>(b), 3, d, out));
    EXPECT_EQ(42u, out);
    EXPECT_EQ(0, d[0]);
    EXPECT_FALSE(v11->decrypt(b, 3, d, out));  // the base's copy, then false
    EXPECT_EQ(0u, out);
    EXPECT_EQ(7, d[0]);
    // On the concrete type with a const source, decrypt also returns true and writes nothing,
    // unlike the call through the base pointer above.
    Crypto_VERDAv11 direct;
    unsigned char e[3] = {0, 0, 0};
    out = 42;
    EXPECT_TRUE(direct.decrypt(static_cast<unsigned char const*>(b), 3, e, out));
    EXPECT_EQ(42u, out);
    EXPECT_EQ(0, e[0]);
}

TEST(Scrambler, KeyComesFromTheSetting)
{
    unsigned char even = 0;
    unsigned char odd = 0;
    EXPECT_TRUE(Crypto_VERDA::parseKey("5aC3", even, odd));
    EXPECT_EQ(0x5a, even);
    EXPECT_EQ(0xc3, odd);
    // Rejected are lengths other than four digits, and four characters that include a non-hex
    // letter or a space.
    for (char const* bad : {"", "5a", "5ac", "5ac3f", "zz00", "5a c"})
        EXPECT_FALSE(Crypto_VERDA::parseKey(bad, even, odd)) << bad;

    // Set before the object is created; the first two digits give the even key, 0xa5, the last two
    // the odd key, 0x5a.
    nvram_set(Crypto_VERDA::KEY_NAME, "a55a");
    std::unique_ptr<Crypto> c(Crypto::getInstance(Crypto::CRYPTO_VERDA));
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(0xa5, static_cast<Crypto_VERDA*>(c.get())->getEvenKey());
    EXPECT_EQ(0x5a, static_cast<Crypto_VERDA*>(c.get())->getOddKey());

    nvram_unset(Crypto_VERDA::KEY_NAME);
    Crypto_VERDA unset;
    unsigned char b[2] = {1, 2};
    unset.encrypt(b, 2);  // no key: nothing changes (and an error was logged)
    EXPECT_EQ(1, b[0]);
    EXPECT_EQ(2, b[1]);
}

} // namespace
