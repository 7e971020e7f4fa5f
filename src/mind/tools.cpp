#include "mind/tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>

#include "platform/blocking.hpp"
#include "runtime/logger.hpp"
#include "runtime/loop.hpp"
#include "runtime/text.hpp"

namespace orvanta::tools {

// The persona reads values the way the tool contract names them: kinds as
// "str", "int", ..., values written out with text in single quotes.
std::string kind_of(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return "str";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "int";
        case Json::value_t::number_float:
            return "float";
        case Json::value_t::array:
            return "list";
        case Json::value_t::object:
            return "dict";
        case Json::value_t::binary:
            return "bytes";
        default:
            return "NoneType";
    }
}

namespace {

// Shortest round-trip digits, written as fixed notation for exponents -4..15
// and as "1e+16" otherwise, so 2.5 reads "2.5" and 5.0 reads "5.0".
std::string float_text(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
    const auto e = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, e);
    int exponent = 0;
    std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0),
                    scientific.data() + scientific.size(), exponent);
    std::string sign;
    if (!mantissa.empty() && mantissa.front() == '-') {
        sign = "-";
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (const char c : mantissa) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    if (exponent < -4 || exponent >= 16) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) {
            out += "." + digits.substr(1);
        }
        return out + fmt::format("e{}{:02}", exponent < 0 ? '-' : '+', std::abs(exponent));
    }
    if (exponent < 0) {
        return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
        return sign + digits + std::string(whole - digits.size(), '0') + ".0";
    }
    return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

std::string quoted_text(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == quote) {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out += c;
        }
    }
    out += quote;
    return out;
}

std::string written_out(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return quoted_text(value.get_ref<const std::string&>());
        case Json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return float_text(value.get<double>());
        case Json::value_t::array: {
            std::string out = "[";
            for (std::size_t i = 0; i < value.size(); ++i) {
                out += (i > 0 ? ", " : "") + written_out(value[i]);
            }
            return out + "]";
        }
        case Json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                out += (first ? "" : ", ") + quoted_text(key) + ": " + written_out(item);
                first = false;
            }
            return out + "}";
        }
        default:
            return "None";
    }
}

// A whole signed number with an optional sign; "3.0" is not one.
std::optional<std::int64_t> parse_int(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> parse_float(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

Json coerce_bool(const Json& value) {
    if (value.is_boolean()) {
        return value;
    }
    if (value.is_number() && (value.get<double>() == 0 || value.get<double>() == 1)) {
        return value.get<double>() == 1;
    }
    if (value.is_string()) {
        const std::string word = lower(trim(value.get_ref<const std::string&>()));
        if (word == "true" || word == "1") {
            return true;
        }
        if (word == "false" || word == "0") {
            return false;
        }
    }
    throw InvalidValue("expected true/false (or 0/1), got " + written_out(value));
}

Json coerce_int(const Json& value) {
    const auto invalid = [&] { return InvalidValue("expected int, got " + written_out(value)); };
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw invalid();
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_integer()) {
        return value;
    }
    if (value.is_number_float()) {
        // Truncated toward zero; outside the 64-bit range it is no int we can hold.
        const double truncated = std::trunc(value.get<double>());
        if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)) {
            throw invalid();
        }
        return static_cast<std::int64_t>(truncated);
    }
    if (value.is_string()) {
        if (const auto parsed = parse_int(trim(value.get_ref<const std::string&>()))) {
            return *parsed;
        }
        throw invalid();
    }
    throw InvalidValue("expected int, got " + kind_of(value));
}

Json coerce_float(const Json& value) {
    if (value.is_number()) {
        return value.get<double>();
    }
    if (value.is_string()) {
        if (const auto parsed = parse_float(trim(value.get_ref<const std::string&>()))) {
            return *parsed;
        }
        throw InvalidValue("expected float, got " + written_out(value));
    }
    throw InvalidValue("expected float, got " + kind_of(value));
}

