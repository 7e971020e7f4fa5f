// The health check on a real Living: what one minute of her felt stream leaves in health.jsonl, and when faults take
// her out of service, switch organs off, restart her worker or deliver her reminders.
#include "persona/health.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>

#include "persona/living_fixture.hpp"
#include "support/case_name.hpp"
#include "runtime/time.hpp"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

using testing::PrintTo;

using testing::run_coro;

SignalPtr model_fault(const std::shared_ptr<Persona>& persona, const char* provider, const char* error) {
    return brain::model_fault("decide", persona, Model{.name = "m", .provider = std::string(provider)}, error,
                              Json::object());
}

SignalPtr local_fault(const std::shared_ptr<Persona>& persona) {
    return brain::model_fault("decide", persona, Model{.name = "llama3"}, "connection refused", Json::object());
}

SignalPtr parse_fault(const std::shared_ptr<Persona>& persona) {
    return brain::parse_fault("recognize", persona, "expected an object", "not JSON", "oops");
}

class HealthTest : public testing::LivingTest {
protected:
    Outcome<health::HealthCheckData> check() { return run_coro(io, health::health_check(living->ego, living, now())); }

    std::vector<Json> health_lines() const { return paths::read_jsonl(paths::health_log(persona->id)); }
};

TEST_F(HealthTest, QuietMinuteWritesOneLineAndChangesNothing) {
    feel(brain::tick("realize", persona));
    const Outcome<health::HealthCheckData> outcome = check();

    ASSERT_TRUE(outcome.success);
    const std::vector<Json> lines = health_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["fault_count"], 0);
    EXPECT_EQ(lines[0]["fault_providers"], Json::array());
    ASSERT_EQ(lines[0]["signals"].size(), 1u);
    EXPECT_EQ(lines[0]["signals"][0]["type"], "Tick");
    EXPECT_EQ(lines[0]["signals"][0]["title"], "realize");
    EXPECT_FALSE(lines[0]["signals"][0]["details"].contains("persona"));
    EXPECT_EQ(titled("Health checked").size(), 1u);
    EXPECT_TRUE(outlet->written.empty());
    EXPECT_EQ(stored_record().status, "active");
}

TEST_F(HealthTest, OnlyTheLastMinuteIsLogged) {
    feel(model_fault(persona, "openai", "old"));
    // Sixty-one seconds later the fault is out of the window.
    const Outcome<health::HealthCheckData> outcome =
        run_coro(io, health::health_check(living->ego, living, now() + std::chrono::seconds(61)));
    ASSERT_TRUE(outcome.data);
    EXPECT_EQ(outcome.data->log_entry["fault_count"], 0);
    EXPECT_TRUE(outcome.data->log_entry["signals"].empty());
}

// The felt stream would otherwise hold every signal about her until the phase changes.
TEST_F(HealthTest, CheckLetsGoOfWhatNoLaterCheckCanCount) {
    feel(brain::tick("realize", persona));
    feel(model_fault(persona, "openai", "old"));
    feel(parse_fault(persona));
    ASSERT_TRUE(run_coro(io, health::health_check(living->ego, living, now() + std::chrono::seconds(61))).success);

    std::vector<std::string> kept;
    for (const SignalPtr& signal : living->pulse->signals()) {
        kept.push_back(signal->title);
    }
    // The parse fault stays for the phase's count; the check's own signals reach the stream after it.
    EXPECT_EQ(kept, (std::vector<std::string>{"recognize", "Health check", "Health checked"}));
}

// Which fault makes her sick, for a persona thinking with the local engine unless the case says otherwise.
struct SickCase {
    const char* name;
    std::optional<std::string> thinking_provider;
    int parse_faults;
    bool local_fault;
    const char* remote_fault;  // provider of one model fault, or null
    bool sick;
    const char* said;
    const char* message;
};

class SickTest : public HealthTest, public ::testing::WithParamInterface<SickCase> {};

