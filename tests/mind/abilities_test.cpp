#include "mind/abilities.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>

#include "home/home_fixture.hpp"
#include "home/paths.hpp"
#include "runtime/errors.hpp"
#include "runtime/loop.hpp"
#include "support/run_coro.hpp"

namespace orvanta::abilities {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

std::vector<std::string> names_of(const std::vector<Ability>& abilities) {
    std::vector<std::string> names;
    for (const Ability& ability : abilities) {
        names.push_back(ability.name);
    }
    return names;
}

std::vector<std::string> names_of(const std::vector<Action>& actions) {
    std::vector<std::string> names;
    for (const Action& action : actions) {
        names.push_back(action.name);
    }
    return names;
}

const ToolResult& result_of(const CallResult& call) {
    const auto* result = dynamic_cast<const ToolResult*>(call.entry.get());
    if (result == nullptr) {
        throw std::logic_error("the entry is no ToolResult");
    }
    return *result;
}

// ---------------------------------------------------------------- the registry, with abilities of the test's own

// The entry `hand_back` answers with; a test compares it by identity.
MessagePtr handed_out;

asio::awaitable<Answer> echo(Context self, tools::Arguments args) {
    co_return self.persona->name + " " + to_line(args.values());
}

asio::awaitable<Answer> hand_back(Context, tools::Arguments) { co_return handed_out; }

// Fails the way `how` names: its own words, an interruption of the pass, or something that is no exception class.
asio::awaitable<Answer> fail(Context, tools::Arguments args) {
    const std::string how = args.text("how");
    if (how == "own") {
        throw AbilityError("date is required");
    }
    if (how == "rest") {
        throw RestInterrupted();
    }
    throw 42;
    co_return std::string();
}

asio::awaitable<Answer> slow(Context, tools::Arguments) {
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::seconds(30));
    co_await wait.async_wait(asio::use_awaitable);
    co_return std::string("finished");
}

bool has_ear(const Persona& persona) { return persona.ear.has_value(); }

Registry test_registry() {
    Registry table;
    table.add(OperationDecl{.name = "echo", .params = {{"text", "str", true}, {"count", "int", true}}}, "Echo.", echo);
    table.add(OperationDecl{.name = "listen_to", .params = {{"source", "str", true}}}, "Listen.", echo, has_ear);
    table.add(OperationDecl{.name = "screen", .params = {{"action", "str", true}, {"rest", "dict", false, true}}},
              "Drive the screen.", echo);
    table.add(OperationDecl{.name = "hand_back"}, "Hand back.", hand_back);
    table.add(OperationDecl{.name = "fail", .params = {{"how", "str"}}}, "Fail.", fail);
    table.add(OperationDecl{.name = "slow"}, "Slow.", slow);
    return table;
}

class RegistryTest : public ::testing::Test {
protected:
    CallResult run(const Registry& registry, std::string name, Json arguments) {
        return orvanta::testing::run_coro(
            io, registry.call(Context{.persona = persona}, std::move(name), std::move(arguments)));
    }

    asio::io_context io;
    Registry table = test_registry();
    std::shared_ptr<Persona> persona =
        std::make_shared<Persona>(Persona{.name = "Ada", .thinking = Model{.name = "m"}});
};

TEST_F(RegistryTest, AvailabilityFollowsThePersonasSetUp) {
    EXPECT_THAT(names_of(table.available(*persona)), ElementsAre("echo", "screen", "hand_back", "fail", "slow"));
    // A further-arguments ability is available but never declared.
    EXPECT_THAT(names_of(table.actions(*persona)),
                ElementsAre("tools.echo", "tools.hand_back", "tools.fail", "tools.slow"));

    const CallResult refused = run(table, "listen_to", {{"source", "a.mp3"}});
    EXPECT_EQ(refused.status, "error");
    EXPECT_EQ(result_of(refused).tool, "listen_to");
    EXPECT_EQ(result_of(refused).result, "ability listen_to not available for this persona");

    persona->ear = Model{.name = "whisper"};
    EXPECT_THAT(names_of(table.available(*persona)),
                ElementsAre("echo", "listen_to", "screen", "hand_back", "fail", "slow"));
    EXPECT_THAT(names_of(table.actions(*persona)),
                ElementsAre("tools.echo", "tools.listen_to", "tools.hand_back", "tools.fail", "tools.slow"));
    EXPECT_EQ(run(table, "listen_to", {{"source", "a.mp3"}}).status, "ok");
}

