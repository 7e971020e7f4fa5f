#include "home/fernet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "home/home_fixture.hpp"
#include "home/paths.hpp"

namespace orvanta {
namespace {

using testing::HomeTest;
using testing::spit;
namespace fs = std::filesystem;

// The "generate" vector of the Fernet specification (github.com/fernet/spec).
constexpr const char* kSecret = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr const char* kToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
const std::string kIv = [] {
    std::string iv;
    for (char c = 0; c < 16; ++c) {
        iv += c;
    }
    return iv;
}();

std::string altered(std::string token, std::size_t at) {
    token[at] = token[at] == 'A' ? 'B' : 'A';
    return token;
}

TEST(Fernet, MatchesTheSpecificationVector) {
    EXPECT_EQ(fernet::encrypt("hello", kSecret, kIv, 499162800), kToken);
    EXPECT_EQ(fernet::decrypt(kToken, kSecret), "hello");
}

TEST(Fernet, RoundTripsBinaryDataOfEveryPaddingLength) {
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            data[i] = static_cast<char>(i * 7);
        }
        const std::string token = fernet::encrypt(data, kSecret);
        EXPECT_EQ(fernet::decrypt(token, kSecret), data) << size;
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
                  std::string::npos);
    }
}

// A token written piece by piece is the token of the whole data, however the pieces fall: inside a block, across
// the three bytes a base64 group encodes, across the encryptor's own pieces.
TEST(Fernet, AnEncryptorFedInPiecesWritesTheSameToken) {
    std::string data(100'003, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 31 + i / 256);
    }
    const std::string whole = fernet::encrypt(data, kSecret, kIv, 499162800);
    for (const std::size_t piece : {1u, 7u, 49'153u}) {
        std::string token;
        std::size_t writes = 0;
        fernet::Encryptor encryptor(kSecret, kIv, 499162800, [&](std::string_view text) {
            token += text;
            ++writes;
        });
        for (std::size_t at = 0; at < data.size(); at += piece) {
            encryptor.update(std::string_view(data).substr(at, piece));
        }
        encryptor.finish();
        EXPECT_EQ(token, whole) << piece;
        EXPECT_GT(writes, 1u) << "the token is handed out in pieces, not held whole";
    }
    EXPECT_EQ(fernet::decrypt(whole, kSecret), data);
    EXPECT_THROW(fernet::decrypt(altered(whole, whole.size() / 2), kSecret), fernet::InvalidToken);
    EXPECT_THROW(fernet::Encryptor("short", [](std::string_view) {}), fernet::InvalidKey);
}

TEST(Fernet, TwoTokensOfTheSameDataDiffer) {
    EXPECT_NE(fernet::encrypt("same", kSecret), fernet::encrypt("same", kSecret));
}

struct BadTokenCase {
    std::string name;
    std::string token;
    std::string key;
    friend void PrintTo(const BadTokenCase& c, std::ostream* os) { *os << c.name; }
};

class BadToken : public ::testing::TestWithParam<BadTokenCase> {};

TEST_P(BadToken, IsRefused) { EXPECT_THROW(fernet::decrypt(GetParam().token, GetParam().key), fernet::InvalidToken); }

INSTANTIATE_TEST_SUITE_P(
    Home, BadToken,
    ::testing::Values(
        BadTokenCase{"OtherKey", kToken, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
        BadTokenCase{"AlteredCiphertext", altered(kToken, 40), kSecret},
        BadTokenCase{"AlteredTag", altered(kToken, 90), kSecret},
        BadTokenCase{
            "AlteredVersion",
            "hAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==",
            kSecret},
        BadTokenCase{"Truncated", std::string(kToken).substr(0, 60), kSecret},
        BadTokenCase{"NotBase64", "not a token at all!", kSecret}, BadTokenCase{"Empty", "", kSecret}),
    [](const auto& info) { return info.param.name; });

// A token signed with the right key around a ciphertext the key does not decrypt: the tag checks, the decryption
// does not, because the ciphertext is not whole blocks or its last block does not end in valid padding.
std::string signed_token(std::string ciphertext) {
    std::string key_bytes;
    EXPECT_TRUE(fernet::base64url_decode(kSecret, key_bytes));
    std::string raw = std::string(1, '\x80') + std::string("\0\0\0\0\x1d\xc0\x9e\xb0", 8) + kIv + ciphertext;
    unsigned char tag[EVP_MAX_MD_SIZE];
    unsigned int tag_size = 0;
    HMAC(EVP_sha256(), key_bytes.data(), 16, reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), tag,
         &tag_size);
    return fernet::base64url_encode(raw + std::string(reinterpret_cast<const char*>(tag), tag_size));
}

// Encrypts whole blocks as they are, without adding padding.
std::string encrypt_unpadded(const std::string& blocks) {
    std::string key_bytes;
    EXPECT_TRUE(fernet::base64url_decode(kSecret, key_bytes));
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr,
                       reinterpret_cast<const unsigned char*>(key_bytes.data()) + 16,
                       reinterpret_cast<const unsigned char*>(kIv.data()));
    EVP_CIPHER_CTX_set_padding(context, 0);
    std::string out(blocks.size() + 16, '\0');
    int written = 0;
    int last = 0;
    EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
                      reinterpret_cast<const unsigned char*>(blocks.data()), static_cast<int>(blocks.size()));
    EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + written, &last);
    EVP_CIPHER_CTX_free(context);
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

TEST(Fernet, RefusesASignedTokenThatDoesNotDecrypt) {
    const std::string good = signed_token(encrypt_unpadded(std::string("hello") + std::string(11, '\x0b')));
    ASSERT_EQ(fernet::decrypt(good, kSecret), "hello");  // the helpers build real tokens
    EXPECT_THROW(fernet::decrypt(signed_token(encrypt_unpadded(std::string(16, 'x'))), kSecret), fernet::InvalidToken);
    EXPECT_THROW(fernet::decrypt(signed_token(encrypt_unpadded(std::string(16, 'x')).substr(0, 15)), kSecret),
                 fernet::InvalidToken);
}

TEST(Fernet, RefusesABadKey) {
    EXPECT_THROW(fernet::encrypt("x", "short"), fernet::InvalidKey);
    EXPECT_THROW(fernet::encrypt("x", "cw_0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4="), fernet::InvalidKey);
    EXPECT_THROW(fernet::decrypt(kToken, ""), fernet::InvalidKey);
}

TEST_F(HomeTest, EncryptAndDecryptAFile) {
    const fs::path file = paths::diary("p1") / "p1.diary";
    const std::string token = paths::encrypt(std::string("PK\3\4 archive", 12), kSecret);
    spit(file, token);
    EXPECT_EQ(paths::decrypt(file, kSecret), std::string("PK\3\4 archive", 12));
    EXPECT_EQ(entries("Encrypting archive").size(), 1u);
    EXPECT_EQ(entries("Decrypting file")[0].context, (Json{{"path", file.string()}}));
    EXPECT_THROW(paths::decrypt(file, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="), fernet::InvalidToken);
    EXPECT_THROW(paths::decrypt(paths::diary("p2") / "p2.diary", kSecret), fs::filesystem_error);
    EXPECT_THROW(paths::decrypt("p1.diary", kSecret), paths::PathNotAbsolute);
    spit(file, "");
    EXPECT_THROW(paths::decrypt(file, kSecret), fernet::InvalidToken);
    EXPECT_THROW(paths::decrypt(paths::diary("p1"), kSecret), fs::filesystem_error) << "a directory";
}

}  // namespace
}  // namespace orvanta
