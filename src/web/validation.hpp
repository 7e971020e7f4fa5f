#pragma once
// Validation of request input into the 422 answer the dashboard expects: {"detail": [...]} with one item per invalid
// field, each naming its location ("body" or "query" and the field), the reason and a type code.
//
//     Validation input = Validation::json_body(request);
//     const std::string name = input.required_string("name");
//     const auto url = input.optional_string("thinking_url");
//     if (!input.ok()) {
//         co_return input.response();
//     }

#include <optional>
#include <string>
#include <string_view>

#include "web/message.hpp"

namespace orvanta::web {

class Validation {
public:
    // Input from the request's JSON body; a body that is not JSON, or not an object, is itself the one problem.
    static Validation json_body(const Request& request);
    // Input from the query and the multipart parts only.
    static Validation form(const Request& request);

    // The longest text a field may hold, in characters: names, models, addresses, keys and tokens; and free text a
    // person writes (a message). Longer text is a problem ("string_too_long").
    static constexpr std::size_t kMaxFieldLength = 4096;
    static constexpr std::size_t kMaxTextLength = 100'000;
    // The longest name a persona may have; the dashboard's form counts against the same limit.
    static constexpr std::size_t kMaxNameLength = 80;

    // A string field of the JSON body: missing, of another type or too long is a problem (the empty text is then
    // returned).
    std::string required_string(std::string_view field, std::size_t max_length = kMaxFieldLength);
    // A persona's name: a required string of at most kMaxNameLength characters with more than white space in it.
    std::string required_name(std::string_view field);
    // A string field that may be absent or null; of another type or too long it is a problem.
    std::optional<std::string> optional_string(std::string_view field, std::size_t max_length = kMaxFieldLength);
    // A query parameter that must be present.
    std::string required_query(std::string_view name);
    // A multipart part that must be present (a file or a field).
    const Part* required_part(std::string_view name);
    // A plain multipart field, or `fallback` when absent.
    std::string form_field(std::string_view name, std::string fallback = "") const;

    bool ok() const { return problems_.empty(); }
    // The 422 answer listing every problem found so far.
    Response response() const;
    // The parsed JSON body (null for `form`, or when it did not parse).
    const Json& body() const { return body_; }

    // Records a problem: `location` such as {"body", "name"}, the reason and its type code.
    void problem(Json location, std::string message, std::string type);

private:
    explicit Validation(const Request& request) : request_(&request) {}

    // The string value of a present field; none, with the problem recorded, when it is no string or too long.
    std::optional<std::string> string_value(std::string_view field, const Json& value, std::size_t max_length);

    const Request* request_;
    Json body_;
    Json problems_ = Json::array();
};

}  // namespace orvanta::web