TEST_P(SickTest, StatusTextAndHandOver) {
    const SickCase& c = GetParam();
    persona->thinking.provider = c.thinking_provider;
    persona->eye = Model{.name = "eye"};  // local: a local fault that is not hers disables it instead
    save_record();
    for (int i = 0; i < c.parse_faults; ++i) {
        feel(parse_fault(persona));
    }
    if (c.local_fault) {
        feel(local_fault(persona));
    }
    if (c.remote_fault) {
        feel(model_fault(persona, c.remote_fault, "503 overloaded"));
    }
    // A reminder due now is not delivered in a heartbeat that made her sick.
    paths::save_destiny_entry(persona->id, "reminder", "2020-01-01 09:00", "call mum");

    const Outcome<health::HealthCheckData> outcome = check();

    ASSERT_TRUE(outcome.success);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(stored_record().status, c.sick ? "sick" : "active");
    EXPECT_EQ(outlet->sick_calls, c.sick ? 1 : 0);
    EXPECT_EQ(titled("Persona became sick").size(), c.sick ? 1u : 0u);
    if (c.sick) {
        ASSERT_EQ(outlet->written.size(), 1u);
        EXPECT_EQ(outlet->written[0], c.said);
        EXPECT_EQ(paths::md_files(paths::destiny(persona->id)).size(), 1u);
        EXPECT_TRUE(stored_record().eye.has_value()) << "no organ is examined once she is sick";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SickTest,
    ::testing::Values(SickCase{"RemoteThinkingFault", "anthropic", 0, false, "anthropic", true,
                               "Ada ran into trouble thinking (anthropic): 503 overloaded. Stepping out for now.",
                               "Ada became sick \u2014 anthropic unreachable for thinking."},
                      SickCase{"LocalThinkingFault", std::nullopt, 0, true, nullptr, true,
                               "Ada ran into trouble thinking (ollama): connection refused. Stepping out for now.",
                               "Ada became sick \u2014 ollama unreachable for thinking."},
                      SickCase{"ThreeParseFaults", "openai", 3, false, nullptr, true,
                               "Ada kept producing words that couldn't become actions. Stepping out for now.",
                               "Ada became sick \u2014 output couldn't be parsed three times."},
                      SickCase{"TwoParseFaults", "openai", 2, false, nullptr, false, "", ""},
                      SickCase{"LocalFaultWithRemoteThinking", "openai", 0, true, nullptr, false, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HealthTest, ParseFaultsOlderThanTheWindowStillCount) {
    feel(parse_fault(persona));
    feel(parse_fault(persona));
    feel(parse_fault(persona));
    const Outcome<health::HealthCheckData> outcome =
        run_coro(io, health::health_check(living->ego, living, now() + std::chrono::minutes(10)));
    EXPECT_EQ(outcome.message, "Ada became sick \u2014 output couldn't be parsed three times.");
}

TEST_F(HealthTest, ParseFaultsOfAnEarlierPhaseDoNotCount) {
    feel(parse_fault(persona));
    feel(parse_fault(persona));
    living->phase(Phase::NIGHT);
    feel(parse_fault(persona));
    EXPECT_EQ(check().message, "");
    EXPECT_EQ(stored_record().status, "active");
}

TEST_F(HealthTest, OrgansOnAFailingProviderAreSwitchedOffEachWithItsText) {
    persona->thinking.provider = "anthropic";
    persona->eye = Model{.name = "gpt-4o", .provider = std::string("openai")};
    persona->ear = Model{.name = "whisper", .provider = std::string("openai")};
    persona->mouth = Model{.name = "tts", .provider = std::string("gemini")};
    save_record();
    feel(model_fault(persona, "openai", ""));
    feel(model_fault(persona, "openai", "quota exceeded"));

    const Outcome<health::HealthCheckData> outcome = check();

    ASSERT_TRUE(outcome.success);
    EXPECT_EQ(outlet->written,
              (std::vector<std::string>{"Ada couldn't reach openai: quota exceeded. Vision disabled until you restart.",
                                        "Ada couldn't reach openai: quota exceeded. Hearing disabled until you "
                                        "restart."}));
    const Persona stored = stored_record();
    EXPECT_EQ(stored.status, "active");
    EXPECT_FALSE(stored.eye);
    EXPECT_FALSE(stored.ear);
    EXPECT_TRUE(stored.mouth);
    EXPECT_EQ(outcome.data->log_entry["fault_providers"], Json::array({"openai"}));
    EXPECT_EQ(outcome.data->log_entry["fault_count"], 2);
}

asio::awaitable<void> failing_tick(std::shared_ptr<int> runs) {
    ++*runs;
    throw std::runtime_error("memory file vanished");
    co_return;
}

TEST_F(HealthTest, WorkerThatDiedIsRecoveredWithAnApology) {
    const std::shared_ptr<Worker> worker = living->pulse->worker();
    auto runs = std::make_shared<int>(0);
    worker->run([runs] { return failing_tick(runs); });
    deliver();
    ASSERT_TRUE(worker->idle());
    ASSERT_TRUE(worker->error());

    check();
    deliver();

    EXPECT_EQ(outlet->written,
              std::vector<std::string>{"Sorry, it seems I got distracted. Let me see what I should be doing."});
    EXPECT_EQ(entries("Recovering ego from unexpected error").size(), 1u);
    EXPECT_EQ(*runs, 2) << "the check restarts her cycle";
}

TEST_F(HealthTest, DueRemindersArriveAsOneMessageAndMoveToHistory) {
    paths::save_destiny_entry(persona->id, "reminder", "2020-01-01 09:00", "call mum");
    paths::save_destiny_entry(persona->id, "schedule", "2020-01-02 10:30", "dentist\nrecurrence: yearly");
    paths::save_destiny_entry(persona->id, "reminder", "2999-01-01 09:00", "far away");

    ASSERT_TRUE(check().success);

    const auto messages = living->memory->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]->content, "SYSTEM\nDue for:\ncall mum\n---\ndentist\nrecurrence: yearly");
    ASSERT_TRUE(messages[0]->prompt);
    EXPECT_EQ(messages[0]->prompt->role, "user");
    const auto left = paths::md_files(paths::destiny(persona->id));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0].filename().string().find("2999-01-01"), std::string::npos);
    const auto filed = paths::md_files(paths::history(persona->id));
    ASSERT_EQ(filed.size(), 2u);
    EXPECT_EQ(filed[0].filename().string().rfind("reminder-2020-01-01-09-00-", 0), 0u);
    EXPECT_EQ(paths::read(filed[0]), "call mum");
}

