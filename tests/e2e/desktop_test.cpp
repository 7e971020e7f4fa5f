// The persona's desktop end to end, through the real daemon: the person asks what is on the screen, she watches it
// (a capture through the desktop portal, the monitor's geometry from a real X server), her eye reports on the capture,
// and she clicks where the eye pointed with `screen`. The portal is our double on a private D-Bus session, which a
// real gnome-keyring shares as on a desktop; the X server is a real Xvfb, the engine the Ollama double. The click
// goes through /dev/uinput when this user may write it and is refused in the words she reads when not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/imaging.hpp"
#include "runtime/json_text.hpp"
#include "support/daemon_fixture.hpp"
#include "support/portal_double.hpp"
#include "support/run_coro.hpp"
#include "support/session_keyring.hpp"
#include "support/test_images.hpp"
#include "support/xvfb.hpp"
#include "web/ws_client.hpp"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::OllamaReply;
using testing::OllamaRule;
using testing::Quadrant;

// The X server's one monitor. The portal captures it at twice that density; the saved capture is brought back to
// the logical size and then capped at 1500 on its longer edge.
constexpr imaging::Size kScreen{1600, 1000};
constexpr imaging::Size kRetina{1500, 937};

constexpr const char* kQuestion = "what is on my screen?";
constexpr const char* kRecognize = "Live Your Recognize moment";
// Only the eye's requests open with its framing.
constexpr const char* kEye = "You are an eye to an Orvanta persona";
constexpr const char* kScan = "Describe what is on this screen using this checklist:";
constexpr const char* kEyeReport =
    "A text editor fills the screen. An unsaved-changes dialog sits in the middle; its Save button is at x=750 y=468.";
constexpr const char* kEyeAfterClick = "The dialog is gone; the editor shows the saved file.";
constexpr const char* kWatchFor = "Has the unsaved-changes dialog closed?";

std::string decision(Json item) { return to_line(Json{{"decision", std::move(item)}}); }

std::string watch_decision() { return decision(Json{{"tools.watch", Json::object()}}); }

std::string write_decision(const std::string& text) {
    return decision(Json{{"tools.write", {{"text", text}, {"rest", true}}}});
}

// Every entry of the memory file in `home`, oldest first.
std::vector<Json> remembered(const fs::path& home) {
    std::vector<Json> entries;
    const Json file = Json::parse(testing::slurp(home / "memory.json"), nullptr, false);
    if (!file.is_array()) {
        return entries;
    }
    for (const Json& part : file) {
        if (part.is_object() && part.contains("messages")) {
            entries.insert(entries.end(), part["messages"].begin(), part["messages"].end());
        }
    }
    return entries;
}

// The position of the first entry at or after `from` for which `wanted` holds; the size when there is none.
std::size_t find_from(const std::vector<Json>& entries, std::size_t from,
                      const std::function<bool(const Json&)>& wanted) {
    for (std::size_t i = from; i < entries.size(); ++i) {
        if (wanted(entries[i])) {
            return i;
        }
    }
    return entries.size();
}

std::function<bool(const Json&)> call_of(const std::string& selector) {
    return [selector](const Json& entry) { return entry.value("selector", "") == selector; };
}

std::function<bool(const Json&)> result_of(const std::string& tool, const std::string& status) {
    return [tool, status](const Json& entry) {
        return entry.value("tool", "") == tool && entry.value("status", "") == status;
    };
}

// A perception request: an empty message whose media asks `question` (or a question starting with it).
std::function<bool(const Json&)> request_asking(const std::string& question) {
    return [question](const Json& entry) {
        return !entry.contains("tool") && entry.contains("media") && entry["media"].is_object() &&
               entry["media"].value("question", "").starts_with(question);
    };
}

