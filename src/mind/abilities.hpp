#pragma once
// The registry of abilities: the persona's own verbs, operations that work on
// her records and her senses and that she calls under the same "tools.{name}"
// selector as platform tools. An ability may depend on the persona's set-up
// (an ear model, ...); the registry lists the available ones, declares them
// for structured model calls and runs them for the clock's executor.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mind/meaning.hpp"
#include "mind/tools.hpp"
#include "runtime/records.hpp"
#include "runtime/signature.hpp"

namespace orvanta::abilities {

namespace asio = boost::asio;

// What an ability works on: the persona and the parts of her mind it reads.
// Copied into every call, so it holds only shared handles.
struct Context {
    std::shared_ptr<Persona> persona;  // never null
    // The built-in and the persona's custom meanings, read afresh at every
    // call. Left empty, they are the installed meanings and the ones in the
    // persona's home.
    std::function<Catalogue()> builtin_meanings;
    std::function<Catalogue()> custom_meanings;
    // The Living's screen view, which the screen abilities write and read; null outside a Living.
    std::shared_ptr<Json> view;
    // What her memory holds right now, for abilities that must know what she has taken in; empty: nothing.
    std::function<std::vector<MessagePtr>()> messages;
};

// What an ability answers: a text, or an entry for memory as it stands (a
// ToolResult with its own status, or a perception request for realize).
using Answer = std::variant<std::string, MessagePtr>;

// The operation: the persona's context and the arguments exactly as the model
// gave them (no coercion). A failure is thrown; its message is what the persona reads.
using AbilityFn = std::function<asio::awaitable<Answer>(Context, tools::Arguments)>;

// Whether the persona may use an ability.
using Availability = std::function<bool(const Persona&)>;

struct Ability {
    std::string name;  // the selector is "tools.{name}"
    std::string instruction;
    tools::Params params;  // name → type name, in declaration order
    std::string returns;
    AbilityFn fn;
    Availability available_when;     // empty: always available
    std::set<std::string> optional;  // parameters with a default
    bool accepts_more = false;       // takes further named arguments; such an ability gets no declaration

    bool available_for(const Persona& persona) const { return !available_when || available_when(persona); }
};

// A failure an ability reports in its own words ("date is required").
class AbilityError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One run of an ability, as the executor records it: the entry memory keeps
// and the status that counts. Text answers become a ToolResult with status
// "ok", failures a ToolResult with status "error" and the failure's message.
struct CallResult {
    std::string status;
    MessagePtr entry;
};

class Registry {
public:
    // Registers the operation under its own name (its module is not part of
    // it). Throws DeclarationError for a parameter without a declared type or
    // a name registered twice. A variadic parameter makes the ability accept
    // further named arguments.
    void add(const OperationDecl& operation, std::string instruction, AbilityFn fn, Availability available_when = {});

    const std::vector<Ability>& abilities() const { return abilities_; }
    const Ability* find(std::string_view name) const;

    // The abilities whose test is absent or passes for `persona`, in registry order.
    std::vector<Ability> available(const Persona& persona) const;

    // One object declaration per available ability, leaving out those that take
    // further named arguments; built like the tool declarations.
    std::vector<Action> actions(const Persona& persona) const;

    // Runs the ability `name` (without "tools.") for the context's persona.
    // Never fails: an unknown name, an ability not available to the persona,
    // an undeclared argument or a failure of the ability comes back as an error
    // ToolResult. Cancellation of the awaiting coroutine still propagates. The
    // registry must outlive the call.
    asio::awaitable<CallResult> call(Context self, std::string name, Json arguments) const;

private:
    std::vector<Ability> abilities_;
};

// The whole number under `name`, or `fallback` when it is absent or null.
// Anything but a JSON integer fails with std::invalid_argument, naming the
// ability, the argument and the kind received: abilities take no coercion.
std::int64_t integer_or(const tools::Arguments& args, std::string_view ability, std::string_view name,
                        std::int64_t fallback);

// The debug line "ability.{name}" every ability starts with: the persona and the arguments as given.
void trace(const Context& self, std::string_view ability, const tools::Arguments& args);

// The persona's abilities, in catalogue order: the explicit table.
Registry builtin_abilities();

// The process's registry, built from the table on first use and only read afterwards.
const Registry& registry();

// Shorthands over registry().
std::vector<Ability> available(const Persona& persona);
std::vector<Action> actions(const Persona& persona);
asio::awaitable<CallResult> call(Context self, std::string name, Json arguments);

}  // namespace orvanta::abilities
