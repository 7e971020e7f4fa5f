#include "runtime/signature.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "runtime/text.hpp"

namespace orvanta {
namespace {

// Splits "A, B[C, D]" at top-level commas.
std::vector<std::string_view> top_level_split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    int depth = 0;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '[') {
            ++depth;
        } else if (text[i] == ']') {
            --depth;
        } else if (text[i] == separator && depth == 0) {
            parts.push_back(trim(text.substr(begin, i - begin)));
            begin = i + 1;
        }
    }
    parts.push_back(trim(text.substr(begin)));
    return parts;
}

bool is_none(std::string_view type) { return type == "None" || type == "NoneType"; }

// The one member of a union that is not "None", or none when there are several.
std::optional<std::string_view> single_non_none(const std::vector<std::string_view>& members) {
    std::optional<std::string_view> found;
    for (const auto member : members) {
        if (is_none(member)) {
            continue;
        }
        if (found) {
            return std::nullopt;
        }
        found = member;
    }
    return found;
}

}  // namespace

std::string type_name(std::string_view declared) {
    const std::string_view type = trim(declared);
    if (type.empty()) {
        throw DeclarationError("a parameter type must be declared");
    }
    const auto unions = top_level_split(type, '|');
    if (unions.size() > 1) {
        if (const auto inner = single_non_none(unions)) {
            return type_name(*inner);
        }
        return "Union";
    }
    std::string_view head = type;
    std::string_view arguments;
    if (const auto bracket = type.find('['); bracket != std::string_view::npos && type.back() == ']') {
        head = trim(type.substr(0, bracket));
        arguments = type.substr(bracket + 1, type.size() - bracket - 2);
    }
    if (const auto dot = head.rfind('.'); dot != std::string_view::npos) {
        head = head.substr(dot + 1);
    }
    if (head == "Optional" && !arguments.empty()) {
        return type_name(arguments);
    }
    if (head == "Union" && !arguments.empty()) {
        if (const auto inner = single_non_none(top_level_split(arguments, ','))) {
            return type_name(*inner);
        }
        return "Union";
    }
    // Generic aliases name their built-in container.
    static const std::map<std::string_view, std::string_view> aliases{
        {"List", "list"}, {"Dict", "dict"}, {"Tuple", "tuple"}, {"Set", "set"}, {"FrozenSet", "frozenset"},
        {"Sequence", "list"}, {"Mapping", "dict"}};
    if (const auto alias = aliases.find(head); alias != aliases.end()) {
        return std::string(alias->second);
    }
    return std::string(head);
}

SignatureSpec signature_spec(const OperationDecl& operation, const std::set<std::string>& skip) {
    SignatureSpec spec;
    for (const auto& param : operation.params) {
        if (param.variadic || skip.contains(param.name)) {
            continue;
        }
        if (trim(param.type).empty()) {
            throw DeclarationError(fmt::format(
                "{}.{}: parameter '{}' has no type annotation. Every exposed parameter must declare its type so the "
                "contract \u2014 schema and coercion \u2014 is exact.",
                operation.module, operation.name, param.name));
        }
        spec.params.emplace_back(param.name, type_name(param.type));
        if (param.has_default) {
            spec.defaults.insert(param.name);
        }
    }
    spec.returns = trim(operation.returns).empty() ? "str" : type_name(operation.returns);
    return spec;
}

bool module_has_function(const std::vector<OperationDecl>& group, std::string_view name) {
    return std::any_of(group.begin(), group.end(), [&](const OperationDecl& op) { return op.name == name; });
}

}  // namespace orvanta
