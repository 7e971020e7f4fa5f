// The day cycle on a real Living and worker: the night cycle settling (or being stopped), the conversation filed into
// history once, the health log slimmed, a new pulse and a morning; a failed night that still wakes her; and grow's
// outcomes against the Ollama protocol double.
#include "persona/day_cycle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ostream>

#include "mind/clock.hpp"
#include "models/fine_tune.hpp"
#include "persona/intake.hpp"
#include "persona/living_fixture.hpp"
#include "persona/routines.hpp"
#include "runtime/errors.hpp"
#include "support/case_name.hpp"
#include "support/ollama_double.hpp"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

using testing::PrintTo;

using testing::run_coro;

// A night cycle whose consolidate counts its runs and, when `hang`, never ends by itself.
struct NightMind {
    int consolidations = 0;
    bool hang = false;
};

asio::awaitable<Thought> consolidate(std::shared_ptr<NightMind> mind) {
    ++mind->consolidations;
    if (mind->hang) {
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await forever.async_wait(asio::use_awaitable);
    }
    co_return Json::array();
}

class DayCycleTest : public testing::LivingTest {
protected:
    void SetUp() override {
        LivingTest::SetUp();
        // Her clock runs, as the Agent starts it: the night's nudge makes it walk the night's mind.
        living->pulse->worker()->run([living = living] { return clock::run(living); });
        deliver();
    }

    Cognition cognition() override {
        Cognition functions;
        functions.consolidate = [mind = night_mind](Living&) { return consolidate(mind); };
        return functions;
    }

    void converse(const std::vector<Json>& entries) {
        for (const Json& entry : entries) {
            paths::append_jsonl(paths::conversation(persona->id), entry);
        }
    }

    Outcome<> sleep(day_cycle::Night night = {.settle = std::chrono::seconds(5), .growth = no_gpu()}) {
        return run_coro(io, day_cycle::sleep(living->ego, living, night));
    }

    static day_cycle::Growth no_gpu() {
        return day_cycle::Growth{.gpu_memory = [] { return std::optional<double>(); },
                                 .fine_tune = [](models::FineTuneJob) -> asio::awaitable<void> {
                                     throw std::logic_error("no GPU: nothing is fine-tuned");
                                 }};
    }

    std::vector<fs::path> history_files() const {
        std::vector<fs::path> found;
        for (const fs::path& file : paths::md_files(paths::history(persona->id))) {
            if (file.filename() != "briefing.md") {
                found.push_back(file);
            }
        }
        return found;
    }

    std::shared_ptr<NightMind> night_mind = std::make_shared<NightMind>();
};

Json entry(const char* role, const char* content, const char* time) {
    return Json{{"role", role}, {"content", content}, {"channel", nullptr}, {"time", time}};
}

TEST_F(DayCycleTest, NightFilesTheConversationAndWakesInANewMorning) {
    Json photo = entry("person", "look", "2026-04-17T09:01:00+02:00");
    photo["media"] = Json{{"source", "/home/ada/media/web-1.jpg"}, {"caption", "look"}};
    converse({entry("person", "hello", "2026-04-17T09:00:00+02:00"), photo,
              entry("persona", "Lovely!", "2026-04-17T09:02:00+02:00")});
    const std::shared_ptr<Pulse> old_pulse = living->pulse;

    const Outcome<> outcome = sleep();

    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(outcome.message, "Sleep complete.");
    EXPECT_EQ(night_mind->consolidations, 1);
    const std::vector<fs::path> filed = history_files();
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].filename().string(), "conversation-" + date_stamp(now()) + ".md");
    EXPECT_EQ(paths::read(filed[0]),
              "[2026-04-17T09:00:00+02:00] person: hello\n"
              "[2026-04-17T09:01:00+02:00] person: look [media: /home/ada/media/web-1.jpg]\n"
              "[2026-04-17T09:02:00+02:00] persona: Lovely!");
    const std::string briefing = paths::read(paths::history_briefing(persona->id));
    EXPECT_EQ(briefing.rfind("- ", 0), 0u);
    EXPECT_NE(briefing.find(": " + filed[0].filename().string()), std::string::npos);
    EXPECT_EQ(briefing.find('\n'), std::string::npos) << "one briefing line";
    EXPECT_EQ(testing::slurp(paths::conversation(persona->id)), "");

    EXPECT_NE(living->pulse, old_pulse);
    EXPECT_TRUE(old_pulse->worker()->stopped());
    EXPECT_EQ(living->pulse->phase(), Phase::MORNING);
    EXPECT_FALSE(living->pulse->worker()->stopped());
    const std::vector<std::string> seen = titles();
    const auto awake = std::find(seen.begin(), seen.end(), "Awake");
    const auto asleep = std::find(seen.begin(), seen.end(), "Persona asleep");
    ASSERT_NE(awake, seen.end());
    ASSERT_NE(asleep, seen.end());
    EXPECT_LT(awake, asleep);
    EXPECT_TRUE(routines::last_woke(persona->id));

    // Awake, she takes the next message in and moves into the day.
    const Outcome<> read = run_coro(io, intake::read(living->ego, living, "good morning"));
    EXPECT_TRUE(read.success) << read.message;
    EXPECT_EQ(living->pulse->phase(), Phase::DAY);
}

