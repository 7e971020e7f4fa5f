#include "mind/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "home/paths.hpp"
#include "mind/abilities.hpp"
#include "mind/living.hpp"
#include "mind/memory.hpp"
#include "mind/tools.hpp"
#include "runtime/bus.hpp"
#include "runtime/errors.hpp"
#include "runtime/logger.hpp"
#include "runtime/loop.hpp"
#include "runtime/worker.hpp"

namespace orvanta::clock {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHomeRefusal =
    " is inside your home \u2014 what's there is kept for you and surfaced when you need it; it isn't yours to operate "
    "on directly. Your workspace is where you keep things.";

// The arguments that name files, in the order the home guard looks at them.
constexpr std::string_view kPathArguments[] = {"path", "source", "destination"};

// ---- Home guard -----------------------------------------------------------------------------------------------------

// `text` as an absolute path with every symbolic link of its existing part followed; a relative path is taken from
// the working directory. None when it cannot be resolved.
std::optional<fs::path> resolved(const std::string& text) {
    std::error_code code;
    const fs::path absolute = fs::absolute(fs::path(text), code);
    if (code) {
        return std::nullopt;
    }
    fs::path path = fs::weakly_canonical(absolute, code);
    if (code) {
        return std::nullopt;
    }
    return path;
}

// Whether `path` is `directory` or lies below it (both resolved).
bool within(const fs::path& path, const fs::path& directory) {
    std::vector<fs::path> parts;
    for (const fs::path& part : path) {
        if (!part.empty()) {
            parts.push_back(part);
        }
    }
    std::vector<fs::path> base;
    for (const fs::path& part : directory) {
        if (!part.empty()) {
            base.push_back(part);
        }
    }
    return base.size() <= parts.size() && std::equal(base.begin(), base.end(), parts.begin());
}

// The text a tool reads from an argument, coerced as the registry coerces it (numbers and truth values written
// out); none for a value no tool reads as text.
std::optional<std::string> text_of(const Json& value) {
    try {
        const Json text = tools::coerce("str", value);
        if (text.is_string()) {
            return text.get<std::string>();
        }
    } catch (const tools::InvalidValue&) {
        // The tool refuses such a value itself.
    }
    return std::nullopt;
}

// The first file argument that lies in the persona's home (or is the home), as the model wrote it.
std::optional<std::string> trespass(const Persona& persona, const Json& arguments) {
    const std::optional<fs::path> home = resolved(paths::home(persona.id).string());
    if (!home) {
        return std::nullopt;
    }
    for (const std::string_view name : kPathArguments) {
        const auto found = arguments.find(name);
        if (found == arguments.end()) {
            continue;
        }
        const std::optional<std::string> value = text_of(*found);
        if (!value || value->empty()) {
            continue;
        }
        const std::optional<fs::path> path = resolved(*value);
        if (path && within(*path, *home)) {
            return value;
        }
    }
    return std::nullopt;
}

// ---- Executor pieces ------------------------------------------------------------------------------------------------

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

template <typename Entry>
std::vector<std::string> names_of(const std::vector<Entry>& entries) {
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const Entry& entry : entries) {
        names.push_back(entry.name);
    }
    return names;
}

struct Ran {
    std::string status;
    MessagePtr entry;
};

Ran error_result(const std::string& name, std::string text) {
    return Ran{"error", std::make_shared<ToolResult>(name, "error", std::move(text))};
}

// The text of a capability's failure; a cancellation is passed on, never recorded.
std::string failure_of(std::exception_ptr failure) {
    rethrow_if_cancellation(failure);
    return failure_text(failure);
}

asio::awaitable<Ran> run_tool(std::shared_ptr<Persona> persona, std::string name, Json arguments) {
    // Arguments that are not a map reach the registry, which refuses them in the persona's words.
    if (arguments.is_object()) {
        if (const std::optional<std::string> value = trespass(*persona, arguments)) {
            co_return error_result(name, *value + std::string(kHomeRefusal));
        }
    }
    std::exception_ptr failure;
    try {
        const tools::CallResult called = co_await tools::call(name, arguments);
        co_return Ran{called.status, std::make_shared<ToolResult>(name, called.status, called.result)};
    } catch (...) {
        failure = std::current_exception();
    }
    co_return error_result(name, failure_of(failure));
}

asio::awaitable<Ran> run_ability(std::shared_ptr<Living> living, std::string name, Json arguments) {
    std::shared_ptr<Memory> memory = living->memory;
    abilities::Context context{
        .persona = living->pulse->persona(),
        .builtin_meanings = [memory] { return memory->builtin_meanings(); },
        .custom_meanings = [memory] { return memory->custom_meanings(); },
        .view = living->view,
        .messages = [memory] { return memory->messages(); },
    };
    std::exception_ptr failure;
    try {
        abilities::CallResult called = co_await abilities::call(std::move(context), name, arguments);
        co_return Ran{std::move(called.status), std::move(called.entry)};
    } catch (...) {
        failure = std::current_exception();
    }
    co_return error_result(name, failure_of(failure));
}

// ---- Faults of a step -----------------------------------------------------------------------------------------------

// Shows the model its own output and what was wrong with it, so that the next pass can re-emit it.
void feed_back(const Living& living, const std::string& function, const ParseError& error) {
    const std::string emitted = error.raw.is_string() ? error.raw.get<std::string>() : to_line(error.raw);
    std::string note = kParseNote;
    const std::string placeholder = "{hint}";
    note.replace(note.find(placeholder), placeholder.size(), error.hint);
    living.memory->remember_all(
        {std::make_shared<Message>(
             MessageFields{.content = emitted, .prompt = Prompt{.role = "assistant", .content = emitted}}),
         std::make_shared<Message>(MessageFields{.content = note, .prompt = Prompt{.role = "user", .content = note}})});
    bus::dispatch(brain::parse_fault(function, living.pulse->persona(), error.hint, error.what(), emitted));
    logger::warning("Parse fault", {{"function", function}, {"hint", error.hint}});
}

