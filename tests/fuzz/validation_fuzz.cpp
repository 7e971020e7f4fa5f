// Validation of the JSON routes' bodies (creating a persona, a message to read) on any body: every outcome is a
// value or a 422 listing problems, never a failure of its own.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/validation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvanta::web::Request request;
    request.method = "POST";
    request.body.assign(reinterpret_cast<const char*>(data), size);

    orvanta::web::Validation create = orvanta::web::Validation::json_body(request);
    create.required_string("name");
    create.required_string("thinking_model");
    for (const char* field : {"thinking_url", "thinking_provider", "thinking_api_key", "eye_model", "ear_model",
                              "telegram_token", "discord_token"}) {
        create.optional_string(field);
    }
    const orvanta::web::Response created = create.response();

    orvanta::web::Validation read = orvanta::web::Validation::json_body(request);
    read.required_string("message", orvanta::web::Validation::kMaxTextLength);
    const orvanta::web::Response answered = read.response();
    for (const auto* input : {&create, &read}) {
        if (input->ok() && !input->body().is_object()) {
            __builtin_trap();  // passed without a body to take fields from
        }
    }
    for (const auto* answer : {&created, &answered}) {
        if (answer->status != 422 || !orvanta::parse_foreign_json(answer->body)) {
            __builtin_trap();
        }
    }
    return 0;
}