TEST_F(HealthTest, ReminderDueWhileTheDaemonWasDownArrivesAtTheFirstCheck) {
    paths::save_destiny_entry(persona->id, "reminder", "2026-04-17 09:00", "stretch");
    const Outcome<health::HealthCheckData> before =
        run_coro(io, health::health_check(living->ego, living, testing::HomeTest::local(2026, 4, 17, 8, 59, 59)));
    ASSERT_TRUE(before.success);
    EXPECT_TRUE(living->memory->messages().empty());
    run_coro(io, health::health_check(living->ego, living, testing::HomeTest::local(2026, 4, 17, 11, 42)));
    ASSERT_EQ(living->memory->messages().size(), 1u);
}

TEST_F(HealthTest, FailureAfterTheLineIsWrittenEndsTheCheckWithTheLine) {
    paths::save_destiny_entry(persona->id, "reminder", "2020-01-01 09:00", "call mum");
    // history/ cannot be written: the reminder stays for the next heartbeat.
    fs::create_directories(paths::home(persona->id));
    testing::spit(paths::history(persona->id), "not a directory");

    const Outcome<health::HealthCheckData> outcome = check();

    EXPECT_FALSE(outcome.success);
    ASSERT_TRUE(outcome.data);
    EXPECT_EQ(health_lines().size(), 1u);
    EXPECT_EQ(titled("Health check failed").size(), 1u);
    EXPECT_EQ(paths::md_files(paths::destiny(persona->id)).size(), 1u);
}

}  // namespace
}  // namespace orvanta
