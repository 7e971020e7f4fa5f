#include "web/validation.hpp"

#include <algorithm>
#include <cctype>

namespace orvanta::web {

Validation Validation::json_body(const Request& request) {
    Validation validation(request);
    try {
        validation.body_ = parse_json(request.body);
    } catch (const nlohmann::json::exception&) {
        validation.problem(Json::array({"body"}), "JSON decode error", "json_invalid");
        return validation;
    }
    if (!validation.body_.is_object()) {
        validation.problem(Json::array({"body"}), "Input should be a valid dictionary", "dict_type");
        validation.body_ = nullptr;
    }
    return validation;
}

Validation Validation::form(const Request& request) { return Validation(request); }

namespace {

std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::optional<std::string> Validation::string_value(std::string_view field, const Json& value, std::size_t max_length) {
    if (!value.is_string()) {
        problem(Json::array({"body", field}), "Input should be a valid string", "string_type");
        return std::nullopt;
    }
    const std::string& text = value.get_ref<const std::string&>();
    if (characters(text) > max_length) {
        problems_.push_back(Json{{"type", "string_too_long"},
                                 {"loc", Json::array({"body", field})},
                                 {"msg", "String should have at most " + std::to_string(max_length) + " characters"},
                                 {"ctx", {{"max_length", max_length}}}});
        return std::nullopt;
    }
    return text;
}

std::string Validation::required_string(std::string_view field, std::size_t max_length) {
    if (!body_.is_object()) {
        return "";  // the body itself is the problem, already recorded
    }
    const auto found = body_.find(field);
    if (found == body_.end()) {
        problem(Json::array({"body", field}), "Field required", "missing");
        return "";
    }
    return string_value(field, *found, max_length).value_or("");
}

std::string Validation::required_name(std::string_view field) {
    const std::size_t known = problems_.size();
    std::string name = required_string(field, kMaxNameLength);
    const bool blank =
        std::all_of(name.begin(), name.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    // Refused with the other fields, before anything (a model download, say) starts for the request.
    if (problems_.size() == known && blank) {
        problem(Json::array({"body", field}), "A persona needs a name.", "string_blank");
    }
    return name;
}

std::optional<std::string> Validation::optional_string(std::string_view field, std::size_t max_length) {
    if (!body_.is_object()) {
        return std::nullopt;
    }
    const auto found = body_.find(field);
    if (found == body_.end() || found->is_null()) {
        return std::nullopt;
    }
    return string_value(field, *found, max_length);
}

std::string Validation::required_query(std::string_view name) {
    const auto value = request_->query_value(name);
    if (!value) {
        problem(Json::array({"query", name}), "Field required", "missing");
        return "";
    }
    return *value;
}

const Part* Validation::required_part(std::string_view name) {
    const Part* part = request_->part(name);
    if (part == nullptr) {
        problem(Json::array({"body", name}), "Field required", "missing");
    }
    return part;
}

std::string Validation::form_field(std::string_view name, std::string fallback) const {
    const Part* part = request_->part(name);
    return part == nullptr ? std::move(fallback) : part->content();
}

void Validation::problem(Json location, std::string message, std::string type) {
    problems_.push_back(Json{{"type", std::move(type)}, {"loc", std::move(location)}, {"msg", std::move(message)}});
}

Response Validation::response() const { return Response::json(422, Json{{"detail", problems_}}); }

}  // namespace orvanta::web