TEST_F(RegistryTest, DeclarationsAreBuiltLikeToolDeclarations) {
    const std::vector<Action> actions = table.actions(*persona);
    ASSERT_FALSE(actions.empty());
    const Action& echo_action = actions[0];
    EXPECT_EQ(echo_action.name, "tools.echo");
    EXPECT_EQ(echo_action.description, "Echo.");
    ASSERT_EQ(echo_action.fields.size(), 2u);
    EXPECT_EQ(echo_action.fields[0].name, "text");
    EXPECT_EQ(echo_action.fields[0].type, "string");
    EXPECT_EQ(echo_action.fields[1].name, "count");
    EXPECT_EQ(echo_action.fields[1].type, "integer");
    EXPECT_FALSE(echo_action.fields[0].required);
    EXPECT_FALSE(echo_action.fields[1].required);
    // A parameter without a default is required.
    EXPECT_TRUE(actions[2].fields.at(0).required);
}

TEST_F(RegistryTest, RegistrationRefusesBadDeclarations) {
    EXPECT_THROW(table.add(OperationDecl{.name = "echo"}, "Again.", echo), DeclarationError);
    EXPECT_THROW(table.add(OperationDecl{.name = "untyped", .params = {{"x", ""}}}, "No type.", echo),
                 DeclarationError);
}

TEST_F(RegistryTest, AnswersBecomeWhatTheExecutorRecords) {
    const CallResult text = run(table, "echo", {{"text", "hi"}});
    EXPECT_EQ(text.status, "ok");
    EXPECT_EQ(result_of(text).tool, "echo");
    EXPECT_EQ(result_of(text).status, "ok");
    EXPECT_EQ(result_of(text).result, R"(Ada {"text": "hi"})");

    // A ToolResult is kept as it is and its status counts.
    handed_out = std::make_shared<ToolResult>("look_at", "failed", "no such file");
    const CallResult own = run(table, "hand_back", Json::object());
    EXPECT_EQ(own.entry, handed_out);
    EXPECT_EQ(own.status, "failed");

    // Any other message (a perception request) is kept as it is, with status "ok".
    handed_out = std::make_shared<Message>(MessageFields{.media = Media{.source = "/tmp/a.png", .question = "what?"}});
    const CallResult request = run(table, "hand_back", Json::object());
    EXPECT_EQ(request.entry, handed_out);
    EXPECT_EQ(request.status, "ok");
    handed_out = nullptr;
}

TEST_F(RegistryTest, ArgumentsReachTheAbilityUncoerced) {
    // No coercion: the number stays a number, and a null argument stays in the map.
    EXPECT_EQ(result_of(run(table, "echo", {{"text", 5}, {"count", nullptr}})).result,
              R"(Ada {"text": 5, "count": null})");
    EXPECT_EQ(result_of(run(table, "echo", nullptr)).result, "Ada {}");
    // An ability taking further named arguments receives them.
    EXPECT_EQ(result_of(run(table, "screen", {{"action", "click"}, {"x", 3}})).result,
              R"(Ada {"action": "click", "x": 3})");
}

struct FailureCase {
    const char* name;
    const char* ability;
    Json arguments;
    const char* message;
};