TEST_F(DayCycleTest, EmptyConversationFilesNothing) {
    ASSERT_TRUE(sleep().success);
    EXPECT_TRUE(history_files().empty());
    EXPECT_FALSE(fs::exists(paths::history_briefing(persona->id)));
    EXPECT_FALSE(fs::exists(paths::conversation(persona->id)));
}

TEST_F(DayCycleTest, StuckNightCycleIsStoppedAtTheSettleLimit) {
    night_mind->hang = true;
    const Outcome<> outcome = sleep({.settle = std::chrono::milliseconds(50), .growth = no_gpu()});
    EXPECT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(night_mind->consolidations, 1);
    EXPECT_EQ(living->pulse->phase(), Phase::MORNING);
}

TEST_F(DayCycleTest, HealthLogIsSlimmed) {
    const fs::path log = paths::health_log(persona->id);
    paths::append_jsonl(log, Json{{"time", "t1"},
                                  {"fault_count", 0},
                                  {"fault_providers", Json::array()},
                                  {"signals", Json::array({Json{{"title", "x"}}})}});
    paths::append_jsonl(log, Json{{"time", "t2"},
                                  {"fault_count", 1},
                                  {"fault_providers", Json::array({"openai"})},
                                  {"signals", Json::array()}});
    ASSERT_TRUE(sleep().success);
    EXPECT_EQ(testing::slurp(log),
              "{\"time\": \"t1\", \"fault_count\": 0, \"fault_providers\": []}\n"
              "{\"time\": \"t2\", \"fault_count\": 1, \"fault_providers\": [\"openai\"]}\n");
}

TEST_F(DayCycleTest, FailedNightStillWakesHerAndSaysSo) {
    testing::spit(paths::conversation(persona->id), "{\"role\": \"person\"}\nnot json\n");
    const std::shared_ptr<Pulse> old_pulse = living->pulse;

    const Outcome<> outcome = sleep();

    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "Sleep failed unexpectedly.");
    EXPECT_EQ(titled("Sleep failed").size(), 1u);
    EXPECT_TRUE(titled("Persona asleep").empty());
    EXPECT_EQ(entries("Sleep failed \u2014 waking with a new pulse").size(), 1u);
    EXPECT_NE(living->pulse, old_pulse);
    EXPECT_EQ(living->pulse->phase(), Phase::MORNING);
    EXPECT_TRUE(run_coro(io, intake::read(living->ego, living, "still there?")).success);
}

TEST_F(DayCycleTest, ConversationAlreadyFiledIsNotFiledTwice) {
    converse({entry("person", "hello", "2026-04-17T09:00:00+02:00")});
    const std::string first = *day_cycle::file_conversation(persona->id);
    // A night cut short after filing: the log was never emptied.
    converse({entry("person", "hello", "2026-04-17T09:00:00+02:00")});

    EXPECT_EQ(day_cycle::file_conversation(persona->id), first);

    EXPECT_EQ(history_files().size(), 1u);
    EXPECT_EQ(paths::read(paths::history_briefing(persona->id)).find('\n'), std::string::npos);
    EXPECT_EQ(testing::slurp(paths::conversation(persona->id)), "");
}

