#include "home/fernet.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <utility>

namespace orvanta::fernet {
namespace {

constexpr std::size_t kHeader = 1 + 8 + 16;  // version, timestamp, IV
constexpr std::size_t kBlock = 16;
constexpr std::size_t kTag = 32;
constexpr unsigned char kVersion = 0x80;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Tokens are processed in pieces of this many bytes of data (4/3 as many characters of text), so that nothing the
// size of a whole diary is held twice.
constexpr std::size_t kPiece = 48 * 1024;

// The value of each base64url character; -1 for any other byte.
constexpr std::array<signed char, 256> kSextets = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    for (int i = 0; i < 64; ++i) {
        values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
    return values;
}();

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct Key {
    std::array<unsigned char, 16> signing{};
    std::array<unsigned char, 16> encryption{};
};

Key split_key(std::string_view text) {
    std::string bytes;
    if (!base64url_decode(text, bytes) || bytes.size() != 32) {
        throw InvalidKey();
    }
    Key key;
    std::copy(bytes.begin(), bytes.begin() + 16, key.signing.begin());
    std::copy(bytes.begin() + 16, bytes.end(), key.encryption.begin());
    return key;
}

// HMAC-SHA256 over data given piece by piece.
class Mac {
public:
    explicit Mac(const Key& key) {
        std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
        context_.reset(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        if (!context_ || EVP_MAC_init(context_.get(), key.signing.data(), key.signing.size(), params) != 1) {
            throw std::runtime_error("HMAC-SHA256 initialisation failed");
        }
    }

    void update(const unsigned char* data, std::size_t size) {
        if (size > 0 && EVP_MAC_update(context_.get(), data, size) != 1) {
            throw std::runtime_error("HMAC-SHA256 failed");
        }
    }

    std::array<unsigned char, kTag> tag() {
        std::array<unsigned char, kTag> tag{};
        std::size_t length = 0;
        if (EVP_MAC_final(context_.get(), tag.data(), &length, tag.size()) != 1 || length != kTag) {
            throw std::runtime_error("HMAC-SHA256 failed");
        }
        return tag;
    }

private:
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context_{nullptr, &EVP_MAC_CTX_free};
};

// AES-128-CBC with PKCS7 padding over data given piece by piece.
class Cipher {
public:
    Cipher(bool encrypting, const Key& key, const unsigned char* iv) {
        if (!context_ || EVP_CipherInit_ex(context_.get(), EVP_aes_128_cbc(), nullptr, key.encryption.data(), iv,
                                           encrypting ? 1 : 0) != 1) {
            throw std::runtime_error("AES-128-CBC initialisation failed");
        }
    }

    // Writes at most `size` + 16 bytes to `out`; returns how many.
    std::size_t update(const unsigned char* in, std::size_t size, unsigned char* out) {
        int written = 0;
        if (size > 0 && EVP_CipherUpdate(context_.get(), out, &written, in, static_cast<int>(size)) != 1) {
            throw std::runtime_error("AES-128-CBC failed");
        }
        return static_cast<std::size_t>(written);
    }

    // Writes the last block (at most 16 bytes); false when decrypting finds the padding wrong.
    bool finish(unsigned char* out, std::size_t& written) {
        int last = 0;
        if (EVP_CipherFinal_ex(context_.get(), out, &last) != 1) {
            return false;
        }
        written = static_cast<std::size_t>(last);
        return true;
    }

private:
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context_{EVP_CIPHER_CTX_new(),
                                                                             &EVP_CIPHER_CTX_free};
};

// Encodes `size` bytes (a multiple of 3) as base64url text at `out`.
void encode_groups(const unsigned char* in, std::size_t size, char* out) {
    for (std::size_t i = 0; i < size; i += 3, out += 4) {
        const std::uint32_t n = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        out[0] = kAlphabet[(n >> 18) & 63];
        out[1] = kAlphabet[(n >> 12) & 63];
        out[2] = kAlphabet[(n >> 6) & 63];
        out[3] = kAlphabet[n & 63];
    }
}

// Encodes the last 1 or 2 bytes as one padded group.
void encode_tail(const unsigned char* in, std::size_t size, char* out) {
    std::uint32_t n = std::uint32_t(in[0]) << 16;
    if (size == 2) {
        n |= std::uint32_t(in[1]) << 8;
    }
    out[0] = kAlphabet[(n >> 18) & 63];
    out[1] = kAlphabet[(n >> 12) & 63];
    out[2] = size == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out[3] = '=';
}

// Decodes text without padding (a multiple of 4 characters) to 3/4 as many bytes at `out`; false on any character
// outside the alphabet.
bool decode_groups(std::string_view text, unsigned char* out) {
    const auto* in = bytes_of(text);
    for (std::size_t i = 0; i < text.size(); i += 4, out += 3) {
        const int a = kSextets[in[i]];
        const int b = kSextets[in[i + 1]];
        const int c = kSextets[in[i + 2]];
        const int d = kSextets[in[i + 3]];
        if ((a | b | c | d) < 0) {
            return false;
        }
        const std::uint32_t n = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | d;
        out[0] = static_cast<unsigned char>(n >> 16);
        out[1] = static_cast<unsigned char>(n >> 8);
        out[2] = static_cast<unsigned char>(n);
    }
    return true;
}

// How many '=' end the text (a multiple of 4 characters): 0, 1 or 2; -1 when padding stands where it may not.
int padding_of(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    const std::string_view last = text.substr(text.size() - 4);
    const int padding = last[3] != '=' ? 0 : last[2] != '=' ? 1 : 2;
    return last.substr(0, 4 - padding).find('=') == std::string_view::npos ? padding : -1;
}

// Decodes the text's last group, whose padding is `padding`, to 3 - `padding` bytes at `out`.
bool decode_last(std::string_view group, int padding, unsigned char* out) {
    char full[4] = {group[0], group[1], 'A', 'A'};
    std::copy(group.begin(), group.end() - padding, full);
    unsigned char bytes[3];
    if (!decode_groups(std::string_view(full, 4), bytes)) {
        return false;
    }
    std::copy(bytes, bytes + 3 - padding, out);
    return true;
}

// Takes raw token bytes and hands their base64url text to the sink in pieces.
class TextWriter {
public:
    explicit TextWriter(TokenSink sink) : sink_(std::move(sink)) { text_.reserve(kPiece / 3 * 4 + 4); }

