#include "persona/environment.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "home/home_fixture.hpp"
#include "home/paths.hpp"
#include "platform/os.hpp"
#include "runtime/bus.hpp"
#include "support/bus_recorder.hpp"
#include "support/case_name.hpp"
#include "support/ollama_double.hpp"
#include "support/run_coro.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

namespace orvanta {
namespace {

using testing::ScopedEnv;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using environment::PrepareRequest;
using testing::OllamaDouble;
using testing::OllamaReply;
using testing::OllamaRule;
using testing::OllamaScript;
using testing::RefusingPort;
using testing::run_coro;

using testing::PrintTo;

constexpr const char* kKey = "sk-secret-key-that-must-never-show";

class EnvironmentTest : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        bus::clear();
        bus::set_loop(&io);
        recorded.subscribe();
        config.ollama_base_url = engine.url();
        // Nothing listens there: a request to a cloud address would fail loudly rather than leave the machine.
        config.anthropic_base_url = refusing.url("/anthropic");
        config.openai_base_url = refusing.url("/openai");
        config.gemini_base_url = refusing.url("/gemini");
        config.xai_base_url = refusing.url("/xai");
        // The `ollama` program on PATH is the engine double; nothing else of the machine's is found.
        env.set("PATH", std::string(ORVANTA_DOUBLES_BIN_DIR) + ":/usr/bin:/bin");
    }

    void TearDown() override {
        bus::clear();
        HomeTest::TearDown();
    }

    Outcome<environment::PrepareData> prepare(PrepareRequest request) {
        return run_coro(io, environment::prepare(std::move(request), config));
    }

    std::vector<std::string> titles() const { return recorded.titles(); }

    // The safe details of the last signal titled `title`.
    Json last(const std::string& title) const {
        for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
            if ((*it)->title == title) {
                return (*it)->details.safe();
            }
        }
        return nullptr;
    }

    void expect_key_never_shown() const {
        for (const SignalPtr& signal : seen) {
            EXPECT_EQ(to_line(signal->details.safe()).find(kKey), std::string::npos) << signal->title;
        }
    }

    boost::asio::io_context io;
    testing::BusRecorder recorded;
    std::vector<SignalPtr>& seen = recorded.signals();
    OllamaDouble engine{OllamaScript{.models = {"llama3:latest", "qwen2:7b"}}};
    RefusingPort refusing;
    Settings config;
    ScopedEnv env;
};

// --- remote providers --------------------------------------------------------------------------------------------

struct RemoteCase {
    const char* name;
    const char* provider;
    std::optional<std::string> url;
    std::optional<std::string> expected_url;  // what the model record carries; filled from config when "default"
    const char* message;  // the outcome's message, or how it begins when the client's own words follow
};

class RemotePrepare : public EnvironmentTest, public ::testing::WithParamInterface<RemoteCase> {};

// Every provider's address refuses connections here, so the key check fails the way an unreachable service does.
// The message is matched by its start, since a refused connection names its port.
TEST_P(RemotePrepare, FillsTheDefaultAddressAndReportsTheKeyCheck) {
    const RemoteCase& c = GetParam();
    const Outcome<environment::PrepareData> outcome =
        prepare({.url = c.url, .model = "some-model", .provider = c.provider, .api_key = kKey});

    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.message.starts_with(c.message)) << outcome.message;
    EXPECT_EQ(titles(), (std::vector<std::string>{"Preparing environment", "Checking model", "Model check failed",
                                                  "Environment preparation failed"}));
    const Json failed = last("Model check failed");
    EXPECT_EQ(failed["reason"], "model");
    const std::optional<std::string> expected =
        c.expected_url == std::optional<std::string>("default")
            ? environment::default_url(environment::normalise_provider(c.provider), config)
            : c.expected_url;
    EXPECT_EQ(failed["model"]["url"], expected ? Json(*expected) : Json(nullptr));
    EXPECT_EQ(failed["model"]["api_key"], "***");
    EXPECT_EQ(last("Environment preparation failed")["model"]["name"], "some-model");
    EXPECT_TRUE(engine.requests().empty()) << "a remote model never involves the local engine";
    expect_key_never_shown();
}

