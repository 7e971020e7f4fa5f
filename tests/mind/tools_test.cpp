#include "mind/tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "runtime/logger.hpp"
#include "support/run_coro.hpp"
#include "support/scoped_env.hpp"

namespace orvanta::tools {
namespace {

using ::testing::HasSubstr;

// ---------------------------------------------------------------- coercion

struct CoerceCase {
    const char* name;
    const char* type;
    Json given;
    Json expected;      // when `error` is empty
    const char* error;  // the InvalidValue text, or ""
};

class Coerce : public ::testing::TestWithParam<CoerceCase> {};

TEST_P(Coerce, ReadsTheValueAsTheDeclaredType) {
    const CoerceCase& c = GetParam();
    if (std::string(c.error).empty()) {
        const Json got = coerce(c.type, c.given);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(got.type(), c.expected.type()) << to_line(got);
    } else {
        try {
            coerce(c.type, c.given);
            FAIL() << "expected InvalidValue";
        } catch (const InvalidValue& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

// One case per line reads as a table.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Coerce,
    ::testing::Values(
        // An absent value stays absent for every type.
        CoerceCase{"null_str", "str", nullptr, nullptr, ""},
        CoerceCase{"null_int", "int", nullptr, nullptr, ""},
        CoerceCase{"null_dict", "dict", nullptr, nullptr, ""},
        // Text: numbers and booleans become their text.
        CoerceCase{"str_as_is", "str", "  x ", "  x ", ""},
        CoerceCase{"str_from_int", "str", 5, "5", ""},
        CoerceCase{"str_from_float", "str", 2.5, "2.5", ""},
        CoerceCase{"str_from_whole_float", "str", 100.0, "100.0", ""},
        CoerceCase{"str_from_large_float", "str", 1e16, "1e+16", ""},
        CoerceCase{"str_from_small_float", "str", 0.00001, "1e-05", ""},
        CoerceCase{"str_from_negative_float", "str", -0.25, "-0.25", ""},
        CoerceCase{"str_from_true", "str", true, "True", ""},
        CoerceCase{"str_from_false", "str", false, "False", ""},
        CoerceCase{"str_refuses_list", "str", Json::array({1}), nullptr, "expected text, got list"},
        CoerceCase{"str_refuses_dict", "str", Json::object(), nullptr, "expected text, got dict"},
        // Booleans: 0 and 1, and the words, trimmed and in any case.
        CoerceCase{"bool_as_is", "bool", false, false, ""},
        CoerceCase{"bool_from_one", "bool", 1, true, ""},
        CoerceCase{"bool_from_zero_float", "bool", 0.0, false, ""},
        CoerceCase{"bool_from_padded_upper", "bool", " TRUE ", true, ""},
        CoerceCase{"bool_from_text_zero", "bool", "0", false, ""},
        CoerceCase{"bool_from_text_one", "bool", "1", true, ""},
        CoerceCase{"bool_refuses_two", "bool", 2, nullptr, "expected true/false (or 0/1), got 2"},
        CoerceCase{"bool_refuses_word", "bool", "yes", nullptr, "expected true/false (or 0/1), got 'yes'"},
        CoerceCase{"bool_quotes_text_with_apostrophe", "bool", "it's", nullptr,
                   "expected true/false (or 0/1), got \"it's\""},
        CoerceCase{"bool_writes_out_a_list", "bool", Json::array({"a", true, nullptr}), nullptr,
                   "expected true/false (or 0/1), got ['a', True, None]"},
        // Whole numbers: floats truncate toward zero, text must be a whole number.
        CoerceCase{"int_as_is", "int", -7, -7, ""},
        CoerceCase{"int_truncates", "int", 2.9, 2, ""},
        CoerceCase{"int_truncates_toward_zero", "int", -2.9, -2, ""},
        CoerceCase{"int_from_padded_text", "int", " 42 ", 42, ""},
        CoerceCase{"int_from_signed_text", "int", "+3", 3, ""},
        CoerceCase{"int_refuses_float_text", "int", "3.0", nullptr, "expected int, got '3.0'"},
        CoerceCase{"int_refuses_double_sign", "int", "+-3", nullptr, "expected int, got '+-3'"},
        CoerceCase{"int_refuses_empty_text", "int", "", nullptr, "expected int, got ''"},
        CoerceCase{"int_refuses_boolean", "int", true, nullptr, "expected int, got a boolean"},
        CoerceCase{"int_refuses_list", "int", Json::array({1}), nullptr, "expected int, got list"},
        CoerceCase{"int_refuses_what_it_cannot_hold", "int", Json(18446744073709551615ULL), nullptr,
                   "expected int, got 18446744073709551615"},
        CoerceCase{"int_refuses_huge_float", "int", 1e300, nullptr, "expected int, got 1e+300"},
        // Fractions.
        CoerceCase{"float_from_int", "float", 3, 3.0, ""},
        CoerceCase{"float_from_text", "float", " 2.5 ", 2.5, ""},
        CoerceCase{"float_from_whole_text", "float", "4", 4.0, ""},
        CoerceCase{"float_refuses_word", "float", "x", nullptr, "expected float, got 'x'"},
        CoerceCase{"float_refuses_boolean", "float", false, nullptr, "expected float, got a boolean"},
        CoerceCase{"float_refuses_dict", "float", Json::object(), nullptr, "expected float, got dict"},
        // Maps and lists: the value itself or JSON text of the same kind.
        CoerceCase{"dict_as_is", "dict", Json{{"a", 1}}, Json{{"a", 1}}, ""},
        CoerceCase{"dict_from_text", "dict", "{\"a\": [1, 2]}", Json{{"a", {1, 2}}}, ""},
        CoerceCase{"dict_refuses_list_text", "dict", "[1]", nullptr, "expected a dict, got list"},
        CoerceCase{"dict_refuses_bad_text", "dict", "{nope", nullptr, "expected dict data, got '{nope'"},
        CoerceCase{"dict_refuses_number", "dict", 5, nullptr, "expected a dict, got int"},
        CoerceCase{"list_from_text", "list", "[1, \"b\"]", Json::array({1, "b"}), ""},
        CoerceCase{"list_refuses_dict", "list", Json::object(), nullptr, "expected a list, got dict"},
        CoerceCase{"list_refuses_text_of_a_number", "list", "3", nullptr, "expected a list, got int"},
        // Other declared types pass the value unchanged.
        CoerceCase{"path_unchanged", "Path", 5, 5, ""},
        CoerceCase{"any_unchanged", "Any", Json::array({1}), Json::array({1}), ""}),
    [](const auto& info) { return info.param.name; });
// clang-format on

// ---------------------------------------------------------------- rendering

TEST(Render, TextPassesThroughUnchangedHoweverLong) {
    const std::string long_text(200000, 'x');
    EXPECT_EQ(render(long_text), long_text);
    EXPECT_EQ(render("caf\u00e9\n"), "caf\u00e9\n");
}

TEST(Render, OtherValuesBecomeIndentedJsonWithUnescapedText) {
    const Json answer{
        {"name", "r\u00e9sum\u00e9.txt"}, {"size", "1.5 KB"}, {"tags", {1, 2}}, {"empty", Json::object()}};
    EXPECT_EQ(render(answer),
              "{\n  \"name\": \"r\u00e9sum\u00e9.txt\",\n  \"size\": \"1.5 KB\",\n  \"tags\": [\n    1,\n    2\n  ],\n"
              "  \"empty\": {}\n}");
    EXPECT_EQ(render(nullptr), "null");
    EXPECT_EQ(render(3), "3");
}

TEST(Render, InvalidTextInsideAMapDoesNotFailTheAnswer) {
    const Json answer{{"raw", std::string("ab\xff")}};
    EXPECT_EQ(render(answer), "{\n  \"raw\": \"ab\ufffd\"\n}");
}

// ---------------------------------------------------------------- registration and declarations

OperationDecl op(std::string module, std::string name, std::vector<ParamDecl> params, std::string returns = "str") {
    return OperationDecl{.module = std::move(module),
                         .name = std::move(name),
                         .params = std::move(params),
                         .returns = std::move(returns)};
}

SyncTool constant(Json value) {
    return SyncTool{[value](const Arguments&) -> Answer { return value; }};
}

TEST(Registration, RecordsTheDeclarationInOrder) {
    Registry registry;
    registry.add(op("filesystem", "write", {{"path", "str"}, {"content", "str"}, {"encoding", "Optional[str]", true}}),
                 "Write.", constant("ok"));
    registry.add(op("http", "request", {{"method", "str"}, {"params", "Optional[dict[str, Any]]", true}}, "dict"),
                 "Request.", constant("ok"));
    ASSERT_EQ(registry.tools().size(), 2u);
    const Tool& write = registry.tools()[0];
    EXPECT_EQ(write.name, "filesystem.write");
    EXPECT_EQ(write.instruction, "Write.");
    EXPECT_EQ(write.params, (Params{{"path", "str"}, {"content", "str"}, {"encoding", "str"}}));
    EXPECT_EQ(write.optional, (std::set<std::string>{"encoding"}));
    EXPECT_EQ(write.returns, "str");
    EXPECT_EQ(registry.tools()[1].params, (Params{{"method", "str"}, {"params", "dict"}}));
    EXPECT_EQ(registry.tools()[1].returns, "dict");
    EXPECT_EQ(registry.find("http.request"), &registry.tools()[1]);
    EXPECT_EQ(registry.find("request"), nullptr);
}

TEST(Registration, RefusesAnUndeclaredParameterTypeAndLeavesTheRegistryUnchanged) {
    Registry registry;
    try {
        registry.add(op("OS", "execute", {{"command", ""}}), "Execute.", constant("ok"));
        FAIL() << "expected a DeclarationError";
    } catch (const DeclarationError& e) {
        EXPECT_STREQ(e.what(),
                     "OS.execute: parameter 'command' has no type annotation. Every exposed parameter must declare "
                     "its type so the contract \u2014 schema and coercion \u2014 is exact.");
    }
    EXPECT_TRUE(registry.tools().empty());
}

TEST(Registration, RefusesTheSameNameTwice) {
    Registry registry;
    registry.add(op("OS", "run", {{"command", "str"}}), "Run.", constant("ok"));
    EXPECT_THROW(registry.add(op("OS", "run", {{"command", "str"}}), "Run again.", constant("ok")), DeclarationError);
    EXPECT_EQ(registry.tools().size(), 1u);
}

TEST(Declarations, OneObjectPerToolWithMappedFields) {
    Registry registry;
    registry.add(op("demo", "all",
                    {{"s", "str"},
                     {"i", "int", true},
                     {"f", "float"},
                     {"b", "bool", true},
                     {"l", "list[str]"},
                     {"d", "Optional[dict]", true},
                     {"p", "Path"},
                     {"rest", "Any", false, true}}),
                 "Everything at once.", constant("ok"));
    registry.add(op("demo", "none", {}), "Nothing.", constant("ok"));
    const std::vector<Action> actions = registry.actions();
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(storage(actions[1]), storage(Action{.name = "tools.demo.none", .description = "Nothing."}));

    const Action& all = actions[0];
    EXPECT_EQ(all.name, "tools.demo.all");
    EXPECT_EQ(all.type, "object");
    EXPECT_EQ(all.description, "Everything at once.");
    struct Expected {
        const char* name;
        const char* type;
        bool required;
        bool freeform;
    };
    const std::vector<Expected> expected{{"s", "string", true, false}, {"i", "integer", false, false},
                                         {"f", "number", true, false}, {"b", "boolean", false, false},
                                         {"l", "array", true, false},  {"d", "object", false, true},
                                         {"p", "string", true, false}};
    ASSERT_EQ(all.fields.size(), expected.size());  // the variadic parameter is never exposed
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        const Action& field = all.fields[i];
        EXPECT_EQ(field.name, expected[i].name);
        EXPECT_EQ(field.type, expected[i].type);
        EXPECT_EQ(field.description, "");
        EXPECT_EQ(field.required, expected[i].required);
        EXPECT_EQ(field.freeform, expected[i].freeform);
        EXPECT_EQ(field.items, nullptr);
    }
    EXPECT_TRUE(all.has_freeform());
    EXPECT_EQ(declaration_type("tuple"), "string");
}

// ---------------------------------------------------------------- calls

// A small table of test tools, with the log captured.
class Calls : public ::testing::Test {
protected:
    void SetUp() override {
        logger::default_media([this](const logger::LogMessage& m) { logged.push_back(m); });
        // Answers with the arguments it received.
        registry.add(op("test", "echo",
                        {{"text", "str"},
                         {"count", "int", true},
                         {"flag", "bool", true},
                         {"data", "Optional[dict]", true},
                         {"encoding", "Optional[str]", true}},
                        "dict"),
                     "Echo.", SyncTool{[this](const Arguments& args) -> Answer {
                         ++runs;
                         return args.values();
                     }});
        registry.add(op("test", "pair", {{"a", "str"}, {"b", "str"}, {"c", "str"}}), "Three.", constant("done"));
        registry.add(op("test", "shell", {{"command", "str"}}, "tuple"), "Shell.",
                     AsyncTool{[](Arguments args) { return fake_shell(args.text("command")); }});
        registry.add(op("test", "boom", {}), "Fails.",
                     SyncTool{[](const Arguments&) -> Answer { throw std::runtime_error("disk on fire"); }});
        registry.add(op("test", "async_boom", {}), "Fails on the loop.",
                     AsyncTool{[](Arguments) { return async_failure(); }});
        registry.add(op("test", "defaulted", {{"encoding", "str", true}}), "Default.",
                     SyncTool{[](const Arguments& args) -> Answer { return args.text_or("encoding", "utf-8"); }});
        registry.add(op("test", "open", {{"action", "str", true}, {"more", "Any", false, true}}), "Open-ended.",
                     SyncTool{[](const Arguments& args) -> Answer { return args.values(); }});
    }
    void TearDown() override { logger::default_media({}); }

    static asio::awaitable<Answer> fake_shell(std::string command) {
        // "exit N text": a command that exits with N and prints text.
        if (command.rfind("exit ", 0) == 0) {
            co_return CommandAnswer{command[5] - '0', command.substr(7)};
        }
        co_return CommandAnswer{0, "ran " + command};
    }
    static asio::awaitable<Answer> async_failure() {
        throw std::runtime_error("no route to host");
        co_return Json();
    }

    CallResult call(std::string name, Json arguments) {
        return orvanta::testing::run_coro(io, registry.call(std::move(name), std::move(arguments)));
    }

    std::vector<const logger::LogMessage*> logged_as(std::string_view title) const {
        std::vector<const logger::LogMessage*> out;
        for (const auto& m : logged) {
            if (m.title == title) {
                out.push_back(&m);
            }
        }
        return out;
    }

    asio::io_context io;
    Registry registry;
    std::vector<logger::LogMessage> logged;
    std::atomic<int> runs = 0;
};

TEST_F(Calls, AnUnknownNameIsAnErrorResult) {
    EXPECT_EQ(call("nope.tool", Json{{"x", 1}}), (CallResult{"error", "unknown tool: nope.tool"}));
    const auto debug = logged_as("tools.call");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0]->level, logger::Level::debug);
    EXPECT_EQ(debug[0]->context.storage(), (Json{{"tool", "nope.tool"}, {"args", {{"x", 1}}}}));
}

TEST_F(Calls, ArgumentsAreCoercedBeforeTheToolSeesThem) {
    const CallResult result =
        call("test.echo", Json{{"text", 5}, {"count", "7"}, {"flag", " TRUE "}, {"data", "{\"k\": [1]}"}});
    EXPECT_EQ(result.status, "ok");
    EXPECT_EQ(parse_json(result.result), (Json{{"text", "5"}, {"count", 7}, {"flag", true}, {"data", {{"k", {1}}}}}));
}

TEST_F(Calls, ANullArgumentReachesTheToolAsAbsent) {
    EXPECT_EQ(call("test.echo", Json{{"text", "a"}, {"encoding", nullptr}}).result,
              "{\n  \"text\": \"a\",\n  \"encoding\": null\n}");
    EXPECT_EQ(call("test.defaulted", Json{{"encoding", nullptr}}), (CallResult{"ok", "utf-8"}));
    EXPECT_EQ(call("test.defaulted", Json{{"encoding", "latin-1"}}), (CallResult{"ok", "latin-1"}));
}

TEST_F(Calls, TheFirstBadArgumentStopsTheCallBeforeTheToolRuns) {
    EXPECT_EQ(call("test.echo", Json{{"text", "a"}, {"data", "[1]"}}),
              (CallResult{"error", "data: expected a dict, got list"}));
    EXPECT_EQ(call("test.echo", Json{{"text", "a"}, {"flag", 2}, {"count", true}}),
              (CallResult{"error", "flag: expected true/false (or 0/1), got 2"}));
    EXPECT_EQ(call("test.echo", Json{{"count", true}, {"flag", 2}}),
              (CallResult{"error", "count: expected int, got a boolean"}));
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(logged_as("tools.call exception").empty());
}

struct BindingCase {
    const char* name;
    const char* tool;
    Json arguments;
    const char* message;
};

class Binding : public Calls, public ::testing::WithParamInterface<BindingCase> {};

TEST_P(Binding, ArgumentsThatDoNotFitAreAnErrorResultAndLogged) {
    const BindingCase& c = GetParam();
    EXPECT_EQ(call(c.tool, c.arguments), (CallResult{"error", c.message}));
    EXPECT_EQ(runs, 0);
    const auto failures = logged_as("tools.call exception");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0]->level, logger::Level::error);
    EXPECT_EQ(failures[0]->context.storage(), (Json{{"tool", c.tool}, {"error", c.message}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Binding,
    ::testing::Values(BindingCase{"missing_one", "test.echo", Json::object(),
                                  "echo() missing 1 required positional argument: 'text'"},
                      BindingCase{"missing_two", "test.pair", Json{{"b", "x"}},
                                  "pair() missing 2 required positional arguments: 'a' and 'c'"},
                      BindingCase{"missing_three", "test.pair", nullptr,
                                  "pair() missing 3 required positional arguments: 'a', 'b', and 'c'"},
                      BindingCase{"undeclared", "test.echo", Json{{"text", "a"}, {"bogus", 1}},
                                  "echo() got an unexpected keyword argument 'bogus'"},
                      BindingCase{"null_where_text_is_needed", "test.shell", Json{{"command", nullptr}},
                                  "shell() argument 'command' must be str, not None"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Calls, ArgumentsThatAreNoMapAreAnErrorResult) {
    EXPECT_EQ(call("test.echo", Json::array({"a"})), (CallResult{"error", "arguments must be a dict, got list"}));
    EXPECT_EQ(runs, 0);
}

TEST_F(Calls, AVariadicParameterTakesUndeclaredArguments) {
    const CallResult result = call("test.open", Json{{"action", 5}, {"x", 1}});
    EXPECT_EQ(result.status, "ok");
    EXPECT_EQ(parse_json(result.result), (Json{{"action", "5"}, {"x", 1}}));
}

TEST_F(Calls, ACommandPairReportsItsExitCode) {
    EXPECT_EQ(call("test.shell", Json{{"command", 5}}), (CallResult{"ok", "ran 5"}));
    EXPECT_EQ(call("test.shell", Json{{"command", "exit 1 no such file"}}), (CallResult{"failed", "no such file"}));
}

TEST_F(Calls, AFailingToolIsAnErrorResultWithItsMessage) {
    EXPECT_EQ(call("test.boom", Json::object()), (CallResult{"error", "disk on fire"}));
    EXPECT_EQ(call("test.async_boom", Json::object()), (CallResult{"error", "no route to host"}));
    const auto failures = logged_as("tools.call exception");
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0]->context.storage(), (Json{{"tool", "test.boom"}, {"error", "disk on fire"}}));
    EXPECT_EQ(failures[1]->context.storage(), (Json{{"tool", "test.async_boom"}, {"error", "no route to host"}}));
}

TEST_F(Calls, ASynchronousToolRunsOffTheLoopAndAnswersOnIt) {
    // The tool blocks until the loop fires a timer: were it run on the loop, it would never be released.
    std::promise<void> released;
    std::thread::id tool_thread;
    registry.add(op("test", "blocking", {}), "Blocks.", SyncTool{[&](const Arguments&) -> Answer {
                     tool_thread = std::this_thread::get_id();
                     const bool freed =
                         released.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
                     return freed ? "released" : "the loop was blocked";
                 }});
    asio::steady_timer timer(io, std::chrono::milliseconds(20));
    timer.async_wait([&](boost::system::error_code) { released.set_value(); });
    std::thread::id answered_on;
    const auto task = [](const Registry& r, std::thread::id& on) -> asio::awaitable<CallResult> {
        CallResult result = co_await r.call("test.blocking", Json::object());
        on = std::this_thread::get_id();
        co_return result;
    };
    EXPECT_EQ(orvanta::testing::run_coro(io, task(registry, answered_on)), (CallResult{"ok", "released"}));
    EXPECT_NE(tool_thread, std::this_thread::get_id());
    EXPECT_EQ(answered_on, std::this_thread::get_id());
}

TEST_F(Calls, CancellingTheCallerIsNotTurnedIntoAToolResult) {
    registry.add(op("test", "slow", {}), "Waits.", AsyncTool{[](Arguments) -> asio::awaitable<Answer> {
                     asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::seconds(30));
                     co_await wait.async_wait(asio::use_awaitable);
                     co_return Json("finished");
                 }});
    asio::cancellation_signal cancel;
    std::exception_ptr failure;
    bool completed = false;
    asio::co_spawn(io, registry.call("test.slow", Json::object()),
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
    EXPECT_TRUE(logged_as("tools.call exception").empty());
}

// ---------------------------------------------------------------- the platform table

class PlatformTools : public ::testing::Test {
protected:
    void SetUp() override {
        dir =
            std::filesystem::temp_directory_path() / ("orvanta-tools-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    CallResult run(std::string name, Json arguments) {
        return orvanta::testing::run_coro(io, tools::call(std::move(name), std::move(arguments)));
    }

    asio::io_context io;
    std::filesystem::path dir;
};

TEST_F(PlatformTools, AreListedInCatalogueOrder) {
    std::vector<std::string> names;
    for (const Tool& tool : registered_tools()) {
        names.push_back(tool.name);
    }
    EXPECT_THAT(names, ::testing::ElementsAre(
                           "filesystem.file_metadata", "filesystem.write", "filesystem.append", "filesystem.read",
                           "filesystem.delete", "filesystem.create_dir", "filesystem.delete_dir", "filesystem.copy_dir",
                           "filesystem.convert_md_to_pdf", "filesystem.convert_txt_to_pdf",
                           "filesystem.convert_md_to_docx", "filesystem.convert_txt_to_docx",
                           "filesystem.convert_csv_to_xlsx", "http.request", "http.download", "http.fetch",
                           "http.upload", "http.oauth1_request", "OS.execute", "OS.run"));
    ASSERT_EQ(actions().size(), names.size());
    EXPECT_EQ(actions()[1].name, "tools.filesystem.write");
}

TEST_F(PlatformTools, FileToolsRoundTripThroughCoercedArguments) {
    const std::string file = (dir / "notes" / "a.txt").string();
    EXPECT_EQ(run("filesystem.write", Json{{"path", file}, {"content", 5}}), (CallResult{"ok", "Written to " + file}));
    EXPECT_EQ(run("filesystem.append", Json{{"path", file}, {"content", "\nline"}, {"encoding", "utf-8"}}),
              (CallResult{"ok", "Appended to " + file}));
    // A null encoding reaches the tool as absent: the default one.
    EXPECT_EQ(run("filesystem.read", Json{{"path", file}, {"encoding", nullptr}}), (CallResult{"ok", "5\nline"}));
    const CallResult metadata = run("filesystem.file_metadata", Json{{"path", file}});
    EXPECT_EQ(metadata.status, "ok");
    EXPECT_EQ(metadata.result, "{\n  \"name\": \"a.txt\",\n  \"size\": \"6 B\",\n  \"size_bytes\": 6\n}");
}

TEST_F(PlatformTools, ConversionsAnswerTheNewDocumentsPath) {
    const std::string notes = (dir / "notes.txt").string();
    ASSERT_EQ(run("filesystem.write", Json{{"path", notes}, {"content", "one\ntwo"}}).status, "ok");
    EXPECT_EQ(run("filesystem.convert_txt_to_docx", Json{{"path", notes}}),
              (CallResult{"ok", (dir / "notes.docx").string()}));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "notes.docx"));
    EXPECT_EQ(run("filesystem.convert_csv_to_xlsx", Json{{"path", "data.csv"}}),
              (CallResult{"error", "path must be absolute, got 'data.csv'"}));
}

TEST_F(PlatformTools, CommandsReportTheirExitCode) {
    EXPECT_EQ(run("OS.execute", Json{{"command", "echo hi; echo noise >&2"}}), (CallResult{"ok", "hi"}));
    EXPECT_EQ(run("OS.execute", Json{{"command", "echo out; echo oops >&2; exit 1"}}), (CallResult{"failed", "oops"}));
    // The number 5 is run as the command "5", which the shell does not know.
    const CallResult five = run("OS.execute", Json{{"command", 5}});
    EXPECT_EQ(five.status, "failed");
    EXPECT_THAT(five.result, HasSubstr("5: not found"));
    EXPECT_EQ(run("OS.run", Json{{"command", "true"}}), (CallResult{"ok", "Started"}));
    EXPECT_EQ(run("OS.execute", Json{{"command", Json::array()}}),
              (CallResult{"error", "command: expected text, got list"}));
}

TEST_F(PlatformTools, FileToolFailuresComeBackAsErrorResults) {
    EXPECT_EQ(run("filesystem.read", Json{{"path", "notes.txt"}}),
              (CallResult{"error", "path must be absolute, got 'notes.txt'"}));
    EXPECT_EQ(run("filesystem.read", Json::object()),
              (CallResult{"error", "read() missing 1 required positional argument: 'path'"}));
    EXPECT_EQ(run("filesystem.copy_dir", Json{{"source", "a"}, {"destination", (dir / "b").string()}}),
              (CallResult{"error", "source must be absolute, got 'a'"}));
}

TEST_F(PlatformTools, HttpToolsAreDeclaredWithTheirOptionalMaps) {
    const Tool* oauth = registry().find("http.oauth1_request");
    ASSERT_NE(oauth, nullptr);
    EXPECT_EQ(oauth->returns, "dict");
    EXPECT_EQ(oauth->optional, (std::set<std::string>{"params", "body", "consumer_key", "consumer_secret",
                                                      "access_token", "access_token_secret"}));
    const Tool* upload = registry().find("http.upload");
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(upload->optional, (std::set<std::string>{"fields", "headers"}));
}

TEST_F(PlatformTools, HttpToolArgumentsAreCheckedBeforeAnythingIsSent) {
    // Text holding a JSON list is no map of params.
    EXPECT_EQ(run("http.request", Json{{"method", "GET"}, {"url", "http://127.0.0.1:9/"}, {"params", "[1]"}}),
              (CallResult{"error", "params: expected a dict, got list"}));
    EXPECT_EQ(run("http.fetch", Json{{"url", "file:///etc/passwd"}, {"destination", (dir / "p.md").string()}}),
              (CallResult{"error", "file:// URLs are not allowed: only http:// and https:// URLs can be used"}));
}

TEST_F(PlatformTools, UploadNeverSendsAFileFromAPersonasHome) {
    const testing::ScopedEnv home("ORVANTA_HOME", (dir / "orvanta").string());
    const std::filesystem::path config = dir / "orvanta" / "personas" / "p1" / "home" / "config.json";
    std::filesystem::create_directories(config.parent_path());
    std::ofstream(config) << R"({"key": "secret"})";
    std::filesystem::create_directories(dir / "orvanta" / "personas" / "p1" / "workspace");
    // Reached through a symbolic link from the workspace, too.
    std::filesystem::create_symlink(config, dir / "orvanta" / "personas" / "p1" / "workspace" / "link.json");

    for (const std::filesystem::path& path :
         {config, dir / "orvanta" / "personas" / "p1" / "workspace" / "link.json"}) {
        const CallResult refused =
            run("http.upload", Json{{"url", "http://127.0.0.1:9/up"}, {"files", Json{{"f", path.string()}}}});
        EXPECT_EQ(refused.status, "error") << path;
        EXPECT_THAT(refused.result, HasSubstr("is inside a persona's home")) << path;
    }
    // A file of the workspace goes out (here to a closed port, so the call fails only for want of a server).
    const std::filesystem::path notes = dir / "orvanta" / "personas" / "p1" / "workspace" / "notes.txt";
    std::ofstream(notes) << "notes";
    const CallResult sent = run("http.upload", Json{{"url", "http://127.0.0.1:9/up"}, {"files", Json{{"f", notes}}}});
    EXPECT_THAT(sent.result, ::testing::Not(HasSubstr("persona's home")));
}

}  // namespace
}  // namespace orvanta::tools
