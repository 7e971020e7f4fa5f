#include "support/portal_double.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/sd_bus.hpp"

extern char** environ;

namespace orvanta::testing {
namespace {

constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

enum class Mode { respond, copy, never };

std::string scratch_directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "portal-double-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("portal double: cannot create its directory");
    }
    return pattern;
}

// The request path the portal derives from the caller's unique name and handle token.
std::string request_path(std::string sender, const std::string& token) {
    if (!sender.empty() && sender.front() == ':') {
        sender.erase(0, 1);
    }
    for (char& c : sender) {
        if (c == '.') {
            c = '_';
        }
    }
    return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
    std::string uri = "file://";
    for (const unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += fmt::format("%{:02X}", c);
        }
    }
    return uri;
}

struct PortalDouble::State {
    std::filesystem::path directory;
    std::string address;
    pid_t daemon = -1;
    dbus::Bus bus;
    dbus::Slot object;
    std::thread thread;
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    Mode mode = Mode::respond;
    std::uint32_t code = 0;
    std::optional<std::string> uri;
    std::filesystem::path original;  // copied for every call in Mode::copy
    std::vector<PortalCall> calls;

    void start_daemon() {
        const std::filesystem::path socket = directory / "bus";
        const std::filesystem::path config = directory / "bus.conf";
        std::ofstream(config) << fmt::format(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>unix:path={}</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n",
            socket.string());
        const std::string config_arg = "--config-file=" + config.string();
        // The daemon prints its address on descriptor 3 once it accepts connections: the moment to connect.
        int ready[2];
        if (::pipe(ready) != 0) {
            throw std::runtime_error("portal double: cannot make a pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, ready[0]);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        std::vector<char*> argv{const_cast<char*>("dbus-daemon"),       const_cast<char*>(config_arg.c_str()),
                                const_cast<char*>("--nofork"),          const_cast<char*>("--nopidfile"),
                                const_cast<char*>("--print-address=3"), nullptr};
        const int spawned = ::posix_spawnp(&daemon, "dbus-daemon", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        if (spawned != 0) {
            daemon = -1;
            ::close(ready[0]);
            throw std::runtime_error("portal double: cannot start dbus-daemon (is it installed?)");
        }
        std::string printed;
        char c = 0;
        while (::read(ready[0], &c, 1) == 1 && c != '\n') {
            printed += c;
        }
        ::close(ready[0]);
        if (printed.empty() || !std::filesystem::exists(socket)) {
            throw std::runtime_error("portal double: dbus-daemon did not start");
        }
        address = "unix:path=" + socket.string();
    }

    void connect() {
        sd_bus* raw = nullptr;
        if (sd_bus_new(&raw) < 0) {
            throw std::runtime_error("portal double: sd_bus_new failed");
        }
        bus.reset(raw);
        if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
            sd_bus_start(raw) < 0) {
            throw std::runtime_error("portal double: cannot connect to its bus");
        }
        if (const int r = sd_bus_request_name(raw, "org.freedesktop.portal.Desktop", 0); r < 0) {
            throw std::runtime_error(fmt::format("portal double: cannot own the portal name: {}", std::strerror(-r)));
        }
        sd_bus_slot* slot = nullptr;
        if (sd_bus_add_object(raw, &slot, kPortalPath, &State::on_message, this) < 0) {
            throw std::runtime_error("portal double: cannot serve the portal object");
        }
        object.reset(slot);
    }

    static int on_message(sd_bus_message* message, void* userdata, sd_bus_error*) {
        if (sd_bus_message_is_method_call(message, "org.freedesktop.portal.Screenshot", "Screenshot") <= 0) {
            return 0;
        }
        return static_cast<State*>(userdata)->screenshot(message);
    }

    int screenshot(sd_bus_message* message) {
        PortalCall call;
        const char* sender = sd_bus_message_get_sender(message);
        call.sender = sender != nullptr ? sender : "";
        const char* parent = nullptr;
        if (sd_bus_message_read(message, "s", &parent) < 0 ||
            sd_bus_message_enter_container(message, 'a', "{sv}") < 0) {
            return sd_bus_reply_method_errorf(message, "org.freedesktop.DBus.Error.InvalidArgs", "bad arguments");
        }
        call.parent_window = parent;
        while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read_basic(message, 's', &key);
            char type = 0;
            const char* contents = nullptr;
            sd_bus_message_peek_type(message, &type, &contents);
            if (std::strcmp(key, "handle_token") == 0 && std::strcmp(contents, "s") == 0) {
                const char* token = nullptr;
                sd_bus_message_read(message, "v", "s", &token);
                call.handle_token = token;
            } else if (std::strcmp(key, "interactive") == 0 && std::strcmp(contents, "b") == 0) {
                int interactive = 0;
                sd_bus_message_read(message, "v", "b", &interactive);
                call.interactive = interactive != 0;
            } else {
                sd_bus_message_skip(message, "v");
            }
            sd_bus_message_exit_container(message);
        }
        sd_bus_message_exit_container(message);
        call.request_path = request_path(call.sender, call.handle_token.value_or("t"));

        Mode script_mode;
        std::uint32_t script_code;
        std::optional<std::string> script_uri;
        std::filesystem::path copy;
        {
            const std::lock_guard lock(mutex);
            calls.push_back(call);
            script_mode = mode;
            script_code = code;
            script_uri = uri;
            if (mode == Mode::copy) {
                copy = directory / fmt::format("Screenshot-{}{}", calls.size(), original.extension().string());
                // Never throws on the bus thread: a failed copy shows as a capture whose file is missing.
                std::error_code failed;
                std::filesystem::copy_file(original, copy, std::filesystem::copy_options::overwrite_existing, failed);
            }
        }
        if (script_mode == Mode::copy) {
            script_uri = file_uri(copy);
        }
        if (script_mode != Mode::never) {
            const char* path = call.request_path.c_str();
            if (script_uri) {
                sd_bus_emit_signal(bus.get(), path, "org.freedesktop.portal.Request", "Response", "ua{sv}", script_code,
                                   1, "uri", "s", script_uri->c_str());
            } else {
                sd_bus_emit_signal(bus.get(), path, "org.freedesktop.portal.Request", "Response", "ua{sv}", script_code,
                                   0);
            }
        }
        return sd_bus_reply_method_return(message, "o", call.request_path.c_str());
    }