INSTANTIATE_TEST_SUITE_P(
    Providers, RemotePrepare,
    ::testing::Values(
        RemoteCase{"anthropic_default_address", "anthropic", std::nullopt, "default",
                   "Environment preparation failed: Model service returned an error: Failed to connect to 127.0.0.1 "},
        RemoteCase{"openai_mixed_case", " OpenAI ", std::nullopt, "default",
                   "Environment preparation failed: Model service returned an error: Failed to connect to 127.0.0.1"},
        RemoteCase{"gemini_blank_address", "gemini", "", "default",
                   "Environment preparation failed: Model service returned an error: Failed to connect to 127.0.0.1 "},
        RemoteCase{"xai_given_address", "xai", "http://127.0.0.1:9/v1", "http://127.0.0.1:9/v1",
                   "Environment preparation failed: Model service returned an error: Failed to connect to 127.0.0.1"},
        RemoteCase{"unknown_provider_has_no_default", "mistral", std::nullopt, std::nullopt,
                   "Environment preparation failed: Unknown provider: 'mistral' (give the URL of its OpenAI-compatible "
                   "service)"}),
    [](const auto& info) { return info.param.name; });

TEST_F(EnvironmentTest, ARemoteProviderNeedsAModelName) {
    const auto outcome = prepare({.model = "  ", .provider = "anthropic", .api_key = kKey});
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "A model name is required when using a remote provider.");
    EXPECT_EQ(titles(), (std::vector<std::string>{"Preparing environment", "Environment preparation failed"}));
    EXPECT_EQ(last("Preparing environment"), Json({{"model", nullptr}, {"provider", "anthropic"}}));
    EXPECT_EQ(last("Environment preparation failed")["reason"], "no_model");
}

// --- the local engine --------------------------------------------------------------------------------------------

TEST_F(EnvironmentTest, WithoutAModelTheEnginesFirstModelIsPreparedAndChecked) {
    for (const char* provider : {"local", ""}) {
        seen.clear();
        const auto outcome = prepare({.provider = provider});
        ASSERT_TRUE(outcome.success) << outcome.message;
        EXPECT_EQ(outcome.message, "Environment is ready");
        ASSERT_TRUE(outcome.data.has_value());
        EXPECT_EQ(
            storage(outcome.data->model),
            Json({{"name", "llama3:latest"}, {"provider", nullptr}, {"api_key", nullptr}, {"url", engine.url()}}));
        EXPECT_EQ(titles(), (std::vector<std::string>{"Preparing environment", "Checking model", "Model is ready",
                                                      "Environment ready"}));
        EXPECT_EQ(last("Model is ready"), Json({{"model", "llama3:latest"}}));
        EXPECT_EQ(last("Environment ready")["provider"], nullptr);
    }
    EXPECT_TRUE(engine.requests("/api/pull").empty());
}

TEST_F(EnvironmentTest, AModelTheEngineLacksIsPulledWithProgressThenChecked) {
    const auto outcome = prepare({.model = "mistral"});
    ASSERT_TRUE(outcome.success) << outcome.message;
    ASSERT_EQ(engine.requests("/api/pull").size(), 1u);
    EXPECT_EQ(Json::parse(engine.requests("/api/pull")[0].body), Json({{"name", "mistral"}}));
    const std::vector<std::string> seen_titles = titles();
    const auto progress = std::count(seen_titles.begin(), seen_titles.end(), "Model pull progress");
    EXPECT_GT(progress, 1);
    EXPECT_EQ(last("Model pull progress")["status"], "success");
    // Checked after the pull: the last request asked the pulled model for an answer.
    EXPECT_EQ(Json::parse(engine.requests().back().body)["model"], "mistral");
    EXPECT_EQ(seen_titles.back(), "Environment ready");
}

TEST_F(EnvironmentTest, AnEngineWithoutModelsLeavesNothingToPrepare) {
    engine.set_models({});
    const auto outcome = prepare({});
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "No model available. Please provide a model name.");
    EXPECT_EQ(last("Environment preparation failed"), Json({{"reason", "no_model"}}));
}

