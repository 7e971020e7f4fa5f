#include "mind/abilities.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <limits>

#include "runtime/logger.hpp"
#include "runtime/loop.hpp"

namespace orvanta::abilities {
namespace {

// Every argument must name a declared parameter, unless the ability takes further ones.
void check_names(const Ability& ability, const Json& arguments) {
    if (ability.accepts_more) {
        return;
    }
    for (const auto& [key, value] : arguments.items()) {
        const bool declared = std::any_of(ability.params.begin(), ability.params.end(),
                                          [&key = key](const auto& param) { return param.first == key; });
        if (!declared) {
            throw AbilityError(fmt::format("{}() got an unexpected keyword argument '{}'", ability.name, key));
        }
    }
}

CallResult recorded(const std::string& name, Answer answer) {
    if (auto* entry = std::get_if<MessagePtr>(&answer); entry != nullptr && *entry != nullptr) {
        const auto* result = dynamic_cast<const ToolResult*>(entry->get());
        return CallResult{result != nullptr ? result->status : "ok", std::move(*entry)};
    }
    std::string text = std::holds_alternative<std::string>(answer) ? std::move(std::get<std::string>(answer)) : "";
    return CallResult{"ok", std::make_shared<ToolResult>(name, "ok", std::move(text))};
}

CallResult failed(const std::string& name, std::string message) {
    return CallResult{"error", std::make_shared<ToolResult>(name, "error", std::move(message))};
}

}  // namespace

void Registry::add(const OperationDecl& operation, std::string instruction, AbilityFn fn, Availability available_when) {
    SignatureSpec signature = signature_spec(operation);
    if (find(operation.name) != nullptr) {
        throw DeclarationError(operation.name + ": an ability of this name is already registered");
    }
    const bool variadic = std::any_of(operation.params.begin(), operation.params.end(),
                                      [](const ParamDecl& param) { return param.variadic; });
    abilities_.push_back(Ability{.name = operation.name,
                                 .instruction = std::move(instruction),
                                 .params = std::move(signature.params),
                                 .returns = std::move(signature.returns),
                                 .fn = std::move(fn),
                                 .available_when = std::move(available_when),
                                 .optional = std::move(signature.defaults),
                                 .accepts_more = variadic});
}

const Ability* Registry::find(std::string_view name) const {
    const auto it = std::find_if(abilities_.begin(), abilities_.end(),
                                 [&](const Ability& ability) { return ability.name == name; });
    return it == abilities_.end() ? nullptr : &*it;
}

std::vector<Ability> Registry::available(const Persona& persona) const {
    std::vector<Ability> out;
    std::copy_if(abilities_.begin(), abilities_.end(), std::back_inserter(out),
                 [&](const Ability& ability) { return ability.available_for(persona); });
    return out;
}

std::vector<Action> Registry::actions(const Persona& persona) const {
    std::vector<Action> out;
    for (const Ability& ability : abilities_) {
        if (ability.available_for(persona) && !ability.accepts_more) {
            out.push_back(tools::declaration(ability.name, ability.instruction, ability.params, ability.optional));
        }
    }
    return out;
}

asio::awaitable<CallResult> Registry::call(Context self, std::string name, Json arguments) const {
    const Ability* ability = find(name);
    if (ability == nullptr) {
        co_return failed(name, "unknown ability: " + name);
    }
    if (!ability->available_for(*self.persona)) {
        co_return failed(name, fmt::format("ability {} not available for this persona", name));
    }
    if (arguments.is_null()) {
        arguments = Json::object();
    }
    if (!arguments.is_object()) {
        co_return failed(name, "arguments must be a dict, got " + tools::kind_of(arguments));
    }

    std::exception_ptr failure;
    try {
        check_names(*ability, arguments);
        tools::Arguments bound(ability->name, std::move(arguments), ability->params);
        Answer answer = co_await ability->fn(std::move(self), std::move(bound));
        co_return recorded(name, std::move(answer));
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancellation of this call is the caller's, not the ability's failure.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none && is_cancellation(failure)) {
        std::rethrow_exception(failure);
    }
    co_return failed(name, failure_text(failure));
}

std::int64_t integer_or(const tools::Arguments& args, std::string_view ability, std::string_view name,
                        std::int64_t fallback) {
    const Json* value = args.find(name);
    if (value == nullptr) {
        return fallback;
    }
    if (value->is_number_integer() && !value->is_number_unsigned()) {
        return value->get<std::int64_t>();
    }
    if (value->is_number_unsigned()) {
        // Beyond the signed range it is still a whole number; the largest one we hold stands for it.
        const auto whole = value->get<std::uint64_t>();
        const auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return static_cast<std::int64_t>(std::min(whole, most));
    }
    throw std::invalid_argument(
        fmt::format("{}() argument '{}' must be int, not {}", ability, name, tools::kind_of(*value)));
}

void trace(const Context& self, std::string_view ability, const tools::Arguments& args) {
    Details context{{"persona", self.persona}};
    for (const auto& [key, value] : args.values().items()) {
        context.set(key, value);
    }
    logger::debug(fmt::format("ability.{}", ability), std::move(context));
}

const Registry& registry() {
    static const Registry instance = builtin_abilities();
    return instance;
}

std::vector<Ability> available(const Persona& persona) { return registry().available(persona); }

std::vector<Action> actions(const Persona& persona) { return registry().actions(persona); }

asio::awaitable<CallResult> call(Context self, std::string name, Json arguments) {
    return registry().call(std::move(self), std::move(name), std::move(arguments));
}

}  // namespace orvanta::abilities
