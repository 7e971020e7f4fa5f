#include "runtime/signature.hpp"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

struct TypeCase {
    const char* name;
    const char* declared;
    const char* short_name;
};

class TypeName : public ::testing::TestWithParam<TypeCase> {};

TEST_P(TypeName, ShortensDeclaredTypes) { EXPECT_EQ(type_name(GetParam().declared), GetParam().short_name); }

INSTANTIATE_TEST_SUITE_P(Cases, TypeName,
                         ::testing::Values(TypeCase{"plain", "str", "str"}, TypeCase{"optional", "Optional[int]", "int"},
                                           TypeCase{"pipe_none", "float | None", "float"},
                                           TypeCase{"none_first", "None | bool", "bool"},
                                           TypeCase{"union_none", "Union[str, None]", "str"},
                                           TypeCase{"generic_list", "list[str]", "list"},
                                           TypeCase{"alias_dict", "Dict[str, Any]", "dict"},
                                           TypeCase{"optional_generic", "Optional[list[dict[str, int]]]", "list"},
                                           TypeCase{"dotted", "pathlib.Path", "Path"},
                                           TypeCase{"real_union", "int | str", "Union"}),
                         [](const auto& info) { return info.param.name; });

TEST(DeclaredType, FollowsTheCppType) {
    EXPECT_EQ(declared_type<std::string>(), "str");
    EXPECT_EQ(declared_type<std::optional<int>>(), "Optional[int]");
    EXPECT_EQ(declared_type<std::vector<std::string>>(), "list[str]");
    EXPECT_EQ(declared_type<std::filesystem::path>(), "Path");
    EXPECT_EQ(declared_type<bool>(), "bool");
    EXPECT_EQ(type_name(declared_type<std::optional<std::vector<int>>>()), "list");
}

TEST(SignatureSpec, MapsParametersInOrder) {
    const OperationDecl op{.module = "filesystem",
                           .name = "write",
                           .params = {{"persona", "Persona"},
                                      {"path", "str"},
                                      {"content", "str"},
                                      {"encoding", "Optional[str]", true},
                                      {"rest", "Any", false, true}},
                           .returns = ""};
    const SignatureSpec spec = signature_spec(op, {"persona"});
    EXPECT_EQ(spec.params, (std::vector<std::pair<std::string, std::string>>{
                               {"path", "str"}, {"content", "str"}, {"encoding", "str"}}));
    EXPECT_EQ(spec.defaults, (std::set<std::string>{"encoding"}));
    EXPECT_EQ(spec.returns, "str");
}

TEST(SignatureSpec, RejectsAnUndeclaredType) {
    const OperationDecl op{.module = "OS", .name = "execute", .params = {{"command", ""}}, .returns = "dict"};
    try {
        signature_spec(op);
        FAIL() << "expected a DeclarationError";
    } catch (const DeclarationError& e) {
        EXPECT_STREQ(e.what(),
                     "OS.execute: parameter 'command' has no type annotation. Every exposed parameter must declare "
                     "its type so the contract \u2014 schema and coercion \u2014 is exact.");
    }
}

TEST(ModuleHasFunction, FindsByName) {
    const std::vector<OperationDecl> group{{.module = "docs", .name = "md_to_pdf"}};
    EXPECT_TRUE(module_has_function(group, "md_to_pdf"));
    EXPECT_FALSE(module_has_function(group, "md_to_docx"));
}

}  // namespace
}  // namespace orvanta