// The night was cut after filing, and she talked on before the next one: only the new lines are filed.
TEST_F(DayCycleTest, LinesThatArrivedAfterACutFilingAreFiledAlone) {
    converse(
        {entry("person", "hello", "2026-04-17T09:00:00+02:00"), entry("persona", "hi!", "2026-04-17T09:00:05+02:00")});
    const std::string first = *day_cycle::file_conversation(persona->id);
    converse({entry("person", "hello", "2026-04-17T09:00:00+02:00"),
              entry("persona", "hi!", "2026-04-17T09:00:05+02:00"),
              entry("person", "still there?", "2026-04-17T22:00:00+02:00")});

    const std::string second = *day_cycle::file_conversation(persona->id);

    EXPECT_NE(second, first);
    EXPECT_EQ(paths::read(paths::history(persona->id) / first),
              "[2026-04-17T09:00:00+02:00] person: hello\n[2026-04-17T09:00:05+02:00] persona: hi!");
    EXPECT_EQ(paths::read(paths::history(persona->id) / second), "[2026-04-17T22:00:00+02:00] person: still there?");
    EXPECT_EQ(testing::slurp(paths::conversation(persona->id)), "");

    // A log whose first line merely starts like a filed line is not taken for it.
    converse({entry("person", "still there? yes", "2026-04-17T22:00:00+02:00")});
    const std::string third = *day_cycle::file_conversation(persona->id);
    EXPECT_EQ(paths::read(paths::history(persona->id) / third), "[2026-04-17T22:00:00+02:00] person: still there? yes");
}

// ---- grow ----

constexpr const char* kPairs =
    R"({"training_pairs": [{"trait_source": "brief", "system": "s", "user": "u", "assistant": "a"}, 7]})";

struct GrowCase {
    const char* name;
    std::optional<std::string> provider;
    const char* traits;
    const char* base_model;
    bool gpu;
    bool fine_tune_fails;
    bool success;
    const char* message;
    std::optional<bool> trained;  // none: no payload
    std::size_t batches;
};

class GrowTest : public DayCycleTest, public ::testing::WithParamInterface<GrowCase> {};

