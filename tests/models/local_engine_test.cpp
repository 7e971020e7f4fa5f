#include "models/local_engine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "models/ollama.hpp"
#include "platform/os.hpp"
#include "runtime/bus.hpp"
#include "runtime/errors.hpp"
#include "support/bus_recorder.hpp"
#include "support/ollama_double.hpp"
#include "support/run_coro.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

namespace orvanta::models {
namespace {

using testing::ScopedEnv;

namespace engine_ops = local_inference_engine;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvanta::testing::OllamaDouble;
using orvanta::testing::OllamaReply;
using orvanta::testing::OllamaRule;
using orvanta::testing::OllamaScript;
using orvanta::testing::RefusingPort;
using orvanta::testing::run_coro;

constexpr const char* kUnreachable = "Could not connect to the local inference engine";

enum class Fails { no, model, connection };

struct Ending {
    Fails fails = Fails::no;
    std::string message;
};

Ending ending_of(const std::function<void()>& call) {
    try {
        call();
        return {};
    } catch (const ModelError& e) {
        return {Fails::model, e.what()};
    } catch (const EngineConnectionError& e) {
        return {Fails::connection, e.what()};
    }
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus::clear();
        bus::set_loop(&io);
        recorded.subscribe({Kind::Message});
    }
    void TearDown() override { bus::clear(); }

    std::vector<Json> details_of(std::string_view title) const { return recorded.details_of(title); }

    void answer(std::string path, OllamaReply reply) {
        engine.on(OllamaRule{.path = std::move(path), .reply = std::move(reply)});
    }

