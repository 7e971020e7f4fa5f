#pragma once
// Parameter declarations of the operations offered to personas as tools and
// abilities. C++ keeps no parameter names or annotations at run time, so each
// operation declares them explicitly; the declared type is written the way the
// tool contract names types ("str", "Optional[int]", "list[str]", "Path").

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/json_text.hpp"

namespace orvanta {

struct ParamDecl {
    std::string name;
    std::string type;  // the declared type; empty means undeclared, which registration rejects
    bool has_default = false;
    bool variadic = false;
};

struct OperationDecl {
    std::string module;
    std::string name;
    std::vector<ParamDecl> params;
    std::string returns;  // empty counts as "str"
};

struct SignatureSpec {
    std::vector<std::pair<std::string, std::string>> params;  // name → type name, in declaration order
    std::set<std::string> defaults;                           // names that have a default
    std::string returns;
};

// An operation declared in a way that cannot be exposed; a programming error.
class DeclarationError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// The short type name of a declared type: optional types count as their inner
// type, generic containers as their container ("list", "dict"), dotted names
// as their last component. Throws DeclarationError for an empty declaration.
std::string type_name(std::string_view declared);

// The parameter map (without `skip` and variadic parameters), the names with
// defaults and the return type name of `operation`.
SignatureSpec signature_spec(const OperationDecl& operation, const std::set<std::string>& skip = {});

// Whether `group` holds an operation called `name`.
bool module_has_function(const std::vector<OperationDecl>& group, std::string_view name);

// The declared type of a C++ parameter type, for declarations written next to the code.
template <typename T>
std::string declared_type() {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        return "bool";
    } else if constexpr (std::is_integral_v<U>) {
        return "int";
    } else if constexpr (std::is_floating_point_v<U>) {
        return "float";
    } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
        return "str";
    } else if constexpr (std::is_same_v<U, std::filesystem::path>) {
        return "Path";
    } else if constexpr (std::is_same_v<U, Json>) {
        return "Any";
    } else if constexpr (requires { typename U::value_type; std::declval<U>().has_value(); }) {
        return "Optional[" + declared_type<typename U::value_type>() + "]";
    } else if constexpr (requires { typename U::key_type; typename U::mapped_type; }) {
        return "dict";
    } else if constexpr (requires { typename U::value_type; std::declval<U>().begin(); }) {
        return "list[" + declared_type<typename U::value_type>() + "]";
    } else {
        static_assert(sizeof(U) == 0, "no declared type for this parameter type");
    }
}

}  // namespace orvanta
