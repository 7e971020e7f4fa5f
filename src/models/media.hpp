#pragma once
// A persona drawing and speaking: one image from a description, or spoken audio in one of four voice characters,
// through the OpenAI, xAI or Gemini adapter. Every failure is an EngineConnectionError carrying the model, so the
// caller can tell the persona that drawing or her voice failed and go on in text.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/records.hpp"

namespace orvanta::models {

namespace asio = boost::asio;

// A voice character and the voice each provider uses for it.
struct VoiceCharacter {
    std::string_view name;
    std::string_view openai;
    std::string_view xai;
    std::string_view gemini;
};

// The characters a persona may ask for; the first stands in for a name that is not here.
inline constexpr std::array<VoiceCharacter, 4> kCharacters{{
    {"female-energetic", "nova", "eve", "Laomedeia"},
    {"female-warm", "coral", "ara", "Sulafat"},
    {"male-authoritative", "onyx", "leo", "Algenib"},
    {"male-clear", "echo", "rex", "Iapetus"},
}};

// The bytes of one image drawn for `description`, framed by the system prompts of `identity`.
asio::awaitable<std::string> imagine(Model model, std::vector<Prompt> identity, std::string description);

// The bytes of one audio file speaking `content` in `character`'s voice; the identity's system prompts, the tone
// and the feeling steer the voice where the provider takes instructions.
asio::awaitable<std::string> speech(Model model, std::vector<Prompt> identity, std::string character, std::string tone,
                                    std::string feeling, std::string content);

}  // namespace orvanta::models
