// The system's secret store: the keyring through secret-tool on Linux, the keychain on macOS, the Credential
// Manager on Windows, behind one process-wide cache.
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/os.hpp"
#include "platform/os_common.hpp"
#include "runtime/errors.hpp"
#include "runtime/text.hpp"

#if defined(_WIN32)
#include <wincred.h>
#endif

#if defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#endif

namespace orvanta::os {

#if defined(_WIN32)
using internal::narrow;
using internal::widen;
#endif

namespace {

std::string secret_service(const std::string& key) { return "orvanta:" + key; }

// Failure text of a secret-store program that ran and exited non-zero.
std::string program_failure(std::string_view what, const ProgramResult& result) {
    std::string_view err = trim(result.err);
    if (err.empty()) {
        return fmt::format("{} failed with exit code {}", what, result.exit_code);
    }
    return fmt::format("{} failed with exit code {}: {}", what, result.exit_code, err);
}

// Runs a secret-store program; a program that cannot start is a secret-store failure.
asio::awaitable<ProgramResult> secret_program(std::vector<std::string> argv, std::optional<std::string> input) {
    const std::string program = argv.front();
    try {
        co_return co_await run_program(std::move(argv), std::move(input));
    } catch (const std::system_error& e) {
        throw SecretStorageError(fmt::format("{} could not be started: {}", program, e.code().message()));
    }
}

// Process-wide cache of stored secrets; the lock only guards against misuse off the loop.
std::mutex secret_cache_mutex;
std::map<std::string, std::string>& secret_cache() {
    static std::map<std::string, std::string> cache;
    return cache;
}

}  // namespace

#if defined(__APPLE__)
namespace {

template <typename T>
class CfRef {
public:
    explicit CfRef(T ref) : ref_(ref) {}
    CfRef(const CfRef&) = delete;
    CfRef& operator=(const CfRef&) = delete;
    ~CfRef() {
        if (ref_ != nullptr) {
            CFRelease(ref_);
        }
    }
    T get() const { return ref_; }

private:
    T ref_;
};

CFStringRef cf_string(const std::string& text) {
    return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                   static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

// Adds the generic-password item or updates it in place; the value goes
// straight to the keychain, never onto a command line.
void keychain_store(const std::string& key, const std::string& value) {
    CfRef<CFStringRef> service(cf_string(secret_service(key)));
    CfRef<CFStringRef> account(cf_string("orvanta"));
    CfRef<CFDataRef> data(
        CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(value.data()), static_cast<CFIndex>(value.size())));
    CfRef<CFMutableDictionaryRef> query(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CfRef<CFMutableDictionaryRef> update(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    if (!service.get() || !account.get() || !data.get() || !query.get() || !update.get()) {
        throw SecretStorageError("Keychain item could not be prepared");
    }
    CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(query.get(), kSecAttrAccount, account.get());
    CFDictionarySetValue(query.get(), kSecAttrService, service.get());
    CFDictionarySetValue(update.get(), kSecValueData, data.get());
    OSStatus status = SecItemUpdate(query.get(), update.get());
    if (status == errSecItemNotFound) {
        CFDictionarySetValue(query.get(), kSecValueData, data.get());
        status = SecItemAdd(query.get(), nullptr);
    }
    if (status != errSecSuccess) {
        std::string reason = fmt::format("OSStatus {}", static_cast<int>(status));
        if (CfRef<CFStringRef> message(SecCopyErrorMessageString(status, nullptr)); message.get()) {
            char buffer[512];
            if (CFStringGetCString(message.get(), buffer, sizeof(buffer), kCFStringEncodingUTF8)) {
                reason = buffer;
            }
        }
        throw SecretStorageError("Keychain refused to store the secret: " + reason);
    }
}

}  // namespace
#endif

#if defined(_WIN32)
namespace {

void credential_store(const std::string& key, const std::string& value) {
    std::wstring target = widen(secret_service(key));
    std::wstring user = L"orvanta";
    std::wstring secret = widen(value);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user.data();
    credential.CredentialBlobSize = static_cast<DWORD>(secret.size() * sizeof(wchar_t));  // UTF-16LE
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(secret.data());
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!::CredWriteW(&credential, 0)) {
        throw SecretStorageError(fmt::format("Credential Manager refused to store the secret (error {})",
                                             static_cast<unsigned long>(::GetLastError())));
    }
}

std::string credential_read(const std::string& key) {
    std::wstring target = widen(secret_service(key));
    PCREDENTIALW credential = nullptr;
    if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_NOT_FOUND) {
            throw SecretStorageError("Secret not found: " + key);
        }
        throw SecretStorageError(
            fmt::format("Credential Manager could not read the secret (error {})", static_cast<unsigned long>(error)));
    }
    std::wstring blob(reinterpret_cast<const wchar_t*>(credential->CredentialBlob),
                      credential->CredentialBlobSize / sizeof(wchar_t));
    ::CredFree(credential);
    while (!blob.empty() && blob.back() == L'\0') {
        blob.pop_back();
    }
    return narrow(blob);
}

}  // namespace
#endif

asio::awaitable<void> store_secret(std::string key, std::string value) {
    {
        std::lock_guard lock(secret_cache_mutex);
        secret_cache()[key] = value;
    }
#if defined(__linux__)
    std::vector<std::string> argv{"secret-tool", "store",   "--label", secret_service(key),
                                  "application", "orvanta", "key",     key};
    std::optional<std::string> input = std::move(value);
    ProgramResult stored = co_await secret_program(std::move(argv), std::move(input));
    if (stored.exit_code != 0) {
        throw SecretStorageError(program_failure("secret-tool store", stored));
    }
#elif defined(__APPLE__)
    keychain_store(key, value);
#elif defined(_WIN32)
    credential_store(key, value);
#endif
    co_return;
}

asio::awaitable<std::string> retrieve_secret(std::string key) {
    {
        std::lock_guard lock(secret_cache_mutex);
        if (auto found = secret_cache().find(key); found != secret_cache().end()) {
            co_return found->second;
        }
    }
#if defined(__linux__)
    std::vector<std::string> argv{"secret-tool", "lookup", "application", "orvanta", "key", key};
    ProgramResult found = co_await secret_program(std::move(argv), std::nullopt);
    if (found.exit_code != 0) {
        throw SecretStorageError(program_failure("secret-tool lookup", found));
    }
    std::string value(trim(found.out));
    if (value.empty()) {
        throw SecretStorageError("Secret not found: " + key);
    }
    co_return value;
#elif defined(__APPLE__)
    std::vector<std::string> argv{"security", "find-generic-password", "-a", "orvanta",
                                  "-s",       secret_service(key),     "-w"};
    ProgramResult found = co_await secret_program(std::move(argv), std::nullopt);
    if (found.exit_code != 0) {
        throw SecretStorageError(program_failure("security find-generic-password", found));
    }
    co_return std::string(trim(found.out));
#elif defined(_WIN32)
    co_return credential_read(key);
#else
    throw SecretStorageError("Secret not found: " + key);
#endif
}

}  // namespace orvanta::os