TEST_F(EnvironmentTest, WithoutOllamaOnTheMachineLocalModelsAreRefused) {
    const testing::ScratchDir empty;
    env.set("PATH", empty.path().string());
    const auto without_model = prepare({});
    EXPECT_FALSE(without_model.success);
    EXPECT_EQ(without_model.message,
              "Ollama is required for local models. Install it from https://ollama.com/download and try again, or "
              "specify a cloud provider.");
    const auto with_model = prepare({.model = "llama3"});
    EXPECT_EQ(with_model.message,
              "Ollama is required for local models. Install it from https://ollama.com/download and try again.");
    EXPECT_EQ(last("Environment preparation failed"), Json({{"reason", "ollama_missing"}}));
    EXPECT_TRUE(engine.requests().empty());
}

struct EngineFailure {
    const char* name;
    std::optional<OllamaRule> rule;
    bool unreachable_model_url;
    const char* reason;
    const char* message;
};

class EngineFailures : public EnvironmentTest, public ::testing::WithParamInterface<EngineFailure> {};

TEST_P(EngineFailures, BecomeAReasonAndWordsForThePerson) {
    const EngineFailure& c = GetParam();
    if (c.rule) {
        engine.on(*c.rule);
    }
    const auto outcome =
        prepare({.url = c.unreachable_model_url ? std::optional(refusing.url()) : std::nullopt, .model = "mistral"});
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, c.message);
    const Json failed = last("Environment preparation failed");
    EXPECT_EQ(failed["reason"], c.reason);
    EXPECT_EQ(failed["model"]["name"], "mistral");
    EXPECT_TRUE(failed.contains("error"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineFailures,
    ::testing::Values(
        EngineFailure{"pull_refused",
                      OllamaRule{.path = "/api/pull",
                                 .reply = OllamaReply().content("pulling manifest").error("file does not exist")},
                      false, "model", "Failed to pull model 'mistral': file does not exist"},
        EngineFailure{"model_address_unreachable", std::nullopt, true, "connection",
                      "Could not connect to Ollama. Make sure it is running (try `ollama serve` in a terminal). "
                      "(Could not connect to the local inference engine)"}),
    [](const auto& info) { return info.param.name; });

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

TEST_F(EnvironmentTest, AnEngineThatIsNotRunningIsStartedFromPath) {
    // Below the range the system hands out for port 0, where other tests' doubles listen.
    const int port = os::find_free_port("127.0.0.1", 23000 + static_cast<int>(::getpid() % 8000));
    config.ollama_base_url = "http://127.0.0.1:" + std::to_string(port);
    const fs::path pidfile = scratch / "ollama.pid";
    env.set("OLLAMA_HOST", "127.0.0.1:" + std::to_string(port));
    env.set("OLLAMA_DOUBLE_PIDFILE", pidfile.string());
    env.set("OLLAMA_DOUBLE_IDLE_EXIT", "60");

    const auto outcome = prepare({.model = "llama3"});
    const std::optional<pid_t> pid = read_pid(pidfile);
    ASSERT_TRUE(pid.has_value()) << "the engine was never started";
    EXPECT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(outcome.data->model.url, config.ollama_base_url);
    ::kill(*pid, SIGTERM);
}

// --- check_model -------------------------------------------------------------------------------------------------

TEST_F(EnvironmentTest, CheckModelAsksTheEngineAtTheModelsAddressOrTheConfiguredOne) {
    const auto held = run_coro(io, environment::check_model(Model{.name = "qwen2:7b"}, config));
    EXPECT_TRUE(held.success);
    EXPECT_EQ(held.message, "Model is ready");
    EXPECT_EQ(held.data->model.name, "qwen2:7b");

    const auto missing = run_coro(io, environment::check_model(Model{.name = "mistral", .url = engine.url()}, config));
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.message, "Model is not available");
    EXPECT_EQ(last("Model check failed"), Json({{"model", "mistral"}}));

    const auto down = run_coro(io, environment::check_model(Model{.name = "llama3", .url = refusing.url()}, config));
    EXPECT_FALSE(down.success);
    EXPECT_EQ(down.message, "Could not connect to the local inference engine");
    EXPECT_EQ(last("Model check failed")["reason"], "connection");
    EXPECT_EQ(last("Checking model")["model"]["url"], refusing.url());
}

