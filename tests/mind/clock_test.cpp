#include "mind/clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "home/home_fixture.hpp"
#include "home/paths.hpp"
#include "mind/living.hpp"
#include "mind/memory.hpp"
#include "runtime/errors.hpp"
#include "runtime/worker.hpp"
#include "support/run_coro.hpp"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::run_coro;
using testing::slurp;
using testing::spit;

// What a fake cognitive function does on one call: yield a value, raise a failure, or wait until a nudge cancels it.
struct Act {
    Json value = "go on";
    std::exception_ptr failure;
    bool wait = false;
};

// The fake mind's script: per function, the acts of its next calls ("go on" once they run out), and every call made.
struct Script {
    std::map<std::string, std::deque<Act>> acts;
    std::vector<std::string> calls;
    std::shared_ptr<Worker> worker;
};

asio::awaitable<Thought> perform(std::shared_ptr<Script> script, std::string name) {
    script->calls.push_back(name);
    Act act;
    auto& queued = script->acts[name];
    if (!queued.empty()) {
        act = queued.front();
        queued.pop_front();
    }
    if (act.failure) {
        std::rethrow_exception(act.failure);
    }
    if (act.wait) {
        // A model call in flight: the nudge arrives while it waits.
        auto executor = co_await asio::this_coro::executor;
        std::shared_ptr<Worker> worker = script->worker;
        asio::post(executor, [worker] { worker->nudge(); });
        asio::steady_timer timer(executor, std::chrono::seconds(30));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return act.value;
}

Cognition::Function scripted(std::shared_ptr<Script> script, std::string name) {
    return [script, name](Living&) { return perform(script, name); };
}

Json call(std::string selector, Json arguments) { return Json::object({{selector, std::move(arguments)}}); }

template <typename E>
std::exception_ptr failure(E error) {
    return std::make_exception_ptr(std::move(error));
}

const std::vector<std::string> kPass = {"realize", "recognize", "learn", "decide", "reflect"};
const std::vector<std::string> kActed = {"realize", "recognize", "learn", "decide"};

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

class ClockTest : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        bus::clear();
        bus::set_loop(&io);
        persona = std::make_shared<Persona>(Persona{.name = "Ada", .thinking = Model{.name = "thinker"}});
        worker = Worker::create(io.get_executor());
        script->worker = worker;
        Cognition cognition{.realize = scripted(script, "realize"),
                            .recognize = scripted(script, "recognize"),
                            .learn = scripted(script, "learn"),
                            .decide = scripted(script, "decide"),
                            .reflect = scripted(script, "reflect")};
        memory = std::make_shared<Memory>(persona, Catalogue{}, Catalogue{});
        living = make_living(persona, worker, memory, std::move(cognition));
        living->phase(Phase::DAY);
        home = paths::home(persona->id);
        workspace = paths::workspace(persona->id);
        fs::create_directories(home);
        fs::create_directories(workspace);
    }

    void TearDown() override {
        // Stopping releases the tick, which holds the Living that holds the worker.
        run_coro(io, worker->stop());
        bus::clear();
        HomeTest::TearDown();
    }

    // Runs the clock as the worker's tick until the worker is idle; the failure the worker kept, if any.
    std::exception_ptr run_clock() {
        std::shared_ptr<Living> held = living;
        worker->run([held] { return clock::run(held); });
        io.restart();
        run_loop(io);
        return worker->error();
    }

    std::optional<std::string> execute(Json item) {
        auto status = run_coro(io, clock::execute(living, std::move(item)));
        io.restart();
        run_loop(io);  // delivers the signals
        return status;
    }

    std::vector<SignalPtr> felt(Kind kind) const {
        std::vector<SignalPtr> found;
        for (const SignalPtr& signal : living->pulse->signals()) {
            if (signal->kind == kind) {
                found.push_back(signal);
            }
        }
        return found;
    }

    std::shared_ptr<ToolResult> result_at(std::size_t index) const {
        const auto messages = memory->messages();
        return index < messages.size() ? std::dynamic_pointer_cast<ToolResult>(messages[index]) : nullptr;
    }

    boost::asio::io_context io;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<Persona> persona;
    std::shared_ptr<Worker> worker;
    std::shared_ptr<Memory> memory;
    std::shared_ptr<Living> living;
    fs::path home;
    fs::path workspace;
};

TEST_F(ClockTest, APassThatExecutesNothingSettles) {
    EXPECT_EQ(run_clock(), nullptr);
    EXPECT_EQ(script->calls, kPass);
    EXPECT_TRUE(memory->messages().empty());
    EXPECT_TRUE(worker->idle());
}

