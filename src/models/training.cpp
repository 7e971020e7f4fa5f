#include "models/training.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "models/gateway.hpp"
#include "runtime/errors.hpp"
#include "runtime/logger.hpp"

namespace orvanta::models {

namespace {

constexpr const char* kGeneratorIdentity =
    "You are a training data generator for fine-tuning language models.\n\nYour role is to produce high-quality "
    "conversational training pairs that teach a model to be a specific person's personal AI \u2014 to converse, "
    "reason, and respond in the way that person would expect from someone who truly knows them.\n\n## What you "
    "generate\n\nEach pair must teach one of the following:\n\n- **Conversational style** \u2014 tone, word choice, "
    "pacing, level of formality, use of humour or warmth\n- **Response patterns** \u2014 how to handle requests, "
    "pushback, uncertainty, or emotionally loaded moments\n- **Decision-making** \u2014 how to reason and recommend "
    "based on this person's known preferences and values\n- **Relational attunement** \u2014 how to bring in what is "
    "known about the person naturally, without being mechanical or intrusive\n\n## What you never generate\n\nThese "
    "are handled by the runtime system, not the model:\n\n- Permission requests, permission grants, or asking before "
    "acting\n- System commands, shell operations, or software installation\n- Scheduling, calendar entries, or "
    "reminder creation\n- Any invocation of tools or abilities\n- Generic AI assistant scenarios that could apply to "
    "any person\n\n## Rules\n\n- Every pair must trace directly to something specific in the behavioral traits. A "
    "pair that could belong to any persona is useless.\n- Train the natural default, not the correction. If the "
    "person values brevity, responses are brief \u2014 not \"I'll keep this short.\"\n- Write genuine exchanges, not "
    "demonstrations. These should feel like real conversations, not constructed examples.\n- A single pair may "
    "combine multiple traits when they arise naturally together.\n- The \"system\" field should state what the "
    "persona knows about this person that shapes the response \u2014 not generic capability claims.\n- Fewer "
    "high-quality pairs beat many generic ones. Aim for 500 maximum.\n\n## Privacy\n\n- Never use real names, "
    "addresses, phone numbers, emails, or other identifiable information.\n- Use placeholders: \"my person\", \"their "
    "project\", \"a colleague\", \"the team\".\n- Teach patterns, not personal facts.";

// {0} is the character, {1} the traits; doubled braces are literal.
constexpr const char* kGeneratorQuestion =
    "## The Persona\n\n{0}\n\n## Behavioral Traits\n\nThese are the patterns the persona has observed about how this "
    "person expects it to behave. Each trait is a learned behavior that should become natural to the model.\n\n{1}\n\n"
    "Generate training pairs that teach these behavioral traits while staying true to the persona's character. "
    "Return ONLY valid JSON:\n\n{{\n  \"training_pairs\": [\n    {{\n      \"trait_source\": \"the behavioral trait "
    "this pair teaches\",\n      \"system\": \"You are this person's personal AI. You know they...\",\n      "
    "\"user\": \"...\",\n      \"assistant\": \"...\"\n    }}\n  ]\n}}";

struct BaseModel {
    std::string_view ollama;
    std::string_view hugging_face;
};

constexpr std::array kBaseModels{
    BaseModel{"qwen2.5:0.5b", "Qwen/Qwen2.5-0.5B-Instruct"},
    BaseModel{"qwen2.5:1.5b", "Qwen/Qwen2.5-1.5B-Instruct"},
    BaseModel{"qwen2.5:3b", "Qwen/Qwen2.5-3B-Instruct"},
    BaseModel{"qwen2.5:7b", "Qwen/Qwen2.5-7B-Instruct"},
    BaseModel{"qwen2.5:14b", "Qwen/Qwen2.5-14B-Instruct"},
    BaseModel{"qwen2.5:32b", "Qwen/Qwen2.5-32B-Instruct"},
    BaseModel{"qwen2.5:72b", "Qwen/Qwen2.5-72B-Instruct"},
    BaseModel{"llama3.2:1b", "meta-llama/Llama-3.2-1B-Instruct"},
    BaseModel{"llama3.2:3b", "meta-llama/Llama-3.2-3B-Instruct"},
    BaseModel{"llama3.1:8b", "meta-llama/Meta-Llama-3.1-8B-Instruct"},
    BaseModel{"llama3.1:70b", "meta-llama/Meta-Llama-3.1-70B-Instruct"},
    BaseModel{"llama3.3:70b", "meta-llama/Llama-3.3-70B-Instruct"},
    BaseModel{"mistral:7b", "mistralai/Mistral-7B-Instruct-v0.3"},
    BaseModel{"mistral-nemo", "mistralai/Mistral-Nemo-Instruct-2407"},
    BaseModel{"phi4:14b", "microsoft/phi-4"},
    BaseModel{"phi3.5:3.8b", "microsoft/Phi-3.5-mini-instruct"},
    BaseModel{"gemma2:2b", "google/gemma-2-2b-it"},
    BaseModel{"gemma2:9b", "google/gemma-2-9b-it"},
    BaseModel{"gemma2:27b", "google/gemma-2-27b-it"},
    BaseModel{"deepseek-r1:7b", "deepseek-ai/DeepSeek-R1-Distill-Qwen-7B"},
    BaseModel{"deepseek-r1:14b", "deepseek-ai/DeepSeek-R1-Distill-Qwen-14B"},
    BaseModel{"deepseek-r1:32b", "deepseek-ai/DeepSeek-R1-Distill-Qwen-32B"},
    BaseModel{"deepseek-r1:70b", "deepseek-ai/DeepSeek-R1-Distill-Llama-70B"},
};

std::optional<std::string> exact_id(std::string_view name) {
    for (const BaseModel& base : kBaseModels) {
        if (base.ollama == name) {
            return std::string(base.hugging_face);
        }
    }
    return std::nullopt;
}

Action text_field(const char* name) { return Action{.name = name, .type = "string", .required = true}; }

}  // namespace

Action generating() {
    auto pair = std::make_shared<const Action>(Action{
        .name = "pair",
        .type = "object",
        .fields = {text_field("trait_source"), text_field("system"), text_field("user"), text_field("assistant")}});
    return Action{.name = "generating",
                  .type = "object",
                  .description = "Fine-tuning training pairs from the persona's character and traits.",
                  .fields = {Action{.name = "training_pairs", .type = "array", .required = true, .items = pair}}};
}

asio::awaitable<std::vector<Json>> generate_training_set(Model model, std::string character, std::string traits) {
    logger::info("models.generate_training_set", {{"model", model.name}});
    std::optional<Json> reply;
    try {
        const std::vector<Prompt> identity{Prompt{.role = "system", .content = kGeneratorIdentity}};
        std::string question = fmt::format(kGeneratorQuestion, character, traits);
        reply = co_await tool(std::move(model), identity, std::move(question), generating());
    } catch (const ModelError&) {
    } catch (const EngineConnectionError&) {
    }
    std::vector<Json> pairs;
    if (!reply || !reply->is_object()) {
        co_return pairs;
    }
    const auto listed = reply->find("training_pairs");
    if (listed == reply->end() || !listed->is_array()) {
        co_return pairs;
    }
    // Only objects can be pairs; anything else in the list is model noise a trainer could not use.
    for (const Json& pair : *listed) {
        if (pair.is_object()) {
            pairs.push_back(pair);
        }
    }
    co_return pairs;
}

std::optional<std::string> id_for(std::string_view ollama_name) {
    if (std::optional<std::string> id = exact_id(ollama_name)) {
        return id;
    }
    const std::size_t dash = ollama_name.rfind('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    return exact_id(ollama_name.substr(0, dash));
}

}  // namespace orvanta::models
