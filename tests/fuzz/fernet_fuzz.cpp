// Fernet decryption of any token: the data or InvalidToken, never anything else; and what the fuzzer's bytes encrypt
// to decrypts back to them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "home/fernet.hpp"

namespace {

// A fixed key, so that mutations of a valid seed token stay near tokens the key opens.
const std::string kKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        orvanta::fernet::decrypt(input, kKey);
    } catch (const orvanta::fernet::InvalidToken&) {
    }
    if (size >= 16) {
        const std::string token = orvanta::fernet::encrypt(input.substr(16), kKey, input.substr(0, 16), size);
        if (orvanta::fernet::decrypt(token, kKey) != input.substr(16)) {
            __builtin_trap();
        }
    }
    return 0;
}