TEST_F(ClockTest, ExecutedCallsAreRememberedAnnouncedAndStartANewPass) {
    const std::string note = (workspace / "note.txt").string();
    script->acts["decide"] = {
        Act{.value = Json::array({call("tools.filesystem.write", {{"path", note}, {"content", "hi"}})})}};

    EXPECT_EQ(run_clock(), nullptr);

    EXPECT_EQ(script->calls, joined(kActed, kPass));
    EXPECT_EQ(slurp(note), "hi");
    const auto messages = memory->messages();
    ASSERT_EQ(messages.size(), 2u);
    const auto made = std::dynamic_pointer_cast<ToolCall>(messages[0]);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->selector, "tools.filesystem.write");
    EXPECT_EQ(made->value["path"], note);
    ASSERT_NE(result_at(1), nullptr);
    EXPECT_EQ(result_at(1)->tool, "filesystem.write");
    EXPECT_EQ(result_at(1)->status, "ok");

    const auto runs = felt(Kind::CapabilityRun);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]->title, "tools.filesystem.write");
    EXPECT_EQ(runs[0]->details.find("status")->json(), "ok");
    EXPECT_EQ(runs[0]->details.find("args")->json()["content"], "hi");
}

TEST_F(ClockTest, AFailedCallStopsTheRestOfTheList) {
    const std::string note = (workspace / "never.txt").string();
    script->acts["decide"] = {
        Act{.value = Json::array(
                {call("tools.nope", {{"a", 1}}), call("tools.filesystem.write", {{"path", note}, {"content", "x"}})})}};

    EXPECT_EQ(run_clock(), nullptr);

    EXPECT_FALSE(fs::exists(note));
    EXPECT_EQ(script->calls, joined(kActed, kPass));
    ASSERT_EQ(memory->messages().size(), 2u);
    ASSERT_NE(result_at(1), nullptr);
    EXPECT_EQ(result_at(1)->status, "error");
    EXPECT_EQ(result_at(1)->result, "unknown tool: nope");
    EXPECT_EQ(entries("clock.execute unknown tool name").size(), 1u);
    ASSERT_EQ(felt(Kind::CapabilityRun).size(), 1u);
    EXPECT_EQ(felt(Kind::CapabilityRun)[0]->details.find("status")->json(), "error");
}

TEST_F(ClockTest, AnEmptyListOrAnotherValueGoesOnAndNullEndsThePass) {
    script->acts["recognize"] = {Act{.value = Json::array()}};
    script->acts["learn"] = {Act{.value = nullptr}};
    EXPECT_EQ(run_clock(), nullptr);
    EXPECT_EQ(script->calls, (std::vector<std::string>{"realize", "recognize", "learn"}));
}

TEST_F(ClockTest, SkippedItemsRecordNothingButCountAsExecuted) {
    script->acts["decide"] = {Act{.value = Json::array({call("say.hello", {})})}};
    EXPECT_EQ(run_clock(), nullptr);
    EXPECT_EQ(script->calls, joined(kActed, kPass));
    EXPECT_TRUE(memory->messages().empty());
    EXPECT_TRUE(felt(Kind::CapabilityRun).empty());
    ASSERT_EQ(entries("clock.execute unknown namespace").size(), 1u);
    EXPECT_EQ(entries("clock.execute unknown namespace")[0].level, logger::Level::warning);
}

TEST_F(ClockTest, TheExecutorSkipsMalformedItems) {
    struct Case {
        std::string name;
        Json item;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"not a map", Json::array({1, 2}), ""},
        {"text", "tools.OS.execute", ""},
        {"empty map", Json::object(), ""},
        {"no dot", call("hello", {}), "clock.execute unknown selector"},
        {"other namespace", call("say.hello", {}), "clock.execute unknown namespace"},
        {"empty namespace", call(".filesystem.read", {}), "clock.execute unknown namespace"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        EXPECT_EQ(execute(c.item), std::nullopt);
        EXPECT_TRUE(memory->messages().empty());
        if (!c.logged.empty()) {
            EXPECT_EQ(entries(c.logged).size(), 1u);
        }
    }
    EXPECT_TRUE(felt(Kind::CapabilityRun).empty());
}