class DesktopTest : public testing::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        for (const char* program : {"Xvfb", "xrandr", "dbus-daemon", "gnome-keyring-daemon", "secret-tool"}) {
            if (!testing::on_path(program)) {
                GTEST_SKIP() << program << " is not installed (the set-up script installs it)";
            }
        }
        xvfb.emplace(kScreen.width, kScreen.height);
        // Her session bus: the portal, and the keyring that keeps her recovery phrase when she is created.
        portal.emplace();
        keyring.emplace(portal->address(), scratch / "keyring");
        settings = {"DISPLAY=" + xvfb->display(), "DBUS_SESSION_BUS_ADDRESS=" + portal->address()};
        const fs::path capture = scratch / "portal" / "capture.png";
        fs::create_directories(capture.parent_path());
        testing::write_quadrants(capture, 2 * kScreen.width, 2 * kScreen.height);
        portal->answer_copies_of(capture);
    }

    // Starts the daemon, creates Ada and opens her chat socket.
    void meet_ada() {
        start_daemon();
        ASSERT_TRUE(wait_until_serving()) << testing::slurp(output);
        const http::Reply created =
            call("POST", "/api/persona/create", Json{{"name", "Ada"}, {"thinking_model", "llama3"}});
        ASSERT_EQ(created.status, 200) << created.body;
        id = parse_json(created.body)["persona"]["id"].get<std::string>();
        home = root / "personas" / id / "home";
        auto [status, opened] =
            testing::run_coro(io, testing::WsClient::connect(static_cast<unsigned short>(port), "/ws/" + id));
        ASSERT_EQ(status, 101);
        socket = std::move(opened);
    }

    void say(const std::string& text) {
        EXPECT_EQ(call("POST", "/api/persona/" + id + "/read", Json{{"message", text}}).status, 200);
    }

    // The next signal frame on her socket telling that `selector` ran; null when none came.
    Json run_of(const std::string& selector) {
        return testing::run_coro(io, testing::frame_where(socket, [selector](const Json& frame) {
                                     return frame.value("type", "") == "CapabilityRun" &&
                                            frame.value("title", "") == selector;
                                 }));
    }

    // The next thing she says on her socket; empty when nothing came.
    std::string next_words() {
        const Json frame = testing::run_coro(io, testing::chat_frame(socket, "chat_message"));
        return frame.is_object() ? frame.value("content", "") : "";
    }

    // The captures in her screenshots directory, by name.
    std::vector<fs::path> screenshots() const {
        std::vector<fs::path> found;
        std::error_code code;
        for (const auto& entry : fs::directory_iterator(home / "media" / "screenshots", code)) {
            found.push_back(entry.path());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    // The bodies of the engine's chat requests that contain `text`.
    std::vector<Json> chats_with(const std::string& text) const {
        std::vector<Json> found;
        for (const testing::RecordedRequest& request : engine.requests("/api/chat")) {
            if (request.body.find(text) != std::string::npos) {
                found.push_back(parse_json(request.body));
            }
        }
        return found;
    }

    std::optional<testing::Xvfb> xvfb;
    std::optional<testing::PortalDouble> portal;
    std::optional<testing::SessionKeyring> keyring;
    std::string id;
    fs::path home;
    std::shared_ptr<testing::WsClient> socket;
};

// The first image a chat request carries; empty when it carries none.
std::string image_in(const Json& body) {
    for (const Json& message : body.value("messages", Json::array())) {
        if (message.contains("images") && !message["images"].empty()) {
            return message["images"][0].get<std::string>();
        }
    }
    return "";
}

// Asked what is on the screen, she watches it; her eye reports on the capture with the default scene scan and
// points at the Save button; she clicks it with `screen`. Without a writable /dev/uinput the click is refused in
// the words of the device and nothing more is captured; with one, the click lands and a fresh capture answers her
// question about it.
TEST_F(DesktopTest, SheWatchesHerEyeReportsAndSheClicksWhereItPointed) {
    // Opened the way the daemon opens it; nothing is created until a device is set up on it.
    const int device = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const int refusal = device < 0 ? errno : 0;
    const bool delivers = device >= 0;
    if (delivers) {
        ::close(device);
    }
    std::cout << (delivers ? "[ uinput   ] /dev/uinput is writable: the click is delivered\n"
                           : "[ uinput   ] /dev/uinput is not writable: the click is refused\n");

    engine.on(OllamaRule{.contains = kEye, .times = 1, .reply = OllamaReply::text(kEyeReport)});
    engine.on(OllamaRule{.contains = kEye, .reply = OllamaReply::text(kEyeAfterClick)});
    engine.on(OllamaRule{.contains = kQuestion, .times = 1, .reply = OllamaReply::text(watch_decision())});
    engine.on(OllamaRule{
        .contains = "unsaved-changes dialog sits in the middle",
        .times = 1,
        .reply = OllamaReply::text(decision(
            {{"tools.screen", {{"action", "mouse_click"}, {"x", 750}, {"y", 468}, {"watch_for", kWatchFor}}}}))});
    engine.on(OllamaRule{.contains = kRecognize,
                         .reply = OllamaReply::text(write_decision("I pressed Save on that dialog."))});
    ASSERT_NO_FATAL_FAILURE(meet_ada());
    say(kQuestion);

    // What the person sees: each step as it runs, then her words.
    const Json watched = run_of("tools.watch");
    ASSERT_TRUE(watched.is_object()) << testing::slurp(output);
    EXPECT_EQ(watched.at("details").at("status"), "ok");
    const Json clicked = run_of("tools.screen");
    ASSERT_TRUE(clicked.is_object()) << testing::slurp(output);
    EXPECT_EQ(clicked.at("details").at("args"),
              (Json{{"action", "mouse_click"}, {"x", 750}, {"y", 468}, {"watch_for", kWatchFor}}));
    EXPECT_EQ(clicked.at("details").at("status"), delivers ? "ok" : "error");
    EXPECT_EQ(next_words(), "I pressed Save on that dialog.") << testing::slurp(output);
    testing::run_coro(io, socket->close());

    // The capture: the portal's picture at the monitor's logical size, capped, every quadrant where it belongs.
    // Captures are named by the second they were taken in: one taken within the same second as the one before
    // takes its place.
    const std::vector<fs::path> shots = screenshots();
    ASSERT_FALSE(shots.empty());
    EXPECT_LE(shots.size(), delivers ? 2U : 1U);
    EXPECT_EQ(portal->calls().size(), delivers ? 2U : 1U);
    const fs::path& shot = shots.front();
    EXPECT_EQ(shot.extension(), ".png");
    EXPECT_EQ(shot.stem().string().size(), 14U) << shot;
    EXPECT_TRUE(testing::is_png_file(shot));
    EXPECT_EQ(imaging::size_of(shot), kRetina);
    EXPECT_TRUE(testing::shows(shot, 10, 10, Quadrant::top_left));
    EXPECT_TRUE(testing::shows(shot, 740, 458, Quadrant::top_left));
    EXPECT_TRUE(testing::shows(shot, 760, 478, Quadrant::bottom_right));
    EXPECT_TRUE(testing::shows(shot, kRetina.width - 10, 10, Quadrant::top_right));
    EXPECT_TRUE(testing::shows(shot, 10, kRetina.height - 10, Quadrant::bottom_left));

    // The eye saw that very file, with the scene scan; her own prompts never carry its bytes.
    const std::vector<Json> looks = chats_with(kEye);
    ASSERT_EQ(looks.size(), delivers ? 2U : 1U);
    EXPECT_NE(to_line(looks[0]).find(kScan), std::string::npos);
    EXPECT_EQ(image_in(looks[0]), files::read_base64(shot));
    const std::vector<Json> thoughts = chats_with(kRecognize);
    ASSERT_GE(thoughts.size(), 3U);
    for (const Json& thought : thoughts) {
        EXPECT_EQ(image_in(thought), "");
    }
    // She was told whether her hands reach the screen.
    EXPECT_NE(
        to_line(thoughts[0]).find(delivers ? "A display is available right now" : "No display is available right now"),
        std::string::npos);

    ASSERT_EQ(stop_daemon(), 0) << testing::slurp(output);
    // Her memory, in order: the watch, the capture she asked her eye about, its report, the click and what came of it.
    const std::vector<Json> entries = remembered(home);
    const std::size_t watch = find_from(entries, 0, call_of("tools.watch"));
    const std::size_t asked = find_from(entries, watch, request_asking(kScan));
    const std::size_t report = find_from(entries, asked, result_of("look_at", "ok"));
    const std::size_t click = find_from(entries, report, call_of("tools.screen"));
    ASSERT_LT(click, entries.size()) << testing::slurp(home / "memory.json");
    EXPECT_EQ(entries[asked].at("media").at("source"), shot.string());
    EXPECT_EQ(entries[asked].at("profound"), false);
    EXPECT_EQ(entries[report].at("result"), kEyeReport);
    EXPECT_EQ(entries[report].at("media").at("source"), shot.string());
    EXPECT_EQ(entries[click].at("value").at("x"), 750);
    if (delivers) {
        const std::size_t again = find_from(entries, click, request_asking(kWatchFor));
        const std::size_t seen = find_from(entries, again, result_of("look_at", "ok"));
        ASSERT_LT(seen, entries.size()) << testing::slurp(home / "memory.json");
        EXPECT_EQ(entries[again].at("media").at("source"), shots.back().string());
        EXPECT_EQ(entries[seen].at("result"), kEyeAfterClick);
    } else {
        const std::size_t refused = find_from(entries, click, result_of("screen", "error"));
        ASSERT_LT(refused, entries.size()) << testing::slurp(home / "memory.json");
        const std::string message = entries[refused].at("result");
        EXPECT_TRUE(message.starts_with("cannot open /dev/uinput for writing (" + std::string(std::strerror(refusal)) +
                                        "): this user may not send desktop input."))
            << message;
        EXPECT_NE(message.find("input group"), std::string::npos) << message;
        EXPECT_EQ(find_from(entries, click, request_asking(kWatchFor)), entries.size())
            << "a refused click was followed by a capture";
    }
}

// A portal that refuses the capture (response 1, as when the person declines): she reads why in her memory, nothing
// is left in her screenshots, her eye is never asked, and the daemon serves on — she answers the next message.
TEST_F(DesktopTest, APortalThatRefusesLeavesHerAClearFailureAndTheDaemonServesOn) {
    portal->refuse(1);
    engine.on(OllamaRule{.contains = kQuestion, .times = 1, .reply = OllamaReply::text(watch_decision())});
    engine.on(
        OllamaRule{.contains = "are you still there?", .reply = OllamaReply::text(write_decision("Still here."))});
    engine.on(OllamaRule{.contains = kRecognize,
                         .reply = OllamaReply::text(write_decision("I can't see your screen right now."))});
    ASSERT_NO_FATAL_FAILURE(meet_ada());
    say(kQuestion);

    const Json watched = run_of("tools.watch");
    ASSERT_TRUE(watched.is_object()) << testing::slurp(output);
    EXPECT_EQ(watched.at("details").at("status"), "error");
    EXPECT_EQ(next_words(), "I can't see your screen right now.") << testing::slurp(output);
    say("are you still there?");
    EXPECT_EQ(next_words(), "Still here.") << testing::slurp(output);
    testing::run_coro(io, socket->close());
    const Json listed = parse_json(call("GET", "/api/personas").body);
    ASSERT_EQ(listed.at("personas").size(), 1U);
    EXPECT_EQ(listed.at("personas")[0].at("running"), true);

    EXPECT_EQ(portal->calls().size(), 1U);
    EXPECT_TRUE(screenshots().empty());
    EXPECT_TRUE(chats_with(kEye).empty());

    ASSERT_EQ(stop_daemon(), 0) << testing::slurp(output);
    const std::vector<Json> entries = remembered(home);
    const std::size_t watch = find_from(entries, 0, call_of("tools.watch"));
    const std::size_t failed = find_from(entries, watch, result_of("watch", "error"));
    ASSERT_LT(failed, entries.size()) << testing::slurp(home / "memory.json");
    EXPECT_EQ(entries[failed].at("result"), "xdg-desktop-portal denied or cancelled the screenshot (response=1)");
}

}  // namespace
}  // namespace orvanta