// --- pair --------------------------------------------------------------------------------------------------------

class PairTest : public EnvironmentTest {
protected:
    void SetUp() override {
        EnvironmentTest::SetUp();
        persona = std::make_shared<Persona>(Persona{.name = "Ada", .thinking = Model{.name = "llama3"}});
        persona->channels = std::vector<Channel>{
            Channel{.type = "discord", .credentials = Json{{"token", "discord-token"}}},
            Channel{.type = "telegram", .credentials = Json{{"token", "first-token"}}},
            Channel{.type = "telegram", .credentials = Json{{"token", "second-token"}}},
        };
        paths::create_directory(paths::home(persona->id));
    }

    Outcome<environment::PairData> pair(std::string type, std::string name) {
        return run_coro(io, environment::pair(persona, Channel{.type = std::move(type), .name = std::move(name)}));
    }

    std::shared_ptr<Persona> persona;
};

TEST_F(PairTest, PairsTheFirstChannelOfTheTypeInPlaceAndOnDisk) {
    const auto outcome = pair("telegram", "4242");
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(outcome.message, "Channel paired successfully");

    const Channel& first = (*persona->channels)[1];
    EXPECT_EQ(first.name, "4242");
    ASSERT_TRUE(first.verified_at.has_value());
    EXPECT_TRUE(first.verified_at->ends_with("+02:00")) << *first.verified_at;
    EXPECT_FALSE((*persona->channels)[2].verified_at.has_value());
    EXPECT_EQ(outcome.data->persona, persona);
    EXPECT_EQ(storage(outcome.data->channel), storage(first));

    const Json stored = paths::read_json(paths::persona_identity(persona->id));
    EXPECT_EQ(stored, storage(*persona));
    EXPECT_EQ(stored["channels"][1]["credentials"]["token"], "first-token");
    EXPECT_EQ(testing::mode_of(paths::persona_identity(persona->id)), 0600u);

    EXPECT_EQ(titles(), (std::vector<std::string>{"Pairing channel", "Channel paired"}));
    EXPECT_EQ(last("Channel paired")["channel"]["credentials"], "***");
    for (const SignalPtr& signal : seen) {
        EXPECT_EQ(to_line(signal->details.safe()).find("first-token"), std::string::npos);
    }
}

struct PairRefusal {
    const char* name;
    std::function<void(Persona&)> arrange;
    const char* type;
    const char* reason;
    const char* message;
};

class PairRefusals : public PairTest, public ::testing::WithParamInterface<PairRefusal> {};

TEST_P(PairRefusals, LeaveTheRecordAndTheDiskAlone) {
    const PairRefusal& c = GetParam();
    c.arrange(*persona);
    const Json before = storage(*persona);
    const auto outcome = pair(c.type, "999");
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(last("Pairing failed")["reason"], c.reason);
    EXPECT_EQ(storage(*persona), before);
    EXPECT_FALSE(fs::exists(paths::persona_identity(persona->id)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PairRefusals,
    ::testing::Values(
        PairRefusal{"first_of_type_already_verified",
                    [](Persona& p) { (*p.channels)[1].verified_at = "2026-04-17T09:30:12+02:00"; }, "telegram",
                    "already_verified", "This channel is already verified."},
        PairRefusal{"no_channel_of_type", [](Persona& p) { p.channels->pop_back(), p.channels->pop_back(); },
                    "telegram", "invalid_channel", "The channel associated with this pairing code could not be found."},
        PairRefusal{"no_channels_at_all", [](Persona& p) { p.channels.reset(); }, "discord", "invalid_channel",
                    "The channel associated with this pairing code could not be found."}),
    [](const auto& info) { return info.param.name; });

TEST_F(PairTest, AFailedWriteLeavesTheServedRecordUnpaired) {
    const Json before = storage(*persona);
    {
        const testing::FileSizeLimit full_disk(0);
        EXPECT_THROW(pair("telegram", "4242"), fs::filesystem_error);
    }
    EXPECT_EQ(storage(*persona), before);
    EXPECT_FALSE(fs::exists(paths::persona_identity(persona->id)));
}

}  // namespace
}  // namespace orvanta