TEST_P(GrowTest, Outcome) {
    const GrowCase& c = GetParam();
    testing::OllamaDouble engine(
        testing::OllamaScript{.models = {"llama3:latest", "orvanta-ada:latest"},
                              .rules = {testing::OllamaRule{.contains = "training data generator",
                                                            .reply = testing::OllamaReply::text(kPairs)}}});
    persona->thinking = Model{.name = "orvanta-ada", .provider = c.provider, .url = engine.url()};
    persona->base_model = c.base_model;
    testing::spit(paths::persona_trait(persona->id), c.traits);
    std::vector<models::FineTuneJob> jobs;
    const day_cycle::Growth growth{
        .gpu_memory = [gpu = c.gpu] { return gpu ? std::optional<double>(24.0) : std::nullopt; },
        .fine_tune = [&jobs, fails = c.fine_tune_fails](models::FineTuneJob job) -> asio::awaitable<void> {
            jobs.push_back(job);
            if (fails) {
                throw EngineConnectionError("Fine-tuning failed: out of memory");
            }
            co_return;
        }};

    const Outcome<day_cycle::GrowData> outcome = run_coro(io, day_cycle::grow(persona, growth));

    EXPECT_EQ(outcome.success, c.success);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(outcome.data.has_value(), c.trained.has_value());
    if (outcome.data && c.trained) {
        EXPECT_EQ(outcome.data->trained, *c.trained);
        EXPECT_FALSE(outcome.data->finetune);
    }
    std::vector<fs::path> batches;
    if (fs::exists(paths::training_set(persona->id))) {
        for (const auto& file : fs::directory_iterator(paths::training_set(persona->id))) {
            batches.push_back(file.path());
        }
    }
    ASSERT_EQ(batches.size(), c.batches);
    if (!batches.empty()) {
        const Json batch = Json::parse(testing::slurp(batches[0]));
        ASSERT_EQ(batch["training_pairs"].size(), 1u) << "what is not a pair is left out";
        EXPECT_EQ(batch["training_pairs"][0]["trait_source"], "brief");
    }
    // The dashboard follows the night's growth: pairs counted once stored, training announced, the end told.
    const auto details = [this](const char* title) { return recorded.details_of(title); };
    ASSERT_EQ(details("Training pairs generated").size(), c.batches);
    if (c.batches > 0) {
        EXPECT_EQ(details("Training pairs generated")[0]["pairs"], 1);
    }
    ASSERT_EQ(details("Fine-tuning").size(), jobs.size());
    if (!jobs.empty()) {
        EXPECT_EQ(details("Fine-tuning")[0]["source"], "Qwen/Qwen2.5-7B-Instruct");
        EXPECT_EQ(details("Fine-tuning")[0]["pairs"], 1);
    }
    if (c.trained.has_value() || c.success) {
        ASSERT_EQ(details("Grown").size(), 1u);
        EXPECT_EQ(details("Grown")[0]["result"], c.message);
    } else {
        ASSERT_EQ(details("Grow failed").size(), 1u);
        EXPECT_EQ(details("Grow failed")[0]["error"], c.message);
    }
    if (c.success && !c.trained) {
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].hf_model_id, "Qwen/Qwen2.5-7B-Instruct");
        EXPECT_EQ(jobs[0].model_name, "orvanta-ada");
        EXPECT_EQ(Json::parse(jobs[0].training_set), Json::parse(testing::slurp(batches[0])));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GrowTest,
                         ::testing::Values(GrowCase{"RemoteModel", "anthropic", "- brief", "qwen2.5:7b", true, false,
                                                    true, "Fine-tuning skipped \u2014 not a local model.", false, 0},
                                           GrowCase{"NoTraits", std::nullopt, "  \n", "qwen2.5:7b", true, false, true,
                                                    "No traits to grow from.", false, 0},
                                           GrowCase{"UnsupportedBase", std::nullopt, "- brief", "tinyllama", true,
                                                    false, false, "'tinyllama' is not supported for fine-tuning.", true,
                                                    1},
                                           GrowCase{"NoGpu", std::nullopt, "- brief", "qwen2.5:7b-q4_k_m", false, false,
                                                    true, "Fine-tuning skipped \u2014 no GPU detected.", true, 1},
                                           GrowCase{"FineTuneFails", std::nullopt, "- brief", "qwen2.5:7b", true, true,
                                                    false, "Fine-tuning failed: out of memory", std::nullopt, 1},
                                           GrowCase{"FineTuned", std::nullopt, "- brief", "qwen2.5:7b", true, false,
                                                    true, "Grow complete.", std::nullopt, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DayCycleTest, UnsupportedBaseIsLoggedAndTheNightGoesOn) {
    testing::OllamaDouble engine;
    persona->thinking = Model{.name = "llama3", .url = engine.url()};
    persona->base_model = "tinyllama";
    testing::spit(paths::persona_trait(persona->id), "- brief");

    ASSERT_TRUE(sleep().success);

    const auto warned = entries("Growing on sleep failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].context["error"], "'tinyllama' is not supported for fine-tuning.");
    EXPECT_EQ(living->pulse->phase(), Phase::MORNING);
}

// A trainer killed in the night (the machine ran out of memory) costs her that night's growth and nothing else: her
// engine model is not touched, and the night goes on to the diary and a new morning.
TEST_F(DayCycleTest, TrainerKilledAtNightLeavesHerModelAndTheNightGoesOn) {
    testing::OllamaDouble engine(
        testing::OllamaScript{.models = {"qwen2.5:7b", "orvanta-ada:latest"},
                              .rules = {testing::OllamaRule{.contains = "training data generator",
                                                            .reply = testing::OllamaReply::text(kPairs)}}});
    persona->thinking = Model{.name = "orvanta-ada", .url = engine.url()};
    persona->base_model = "qwen2.5:7b";
    testing::spit(paths::persona_trait(persona->id), "- brief");
    const fs::path trainer = scratch / "trainer.sh";
    testing::spit(trainer, "kill -KILL $$\n");
    models::TrainingSetup setup = models::training_setup(settings());
    setup.python = "/bin/sh";
    setup.trainer = trainer;
    setup.lora_convert_script = trainer;  // never reached
    const day_cycle::Growth growth{
        .gpu_memory = [] { return std::optional<double>(24.0); },
        .fine_tune = [setup](models::FineTuneJob job) { return models::fine_tune(std::move(job), setup); }};

    ASSERT_TRUE(sleep({.settle = std::chrono::seconds(5), .growth = growth}).success);

    const auto warned = entries("Growing on sleep failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].context["error"], "Fine-tuning failed: the trainer was killed by signal 9");
    ASSERT_EQ(recorded.details_of("Grow failed").size(), 1u);
    EXPECT_EQ(recorded.details_of("Grow failed")[0]["reason"], "fine_tune");
    EXPECT_TRUE(engine.requests("/api/create").empty());
    EXPECT_FALSE(titled("Saving diary").empty()) << "the night stopped before the diary";
    EXPECT_EQ(living->pulse->phase(), Phase::MORNING);
}

TEST_F(DayCycleTest, RemoteThinkerNeverGrowsAtNight) {
    persona->thinking.provider = "openai";
    testing::spit(paths::persona_trait(persona->id), "- brief");
    ASSERT_TRUE(sleep().success);
    EXPECT_TRUE(titled("Growing").empty());
}

}  // namespace
}  // namespace orvanta
