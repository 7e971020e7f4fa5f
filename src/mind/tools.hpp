#pragma once
// The registry of platform tools: plain operations of the platform services
// that a persona calls by name ("tools.OS.execute"). It declares them for
// structured model calls, coerces the model's arguments leniently to the
// declared types and runs them with one uniform (status, result) answer.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/json_text.hpp"
#include "runtime/records.hpp"
#include "runtime/signature.hpp"

namespace orvanta::tools {

namespace asio = boost::asio;

// What a command answers: its exit code and its output. A non-zero code
// makes the call "failed" rather than "ok".
struct CommandAnswer {
    int code = 0;
    Json output;
};

// A tool's answer: a plain value (text, map, ...) or a command's pair.
using Answer = std::variant<Json, CommandAnswer>;

using Params = std::vector<std::pair<std::string, std::string>>;  // name → type name, in declaration order

// The coerced arguments of one call, as a tool's adapter reads them. Every
// required parameter is present (possibly null); optional ones may be absent.
class Arguments {
public:
    Arguments(std::string operation, Json values, Params params);

    const Json& values() const { return values_; }
    // The value under `name`, or null when it is absent or null.
    const Json* find(std::string_view name) const;
    // The value under `name`; throws std::invalid_argument when it is absent or null.
    const Json& required(std::string_view name) const;
    // The text under `name`; throws std::invalid_argument when it is absent or null.
    std::string text(std::string_view name) const;
    // The text under `name`, or `fallback` when it is absent or null.
    std::string text_or(std::string_view name, std::string fallback) const;

private:
    std::string operation_;
    Json values_;
    Params params_;
};

// Runs on a pool thread; must not touch state shared with the loop.
struct SyncTool {
    std::function<Answer(const Arguments&)> run;
};

// Runs on the event loop.
struct AsyncTool {
    std::function<asio::awaitable<Answer>(Arguments)> run;
};

using ToolFn = std::variant<SyncTool, AsyncTool>;

struct Tool {
    std::string name;  // "{module}.{operation}", e.g. "filesystem.write"
    std::string instruction;
    Params params;
    std::string returns;
    ToolFn fn;
    std::set<std::string> optional;  // parameters with a default
    bool accepts_more = false;       // declared a variadic parameter, so undeclared arguments are passed on
};

// The uniform answer of `call`: status "ok", "failed" or "error" and the result text.
struct CallResult {
    std::string status;
    std::string result;

    bool operator==(const CallResult&) const = default;
};

// A value that cannot be read as the declared type; what() is the text the persona reads.
class InvalidValue : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class Registry {
public:
    // Registers the operation under "{module}.{name}". Throws DeclarationError
    // for a parameter without a declared type or a name registered twice.
    void add(const OperationDecl& operation, std::string instruction, ToolFn fn);

    const std::vector<Tool>& tools() const { return tools_; }
    const Tool* find(std::string_view name) const;

    // One object declaration per tool, in registry order.
    std::vector<Action> actions() const;

    // Runs the tool `name` (without "tools.") with `arguments`. Every failure
    // a model can cause comes back as status "error" with its message. The
    // registry must outlive the call.
    asio::awaitable<CallResult> call(std::string name, Json arguments) const;

private:
    std::vector<Tool> tools_;
};

// The declaration type of a parameter type name ("str" → "string", "dict" → "object").
std::string declaration_type(std::string_view type_name);

// The object declaration "tools.{name}" of an operation's parameters; shared with the ability registry.
Action declaration(std::string_view name, std::string description, const Params& params,
                   const std::set<std::string>& optional);

// `value` read as the declared type `type_name`; null stays null. Throws InvalidValue.
Json coerce(std::string_view type_name, const Json& value);

// The kind of a JSON value as the persona reads it: "str", "int", "float",
// "bool", "list", "dict", "bytes" or "NoneType".
std::string kind_of(const Json& value);

// A tool's answer as text for the persona: text unchanged, anything else as indented JSON.
std::string render(const Json& value);

// The platform's tools, in catalogue order: the explicit table.
Registry platform_tools();

// The process's registry, built from the table on first use and only read afterwards.
const Registry& registry();

// Shorthands over registry().
std::vector<Tool> registered_tools();
std::vector<Tool> discover();
std::vector<Action> actions();
asio::awaitable<CallResult> call(std::string name, Json arguments);

}  // namespace orvanta::tools