class Failures : public RegistryTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, BecomeErrorResultsForTheVerb) {
    const FailureCase& c = GetParam();
    const CallResult call = run(table, c.ability, c.arguments);
    EXPECT_EQ(call.status, "error");
    EXPECT_EQ(result_of(call).tool, c.ability);
    EXPECT_EQ(result_of(call).status, "error");
    EXPECT_EQ(result_of(call).result, c.message);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Failures,
    ::testing::Values(
        FailureCase{"unknown_name", "nope", Json::object(), "unknown ability: nope"},
        FailureCase{"arguments_not_a_map", "echo", Json::array({1}), "arguments must be a dict, got list"},
        FailureCase{"undeclared_argument", "echo", {{"txt", "hi"}}, "echo() got an unexpected keyword argument 'txt'"},
        FailureCase{"own_words", "fail", {{"how", "own"}}, "date is required"},
        // The executor never lets an interruption of the pass escape from a capability.
        FailureCase{"interruption", "fail", {{"how", "rest"}}, "rest interrupted"},
        FailureCase{"no_exception_class", "fail", {{"how", "other"}}, "unknown failure"},
        FailureCase{"missing_required_argument", "fail", Json::object(), "fail() argument 'how' must be str, not None"},
        FailureCase{"wrong_kind", "fail", {{"how", Json::array()}}, "fail() argument 'how' must be str, not list"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(RegistryTest, CancellationOfTheCallerPropagates) {
    asio::cancellation_signal cancel;
    std::exception_ptr failure;
    bool completed = false;
    asio::co_spawn(io, table.call(Context{.persona = persona}, "slow", Json::object()),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, CallResult) {
                       failure = e;
                       completed = true;
                   }));
    asio::steady_timer later(io, std::chrono::milliseconds(10));
    later.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
    run_loop(io);
    ASSERT_TRUE(completed);
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
}

// ---------------------------------------------------------------- the persona's table

TEST(AbilityTable, HoldsTheAbilitiesInCatalogueOrder) {
    const Persona persona{.name = "Ada", .thinking = Model{.name = "m"}};
    EXPECT_THAT(names_of(available(persona)),
                ElementsAre("check_calendar", "check_health", "watch", "locate", "look_at", "peek_instruction",
                            "recall_history", "research_into", "save_destiny", "screen", "search"));
    // screen takes further named arguments, so it has no declaration.
    EXPECT_THAT(names_of(actions(persona)),
                ElementsAre("tools.check_calendar", "tools.check_health", "tools.watch", "tools.locate",
                            "tools.look_at", "tools.peek_instruction", "tools.recall_history", "tools.research_into",
                            "tools.save_destiny", "tools.search"));
    // Listening needs an ear model.
    Persona hearing = persona;
    hearing.ear = Model{.name = "whisper"};
    EXPECT_THAT(names_of(available(hearing)),
                ElementsAre("check_calendar", "check_health", "listen_to", "watch", "locate", "look_at",
                            "peek_instruction", "recall_history", "research_into", "save_destiny", "screen", "search"));
}

TEST(AbilityTable, DeclaresEveryParameterOptionalWithItsType) {
    const Persona persona{.name = "Ada", .thinking = Model{.name = "m"}};
    std::vector<std::string> fields;
    for (const Action& action : actions(persona)) {
        for (const Action& field : action.fields) {
            EXPECT_FALSE(field.required) << action.name << " " << field.name;
            fields.push_back(action.name + " " + field.name + ": " + field.type);
        }
    }
    EXPECT_THAT(fields, ElementsAre("tools.check_calendar date: string", "tools.check_health count: integer",
                                    "tools.watch x: integer", "tools.watch y: integer", "tools.watch dx: integer",
                                    "tools.watch dy: integer", "tools.watch question: string",
                                    "tools.locate target: string", "tools.look_at source: string",
                                    "tools.look_at question: string", "tools.peek_instruction intention: string",
                                    "tools.recall_history date: string", "tools.research_into source: string",
                                    "tools.research_into question: string", "tools.save_destiny type: string",
                                    "tools.save_destiny trigger: string", "tools.save_destiny content: string",
                                    "tools.save_destiny recurrence: string", "tools.search query: string",
                                    "tools.search question: string", "tools.search sources: array"));
}

TEST(AbilityTable, InstructionsAreShownVerbatim) {
    const Registry& table = registry();
    EXPECT_EQ(table.find("check_calendar")->instruction,
              "Look up scheduled events for a date (YYYY-MM-DD) or month (YYYY-MM).");
    EXPECT_EQ(table.find("check_health")->instruction,
              "Read recent health-check entries \u2014 fault counts and failing providers. `count`: how many entries "
              "(default 5).");
    EXPECT_EQ(table.find("peek_instruction")->instruction,
              "Look at what one of your instructions holds without taking it on \u2014 pass its intention, and the "
              "body comes back for you to read.");
    EXPECT_EQ(table.find("recall_history")->instruction,
              "Pull past conversations and media from a given day (YYYY-MM-DD).");
    EXPECT_EQ(table.find("look_at")->instruction,
              "Look at an image file and answer a question about it. `source`: path. `question`: what to answer.");
    EXPECT_EQ(table.find("listen_to")->instruction,
              "Listen to a voice file and answer a question about it. `source`: path. `question`: what to answer "
              "(words, tone, feeling, background).");
    EXPECT_EQ(table.find("research_into")->instruction,
              "Research a document and answer a question about it. `source`: path to a pdf, csv, json, txt, or md "
              "file. `question`: what to answer.");
    EXPECT_EQ(table.find("search")->instruction,
              "Research the web on a query and answer a question about it. `query`: what to search (or a URL to read "
              "directly). `question`: what to answer from the results. `sources`: which free sources to use \u2014 "
              "any of duck_duck_go, wikipedia, yahoo_finance; pick the ones that fit the query (a finance question "
              "wants yahoo_finance, a fact wants wikipedia). Defaults to duck_duck_go.");
    EXPECT_EQ(table.find("save_destiny")->instruction,
              "Put something on your calendar for a future time, either you do it for yourself to be reminded on that "
              "time or the person asks you for it.type: reminder | schedule. trigger: YYYY-MM-DD HH:MM. recurrence: "
              "daily | weekly | monthly | hourly or empty. Today's items appear on your plate; due items arrive as "
              "'due for:' messages.");
}

// ---------------------------------------------------------------- the record-keeping abilities

class RecordKeeping : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        persona = std::make_shared<Persona>(Persona{.name = "Ada", .thinking = Model{.name = "m"}});
    }

    CallResult call(std::string name, Json arguments) {
        Context self{.persona = persona,
                     .builtin_meanings = [this] { return builtin; },
                     .custom_meanings = [this] { return custom; }};
        return orvanta::testing::run_coro(io, abilities::call(std::move(self), std::move(name), std::move(arguments)));
    }

    // The result text of a call that must succeed.
    std::string answer(std::string name, Json arguments) {
        const CallResult done = call(std::move(name), std::move(arguments));
        EXPECT_EQ(done.status, "ok") << result_of(done).result;
        return result_of(done).result;
    }

    // The result text of a call that must fail.
    std::string refusal(std::string name, Json arguments) {
        const CallResult done = call(std::move(name), std::move(arguments));
        EXPECT_EQ(done.status, "error");
        return result_of(done).result;
    }

    fs::path home() const { return paths::home(persona->id); }

    asio::io_context io;
    std::shared_ptr<Persona> persona;
    Catalogue builtin;
    Catalogue custom;
};