    void serve() {
        while (!stopping) {
            int r = 0;
            while ((r = sd_bus_process(bus.get(), nullptr)) > 0) {
            }
            if (r < 0) {
                return;
            }
            sd_bus_wait(bus.get(), 20'000);
        }
    }

    void stop() {
        stopping = true;
        if (thread.joinable()) {
            thread.join();
        }
        object.reset();
        bus.reset();
        if (daemon > 0) {
            ::kill(daemon, SIGTERM);
            int status = 0;
            ::waitpid(daemon, &status, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
};

PortalDouble::PortalDouble() : state_(std::make_unique<State>()) {
    state_->directory = scratch_directory();
    try {
        state_->start_daemon();
        state_->connect();
    } catch (...) {
        state_->stop();
        throw;
    }
    state_->thread = std::thread([state = state_.get()] { state->serve(); });
}

PortalDouble::~PortalDouble() { state_->stop(); }

const std::string& PortalDouble::address() const { return state_->address; }

void PortalDouble::answer_file(const std::filesystem::path& file) { answer_uri(file_uri(file)); }

void PortalDouble::answer_copies_of(const std::filesystem::path& image) {
    const std::lock_guard lock(state_->mutex);
    state_->mode = Mode::copy;
    state_->code = 0;
    state_->uri.reset();
    state_->original = image;
}

void PortalDouble::answer_uri(const std::string& uri) {
    const std::lock_guard lock(state_->mutex);
    state_->mode = Mode::respond;
    state_->code = 0;
    state_->uri = uri;
}

void PortalDouble::refuse(std::uint32_t code) {
    const std::lock_guard lock(state_->mutex);
    state_->mode = Mode::respond;
    state_->code = code;
    state_->uri.reset();
}

void PortalDouble::never_answer() {
    const std::lock_guard lock(state_->mutex);
    state_->mode = Mode::never;
}

std::vector<PortalCall> PortalDouble::calls() const {
    const std::lock_guard lock(state_->mutex);
    return state_->calls;
}

}  // namespace orvanta::testing
