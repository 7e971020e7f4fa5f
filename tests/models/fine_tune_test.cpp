// Fine-tuning around stand-ins for the trainer and the converter (small shell scripts the setup points at) and the
// Ollama double: what the trainer is handed, what the engine registers, the adapter swap, the clean-up in every
// outcome, and how each failure is told.
#include "models/fine_tune.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <functional>
#include <map>
#include <ostream>

#include "home/paths.hpp"
#include "runtime/errors.hpp"
#include "runtime/logger.hpp"
#include "support/case_name.hpp"
#include "support/file_text.hpp"
#include "support/ollama_double.hpp"
#include "support/run_coro.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

namespace orvanta::models {
namespace {

namespace fs = std::filesystem;
using testing::run_coro;
using testing::slurp;
using testing::spit;

using testing::PrintTo;

constexpr const char* kPersona = "6f1c2d3e-0000-4000-8000-00000000a11a";

// Two pairs; the second lacks its system text, which trains as the empty text.
constexpr const char* kTrainingSet =
    R"({"training_pairs": [{"trait_source": "brief", "system": "They like it short.", "user": "Plans?",
                            "assistant": "Walk, then work."},
                           {"trait_source": "warm", "user": "Rough day.", "assistant": "Tell me."}]})";

// The trainer stand-in: keeps a copy of its job, writes an adapter where the job file's directory says, and reports
// a base model found in the cache.
constexpr const char* kGoodTrainer = R"(dir=$(dirname "$1")
cp "$1" "$WITNESS/job.json"
mkdir -p "$dir/adapter.new"
echo new-weights > "$dir/adapter.new/adapter_model.safetensors"
echo '{"base_model_dir": "/cache/qwen"}' > "$dir/result.json"
)";

// The converter stand-ins: each keeps its arguments and finds the file named after --outfile; the good one writes it.
#define ORVANTA_CONVERTER_START \
    R"(printf '%s\n' "$0" "$@" > "$WITNESS/converter-args"
while [ $# -gt 0 ]; do
    if [ "$1" = --outfile ]; then out="$2"; fi
    shift
done
)"
constexpr const char* kGoodConverter = ORVANTA_CONVERTER_START "echo gguf > \"$out\"\n";
constexpr const char* kFailingConverter =
    ORVANTA_CONVERTER_START "echo partial > \"$out\"; echo 'unknown tensor lora_A' >&2; exit 1\n";
constexpr const char* kHangingConverter = ORVANTA_CONVERTER_START "echo partial > \"$out\"; sleep 60\n";
#undef ORVANTA_CONVERTER_START

enum class Fails { no, model, connection };

struct Ending {
    Fails fails = Fails::no;
    std::string message;
};

class FineTuneTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger::default_media([this](const logger::LogMessage& message) { logged.push_back(message); });
        spit(adapter() / "adapter_model.safetensors", "old-weights\n");
    }
    void TearDown() override { logger::default_media({}); }

    // A shell script in the scratch directory that sees WITNESS, the directory it leaves its traces in.
    fs::path script(const std::string& name, const std::string& body) const {
        const fs::path path = scratch.path() / name;
        spit(path, "WITNESS='" + witness().string() + "'\n" + body);
        return path;
    }

    TrainingSetup setup(const std::string& trainer = kGoodTrainer, const std::string& converter = kGoodConverter,
                        const std::map<std::string, std::string>& env = {}) const {
        fs::create_directories(witness());
        TrainingSetup made = training_setup(read_settings(
            [&env](const std::string& name) -> std::optional<std::string> {
                const auto found = env.find(name);
                return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
            },
            scratch.path()));
        made.python = "/bin/sh";
        made.trainer = script("trainer.sh", trainer);
        made.lora_convert_script = script("convert_lora.sh", converter);
        made.gguf_convert_script = script("convert_hf.sh", converter);
        made.timeout = std::chrono::seconds(20);
        return made;
    }

    FineTuneJob job(std::string training_set = kTrainingSet) const {
        return FineTuneJob{.hf_model_id = "Qwen/Qwen2.5-7B-Instruct",
                           .training_set = std::move(training_set),
                           .url = engine.url(),
                           .base_model = "qwen2.5:7b",
                           .model_name = "orvanta-ada",
                           .persona_id = kPersona};
    }

    Ending run(FineTuneJob job, TrainingSetup setup) {
        try {
            run_coro(io, fine_tune(std::move(job), std::move(setup)));
            return {};
        } catch (const ModelError& e) {
            return {Fails::model, e.what()};
        } catch (const EngineConnectionError& e) {
            return {Fails::connection, e.what()};
        }
    }

    fs::path witness() const { return scratch.path() / "witness"; }
    fs::path adapter() const { return paths::lora_adapter(kPersona); }
    fs::path work(const char* name) const { return paths::fine_tune(kPersona) / name; }

    // What a run leaves behind apart from the adapter: nothing.
    void expect_clean() const {
        for (const char* name : {"adapter.gguf", "adapter.new", "adapter.old", "job.json", "result.json"}) {
            EXPECT_FALSE(fs::exists(work(name))) << name << " was left behind";
        }
    }

    testing::ScratchDir scratch{"orvanta-fine-tune"};
    testing::ScopedEnv home{"ORVANTA_HOME", (scratch.path() / "home").string()};
    testing::OllamaDouble engine{testing::OllamaScript{.models = {"qwen2.5:7b", "orvanta-ada:latest"}}};
    boost::asio::io_context io;
    std::vector<logger::LogMessage> logged;
};

