#include "models/media.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <memory>

#include "models/adapter.hpp"
#include "runtime/errors.hpp"
#include "support/run_coro.hpp"

namespace orvanta::models {
namespace {

using orvanta::testing::run_coro;

// Draws and speaks from a script, remembering what it was asked.
class DrawingAdapter final : public ProviderAdapter {
public:
    std::vector<std::string> images{"\x89PNG-bytes"};
    std::string audio = "ID3-bytes";
    std::exception_ptr failure;
    std::vector<ImageRequest> drawn;
    std::vector<SpeechRequest> spoken;

    asio::awaitable<void> chat(ChatRequest, ChunkSink) override { co_return; }
    asio::awaitable<void> chat_json(ChatRequest, ChunkSink) override { co_return; }
    asio::awaitable<void> verify_key(std::string, std::string) override { co_return; }
    asio::awaitable<std::vector<std::string>> image(ImageRequest request) override {
        drawn.push_back(request);
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return images;
    }
    asio::awaitable<std::string> speech(SpeechRequest request) override {
        spoken.push_back(request);
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return audio;
    }
};

Model model_of(std::optional<std::string> provider) {
    return Model{.name = "m1", .provider = std::move(provider), .api_key = "sk-key", .url = "http://127.0.0.1:9"};
}

std::vector<Prompt> identity() {
    return {Prompt{.role = "system", .content = "  You are Ada's hand.  "}, Prompt{.role = "system", .content = ""},
            Prompt{.role = "user", .content = "not framing"}};
}

class Media : public ::testing::Test {
protected:
    void SetUp() override {
        for (AdapterKind kind : {AdapterKind::openai, AdapterKind::xai, AdapterKind::gemini}) {
            previous_.emplace_back(kind, install_adapter(kind, fake));
        }
    }
    void TearDown() override {
        for (auto& [kind, adapter] : previous_) {
            install_adapter(kind, adapter);
        }
    }

    // The message of the EngineConnectionError `call` ends with, or "no error".
    template <typename Call>
    std::string failure_of(Call call) {
        try {
            run_coro(io, call());
        } catch (const EngineConnectionError& e) {
            EXPECT_TRUE(e.model.has_value());
            return e.what();
        }
        return "no error";
    }