void model_fault(const Living& living, const std::string& function, const std::optional<Model>& model,
                 const std::string& error, const Json& details) {
    bus::dispatch(brain::model_fault(function, living.pulse->persona(), model, error, details));
    Details context{{"function", function}, {"error", error}};
    if (details.is_object() && !details.empty()) {
        context.set("details", details);
    }
    logger::warning("Run fault", std::move(context));
}

enum class Reaction { restart, retry_parse, end };

// What the run does after a step failed; a failure of any other kind is passed on and ends the run.
Reaction react(const Living& living, const std::string& function, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const RestInterrupted&) {
        return Reaction::restart;
    } catch (const ParseError& error) {
        try {
            feed_back(living, function, error);
        } catch (const RestInterrupted&) {
            return Reaction::restart;
        }
        return Reaction::retry_parse;
    } catch (const EngineConnectionError& error) {
        model_fault(living, function, error.model, error.what(), error.details);
        return Reaction::end;
    } catch (const BrainException& error) {
        model_fault(living, function, error.model, error.what(), Json::object());
        return Reaction::end;
    }
}

// Waits out the pause before retrying after the `faults`-th parse fault of this run; false when the run should end
// instead: the faults are too many, or the worker was stopped or nudged meanwhile.
asio::awaitable<bool> pause_before_retry(const std::shared_ptr<Worker>& worker, std::size_t faults) {
    if (faults > kParseRetryPauses.size()) {
        logger::warning("Parse faults persist, waiting for the next message", {{"faults", faults}});
        co_return false;
    }
    const auto pause = kParseRetryPauses[faults - 1];
    const std::optional<Thought> waited = co_await worker->dispatch([pause]() -> asio::awaitable<Thought> {
        asio::steady_timer timer(co_await asio::this_coro::executor, pause);
        co_await timer.async_wait(asio::use_awaitable);
        co_return nullptr;
    });
    co_return waited.has_value() && !worker->stopped() && !worker->pending_restart();
}

}  // namespace

asio::awaitable<std::optional<std::string>> execute(std::shared_ptr<Living> living, Json item) {
    if (!item.is_object() || item.empty()) {
        co_return std::nullopt;
    }
    const std::string selector = item.begin().key();
    Json arguments = item.begin().value();
    if (arguments.is_null()) {
        arguments = Json::object();
    }
    const std::size_t dot = selector.find('.');
    if (dot == std::string::npos) {
        logger::warning("clock.execute unknown selector", {{"selector", selector}});
        co_return std::nullopt;
    }
    if (selector.substr(0, dot) != "tools") {
        logger::warning("clock.execute unknown namespace", {{"selector", selector}});
        co_return std::nullopt;
    }
    const std::string name = selector.substr(dot + 1);
    std::shared_ptr<Persona> persona = living->pulse->persona();
    living->memory->remember(std::make_shared<ToolCall>(selector, arguments));

    // A platform tool shadows an ability of the same name.
    const std::vector<std::string> tool_names = names_of(tools::discover());
    const std::vector<std::string> ability_names = names_of(abilities::available(*persona));
    Ran ran;
    if (contains(tool_names, name)) {
        ran = co_await run_tool(persona, name, arguments);
    } else if (contains(ability_names, name)) {
        ran = co_await run_ability(living, name, arguments);
    } else {
        logger::warning("clock.execute unknown tool name", {{"selector", selector}});
        ran = error_result(name, "unknown tool: " + name);
    }
    living->memory->remember(ran.entry);
    bus::dispatch(brain::capability_run(selector, persona, arguments, ran.status));
    co_return ran.status;
}

asio::awaitable<void> run(std::shared_ptr<Living> living) {
    logger::debug("Running");
    const std::shared_ptr<Worker> worker = living->pulse->worker();
    if (worker->stopped()) {
        co_return;
    }
    std::size_t parse_faults = 0;
    while (true) {
        bool executed_any = false;
        bool restart = false;
        // The mind walked by a pass is the list as it stood when the pass began.
        const std::vector<MindStep> mind = living->mind;
        for (const MindStep& entry : mind) {
            std::optional<Thought> thought;
            std::exception_ptr failure;
            try {
                Step step = entry.step;
                thought = co_await worker->dispatch(std::move(step));
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                const Reaction reaction = react(*living, entry.name, failure);
                if (reaction == Reaction::end) {
                    co_return;
                }
                if (reaction == Reaction::retry_parse && !co_await pause_before_retry(worker, ++parse_faults)) {
                    co_return;
                }
                restart = true;
                break;
            }
            if (worker->stopped()) {
                co_return;
            }
            if (!thought || thought->is_null()) {
                break;
            }
            if (!thought->is_array()) {
                continue;
            }
            for (const Json& call : *thought) {
                Json item = call;
                const std::optional<std::string> status = co_await execute(living, std::move(item));
                executed_any = true;
                if (worker->stopped()) {
                    co_return;
                }
                if (worker->pending_restart() || (status && *status != "ok")) {
                    break;
                }
            }
            if (executed_any) {
                break;
            }
        }
        if (!restart && !executed_any) {
            co_return;
        }
    }
}

}  // namespace orvanta::clock
