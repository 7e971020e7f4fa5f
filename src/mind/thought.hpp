#pragma once
// What recognize and decide share: the voice verbs they offer the thinking model, asking it for one thought and
// reading that thought out of whatever it answered, and expressing a voice verb through the persona's outlet.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json_text.hpp"
#include "runtime/records.hpp"

namespace orvanta {
class Living;
}

namespace orvanta::thought {

namespace asio = boost::asio;

// The notify variant with the calling function's description.
Action notify_variant(std::string description);
// The write, say, draw and send variants, in that order.
std::vector<Action> voice_variants();

// Whether `selector` is one of the five voice verbs.
bool is_expression(std::string_view selector);

// How the calling function is named in signals, logs and hints.
struct Wording {
    std::string function;                   // "recognize" or "decide"
    std::string empty_hint;                 // the hint for an empty completion
    std::optional<std::string> intention;   // carried by every Tock the function sends
};

// The thought the model chose: the trimmed first key of its decision, that key's value, and the whole answer (what
// a parse error shows the model).
struct Decision {
    std::string selector;
    Json value;
    Json answer;
};

// What the thinking model reads before a question: the Ego's identity, the memory's context and the conversation.
std::vector<Prompt> thinking_prompts(Living& living);

// Asks `model` for one thought (a structured call shaped by `action`) and reads it. None when the answer has been
// dealt with already: prose is heard as a write, an empty answer or branch is a rest; both send their Tock. Fails
// with ParseError for an answer that names no thought; connection failures pass through.
asio::awaitable<std::optional<Decision>> ask(Living& living, Model model, std::vector<Prompt> prompts,
                                             std::string question, Action action, Wording wording);

// Hands the voice verb's expression to the Living's outlet. Text that is empty after trimming expresses nothing.
// When the persona does not rest after it, sends the "interrupted" Tock and throws RestInterrupted.
void express(const Wording& wording, Living& living, const std::string& selector, const Json& value);

// The function's Tock, with the wording's intention.
void tock(const Wording& wording, const std::shared_ptr<Persona>& persona, std::optional<std::string> branch = {});

// One capability item {selector: value}; a value that is not an object becomes an empty map.
Json item(const std::string& selector, const Json& value);

// The hint of a decision whose selector is no capability.
inline constexpr std::string_view kNotADecision = "cannot parse this decision \u2014 must be {\"tools.<name>\": <args>}";

// Text as the persona's commands read it: text as it is, null as empty, anything else in its JSON form.
std::string text_of(const Json& value);

}  // namespace orvanta::thought