TEST_F(FineTuneTest, TrainsConvertsRegistersAndSwapsTheAdapter) {
    std::atomic<bool> gguf_at_registration = false;
    const fs::path gguf = work("adapter.gguf");
    engine.observe([&](const testing::RecordedRequest& request) {
        if (request.path == "/api/create") {
            gguf_at_registration = fs::is_regular_file(gguf);
        }
    });

    const Ending ended =
        run(job(), setup(kGoodTrainer, kGoodConverter, {{"LORA_TARGET_MODULES", "all-linear"}, {"LORA_R", "16"}}));
    ASSERT_EQ(ended.fails, Fails::no) << ended.message;

    // The trainer's job: the pairs with their three texts, a new adapter directory, the settings by name.
    const Json order = Json::parse(slurp(witness() / "job.json"));
    EXPECT_EQ(order["hf_model_id"], "Qwen/Qwen2.5-7B-Instruct");
    ASSERT_EQ(order["training_pairs"].size(), 2u);
    EXPECT_EQ(order["training_pairs"][0]["assistant"], "Walk, then work.");
    EXPECT_EQ(order["training_pairs"][1]["system"], "");
    EXPECT_EQ(order["adapter_dir"], work("adapter.new").string());
    EXPECT_EQ(order["result_file"], work("result.json").string());
    EXPECT_EQ(order["settings"]["LORA_TARGET_MODULES"], "all-linear");
    EXPECT_EQ(order["settings"]["LORA_R"], 16);
    EXPECT_EQ(order["settings"]["FINETUNE_MAX_LENGTH"], 512);

    // The converter: the new adapter, f16, pointed at the cached base the trainer found.
    EXPECT_EQ(slurp(witness() / "converter-args"),
              fmt::format("{}\n{}\n--outfile\n{}\n--outtype\nf16\n--base\n/cache/qwen\n",
                          (scratch.path() / "convert_lora.sh").string(), work("adapter.new").string(), gguf.string()));

    // The engine: base plus adapter under her model's name, registered while the GGUF was there.
    const auto created = engine.requests("/api/create");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(Json::parse(created[0].body), (Json{{"model", "orvanta-ada"},
                                                  {"from", "qwen2.5:7b"},
                                                  {"adapters", {{"path", gguf.string()}}},
                                                  {"stream", false}}));
    EXPECT_TRUE(gguf_at_registration);

    EXPECT_EQ(slurp(adapter() / "adapter_model.safetensors"), "new-weights\n");
    expect_clean();

    const auto announced = std::find_if(logged.begin(), logged.end(),
                                        [](const auto& message) { return message.title == "Fine-tuning model"; });
    ASSERT_NE(announced, logged.end());
    EXPECT_EQ(to_line(announced->context.storage()),
              to_line(Json{{"url", engine.url()}, {"model", "qwen2.5:7b"}, {"pairs", 2}}));
}