TEST_F(ClockTest, TheHomeGuardRefusesEveryWayIntoTheHome) {
    const fs::path link = scratch / "innocent";
    fs::create_directory_symlink(home, link);
    const fs::path linked_file = workspace / "alias.txt";
    spit(home / "secret.md", "kept");
    fs::create_symlink(home / "secret.md", linked_file);
    const std::string relative_home = fs::relative(home, fs::current_path()).string();

    struct Case {
        std::string name;
        std::string tool;
        Json args;
        std::string refused;  // the value quoted back
    };
    const std::vector<Case> cases = {
        {"a file in the home",
         "filesystem.write",
         {{"path", (home / "new.md").string()}, {"content", "x"}},
         (home / "new.md").string()},
        {"the home itself", "filesystem.delete_dir", {{"path", home.string()}}, home.string()},
        {"the home with a trailing slash",
         "filesystem.delete_dir",
         {{"path", home.string() + "/"}},
         home.string() + "/"},
        {"through a linked directory",
         "filesystem.write",
         {{"path", (link / "new.md").string()}, {"content", "x"}},
         (link / "new.md").string()},
        {"through a linked file",
         "filesystem.write",
         {{"path", linked_file.string()}, {"content", "x"}},
         linked_file.string()},
        {"climbing back in",
         "filesystem.write",
         {{"path", (workspace / ".." / "home" / "new.md").string()}, {"content", "x"}},
         (workspace / ".." / "home" / "new.md").string()},
        {"relative to the working directory",
         "filesystem.write",
         {{"path", relative_home + "/new.md"}, {"content", "x"}},
         relative_home + "/new.md"},
        {"as the source",
         "filesystem.copy_dir",
         {{"source", home.string()}, {"destination", (workspace / "copy").string()}},
         home.string()},
        {"as the destination",
         "filesystem.copy_dir",
         {{"source", workspace.string()}, {"destination", (home / "copy").string()}},
         (home / "copy").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        memory->forget();
        EXPECT_EQ(execute(call("tools." + c.tool, c.args)), "error");
        ASSERT_EQ(memory->messages().size(), 2u);
        ASSERT_NE(result_at(1), nullptr);
        EXPECT_EQ(result_at(1)->tool, c.tool);
        EXPECT_EQ(result_at(1)->result,
                  c.refused +
                      " is inside your home \u2014 what's there is kept for you and surfaced when you need it; it "
                      "isn't yours to operate on directly. Your workspace is where you keep things.");
    }
    // No tool ever ran: the home is as it was.
    EXPECT_EQ(slurp(home / "secret.md"), "kept");
    EXPECT_FALSE(fs::exists(home / "new.md"));
    EXPECT_FALSE(fs::exists(home / "copy"));
    EXPECT_FALSE(fs::exists(workspace / "copy"));
}

TEST_F(ClockTest, TheHomeGuardReadsNumbersAsTheToolWould) {
    // A number is written out as a file name; taken from a working directory inside the home it trespasses.
    const fs::path before = fs::current_path();
    fs::current_path(home);
    const auto status = execute(call("tools.filesystem.write", {{"path", 123}, {"content", "x"}}));
    fs::current_path(before);
    EXPECT_EQ(status, "error");
    EXPECT_FALSE(fs::exists(home / "123"));
    ASSERT_NE(result_at(1), nullptr);
    EXPECT_EQ(result_at(1)->result.rfind("123 is inside your home", 0), 0u);
}

TEST_F(ClockTest, TheHomeGuardLetsTheWorkspaceAndNearbyNamesThrough) {
    // A sibling whose name merely begins with the home's is not inside it.
    const fs::path sibling = home.parent_path() / (home.filename().string() + "-notes");
    const std::vector<fs::path> allowed = {workspace / "a.txt", sibling / "b.txt"};
    for (const fs::path& path : allowed) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(execute(call("tools.filesystem.write", {{"path", path.string()}, {"content", "ok"}})), "ok");
        EXPECT_EQ(slurp(path), "ok");
    }
}

TEST_F(ClockTest, ArgumentsThatAreNotAMapReachNoTool) {
    EXPECT_EQ(execute(call("tools.filesystem.delete_dir", Json::array({home.string()}))), "error");
    EXPECT_TRUE(fs::exists(home));
    ASSERT_NE(result_at(1), nullptr);
    EXPECT_EQ(result_at(1)->status, "error");
    EXPECT_FALSE(result_at(1)->result.empty());
}

TEST_F(ClockTest, AbilitiesAnswerInTextOrWithTheirOwnResult) {
    EXPECT_EQ(execute(call("tools.check_calendar", {{"date", "2030-01-01"}})), "ok");
    ASSERT_NE(result_at(1), nullptr);
    EXPECT_EQ(result_at(1)->tool, "check_calendar");
    EXPECT_EQ(result_at(1)->result, "no events found for that date");

    memory->forget();
    EXPECT_EQ(execute(call("tools.check_calendar", nullptr)), "error");  // null arguments are an empty map
    ASSERT_NE(result_at(1), nullptr);
    EXPECT_EQ(result_at(1)->result, "date is required");
    const auto made = std::dynamic_pointer_cast<ToolCall>(memory->messages()[0]);
    EXPECT_EQ(made->value, Json::object());
}

