#pragma once
// A desktop portal for tests: a private D-Bus session bus (its own dbus-daemon, on a socket in a scratch directory)
// on which this double owns org.freedesktop.portal.Desktop and answers org.freedesktop.portal.Screenshot.Screenshot
// the way xdg-desktop-portal does: it replies with the request's object path, made from the caller's unique name and
// its handle_token, and emits Response(code, {"uri": ...}) on that path.
//
// The Response goes out BEFORE the reply to the call, as a quick portal's may: a client that subscribes only after
// the call returns misses it and times out.
//
//     PortalDouble portal;
//     ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", portal.address());
//     portal.answer_file(png_path);               // or answer_copies_of(png_path), refuse(1), never_answer(),
//                                                 // answer_uri("https://...")
//     ... the code under test calls screenshot ...
//     EXPECT_EQ(portal.calls().at(0).interactive, false);
//
// The bus is served on the double's own thread.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::testing {

// One Screenshot call as the double received it.
struct PortalCall {
    std::string sender;  // the caller's unique bus name
    std::string parent_window;
    std::optional<std::string> handle_token;
    std::optional<bool> interactive;
    std::string request_path;  // the object path the double replied with
};

class PortalDouble {
public:
    PortalDouble();
    ~PortalDouble();
    PortalDouble(const PortalDouble&) = delete;
    PortalDouble& operator=(const PortalDouble&) = delete;

    // The bus address for DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const;

    // What the next calls get: response 0 with the file URI of `file` (percent-encoded) ...
    void answer_file(const std::filesystem::path& file);
    // ... response 0 with the file URI of a fresh copy of `image`, one for each call, as the portal saves every
    // capture to a file of its own (a capture takes the portal's file away once it has copied it) ...
    void answer_copies_of(const std::filesystem::path& image);
    // ... response 0 with this very URI ...
    void answer_uri(const std::string& uri);
    // ... a response code other than 0, without results ...
    void refuse(std::uint32_t code);
    // ... or the reply to the call and then nothing, as a portal waiting for a person who never decides.
    void never_answer();

    std::vector<PortalCall> calls() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A file URI for `path`, with everything but unreserved characters and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

}  // namespace orvanta::testing