// What a failure case may change before the run.
struct Scene {
    TrainingSetup& setup;
    FineTuneJob& job;
    testing::OllamaDouble& engine;
    const testing::RefusingPort& refusing;
};

struct FailureCase {
    const char* name;
    const char* trainer;
    const char* converter;
    Fails fails;
    std::string message;  // the whole message, or its start when `prefix`
    bool prefix = false;
    std::function<void(Scene&)> arrange = {};
};

class FineTuneFailureTest : public FineTuneTest, public ::testing::WithParamInterface<FailureCase> {};

// Whatever fails, her previous adapter is still the one in place and no working file is left.
TEST_P(FineTuneFailureTest, KeepsThePreviousAdapterAndCleansUp) {
    const FailureCase& c = GetParam();
    TrainingSetup chosen = setup(c.trainer, c.converter);
    FineTuneJob given = job();
    const testing::RefusingPort refusing;
    Scene scene{chosen, given, engine, refusing};
    if (c.arrange) {
        c.arrange(scene);
    }

    const Ending ended = run(given, chosen);

    EXPECT_EQ(ended.fails, c.fails);
    if (c.prefix) {
        EXPECT_TRUE(ended.message.starts_with(c.message)) << ended.message;
    } else {
        EXPECT_EQ(ended.message, c.message);
    }
    EXPECT_EQ(slurp(adapter() / "adapter_model.safetensors"), "old-weights\n");
    expect_clean();
}

const auto shorter_timeout = [](Scene& scene) { scene.setup.timeout = std::chrono::seconds(1); };

INSTANTIATE_TEST_SUITE_P(
    Failures, FineTuneFailureTest,
    ::testing::Values(
        FailureCase{"TrainerFails",
                    "echo 'Traceback (most recent call last):' >&2; echo 'ValueError: bad rank' >&2; "
                    "exit 1",
                    kGoodConverter, Fails::connection,
                    "Fine-tuning failed: the trainer failed (exit 1):\nTraceback (most recent call last):\n"
                    "ValueError: bad rank\n"},
        FailureCase{"StackMissing", "echo 'loading' >&2; echo \"No module named 'peft'\" >&2; exit 3", kGoodConverter,
                    Fails::connection, "Fine-tuning dependencies not installed: No module named 'peft'"},
        FailureCase{"NoTrainingEnvironment", kGoodTrainer, kGoodConverter, Fails::connection,
                    "Fine-tuning dependencies not installed: no training environment at /nonexistent/bin/python3", true,
                    [](Scene& scene) { scene.setup.python = "/nonexistent/bin/python3"; }},
        FailureCase{"NoInterpreterOnThePath", kGoodTrainer, kGoodConverter, Fails::connection,
                    "Fine-tuning dependencies not installed: no training environment at orvanta-no-such-python", true,
                    [](Scene& scene) { scene.setup.python = "orvanta-no-such-python"; }},
        FailureCase{"TrainerKilled", "mkdir -p \"$(dirname \"$1\")/adapter.new\"; kill -KILL $$", kGoodConverter,
                    Fails::connection, "Fine-tuning failed: the trainer was killed by signal 9"},
        FailureCase{"TrainerNeverEnds", "mkdir -p \"$(dirname \"$1\")/adapter.new\"; sleep 60", kGoodConverter,
                    Fails::connection, "Fine-tuning failed: the trainer did not finish within FINETUNE_TIMEOUT (1 s)",
                    false, shorter_timeout},
        FailureCase{"TrainerLeavesNoResult", "exit 0", kGoodConverter, Fails::connection,
                    "Fine-tuning failed: the trainer ended without leaving an adapter and its result"},
        FailureCase{"ConverterFails", kGoodTrainer, kFailingConverter, Fails::connection,
                    "Fine-tuning failed: LoRA adapter conversion failed (exit 1):\nunknown tensor lora_A\n"},
        FailureCase{"ConverterNeverEnds", kGoodTrainer, kHangingConverter, Fails::connection,
                    "Fine-tuning failed: the converter did not finish within FINETUNE_TIMEOUT (1 s)", false,
                    shorter_timeout},
        FailureCase{"ConverterMissing", kGoodTrainer, kGoodConverter, Fails::connection,
                    "Fine-tuning failed: LoRA adapter converter not found: /nonexistent/convert_lora_to_gguf.py", false,
                    [](Scene& scene) { scene.setup.lora_convert_script = "/nonexistent/convert_lora_to_gguf.py"; }},
        FailureCase{
            "EngineRefuses", kGoodTrainer, kGoodConverter, Fails::model,
            R"(Failed to register fine-tuned model 'orvanta-ada': Ollama API error 400: {"error": "bad adapter"})",
            false,
            [](Scene& scene) {
                scene.engine.on(testing::OllamaRule{
                    .path = "/api/create", .reply = testing::OllamaReply::whole(400, R"({"error": "bad adapter"})")});
            }},
        FailureCase{"EngineDown", kGoodTrainer, kGoodConverter, Fails::connection,
                    "Could not connect to the local inference engine", false,
                    [](Scene& scene) { scene.job.url = scene.refusing.url(); }}),
    [](const auto& info) { return std::string(info.param.name); });