TEST_F(ClockTest, AParseFaultFeedsTheOutputBackAndStartsOver) {
    const std::string raw = "{\"intention\": " + std::string(300, 'x');
    script->acts["recognize"] = {Act{.failure = failure(ParseError("missing closing brace", raw))}};

    EXPECT_EQ(run_clock(), nullptr);

    EXPECT_EQ(script->calls, joined({"realize", "recognize"}, kPass));
    const auto messages = memory->messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]->content, raw);
    EXPECT_EQ(messages[0]->prompt->role, "assistant");
    EXPECT_EQ(messages[0]->prompt->content, raw);
    const std::string note =
        "SYSTEM NOTE\nYour previous output couldn't be parsed: missing closing brace\nRe-emit a single JSON object "
        "matching the schema. This is system feedback about your output shape, not a tool result.";
    EXPECT_EQ(messages[1]->content, note);
    EXPECT_EQ(messages[1]->prompt->role, "user");
    EXPECT_EQ(messages[1]->prompt->content, note);

    const auto faults = felt(Kind::BrainFault);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0]->title, "recognize");
    EXPECT_EQ(faults[0]->details.find("kind")->json(), "parse");
    EXPECT_EQ(faults[0]->details.find("hint")->json(), "missing closing brace");
    EXPECT_EQ(faults[0]->details.find("raw")->json(), raw.substr(0, 200));
    ASSERT_EQ(entries("Parse fault").size(), 1u);
    EXPECT_EQ(entries("Parse fault")[0].context["function"], "recognize");
}

TEST_F(ClockTest, ARawThatIsNotTextIsFedBackAsJson) {
    script->acts["learn"] = {Act{.failure = failure(ParseError("no steps", Json{{"steps", nullptr}}))}};
    EXPECT_EQ(run_clock(), nullptr);
    ASSERT_GE(memory->messages().size(), 1u);
    EXPECT_EQ(memory->messages()[0]->content, "{\"steps\": null}");
}

TEST_F(ClockTest, ARestInterruptionStartsANewPassAtOnce) {
    script->acts["learn"] = {Act{.failure = failure(RestInterrupted())}};
    EXPECT_EQ(run_clock(), nullptr);
    EXPECT_EQ(script->calls, joined({"realize", "recognize", "learn"}, kPass));
    EXPECT_TRUE(felt(Kind::BrainFault).empty());
}

TEST_F(ClockTest, ModelFaultsEndTheRunQuietly) {
    struct Case {
        std::string name;
        std::exception_ptr failure;
        Json provider;
        Json details;
    };
    const std::vector<Case> cases = {
        {"engine outage",
         failure(EngineConnectionError("Could not connect", Model{.name = "qwen", .url = "http://127.0.0.1:1"},
                                       Json{{"status", 503}})),
         "ollama", Json{{"status", 503}}},
        {"brain fault without a model", failure(BrainException("confused")), nullptr, Json::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script->calls.clear();
        living->pulse->clear_signals();
        logged.clear();
        script->acts["learn"] = {Act{.failure = c.failure}};

        EXPECT_EQ(run_clock(), nullptr);

        EXPECT_EQ(script->calls, (std::vector<std::string>{"realize", "recognize", "learn"}));
        const auto faults = felt(Kind::BrainFault);
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(faults[0]->title, "learn");
        EXPECT_EQ(faults[0]->details.find("provider")->json(), c.provider);
        EXPECT_EQ(faults[0]->details.find("details")->json(), c.details);
        const auto warned = entries("Run fault");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].context["function"], "learn");
        EXPECT_EQ(warned[0].context.contains("details"), !c.details.empty());
    }
}

TEST_F(ClockTest, AnyOtherFailureBecomesTheWorkersError) {
    script->acts["decide"] = {Act{.failure = failure(ModelError("bad shape"))}};
    const std::exception_ptr kept = run_clock();
    ASSERT_NE(kept, nullptr);
    EXPECT_THROW(std::rethrow_exception(kept), ModelError);
    EXPECT_TRUE(felt(Kind::BrainFault).empty());
}

TEST_F(ClockTest, ANudgeDuringAStepCancelsItAndTheRunStartsAgain) {
    script->acts["decide"] = {Act{.wait = true}};
    EXPECT_EQ(run_clock(), nullptr);
    EXPECT_EQ(script->calls, joined(kActed, kPass));
    EXPECT_TRUE(worker->idle());
}

TEST_F(ClockTest, AStoppedWorkerRunsNothing) {
    run_coro(io, worker->stop());
    run_coro(io, clock::run(living));
    EXPECT_TRUE(script->calls.empty());
}

}  // namespace
}  // namespace orvanta
