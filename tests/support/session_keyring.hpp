#pragma once
// The Secret Service on a D-Bus session of the test's own (the portal double's, say): gnome-keyring-daemon in the
// foreground, its login keyring unlocked with an empty password and kept under a directory of the test, so that a
// child process on that bus can store and read secrets with secret-tool. Stopped when the object goes.
//
//     PortalDouble portal;
//     SessionKeyring keyring(portal.address(), scratch / "keyring");
//     ... DBUS_SESSION_BUS_ADDRESS=portal.address() for the child ...

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/sd_bus.hpp"
#include "support/child_environment.hpp"
#include "support/file_text.hpp"

namespace orvanta::testing {

class SessionKeyring {
public:
    // Starts the keyring on the bus at `bus_address` and waits up to ten seconds for it to own the Secret Service's
    // name. Throws std::runtime_error when it cannot start or never appears.
    SessionKeyring(const std::string& bus_address, const std::filesystem::path& directory) {
        const std::filesystem::path runtime = directory / "run";
        std::filesystem::create_directories(directory / "data");
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        const std::filesystem::path log = directory / "keyring.log";
        std::vector<std::string> env =
            environment_with({"DBUS_SESSION_BUS_ADDRESS=" + bus_address,
                              "XDG_DATA_HOME=" + (directory / "data").string(), "XDG_RUNTIME_DIR=" + runtime.string()});
        std::vector<char*> envp = pointers_to(env);
        // The password (an empty one) comes on standard input.
        int password[2];
        if (::pipe(password) != 0) {
            throw std::runtime_error("keyring: cannot make a pipe");
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, password[0], STDIN_FILENO);
        ::posix_spawn_file_actions_addclose(&actions, password[1]);
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<std::string> args{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
        std::vector<char*> argv = pointers_to(args);
        const int spawned = ::posix_spawnp(&pid_, "gnome-keyring-daemon", &actions, nullptr, argv.data(), envp.data());
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(password[0]);
        if (spawned != 0) {
            ::close(password[1]);
            pid_ = -1;
            throw std::runtime_error("keyring: cannot start gnome-keyring-daemon");
        }
        const ssize_t written = ::write(password[1], "\n", 1);
        ::close(password[1]);
        if (written != 1 || !wait_for_service(bus_address)) {
            stop();
            throw std::runtime_error("keyring: the Secret Service did not appear on the bus: " + slurp(log));
        }
    }
    ~SessionKeyring() { stop(); }
    SessionKeyring(const SessionKeyring&) = delete;
    SessionKeyring& operator=(const SessionKeyring&) = delete;

private:
    // Whether org.freedesktop.secrets got an owner on the bus within ten seconds.
    static bool wait_for_service(const std::string& address) {
        using namespace std::chrono_literals;
        sd_bus* raw = nullptr;
        if (sd_bus_new(&raw) < 0) {
            return false;
        }
        const dbus::Bus bus(raw);
        if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
            sd_bus_start(raw) < 0) {
            return false;
        }
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < give_up) {
            sd_bus_message* reply = nullptr;
            sd_bus_error error = SD_BUS_ERROR_NULL;
            int owned = 0;
            const int called =
                sd_bus_call_method(raw, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", &error, &reply, "s", "org.freedesktop.secrets");
            const dbus::Message answer(reply);
            sd_bus_error_free(&error);
            if (called >= 0 && sd_bus_message_read(reply, "b", &owned) >= 0 && owned != 0) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    void stop() { stop_child(pid_); }

    pid_t pid_ = -1;
};

}  // namespace orvanta::testing