struct InputCase {
    const char* name;
    const char* training_set;
    std::string message;
};

class FineTuneInputTest : public FineTuneTest, public ::testing::WithParamInterface<InputCase> {};

// Training data the trainer could not use is refused before anything is written or started.
TEST_P(FineTuneInputTest, RefusedBeforeTraining) {
    fs::remove_all(paths::fine_tune(kPersona));
    const Ending ended = run(job(GetParam().training_set), setup());
    EXPECT_EQ(ended.fails, Fails::connection);
    EXPECT_EQ(ended.message, GetParam().message);
    EXPECT_FALSE(fs::exists(paths::fine_tune(kPersona)));
    EXPECT_FALSE(fs::exists(witness() / "job.json")) << "the trainer ran";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, FineTuneInputTest,
    ::testing::Values(
        InputCase{"NotJson", "training pairs, trust me", "Training data is malformed"},
        InputCase{"NotAnObject", R"([{"user": "u"}])", "Training data is malformed"},
        InputCase{"NoPairs", "{}", "Fine-tuning failed: there are no training pairs"},
        InputCase{"EmptyList", R"({"training_pairs": []})", "Fine-tuning failed: there are no training pairs"},
        InputCase{"PairsNotAList", R"({"training_pairs": "many"})",
                  "Fine-tuning failed: 'training_pairs' is not a list"},
        InputCase{"PairNotAnObject", R"({"training_pairs": [{"user": "u"}, "hi"]})",
                  "Fine-tuning failed: training pair 2 is not an object"},
        InputCase{"TextFieldNotText", R"({"training_pairs": [{"system": "s", "user": 5, "assistant": "a"}]})",
                  "Fine-tuning failed: training pair 1 has a 'user' that is not text"}),
    [](const auto& info) { return std::string(info.param.name); });

// Cancelling the awaiting task (a night stopped at its limit) kills the trainer and leaves things as they were.
TEST_F(FineTuneTest, CancellationKillsTheTrainerAndCleansUp) {
    const TrainingSetup chosen = setup(
        "echo $$ > \"$WITNESS/pid\"; mkdir -p \"$(dirname \"$1\")/adapter.new\"; "
        "sleep 60");
    // Fine-tunes until the trainer has written its pid, then cancels; true when the cancellation ended it.
    const auto cancelled = [](FineTuneJob given, TrainingSetup chosen, fs::path pid) -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        auto training = fine_tune(std::move(given), std::move(chosen));
        auto started = [](fs::path pid) -> asio::awaitable<void> {
            asio::steady_timer poll(co_await asio::this_coro::executor);
            while (!fs::exists(pid)) {
                poll.expires_after(std::chrono::milliseconds(10));
                co_await poll.async_wait(asio::use_awaitable);
            }
        }(std::move(pid));
        const auto ended = co_await (std::move(training) || std::move(started));
        co_return ended.index() == 1;
    };

    ASSERT_TRUE(run_coro(io, cancelled(job(), chosen, witness() / "pid")));

    const pid_t trainer = std::stoi(slurp(witness() / "pid"));
    EXPECT_TRUE(::kill(trainer, 0) == -1 && errno == ESRCH) << "the trainer still runs";
    EXPECT_TRUE(engine.requests("/api/create").empty());
    EXPECT_EQ(slurp(adapter() / "adapter_model.safetensors"), "old-weights\n");
    expect_clean();
}