    void put(const unsigned char* data, std::size_t size) {
        while (size > 0 && carried_ > 0 && carried_ < 3) {
            carry_[carried_++] = *data++;
            --size;
        }
        if (carried_ == 3) {
            append_groups(carry_.data(), 3);
            carried_ = 0;
        }
        while (size >= 3) {
            const std::size_t whole = std::min(size / 3 * 3, kPiece);
            append_groups(data, whole);
            data += whole;
            size -= whole;
        }
        std::copy(data, data + size, carry_.data() + carried_);
        carried_ += size;
    }

    void close() {
        if (carried_ > 0) {
            text_.resize(text_.size() + 4);
            encode_tail(carry_.data(), carried_, text_.data() + text_.size() - 4);
            carried_ = 0;
        }
        flush();
    }

private:
    void append_groups(const unsigned char* data, std::size_t size) {
        const std::size_t at = text_.size();
        text_.resize(at + size / 3 * 4);
        encode_groups(data, size, text_.data() + at);
        if (text_.size() >= kPiece) {
            flush();
        }
    }

    void flush() {
        if (!text_.empty()) {
            sink_(text_);
            text_.clear();
        }
    }

    TokenSink sink_;
    std::string text_;
    std::array<unsigned char, 3> carry_{};
    std::size_t carried_ = 0;
};

std::string_view strip(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

std::string random_iv() {
    std::string iv(16, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), static_cast<int>(iv.size())) != 1) {
        throw std::runtime_error("no secure random bytes for the Fernet IV");
    }
    return iv;
}

// Routes the decoded bytes of a token by their place in it: the header, the ciphertext (signed and decrypted as it
// arrives) and the tag. Nothing decrypted is given out before the tag has been checked.
class TokenReader {
public:
    TokenReader(const Key& key, std::size_t size) : key_(key), size_(size), mac_(key) {
        data_.resize(size - kHeader - kTag);
    }

    void take(const unsigned char* in, std::size_t size) {
        while (size > 0) {
            std::size_t n = 0;
            if (at_ < kHeader) {
                n = std::min(size, kHeader - at_);
                std::copy(in, in + n, header_.begin() + static_cast<std::ptrdiff_t>(at_));
                if (at_ + n == kHeader) {
                    begin();
                }
            } else if (at_ < size_ - kTag) {
                n = std::min(size, size_ - kTag - at_);
                mac_.update(in, n);
                written_ += cipher_->update(in, n, reinterpret_cast<unsigned char*>(data_.data()) + written_);
            } else {
                n = std::min(size, size_ - at_);
                std::copy(in, in + n, tag_.begin() + static_cast<std::ptrdiff_t>(at_ - (size_ - kTag)));
            }
            at_ += n;
            in += n;
            size -= n;
        }
    }

    std::string finish() {
        const auto expected = mac_.tag();
        if (CRYPTO_memcmp(expected.data(), tag_.data(), kTag) != 0) {
            throw InvalidToken();
        }
        std::size_t last = 0;
        if (!cipher_->finish(reinterpret_cast<unsigned char*>(data_.data()) + written_, last)) {
            throw InvalidToken();
        }
        data_.resize(written_ + last);
        return std::move(data_);
    }

private:
    void begin() {
        if (header_[0] != kVersion) {
            throw InvalidToken();
        }
        mac_.update(header_.data(), kHeader);
        cipher_.emplace(false, key_, header_.data() + 9);
    }

    const Key& key_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::array<unsigned char, kHeader> header_{};
    std::array<unsigned char, kTag> tag_{};
    Mac mac_;
    std::optional<Cipher> cipher_;
    std::string data_;  // the plaintext, with room for the last block
    std::size_t written_ = 0;
};

}  // namespace

struct Encryptor::State {
    State(const Key& key_, std::string_view iv, TokenSink sink)
        : key(key_), cipher(true, key, bytes_of(iv)), mac(key), text(std::move(sink)) {}