Json coerce_container(std::string_view type, const Json& value) {
    const bool want_dict = type == "dict";
    const auto is_wanted = [&](const Json& v) { return want_dict ? v.is_object() : v.is_array(); };
    if (is_wanted(value)) {
        return value;
    }
    if (!value.is_string()) {
        throw InvalidValue(fmt::format("expected a {}, got {}", type, kind_of(value)));
    }
    Json parsed;
    try {
        parsed = parse_json(value.get_ref<const std::string&>());
    } catch (const Json::exception&) {
        throw InvalidValue(fmt::format("expected {} data, got {}", type, written_out(value)));
    }
    if (!is_wanted(parsed)) {
        throw InvalidValue(fmt::format("expected a {}, got {}", type, kind_of(parsed)));
    }
    return parsed;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string name_list(const std::vector<std::string>& names) {
    std::vector<std::string> quoted_names;
    for (const auto& name : names) {
        quoted_names.push_back("'" + name + "'");
    }
    if (quoted_names.size() == 1) {
        return quoted_names[0];
    }
    if (quoted_names.size() == 2) {
        return quoted_names[0] + " and " + quoted_names[1];
    }
    std::string out;
    for (std::size_t i = 0; i + 1 < quoted_names.size(); ++i) {
        out += quoted_names[i] + ", ";
    }
    return out + "and " + quoted_names.back();
}

std::string operation_of(std::string_view tool_name) {
    const auto dot = tool_name.rfind('.');
    return std::string(dot == std::string_view::npos ? tool_name : tool_name.substr(dot + 1));
}

// The arguments must bind to the operation's parameters: undeclared names
// (unless a variadic parameter takes them) and missing required ones are
// refused before the tool runs, in the words a persona can act on.
void check_binding(const Tool& tool, const Json& arguments) {
    const std::string operation = operation_of(tool.name);
    if (!tool.accepts_more) {
        for (const auto& [key, value] : arguments.items()) {
            const bool declared = std::any_of(tool.params.begin(), tool.params.end(),
                                              [&key = key](const auto& param) { return param.first == key; });
            if (!declared) {
                throw std::invalid_argument(
                    fmt::format("{}() got an unexpected keyword argument '{}'", operation, key));
            }
        }
    }
    std::vector<std::string> missing;
    for (const auto& [param, type] : tool.params) {
        if (!tool.optional.contains(param) && !arguments.contains(param)) {
            missing.push_back(param);
        }
    }
    if (!missing.empty()) {
        throw std::invalid_argument(fmt::format("{}() missing {} required positional argument{}: {}", operation,
                                                missing.size(), missing.size() == 1 ? "" : "s", name_list(missing)));
    }
}

CallResult answered(const Answer& answer) {
    if (const auto* command = std::get_if<CommandAnswer>(&answer)) {
        return {command->code == 0 ? "ok" : "failed", render(command->output)};
    }
    return {"ok", render(std::get<Json>(answer))};
}

}  // namespace

Arguments::Arguments(std::string operation, Json values, Params params)
    : operation_(std::move(operation)), values_(std::move(values)), params_(std::move(params)) {}

const Json* Arguments::find(std::string_view name) const {
    const auto it = values_.find(name);
    return it == values_.end() || it->is_null() ? nullptr : &*it;
}

const Json& Arguments::required(std::string_view name) const {
    if (const Json* value = find(name)) {
        return *value;
    }
    const auto param = std::find_if(params_.begin(), params_.end(), [&](const auto& p) { return p.first == name; });
    throw std::invalid_argument(fmt::format("{}() argument '{}' must be {}, not None", operation_, name,
                                            param == params_.end() ? "given" : param->second));
}

std::string Arguments::text(std::string_view name) const {
    const Json& value = required(name);
    if (!value.is_string()) {
        throw std::invalid_argument(
            fmt::format("{}() argument '{}' must be str, not {}", operation_, name, kind_of(value)));
    }
    return value.get<std::string>();
}

std::string Arguments::text_or(std::string_view name, std::string fallback) const {
    return find(name) == nullptr ? std::move(fallback) : text(name);
}

void Registry::add(const OperationDecl& operation, std::string instruction, ToolFn fn) {
    SignatureSpec signature = signature_spec(operation);
    std::string name = operation.module + "." + operation.name;
    if (find(name) != nullptr) {
        throw DeclarationError(name + ": a tool of this name is already registered");
    }
    const bool variadic = std::any_of(operation.params.begin(), operation.params.end(),
                                      [](const ParamDecl& param) { return param.variadic; });
    tools_.push_back(Tool{.name = std::move(name),
                          .instruction = std::move(instruction),
                          .params = std::move(signature.params),
                          .returns = std::move(signature.returns),
                          .fn = std::move(fn),
                          .optional = std::move(signature.defaults),
                          .accepts_more = variadic});
}