TEST_F(RecordKeeping, EveryAbilityLogsThePersonaAndItsArguments) {
    answer("check_health", {{"count", 2}});
    const auto lines = entries("ability.check_health");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logger::Level::debug);
    EXPECT_EQ(lines[0].context["persona"]["id"], persona->id);
    EXPECT_EQ(lines[0].context["count"], 2);
}

// -- save_destiny and check_calendar

TEST_F(RecordKeeping, SavedDestinyIsFiledAndShowsOnTheCalendar) {
    EXPECT_EQ(
        answer("save_destiny", {{"trigger", "2026-05-01 09:30"}, {"content", "Call mum"}, {"recurrence", "weekly"}}),
        "saved reminder: Call mum at 2026-05-01 09:30");
    const std::vector<std::string> files = testing::tree(paths::destiny(persona->id));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_THAT(files[0], MatchesRegex("reminder-2026-05-01-09-30-[0-9]{14}\\.md"));
    EXPECT_EQ(slurp(paths::destiny(persona->id) / files[0]), "Call mum\nrecurrence: weekly");

    EXPECT_EQ(answer("check_calendar", {{"date", "2026-05"}}),
              "- 2026-05-01 09:30 \u2014 Call mum [recurring: weekly]\n"
              "- 2026-05-08 09:30 \u2014 Call mum [recurring: weekly]\n"
              "- 2026-05-15 09:30 \u2014 Call mum [recurring: weekly]\n"
              "- 2026-05-22 09:30 \u2014 Call mum [recurring: weekly]\n"
              "- 2026-05-29 09:30 \u2014 Call mum [recurring: weekly]");
    EXPECT_EQ(answer("check_calendar", {{"date", "2026-05-08"}}),
              "- 2026-05-08 09:30 \u2014 Call mum [recurring: weekly]");
    EXPECT_EQ(answer("check_calendar", {{"date", "2026-04"}}), "no events found for that date");
    EXPECT_EQ(answer("check_calendar", {{"date", "2026-13"}}), "no events found for that date");
}