    // Signs and writes raw token bytes after the header.
    void emit(const unsigned char* data, std::size_t size) {
        mac.update(data, size);
        text.put(data, size);
    }

    Key key;
    Cipher cipher;
    Mac mac;
    TextWriter text;
    std::string ciphertext;
    bool finished = false;
};

Encryptor::Encryptor(std::string_view key, TokenSink sink)
    : Encryptor(key, random_iv(), static_cast<std::uint64_t>(::time(nullptr)), std::move(sink)) {}

Encryptor::Encryptor(std::string_view key, std::string_view iv, std::uint64_t timestamp, TokenSink sink) {
    const Key parts = split_key(key);
    if (iv.size() != 16) {
        throw std::invalid_argument("a Fernet IV has 16 bytes");
    }
    state_ = std::make_unique<State>(parts, iv, std::move(sink));
    std::array<unsigned char, kHeader> header{kVersion};
    for (int k = 0; k < 8; ++k) {
        header[1 + k] = static_cast<unsigned char>((timestamp >> (56 - 8 * k)) & 0xFF);
    }
    std::copy(iv.begin(), iv.end(), header.begin() + 9);
    state_->emit(header.data(), header.size());
    state_->ciphertext.resize(kPiece + kBlock);
}

Encryptor::~Encryptor() = default;

void Encryptor::update(std::string_view data) {
    State& s = *state_;
    auto* out = reinterpret_cast<unsigned char*>(s.ciphertext.data());
    for (std::size_t at = 0; at < data.size(); at += kPiece) {
        const std::string_view piece = data.substr(at, kPiece);
        s.emit(out, s.cipher.update(bytes_of(piece), piece.size(), out));
    }
}

void Encryptor::finish() {
    State& s = *state_;
    if (std::exchange(s.finished, true)) {
        return;
    }
    auto* out = reinterpret_cast<unsigned char*>(s.ciphertext.data());
    std::size_t last = 0;
    if (!s.cipher.finish(out, last)) {
        throw std::runtime_error("AES-128-CBC encryption failed");
    }
    s.emit(out, last);
    const auto tag = s.mac.tag();
    s.text.put(tag.data(), tag.size());
    s.text.close();
}

std::string base64url_encode(std::string_view bytes) {
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    const std::size_t whole = bytes.size() / 3 * 3;
    encode_groups(bytes_of(bytes), whole, out.data());
    if (whole < bytes.size()) {
        encode_tail(bytes_of(bytes) + whole, bytes.size() - whole, out.data() + whole / 3 * 4);
    }
    return out;
}

bool base64url_decode(std::string_view text, std::string& bytes) {
    bytes.clear();
    const int padding = text.size() % 4 == 0 ? padding_of(text) : -1;
    if (padding < 0) {
        return false;
    }
    if (text.empty()) {
        return true;
    }
    bytes.resize(text.size() / 4 * 3 - static_cast<std::size_t>(padding));
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    const std::size_t body = text.size() - 4;
    if (!decode_groups(text.substr(0, body), out) || !decode_last(text.substr(body), padding, out + body / 4 * 3)) {
        bytes.clear();
        return false;
    }
    return true;
}

std::string encrypt(std::string_view data, std::string_view key, std::string_view iv, std::uint64_t timestamp) {
    std::string token;
    token.reserve((kHeader + (data.size() / kBlock + 1) * kBlock + kTag + 2) / 3 * 4);
    Encryptor encryptor(key, iv, timestamp, [&token](std::string_view text) { token += text; });
    encryptor.update(data);
    encryptor.finish();
    return token;
}

std::string encrypt(std::string_view data, std::string_view key) {
    const std::string iv = random_iv();
    return encrypt(data, key, iv, static_cast<std::uint64_t>(::time(nullptr)));
}

std::string decrypt(std::string_view token, std::string_view key) {
    const Key parts = split_key(key);
    const std::string_view text = strip(token);
    const int padding = text.size() % 4 == 0 ? padding_of(text) : -1;
    const std::size_t size = text.size() / 4 * 3 - static_cast<std::size_t>(std::max(padding, 0));
    if (padding < 0 || size < kHeader + kBlock + kTag || (size - kHeader - kTag) % kBlock != 0) {
        throw InvalidToken();
    }
    // Decoded a piece at a time straight into the signature and the cipher: the decoded token is never held whole.
    TokenReader reader(parts, size);
    std::array<unsigned char, kPiece> raw;
    const std::size_t body = text.size() - 4;
    for (std::size_t at = 0; at < body; at += kPiece / 3 * 4) {
        const std::string_view piece = text.substr(at, std::min(kPiece / 3 * 4, body - at));
        if (!decode_groups(piece, raw.data())) {
            throw InvalidToken();
        }
        reader.take(raw.data(), piece.size() / 4 * 3);
    }
    if (!decode_last(text.substr(body), padding, raw.data())) {
        throw InvalidToken();
    }
    reader.take(raw.data(), static_cast<std::size_t>(3 - padding));
    return reader.finish();
}

}  // namespace orvanta::fernet