    asio::io_context io;
    std::shared_ptr<DrawingAdapter> fake = std::make_shared<DrawingAdapter>();

private:
    std::vector<std::pair<AdapterKind, std::shared_ptr<ProviderAdapter>>> previous_;
};

TEST_F(Media, ImagineFramesTheDescriptionWithTheIdentityAndReturnsTheFirstImage) {
    fake->images = {"first", "second"};
    const std::string image = run_coro(io, imagine(model_of("OpenAI"), identity(), "  a red fox "));
    EXPECT_EQ(image, "first");
    ASSERT_EQ(fake->drawn.size(), 1u);
    EXPECT_EQ(fake->drawn[0].prompt, "You are Ada's hand.\n\na red fox");
    EXPECT_EQ(fake->drawn[0].n, 1);
    EXPECT_EQ(fake->drawn[0].api_key, "sk-key");
    EXPECT_EQ(fake->drawn[0].base_url, "http://127.0.0.1:9");
}

struct Refusal {
    std::string name;
    std::optional<std::string> provider;
    std::string description;
    std::string message;
};

class MediaRefusals : public Media, public ::testing::WithParamInterface<Refusal> {};

TEST_P(MediaRefusals, ImagineRefusesWithoutAsking) {
    const Refusal& c = GetParam();
    const std::vector<Prompt> frame = c.name == "EmptyDescriptionWithoutFraming" ? std::vector<Prompt>{} : identity();
    EXPECT_EQ(failure_of([&] { return imagine(model_of(c.provider), frame, c.description); }), c.message);
    EXPECT_TRUE(fake->drawn.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Media, MediaRefusals,
    ::testing::Values(Refusal{"LocalModel", std::nullopt, "a fox",
                              "Image generation requires an OpenAI, xAI, or Gemini provider; got None"},
                      Refusal{"AnthropicModel", "Anthropic", "a fox",
                              "Image generation requires an OpenAI, xAI, or Gemini provider; got 'Anthropic'"},
                      Refusal{"EmptyDescriptionWithoutFraming", "openai", "   ",
                              "imagine requires a non-empty description"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Media, AnEmptyDescriptionStillDrawsFromTheIdentity) {
    run_coro(io, imagine(model_of("gemini"), identity(), ""));
    ASSERT_EQ(fake->drawn.size(), 1u);
    EXPECT_EQ(fake->drawn[0].prompt, "You are Ada's hand.");
}

struct Voice {
    std::string name;
    std::string provider;
    std::string character;
    std::string voice;
};

class MediaVoices : public Media, public ::testing::WithParamInterface<Voice> {};

TEST_P(MediaVoices, EachProviderSpeaksInItsOwnVoiceForTheCharacter) {
    run_coro(io, speech(model_of(GetParam().provider), {}, GetParam().character, "", "", "hello"));
    ASSERT_EQ(fake->spoken.size(), 1u);
    EXPECT_EQ(fake->spoken[0].voice, GetParam().voice);
    EXPECT_EQ(fake->spoken[0].text, "hello");
    EXPECT_FALSE(fake->spoken[0].instructions.has_value());
}

INSTANTIATE_TEST_SUITE_P(Media, MediaVoices,
                         ::testing::Values(Voice{"OpenAiWarm", "openai", "female-warm", "coral"},
                                           Voice{"XaiClear", "xai", "male-clear", "rex"},
                                           Voice{"GeminiAuthoritative", "gemini", "male-authoritative", "Algenib"},
                                           Voice{"UnknownOnOpenAi", "openai", "robot", "nova"},
                                           Voice{"UnknownOnGemini", "gemini", "", "Laomedeia"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Media, ToneAndFeelingSteerVoicesThatTakeInstructionsButNeverReachXai) {
    run_coro(io, speech(model_of("openai"), identity(), "female-warm", "soft", "glad", "hi"));
    run_coro(io, speech(model_of("xai"), identity(), "female-warm", "soft", "glad", "hi"));
    ASSERT_EQ(fake->spoken.size(), 2u);
    EXPECT_EQ(fake->spoken[0].instructions, "You are Ada's hand.\n\nTone: soft\n\nFeeling: glad");
    EXPECT_EQ(fake->spoken[0].model, "m1");
    EXPECT_FALSE(fake->spoken[1].instructions.has_value());
}

struct Failure {
    std::string name;
    bool speaking;
    std::exception_ptr error;
    std::string message;
};

class MediaFailures : public Media, public ::testing::WithParamInterface<Failure> {};

TEST_P(MediaFailures, AdapterFailuresBecomeEngineConnectionErrors) {
    fake->failure = GetParam().error;
    const Model model = model_of("xai");
    const std::string message = GetParam().speaking ? failure_of([&] { return speech(model, {}, "", "", "", "hi"); })
                                                    : failure_of([&] { return imagine(model, {}, "a fox"); });
    EXPECT_EQ(message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Media, MediaFailures,
    ::testing::Values(Failure{"ImageTransport", false, std::make_exception_ptr(TransportError("refused")),
                              "Could not reach image service: refused"},
                      Failure{"ImageService", false, std::make_exception_ptr(ServiceError("xAI image HTTP 500: boom")),
                              "Image service returned an error: xAI image HTTP 500: boom"},
                      Failure{"VoiceTransport", true, std::make_exception_ptr(TransportError("refused")),
                              "Could not reach voice service: refused"},
                      Failure{"VoiceService", true,
                              std::make_exception_ptr(ServiceError("xAI TTS returned empty audio")),
                              "Voice service returned an error: xAI TTS returned empty audio"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Media, NoImageFromTheProviderIsAFailure) {
    fake->images.clear();
    EXPECT_EQ(failure_of([&] { return imagine(model_of("openai"), {}, "a fox"); }), "Image service returned no images");
}

}  // namespace
}  // namespace orvanta::models