// A second run for the same persona while one is under way is refused and leaves the first one's files alone.
TEST_F(FineTuneTest, SecondRunForTheSamePersonaIsRefusedWhileOneIsUnderWay) {
    // The first trainer waits until the second run has been refused.
    const fs::path refused = witness() / "refused";
    const TrainingSetup first =
        setup(std::string("while [ ! -e '") + refused.string() + "' ]; do sleep 0.02; done\n" + kGoodTrainer);
    const auto both = [](FineTuneJob job, TrainingSetup chosen, fs::path refused) -> asio::awaitable<std::string> {
        const auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, fine_tune(job, chosen), asio::detached);
        asio::steady_timer soon(executor, std::chrono::milliseconds(50));
        co_await soon.async_wait(asio::use_awaitable);
        std::string message;
        try {
            co_await fine_tune(job, chosen);
        } catch (const EngineConnectionError& e) {
            message = e.what();
        }
        testing::spit(refused, "");
        co_return message;
    };

    EXPECT_EQ(run_coro(io, both(job(), first, refused)),
              "Fine-tuning failed: another fine-tune of this persona is under way");
    EXPECT_EQ(engine.requests("/api/create").size(), 1u) << "the first run did not finish";
    EXPECT_EQ(slurp(adapter() / "adapter_model.safetensors"), "new-weights\n");
    expect_clean();
}

// A swap cut short by a crash (old adapter set aside, new one not yet in place) is undone by the next run.
TEST_F(FineTuneTest, AdapterSetAsideByACrashIsPutBack) {
    fs::rename(adapter(), work("adapter.old"));
    spit(work("adapter.new") / "adapter_model.safetensors", "half-swapped\n");
    const Ending ended = run(job(), setup("exit 1"));
    EXPECT_EQ(ended.fails, Fails::connection);
    EXPECT_EQ(slurp(adapter() / "adapter_model.safetensors"), "old-weights\n");
    expect_clean();
}

TEST_F(FineTuneTest, WholeModelConversionNamesItsFailure) {
    TrainingSetup chosen = setup(kGoodTrainer, "echo 'no tokenizer.model' >&2; exit 2");
    try {
        run_coro(io, convert_to_gguf(chosen, scratch.path() / "model", scratch.path() / "model.gguf"));
        FAIL() << "the conversion succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "GGUF conversion failed (exit 2):\nno tokenizer.model\n");
    }
    run_coro(io, convert_to_gguf(setup(), scratch.path() / "model", scratch.path() / "model.gguf"));
    EXPECT_EQ(slurp(witness() / "converter-args"),
              fmt::format("{}\n{}\n--outtype\nq4_k_m\n--outfile\n{}\n", (scratch.path() / "convert_hf.sh").string(),
                          (scratch.path() / "model").string(), (scratch.path() / "model.gguf").string()));
}

TEST(TrainingSetup, DefaultsToTheEnvironmentUnderTheOrvantaHome) {
    testing::ScopedEnv home("ORVANTA_HOME", "/srv/orvanta-home");
    const TrainingSetup made =
        training_setup(read_settings([](const std::string&) { return std::optional<std::string>(); }, "/opt/orvanta"));
    EXPECT_EQ(made.python, "/srv/orvanta-home/training-env/bin/python3");
    EXPECT_EQ(made.trainer, "/opt/orvanta/training/lora_train.py");
    EXPECT_EQ(made.lora_convert_script, "/opt/orvanta/tools/convert_lora_to_gguf.py");
    EXPECT_EQ(made.settings["LORA_TARGET_MODULES"], (Json{"q_proj", "k_proj", "v_proj", "o_proj"}));
    EXPECT_EQ(made.settings["FINETUNE_GRADIENT_CHECKPOINTING"], false);
}

}  // namespace
}  // namespace orvanta::models
