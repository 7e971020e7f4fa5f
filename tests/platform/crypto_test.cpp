#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <set>

namespace orvanta {
namespace {

TEST(DeriveKey, IsPbkdf2Sha256With480000RoundsAsAFernetKey) {
    // Computed independently: PBKDF2-HMAC-SHA256 of the phrase salted with the id, 480000 rounds, URL-safe base64.
    const std::string key = crypto::derive_key("abandon ability able", "6f1c0e1a-0000-4000-8000-000000000001");
    EXPECT_EQ(key, "DI_TEaRqpJ4F-RtwYkUz9kr3Yjpho_Jpj3xlHm3rjFw=");
    EXPECT_EQ(key.size(), 44u);
}

TEST(DeriveKey, DependsOnSecretAndSalt) {
    const std::string key = crypto::derive_key("one phrase", "id-1");
    EXPECT_EQ(crypto::derive_key("one phrase", "id-1"), key);
    EXPECT_NE(crypto::derive_key("one phrase", "id-2"), key);
    EXPECT_NE(crypto::derive_key("one phrasf", "id-1"), key);
}

struct DigestCase {
    std::string name;
    std::string input;
    std::string sha256;
};

class Sha256 : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Sha256, IsLowerCaseHex) { EXPECT_EQ(crypto::sha256(GetParam().input), GetParam().sha256); }

INSTANTIATE_TEST_SUITE_P(
    Crypto, Sha256,
    ::testing::Values(DigestCase{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                      DigestCase{"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                      DigestCase{"Utf8", "snowman \xE2\x98\x83",
                                 "06ab2a8c60adfdefc20e9f26ac58a9151eb716c8c3d34b8cf034ae1a00b0a20a"},
                      DigestCase{"BinaryWithNul", std::string("a\0b", 3),
                                 "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"}),
    [](const auto& info) { return info.param.name; });

TEST(Sha256OfValues, TextIsHashedAsItsBytesOtherValuesAsTheirJsonText) {
    EXPECT_EQ(crypto::sha256_value(Json("abc")), crypto::sha256(std::string_view("abc")));
    EXPECT_EQ(crypto::sha256_value(Json(42)), crypto::sha256(std::string_view("42")));
}

TEST(GenerateUniqueId, IsTheFirstSixHexDigitsOfSha256) {
    EXPECT_EQ(crypto::generate_unique_id("abc"), "ba7816");
    EXPECT_EQ(crypto::generate_unique_id(""), "e3b0c4");
}

TEST(HmacSha1, MatchesPublishedVectorsInStandardBase64) {
    // RFC 2202, test case 2.
    EXPECT_EQ(crypto::hmac_sha1("what do ya want for nothing?", "Jefe"), "7/zfauXrL6LSdBbV8YTfnCWafHk=");
    // The OAuth 1.0 specification's signing example.
    EXPECT_EQ(crypto::hmac_sha1("GET&http%3A%2F%2Fphotos.example.net%2Fphotos&file%3Dvacation.jpg%26oauth_consumer_"
                                "key%3Ddpf43f3p2l4k3l03%26oauth_nonce%3Dkllo9940pd9333jh%26oauth_signature_method%"
                                "3DHMAC-SHA1%26oauth_timestamp%3D1191242096%26oauth_token%3Dnnch734d00sl2jdk%26oauth_"
                                "version%3D1.0%26size%3Doriginal",
                                "kd94hf93k423kf44&pfkkdhi9sl3r4s00"),
              "tR3+Ty81lMeYAr/Fid0kMTYa/WM=");
}

TEST(Base64, PadsEveryRemainder) {
    EXPECT_EQ(crypto::base64_encode(""), "");
    EXPECT_EQ(crypto::base64_encode("f"), "Zg==");
    EXPECT_EQ(crypto::base64_encode("fo"), "Zm8=");
    EXPECT_EQ(crypto::base64_encode("foo"), "Zm9v");
    EXPECT_EQ(crypto::base64_encode("\xFB\xFF"), "+/8=");
}

TEST(Random, DrawsStayBelowTheBoundAndCoverIt) {
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::uint32_t draw = crypto::random_below(6);
        ASSERT_LT(draw, 6u);
        seen.insert(draw);
    }
    EXPECT_EQ(seen.size(), 6u);
    EXPECT_EQ(crypto::random_below(1), 0u);
    EXPECT_THROW(crypto::random_below(0), std::invalid_argument);
    EXPECT_EQ(crypto::random_bytes(33).size(), 33u);
    EXPECT_NE(crypto::random_bytes(16), crypto::random_bytes(16));
}

}  // namespace
}  // namespace orvanta