const Tool* Registry::find(std::string_view name) const {
    const auto it = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& tool) { return tool.name == name; });
    return it == tools_.end() ? nullptr : &*it;
}

std::vector<Action> Registry::actions() const {
    std::vector<Action> out;
    out.reserve(tools_.size());
    for (const auto& tool : tools_) {
        out.push_back(declaration(tool.name, tool.instruction, tool.params, tool.optional));
    }
    return out;
}

asio::awaitable<CallResult> Registry::call(std::string name, Json arguments) const {
    logger::debug("tools.call", {{"tool", name}, {"args", arguments}});
    const Tool* tool = find(name);
    if (tool == nullptr) {
        co_return CallResult{"error", "unknown tool: " + name};
    }
    if (arguments.is_null()) {
        arguments = Json::object();
    }
    if (!arguments.is_object()) {
        co_return CallResult{"error", "arguments must be a dict, got " + kind_of(arguments)};
    }
    for (auto& [key, value] : arguments.items()) {
        const auto param = std::find_if(tool->params.begin(), tool->params.end(),
                                        [&key = key](const auto& p) { return p.first == key; });
        if (param == tool->params.end()) {
            continue;
        }
        try {
            value = coerce(param->second, value);
        } catch (const InvalidValue& e) {
            co_return CallResult{"error", key + ": " + e.what()};
        }
    }

    std::exception_ptr failure;
    try {
        check_binding(*tool, arguments);
        Arguments bound(operation_of(tool->name), std::move(arguments), tool->params);
        if (const auto* sync = std::get_if<SyncTool>(&tool->fn)) {
            const Answer answer =
                co_await run_blocking([run = sync->run, bound = std::move(bound)] { return run(bound); });
            co_return answered(answer);
        }
        const Answer answer = co_await std::get<AsyncTool>(tool->fn).run(std::move(bound));
        co_return answered(answer);
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancellation of this call is the caller's, not the tool's failure.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none && is_cancellation(failure)) {
        std::rethrow_exception(failure);
    }
    std::string message = failure_text(failure);
    logger::error("tools.call exception", {{"tool", name}, {"error", message}});
    co_return CallResult{"error", std::move(message)};
}

std::string declaration_type(std::string_view type_name) {
    static const std::map<std::string_view, std::string_view> types{
        {"str", "string"}, {"int", "integer"}, {"float", "number"}, {"bool", "boolean"},
        {"list", "array"}, {"dict", "object"}, {"Path", "string"}};
    const auto it = types.find(type_name);
    return std::string(it == types.end() ? "string" : it->second);
}

Action declaration(std::string_view name, std::string description, const Params& params,
                   const std::set<std::string>& optional) {
    Action action{.name = fmt::format("tools.{}", name), .type = "object", .description = std::move(description)};
    for (const auto& [param, type] : params) {
        action.fields.push_back(Action{.name = param,
                                       .type = declaration_type(type),
                                       .description = "",
                                       .required = !optional.contains(param),
                                       .freeform = type == "dict"});
    }
    return action;
}

Json coerce(std::string_view type_name, const Json& value) {
    if (value.is_null()) {
        return value;
    }
    if (type_name == "str") {
        if (value.is_string()) {
            return value;
        }
        if (value.is_boolean() || value.is_number()) {
            return written_out(value);
        }
        throw InvalidValue("expected text, got " + kind_of(value));
    }
    if (type_name == "bool") {
        return coerce_bool(value);
    }
    if (type_name == "int" || type_name == "float") {
        if (value.is_boolean()) {
            throw InvalidValue(fmt::format("expected {}, got a boolean", type_name));
        }
        return type_name == "int" ? coerce_int(value) : coerce_float(value);
    }
    if (type_name == "dict" || type_name == "list") {
        return coerce_container(type_name, value);
    }
    return value;
}

std::string render(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    // Text the JSON writer cannot carry (invalid UTF-8) is replaced rather than failing the answer.
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

const Registry& registry() {
    static const Registry instance = platform_tools();
    return instance;
}

std::vector<Tool> registered_tools() { return registry().tools(); }

std::vector<Tool> discover() { return registered_tools(); }

std::vector<Action> actions() { return registry().actions(); }

asio::awaitable<CallResult> call(std::string name, Json arguments) {
    return registry().call(std::move(name), std::move(arguments));
}

}  // namespace orvanta::tools