TEST_F(RecordKeeping, SaveDestinyNamesTheEntryByItsType) {
    EXPECT_EQ(answer("save_destiny", {{"type", "schedule"}, {"trigger", "2026-06-02 18:00"}, {"content", "Dentist"}}),
              "saved schedule: Dentist at 2026-06-02 18:00");
    // Declared fields are all optional, so models often send them empty: an empty type is the default one.
    EXPECT_EQ(
        answer("save_destiny", {{"type", ""}, {"trigger", "2026-06-03 08:00"}, {"content", "Run"}, {"recurrence", ""}}),
        "saved reminder: Run at 2026-06-03 08:00");
    const std::vector<std::string> files = testing::tree(paths::destiny(persona->id));
    ASSERT_EQ(files.size(), 2u);
    EXPECT_THAT(files[0], MatchesRegex("reminder-2026-06-03-08-00-[0-9]{14}\\.md"));
    EXPECT_EQ(slurp(paths::destiny(persona->id) / files[0]), "Run");
    EXPECT_THAT(files[1], MatchesRegex("schedule-2026-06-02-18-00-[0-9]{14}\\.md"));
}

struct RefusalCase {
    const char* name;
    const char* ability;
    Json arguments;
    const char* message;
};

class Refusals : public RecordKeeping, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, AreErrorResultsAndWriteNothing) {
    const RefusalCase& c = GetParam();
    EXPECT_EQ(refusal(c.ability, c.arguments), c.message);
    EXPECT_THAT(testing::tree(root), ::testing::IsEmpty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(
        RefusalCase{"calendar_without_date", "check_calendar", Json::object(), "date is required"},
        RefusalCase{"calendar_with_empty_date", "check_calendar", {{"date", ""}}, "date is required"},
        RefusalCase{"calendar_with_a_number", "check_calendar", {{"date", 20260501}},
                    "check_calendar() argument 'date' must be str, not int"},
        RefusalCase{"health_with_text_count", "check_health", {{"count", "3"}},
                    "check_health() argument 'count' must be int, not str"},
        RefusalCase{"health_with_fraction", "check_health", {{"count", 2.0}},
                    "check_health() argument 'count' must be int, not float"},
        RefusalCase{"health_with_boolean", "check_health", {{"count", true}},
                    "check_health() argument 'count' must be int, not bool"},
        RefusalCase{"peek_without_intention", "peek_instruction", {{"intention", "  \n"}}, "intention is required"},
        RefusalCase{"recall_without_date", "recall_history", {{"date", nullptr}}, "date is required"},
        RefusalCase{"destiny_without_trigger", "save_destiny", {{"content", "Call mum"}}, "trigger is required"},
        RefusalCase{"destiny_without_content", "save_destiny", {{"trigger", "2026-05-01 09:30"}, {"content", ""}},
                    "content is required"},
        RefusalCase{"destiny_with_loose_trigger", "save_destiny", {{"trigger", "tomorrow 9am"}, {"content", "x"}},
                    "time data 'tomorrow 9am' does not match format '%Y-%m-%d %H:%M'"},
        RefusalCase{"destiny_with_impossible_trigger", "save_destiny",
                    {{"trigger", "2026-02-30 09:00"}, {"content", "x"}},
                    "time data '2026-02-30 09:00' is not a valid date and time"},
        RefusalCase{"destiny_type_as_path", "save_destiny",
                    {{"type", "../../escape"}, {"trigger", "2026-05-01 09:30"}, {"content", "x"}},
                    "type must be one word such as reminder or schedule, got '../../escape'"},
        RefusalCase{"destiny_type_with_backslash", "save_destiny",
                    {{"type", "a\\b"}, {"trigger", "2026-05-01 09:30"}, {"content", "x"}},
                    "type must be one word such as reminder or schedule, got 'a\\b'"},
        RefusalCase{"destiny_with_numeric_content", "save_destiny", {{"trigger", "2026-05-01 09:30"}, {"content", 5}},
                    "save_destiny() argument 'content' must be str, not int"},
        RefusalCase{"destiny_with_unknown_argument", "save_destiny",
                    {{"trigger", "2026-05-01 09:30"}, {"content", "x"}, {"when", "now"}},
                    "save_destiny() got an unexpected keyword argument 'when'"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// -- check_health

class HealthLog : public RecordKeeping {
protected:
    // Seven checks, one a minute from 09:01; the third had one fault from Anthropic.
    void SetUp() override {
        RecordKeeping::SetUp();
        std::string lines;
        for (int minute = 1; minute <= 7; ++minute) {
            const Json providers = minute == 3 ? Json::array({"anthropic"}) : Json::array();
            lines += to_line(Json{{"time", fmt::format("2026-05-01T09:0{}:00+02:00", minute)},
                                  {"fault_count", minute == 3 ? 1 : 0},
                                  {"fault_providers", providers}}) +
                     "\n";
        }
        spit(paths::health_log(persona->id), lines);
    }

    static std::string line(int minute, int faults = 0, std::string providers = "none") {
        return fmt::format("- 2026-05-01T09:0{}:00+02:00 \u2014 {} fault(s); providers: {}", minute, faults, providers);
    }
};

TEST_F(HealthLog, ShowsTheNewestEntriesOldestFirst) {
    EXPECT_EQ(answer("check_health", {{"count", 2}}), line(6) + "\n" + line(7));
    const std::string last_five =
        line(3, 1, "anthropic") + "\n" + line(4) + "\n" + line(5) + "\n" + line(6) + "\n" + line(7);
    EXPECT_EQ(answer("check_health", Json::object()), last_five);
    EXPECT_EQ(answer("check_health", {{"count", 0}}), last_five);
    EXPECT_EQ(answer("check_health", {{"count", -4}}), last_five);
    EXPECT_EQ(answer("check_health", {{"count", 100}}), line(1) + "\n" + line(2) + "\n" + last_five);
    EXPECT_EQ(answer("check_health", {{"count", Json(18446744073709551615ULL)}}),
              line(1) + "\n" + line(2) + "\n" + last_five);
}

TEST_F(RecordKeeping, HealthLinesFillInWhatAnEntryLacks) {
    EXPECT_EQ(answer("check_health", Json::object()), "(no health checks logged yet)");
    spit(paths::health_log(persona->id),
         "{\"fault_count\": 2, \"fault_providers\": [\"anthropic\", \"openai\"]}\n"
         "\n"
         "{\"time\": \"2026-05-01T09:00:00+02:00\"}\n");
    EXPECT_EQ(answer("check_health", Json::object()),
              "- ? \u2014 2 fault(s); providers: anthropic, openai\n"
              "- 2026-05-01T09:00:00+02:00 \u2014 0 fault(s); providers: none");
}

TEST_F(RecordKeeping, ABrokenHealthLogIsReportedToThePersona) {
    spit(paths::health_log(persona->id), "{\"fault_count\": 0}\n{oops\n");
    EXPECT_THAT(refusal("check_health", Json::object()), HasSubstr("line 2 is not valid JSON"));
}

// -- peek_instruction

TEST_F(RecordKeeping, PeekFindsAnInstructionByItsExactIntention) {
    builtin.set("chatting",
                Meaning{.intention = "Any type of conversation, there is nothing to do but talk", .path = "1. Talk."});
    builtin.set("recalling",
                Meaning{.intention = "Looking back at past conversations or scheduled events", .path = "1. Recall."});
    custom.set("0b7c", Meaning{.intention = "Planning a trip", .path = "1. Pack."});

    EXPECT_EQ(answer("peek_instruction", {{"intention", "  Planning a trip\n"}}), "1. Pack.");
    EXPECT_EQ(answer("peek_instruction", {{"intention", "Any type of conversation, there is nothing to do but talk"}}),
              "1. Talk.");
    EXPECT_EQ(answer("peek_instruction", {{"intention", "planning a trip"}}),
              "no instruction named \"planning a trip\" \u2014 check your catalog");

    // Read afresh at every call; a custom meaning takes the place of a built-in one of the same stem.
    custom.set("recalling", Meaning{.intention = "Looking back", .path = "1. Recall my way."});
    EXPECT_EQ(answer("peek_instruction", {{"intention", "Looking back"}}), "1. Recall my way.");
    EXPECT_EQ(answer("peek_instruction", {{"intention", "Looking back at past conversations or scheduled events"}}),
              "no instruction named \"Looking back at past conversations or scheduled events\" \u2014 check your "
              "catalog");
}

TEST_F(RecordKeeping, PeekReadsTheInstalledAndThePersonasOwnMeaningsByDefault) {
    const std::string id = "3f1c2a9e-0d4b-4c8e-9a51-7b2f6e8d1c40";
    spit(paths::meanings(persona->id) / (id + ".md"), "1. Pack.\n");
    spit(paths::learned(persona->id), to_pretty(Json{{"Planning a trip", id}}));
    const auto peek = [&](std::string intention) {
        Context self{.persona = persona};
        return orvanta::testing::run_coro(
            io, abilities::call(std::move(self), "peek_instruction", {{"intention", std::move(intention)}}));
    };
    EXPECT_EQ(result_of(peek("Planning a trip")).result, "1. Pack.");
    const CallResult installed = peek("Any type of conversation, there is nothing to do but talk");
    EXPECT_EQ(installed.status, "ok");
    EXPECT_THAT(result_of(installed).result, ::testing::Not(::testing::StartsWith("no instruction named")));
}

// -- recall_history

class History : public RecordKeeping {
protected:
    void write_conversation(const std::vector<Json>& lines) {
        std::string text;
        for (const Json& line : lines) {
            text += to_line(line) + "\n";
        }
        spit(paths::conversation(persona->id), text);
    }

    void write_gallery(const std::vector<Json>& lines) {
        std::string text;
        for (const Json& line : lines) {
            text += to_line(line) + "\n";
        }
        spit(paths::gallery(persona->id), text);
    }

    static Json said(std::string time, std::string role, std::string content) {
        return Json{{"role", std::move(role)},
                    {"content", std::move(content)},
                    {"channel", nullptr},
                    {"time", std::move(time)}};
    }

    static Json seen(std::string time, std::string kind, std::string source, std::string answer) {
        return Json{{"source", std::move(source)},
                    {"kind", std::move(kind)},
                    {"question", ""},
                    {"answer", std::move(answer)},
                    {"time", std::move(time)}};
    }
};

TEST_F(History, CollectsFilesTodaysConversationAndMediaInThatOrder) {
    const fs::path history = paths::history(persona->id);
    spit(history / "conversation-2026-05-01.md", "  [t] person: hi\n\n");
    spit(history / "conversation-2026-05-01-2.md", "second");
    spit(history / "reminder-2026-05-01-09-00-20260430120000-2026-05-02.md", "Call mum");
    spit(history / "conversation-2026-04-30.md", "the day before");
    spit(history / "blank-2026-05-01.md", " \n ");
    spit(history / "briefing.md", "- 2026-05-01T00:01:00+02:00: conversation-2026-05-01.md");
    write_conversation(
        {said("2026-05-01T09:00:00.5+02:00", "person", "hello"), said("2026-04-30T23:59:00+02:00", "person", "late"),
         Json{{"role", "persona"}, {"content", "no time"}}, said("2026-05-01T09:01:00+02:00", "persona", "hi there")});
    write_gallery({seen("2026-05-01T23:00:00+02:00", "image", "media/web-1.png", "a cat"),
                   seen("2026-05-01T23:00:01+02:00", "audio", "media/voice.mp3", "a song"),
                   seen("2026-05-01T23:00:02+02:00", "document", "/tmp/report.pdf", ""),
                   seen("2026-05-01T23:00:03+02:00", "video", "media/clip.bin", "moving"),
                   seen("2026-05-02T23:00:00+02:00", "image", "media/other.png", "a dog")});

    EXPECT_EQ(answer("recall_history", {{"date", "2026-05-01"}}),
              "File: conversation-2026-05-01-2.md\nsecond\n\n"
              "File: conversation-2026-05-01.md\n[t] person: hi\n\n"
              "File: reminder-2026-05-01-09-00-20260430120000-2026-05-02.md\nCall mum\n\n"
              "Today's conversation:\n"
              "[2026-05-01T09:00:00.5+02:00] person: hello\n"
              "[2026-05-01T09:01:00+02:00] persona: hi there\n\n"
              "Media from that date:\n"
              "[2026-05-01T23:00:00+02:00] Image: media/web-1.png \u2014 a cat\n"
              "[2026-05-01T23:00:01+02:00] Voice: media/voice.mp3 \u2014 a song\n"
              "[2026-05-01T23:00:02+02:00] Document: /tmp/report.pdf \u2014 \n"
              "[2026-05-01T23:00:03+02:00] Image: media/clip.bin \u2014 moving");
}

TEST_F(History, ADayWithOnlyMediaGivesJustTheMediaBlock) {
    write_conversation({said("2026-05-01T09:00:00+02:00", "person", "hello")});
    write_gallery({seen("2026-05-02T08:00:00+02:00", "audio", "media/voice.mp3", "birds")});
    EXPECT_EQ(answer("recall_history", {{"date", "2026-05-02"}}),
              "Media from that date:\n[2026-05-02T08:00:00+02:00] Voice: media/voice.mp3 \u2014 birds");
}

class HistoryMisses : public History, public ::testing::WithParamInterface<const char*> {};

// The date is plain text: wildcards match only themselves, and no file name holds a separator.
TEST_P(HistoryMisses, FindNothing) {
    spit(paths::history(persona->id) / "conversation-2026-05-01.md", "hello");
    spit(paths::destiny(persona->id) / "reminder-2026-05-01-09-00-20260430120000.md", "Call mum");
    write_conversation({said("2026-05-01T09:00:00+02:00", "person", "hello")});
    EXPECT_EQ(answer("recall_history", {{"date", GetParam()}}), "no conversations found for that date");
}

INSTANTIATE_TEST_SUITE_P(Dates, HistoryMisses,
                         ::testing::Values("2026-05-02", "*", "2026-05-0?", "[2]026", "../destiny/reminder",
                                           "history/conversation", "\\*"));

}  // namespace
}  // namespace orvanta::abilities