    asio::io_context io;
    OllamaDouble engine{OllamaScript{.models = {"llama3:latest", "qwen2:7b"}}};
    RefusingPort refusing;
    testing::BusRecorder recorded;
};

// --- default model ---------------------------------------------------------------------------------------------

struct DefaultCase {
    const char* name;
    std::function<void(OllamaDouble&)> prepare;
    std::optional<std::string> model;
    Fails fails;
    const char* message;
};

class DefaultModel : public EngineTest, public ::testing::WithParamInterface<DefaultCase> {};

TEST_P(DefaultModel, IsTheFirstListedModel) {
    const DefaultCase& c = GetParam();
    c.prepare(engine);
    const std::string url = c.fails == Fails::connection ? refusing.url() : engine.url();
    std::optional<std::string> model;
    const Ending ending = ending_of([&] { model = run_coro(io, engine_ops::get_default_model(url)); });
    EXPECT_EQ(ending.fails, c.fails) << ending.message;
    if (c.fails == Fails::no) {
        EXPECT_EQ(model, c.model);
    } else {
        EXPECT_EQ(ending.message, c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultModel,
    ::testing::Values(
        DefaultCase{"first_of_several", [](OllamaDouble&) {}, "llama3:latest", Fails::no, nullptr},
        DefaultCase{"none_listed", [](OllamaDouble& e) { e.set_models({}); }, std::nullopt, Fails::no, nullptr},
        DefaultCase{"no_models_member",
                    [](OllamaDouble& e) { e.on({.path = "/api/tags", .reply = OllamaReply::whole(200, "{}")}); },
                    std::nullopt, Fails::no, nullptr},
        DefaultCase{"models_is_not_a_list",
                    [](OllamaDouble& e) {
                        e.on({.path = "/api/tags", .reply = OllamaReply::whole(200, R"({"models": "llama3"})")});
                    },
                    std::nullopt, Fails::no, nullptr},
        DefaultCase{"engine_error",
                    [](OllamaDouble& e) {
                        e.on({.path = "/api/tags", .reply = OllamaReply::whole(500, "<html>oops</html>", "text/html")});
                    },
                    std::nullopt, Fails::model, "Failed to list models: Ollama API error 500: <html>oops</html>"},
        DefaultCase{"unreachable", [](OllamaDouble&) {}, std::nullopt, Fails::connection, kUnreachable}),
    [](const auto& info) { return info.param.name; });

TEST_F(EngineTest, InstalledModelsLeaveOutPersonasOwnAndUnnamedEntries) {
    engine.on(
        {.path = "/api/tags", .reply = OllamaReply::whole(200, R"({"models": [{"name": "llama3:latest"}, {"size": 1},
                                                    {"name": "orvanta-0d8f4c2e-aa11-4b5e-9c3e-5d2f7b1a9e00:latest"},
                                                    {"name": "qwen2:7b"}]})")});
    EXPECT_EQ(run_coro(io, engine_ops::installed_models(engine.url())),
              (std::vector<std::string>{"llama3:latest", "qwen2:7b"}));
    const Ending ending = ending_of([&] { run_coro(io, engine_ops::installed_models(refusing.url())); });
    EXPECT_EQ(ending.fails, Fails::connection);
    EXPECT_EQ(ending.message, kUnreachable);
}

// --- pull and register -----------------------------------------------------------------------------------------

TEST_F(EngineTest, PullReportsEveryProgressLineAndTheEngineHoldsTheModel) {
    run_coro(io, engine_ops::pull(engine.url(), "mistral"));

    EXPECT_EQ(Json::parse(engine.requests("/api/pull").at(0).body), Json({{"name", "mistral"}}));
    const std::vector<Json> progress = details_of("Model pull progress");
    ASSERT_EQ(progress.size(), 7u);
    EXPECT_EQ(progress.front(), Json({{"model", "mistral"}, {"status", "pulling manifest"}}));
    EXPECT_EQ(progress[2], Json({{"model", "mistral"},
                                 {"status", "pulling 6a0746a1ec1a"},
                                 {"total", 4661211808},
                                 {"completed", 2330605904}}));
    EXPECT_EQ(progress.back(), Json({{"model", "mistral"}, {"status", "success"}}));
    EXPECT_TRUE(run_coro(io, engine_ops::check(engine.url(), "mistral")));
}

TEST_F(EngineTest, RegisterCopiesTheBaseModelUnderTheNewName) {
    run_coro(io, engine_ops::register_model(engine.url(), "orvanta-ada", "llama3"));

    EXPECT_EQ(Json::parse(engine.requests("/api/create").at(0).body),
              Json({{"model", "orvanta-ada"}, {"from", "llama3"}}));
    const std::vector<Json> progress = details_of("Model create progress");
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress.back(), Json({{"model", "orvanta-ada"}, {"status", "success"}}));
    EXPECT_EQ(engine.models().back(), "orvanta-ada:latest");
}

struct ProgressFailure {
    const char* name;
    bool pull;                         // else register
    std::optional<OllamaReply> reply;  // a scripted answer in place of the engine's own
    bool reachable;
    Fails fails;
    const char* message;
};

class ProgressFailures : public EngineTest, public ::testing::WithParamInterface<ProgressFailure> {};

TEST_P(ProgressFailures, BecomeModelOrConnectionErrors) {
    const ProgressFailure& c = GetParam();
    if (c.reply) {
        answer(c.pull ? "/api/pull" : "/api/create", *c.reply);
    }
    const std::string url = c.reachable ? engine.url() : refusing.url();
    const Ending ending = ending_of([&] {
        if (c.pull) {
            run_coro(io, engine_ops::pull(url, "nope"));
        } else {
            run_coro(io, engine_ops::register_model(url, "orvanta-ada", "nope"));
        }
    });
    EXPECT_EQ(ending.fails, c.fails);
    EXPECT_EQ(ending.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressFailures,
    ::testing::Values(
        ProgressFailure{"pull_error_line", true,
                        OllamaReply().content("pulling manifest").error("pull model manifest: file does not exist"),
                        true, Fails::model, "Failed to pull model 'nope': pull model manifest: file does not exist"},
        ProgressFailure{"pull_http_error", true, OllamaReply::whole(500, "disk full", "text/plain"), true, Fails::model,
                        "Failed to pull model 'nope': HTTP 500: disk full"},
        ProgressFailure{"pull_cut", true, OllamaReply().content("pulling manifest").cut(), true, Fails::connection,
                        kUnreachable},
        ProgressFailure{"pull_unreachable", true, std::nullopt, false, Fails::connection, kUnreachable},
        ProgressFailure{"register_unknown_base", false, std::nullopt, true, Fails::model,
                        "Failed to register model 'orvanta-ada': model \"nope\" not found"},
        ProgressFailure{"register_http_error", false, OllamaReply::whole(400, R"({"error":"invalid name"})"), true,
                        Fails::model, R"(Failed to register model 'orvanta-ada': HTTP 400: {"error":"invalid name"})"},
        ProgressFailure{"register_unreachable", false, std::nullopt, false, Fails::connection, kUnreachable}),
    [](const auto& info) { return info.param.name; });

TEST_F(EngineTest, ProgressIsReportedUntilTheErrorLine) {
    answer("/api/pull", OllamaReply().content("pulling manifest").error("pull model manifest: file does not exist"));
    EXPECT_THROW(run_coro(io, engine_ops::pull(engine.url(), "nope")), ModelError);
    EXPECT_EQ(details_of("Model pull progress"),
              std::vector<Json>{Json({{"model", "nope"}, {"status", "pulling manifest"}})});
}

// --- delete ----------------------------------------------------------------------------------------------------

struct DeleteCase {
    const char* name;
    std::string model;
    std::optional<OllamaReply> reply;  // a scripted answer in place of the engine's own
    bool reachable;
    bool deleted;
};

class DeleteModel : public EngineTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteModel, IsTrueOnlyWhenTheEngineDeleted) {
    const DeleteCase& c = GetParam();
    if (c.reply) {
        answer("/api/delete", *c.reply);
    }
    const std::string url = c.reachable ? engine.url() : refusing.url();
    EXPECT_EQ(run_coro(io, engine_ops::delete_model(url, c.model)), c.deleted);
    if (c.reachable) {
        const auto request = engine.requests("/api/delete").at(0);
        EXPECT_EQ(request.method, "DELETE");
        EXPECT_EQ(Json::parse(request.body), Json({{"name", c.model}}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteModel,
    ::testing::Values(DeleteCase{"held_model", "qwen2:7b", std::nullopt, true, true},
                      DeleteCase{"unknown_model", "mistral", std::nullopt, true, false},
                      DeleteCase{"engine_error", "llama3", OllamaReply::whole(500, "<html>x</html>", "text/html"), true,
                                 false},
                      DeleteCase{"answer_not_json", "llama3", OllamaReply::whole(200, "deleted!"), true, false},
                      DeleteCase{"broken_answer", "llama3", OllamaReply::whole(200, "{}").cut(), true, false},
                      DeleteCase{"unreachable", "llama3", std::nullopt, false, false}),
    [](const auto& info) { return info.param.name; });

// --- check -----------------------------------------------------------------------------------------------------

struct CheckCase {
    const char* name;
    std::string model;
    std::optional<OllamaReply> tags;      // in place of the engine's own list
    std::optional<OllamaReply> generate;  // in place of the engine's own answer
    bool answers;
    std::size_t generate_requests;
    const char* error;  // the ModelError's message instead of an answer
};

class CheckModel : public EngineTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckModel, AsksOnlyListedModelsForAnAnswer) {
    const CheckCase& c = GetParam();
    if (c.tags) {
        answer("/api/tags", *c.tags);
    }
    if (c.generate) {
        answer("/api/generate", *c.generate);
    }
    bool answers = false;
    const Ending ending = ending_of([&] { answers = run_coro(io, engine_ops::check(engine.url(), c.model)); });
    if (c.error != nullptr) {
        EXPECT_EQ(ending.fails, Fails::model);
        EXPECT_EQ(ending.message, c.error);
    } else {
        EXPECT_EQ(ending.fails, Fails::no) << ending.message;
        EXPECT_EQ(answers, c.answers);
    }
    const auto generated = engine.requests("/api/generate");
    ASSERT_EQ(generated.size(), c.generate_requests);
    if (!generated.empty()) {
        EXPECT_EQ(Json::parse(generated.front().body), Json({{"model", c.model}, {"prompt", "hi"}, {"stream", false}}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckModel,
    ::testing::Values(
        CheckCase{"listed_and_answering", "qwen2:7b", std::nullopt, std::nullopt, true, 1, nullptr},
        CheckCase{"name_without_tag_is_latest", "llama3", std::nullopt, std::nullopt, true, 1, nullptr},
        CheckCase{"other_tag_is_another_model", "llama3:70b", std::nullopt, std::nullopt, false, 0, nullptr},
        CheckCase{"not_listed", "mistral", std::nullopt, std::nullopt, false, 0, nullptr},
        CheckCase{"empty_generate_answer", "llama3", std::nullopt, OllamaReply::whole(200, ""), false, 1, nullptr},
        CheckCase{"null_response", "llama3", std::nullopt, OllamaReply::whole(200, R"({"response": null})"), false, 1,
                  nullptr},
        CheckCase{"empty_response_still_answers", "llama3", std::nullopt,
                  OllamaReply::whole(200, R"({"response": ""})"), true, 1, nullptr},
        CheckCase{
            "generate_fails", "llama3", std::nullopt,
            OllamaReply::whole(500, R"({"error":"llama runner process has terminated"})"), false, 1,
            R"(Model 'llama3' check failed: Ollama API error 500: {"error":"llama runner process has terminated"})"},
        CheckCase{"listing_fails", "llama3", OllamaReply::whole(503, "starting", "text/plain"), std::nullopt, false, 0,
                  "Model 'llama3' check failed: Ollama API error 503: starting"}),
    [](const auto& info) { return info.param.name; });

TEST_F(EngineTest, CheckOfAnUnreachableEngineIsAConnectionError) {
    const Ending ending = ending_of([&] { run_coro(io, engine_ops::check(refusing.url(), "llama3")); });
    EXPECT_EQ(ending.fails, Fails::connection);
    EXPECT_EQ(ending.message, kUnreachable);
}

// --- ensure_running --------------------------------------------------------------------------------------------

TEST_F(EngineTest, EnsureRunningReturnsAtOnceWhenTheEngineServes) {
    run_coro(io,
             engine_ops::ensure_running(engine_ops::Startup{.base_url = engine.url(), .polls = 10, .interval = 10s}));
    EXPECT_EQ(engine.requests("/").size(), 1u);
}

TEST_F(EngineTest, EnsureRunningGivesUpAfterItsPolls) {
    testing::ScratchDir empty{"orvanta-engine"};
    ScopedEnv env;
    env.set("PATH", empty.path().string() + ":/usr/bin:/bin");  // no ollama to start
    answer("/", OllamaReply::whole(503, "not yet", "text/plain"));

    const Ending ending = ending_of([&] {
        run_coro(io, engine_ops::ensure_running(
                         engine_ops::Startup{.base_url = engine.url(), .polls = 3, .interval = 10ms}));
    });
    EXPECT_EQ(ending.fails, Fails::connection);
    EXPECT_EQ(ending.message, "Could not start the local inference engine");
    EXPECT_EQ(engine.requests("/").size(), 4u);  // the first look and three polls
}

// The pid the `ollama` double wrote, once it is there.
std::optional<pid_t> read_pid(const fs::path& file) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) {
            return pid;
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

TEST_F(EngineTest, EnsureRunningStartsTheEngineFoundOnPath) {
    testing::ScratchDir dir{"orvanta-engine"};
    // Below the range the system hands out for port 0, where other tests' doubles listen.
    const int port = os::find_free_port("127.0.0.1", 21000 + static_cast<int>(::getpid() % 8000));
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const fs::path pidfile = dir.path() / "ollama.pid";
    ScopedEnv env;
    env.set("PATH", std::string(ORVANTA_DOUBLES_BIN_DIR) + ":/usr/bin:/bin");
    env.set("OLLAMA_HOST", "127.0.0.1:" + std::to_string(port));
    env.set("OLLAMA_DOUBLE_PIDFILE", pidfile.string());
    env.set("OLLAMA_DOUBLE_IDLE_EXIT", "60");

    ASSERT_TRUE(run_coro(io, os::is_installed("ollama")));
    ASSERT_FALSE(run_coro(io, ollama::is_serving(url)));
    const Ending ending = ending_of([&] {
        run_coro(io, engine_ops::ensure_running(engine_ops::Startup{.base_url = url, .polls = 50, .interval = 100ms}));
    });
    const std::optional<pid_t> pid = read_pid(pidfile);
    EXPECT_EQ(ending.fails, Fails::no) << ending.message;
    EXPECT_TRUE(run_coro(io, ollama::is_serving(url)));
    EXPECT_EQ(run_coro(io, engine_ops::get_default_model(url)), "llama3:latest");

    ASSERT_TRUE(pid.has_value()) << "the engine double never wrote its pid";
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    bool gone = false;
    for (int attempt = 0; attempt < 250 && !gone; ++attempt) {
        gone = !run_coro(io, ollama::is_serving(url));
        if (!gone) {
            std::this_thread::sleep_for(20ms);
        }
    }
    EXPECT_TRUE(gone) << "the engine double did not stop";
}

}  // namespace
}  // namespace orvanta::models
