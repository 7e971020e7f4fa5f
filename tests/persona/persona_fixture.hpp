#pragma once
// The persona tests' fixture: a private ORVANTA_HOME, a loop that is the bus's
// main loop with every signal recorded, and the system's secret store.
//
// Secret-store tests need the Secret Service (gnome-keyring on a private D-Bus
// session, as scripts/test.sh runs them); without one they are skipped, unless
// ORVANTA_REQUIRE_KEYRING is set. A stand-in secret-tool that fails every call
// plays a locked or missing keyring.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "home/home_fixture.hpp"
#include "runtime/bus.hpp"
#include "support/bus_recorder.hpp"
#include "support/run_coro.hpp"

namespace orvanta::testing {

// Output of a shell command (trailing newline removed).
inline std::string shell(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) {
        out.append(buffer, n);
    }
    const int code = ::pclose(pipe);
    if (status != nullptr) {
        *status = code;
    }
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// Why the Secret Service cannot be used here, or empty when it can.
inline std::string keyring_problem() {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        return "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is unset)";
    }
    const std::string entry = "application orvanta-test-probe key persona-probe-" + std::to_string(::getpid());
    int status = 0;
    shell("printf probe | timeout 20 secret-tool store --label orvanta-test-probe " + entry + " 2>/dev/null", &status);
    const std::string found = shell("timeout 20 secret-tool lookup " + entry + " 2>/dev/null");
    shell("timeout 20 secret-tool clear " + entry + " 2>/dev/null");
    if (status != 0 || found != "probe") {
        return "the Secret Service did not store and return a probe secret";
    }
    return {};
}

class PersonaTest : public HomeTest {
public:
    void SetUp() override {
        HomeTest::SetUp();
        bus::clear();
        bus::set_loop(&io);
        recorded.subscribe();
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    }

    void TearDown() override {
        bus::clear();
        ::setenv("PATH", saved_path_.c_str(), 1);
        for (const std::string& key : stored_keys) {
            shell("timeout 20 secret-tool clear application orvanta key '" + key + "' 2>/dev/null");
        }
        HomeTest::TearDown();
    }

    // Skips (or fails under ORVANTA_REQUIRE_KEYRING) without a usable Secret Service.
    void require_keyring() {
        static const std::string problem = keyring_problem();
        if (!problem.empty()) {
            if (std::getenv("ORVANTA_REQUIRE_KEYRING") != nullptr) {
                FAIL() << "ORVANTA_REQUIRE_KEYRING is set but " << problem;
            }
            GTEST_SKIP() << "Secret Service unavailable: " << problem;
        }
    }

    // Puts a secret-tool first on PATH that fails every call, as a locked keyring does.
    void lock_keyring() {
        const fs::path bin = scratch / "locked-bin";
        spit(bin / "secret-tool", "#!/bin/sh\necho 'Cannot create an item in a locked collection' >&2\nexit 1\n");
        fs::permissions(bin / "secret-tool", fs::perms::owner_all);
        ::setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
    }

    // Remembers a persona id whose secret-store entry the test leaves behind.
    void forget_later(const std::string& persona_id) { stored_keys.push_back(persona_id); }

    // The signals with this title, in order.
    std::vector<SignalPtr> titled(const std::string& title) const { return recorded.titled(title); }

    std::vector<std::string> titles() const { return recorded.titles(); }

    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return run_coro(io, std::move(task));
    }

    boost::asio::io_context io;
    testing::BusRecorder recorded;
    std::vector<SignalPtr>& signals = recorded.signals();
    std::vector<std::string> stored_keys;

private:
    std::string saved_path_;
};

}  // namespace orvanta::testing
