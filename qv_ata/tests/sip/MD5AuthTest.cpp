// Digest arithmetic (RFC 2617).
//
// Covers: the RFC's own example (qop auth), MD5-sess in its spellings (the
// session key made from the raw first digest), the plain spellings, qop
// auth-int over an empty body, no qop, an empty qop text, leading zero bytes
// in the hexadecimal form, the client nonce format. Expected values were
// computed independently (Python hashlib).
#include "MD5Auth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

char const* const c_realm = "testrealm@host.com";
char const* const c_nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
char const* const c_cnonce = "0a4f113b";
char const* const c_plainHa1 = "939e7578ed9e3c518a452acee763bce9";
char const* const c_sessHa1 = "71f45625a6e5fcdd072ce44e8e101a01";

TEST(MD5Auth, Rfc2617Example)
{
    MD5Auth auth("Mufasa", "Circle Of Life");
    char ha1[33], response[33];
    auth.digestCalcHA1("MD5", c_realm, c_nonce, c_cnonce, ha1);
    EXPECT_STREQ(c_plainHa1, ha1);
    char noEntity[33] = "";
    auth.digestCalcResponse(ha1, c_nonce, "00000001", c_cnonce, "auth", "GET", "/dir/index.html", noEntity,
                            response);
    EXPECT_STREQ("6629fae49393a05397450978507c4ef1", response);
}

TEST(MD5Auth, AlgorithmSpellings)
{
    MD5Auth auth("Mufasa", "Circle Of Life");
    struct Case {
        char const* algorithm;
        char const* ha1;
    } cases[] = {
        {"MD5-sess", c_sessHa1}, {"md5-sess", c_sessHa1}, {"\"MD5-sess\"", c_sessHa1},
        {"MD5", c_plainHa1},     {"\"MD5\"", c_plainHa1}, {nullptr, c_plainHa1},
        {"MD5-sessx", c_plainHa1}, {"\"MD5-sess", c_plainHa1}, {"SHA-256", c_plainHa1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.algorithm ? c.algorithm : "(none)");
        char ha1[33];
        auth.digestCalcHA1(c.algorithm, c_realm, c_nonce, c_cnonce, ha1);
        EXPECT_STREQ(c.ha1, ha1);
    }
    char ha1[33], response[33], noEntity[33] = "";
    auth.digestCalcHA1("MD5-sess", c_realm, c_nonce, c_cnonce, ha1);
    auth.digestCalcResponse(ha1, c_nonce, "00000001", c_cnonce, "auth", "GET", "/dir/index.html", noEntity,
                            response);
    EXPECT_STREQ("68c13aa36c0e5ab2e1e1e684dacc873b", response);
}

TEST(MD5Auth, QopVariants)
{
    MD5Auth auth("Mufasa", "Circle Of Life");
    char ha1[33], hEntity[33], response[33];
    auth.digestCalcHA1(nullptr, c_realm, c_nonce, c_cnonce, ha1);

    // auth-int of a request without a body: H of zero bytes enters HA2.
    auth.digestCalcHEntity(nullptr, 0, hEntity);
    EXPECT_STREQ("d41d8cd98f00b204e9800998ecf8427e", hEntity);
    auth.digestCalcHEntity(reinterpret_cast<unsigned char const*>("ignored"), 0, hEntity);
    EXPECT_STREQ("d41d8cd98f00b204e9800998ecf8427e", hEntity);
    auth.digestCalcResponse(ha1, c_nonce, "00000001", c_cnonce, "auth-int", "INVITE", "sip:bob@example.com",
                            hEntity, response);
    EXPECT_STREQ("0b1b215b76a4e1cad9a903e04951f6ed", response);

    // No qop: HA1, nonce and HA2 only; count and client nonce do not enter.
    auth.digestCalcResponse(ha1, c_nonce, "00000001", c_cnonce, nullptr, "REGISTER", "sip:example.com",
                            hEntity, response);
    EXPECT_STREQ("b3d89c8a04faf47cea816f4db31abd88", response);
    auth.digestCalcResponse(ha1, c_nonce, nullptr, nullptr, nullptr, "REGISTER", "sip:example.com", nullptr,
                            response);
    EXPECT_STREQ("b3d89c8a04faf47cea816f4db31abd88", response);

    // An empty qop text counts as given.
    auth.digestCalcResponse(ha1, c_nonce, "00000001", c_cnonce, "", "INVITE", "sip:x", hEntity, response);
    EXPECT_STREQ("fbc25df35d9da767826eef490c91eac8", response);
}

TEST(MD5Auth, HexFormKeepsLeadingZeros)
{
    MD5Auth auth("u", "p");
    char hex[33];
    // MD5("168") begins with a zero byte.
    auth.digestCalcHEntity(reinterpret_cast<unsigned char const*>("168"), 3, hex);
    EXPECT_STREQ("006f52e9102a8d3be2fe5614f42ba989", hex);
    EXPECT_EQ(32u, strlen(hex));

    char digest[16];
    for (int i = 0; i < 16; ++i)
        digest[i] = static_cast<char>(i * 17);
    MD5Auth::cvtHex(digest, hex);
    EXPECT_STREQ("00112233445566778899aabbccddeeff", hex);
}

TEST(MD5Auth, ClientNonceFormat)
{
    for (int i = 0; i < 20; ++i) {
        char cnonce[16];
        memset(cnonce, 'z', sizeof(cnonce));
        MD5Auth::newCnonce(cnonce);
        std::string s(cnonce);
        ASSERT_EQ(8u, s.size()) << s;
        EXPECT_EQ(std::string::npos, s.find_first_not_of("0123456789")) << s;
        EXPECT_LT(std::stoul(s), 16777215ul);
    }
}

} // namespace
