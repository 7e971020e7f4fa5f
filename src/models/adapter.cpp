#include "models/adapter.hpp"

#include <array>

#include "models/anthropic.hpp"
#include "models/gemini.hpp"
#include "models/ollama.hpp"
#include "models/openai.hpp"
#include "models/xai.hpp"

namespace orvanta::models {
namespace {

constexpr std::size_t kKinds = 5;

// This build's own adapter for each kind.
std::shared_ptr<ProviderAdapter> builtin_adapter(AdapterKind kind) {
    switch (kind) {
        case AdapterKind::anthropic:
            return anthropic::make_adapter();
        case AdapterKind::gemini:
            return gemini::make_adapter();
        case AdapterKind::openai:
            return openai::make_adapter();
        case AdapterKind::xai:
            return xai::make_adapter();
        case AdapterKind::ollama:
            break;
    }
    return ollama::make_adapter();
}

std::array<std::shared_ptr<ProviderAdapter>, kKinds>& installed() {
    static std::array<std::shared_ptr<ProviderAdapter>, kKinds> adapters;
    return adapters;
}

std::size_t index(AdapterKind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

asio::awaitable<std::vector<std::string>> ProviderAdapter::image(ImageRequest request) {
    throw ServiceError("this provider does not generate images");
    co_return std::vector<std::string>{};
}

asio::awaitable<std::string> ProviderAdapter::speech(SpeechRequest request) {
    throw ServiceError("this provider does not synthesize speech");
    co_return std::string{};
}

AdapterKind adapter_kind(const Model& model) {
    if (!model.provider) {
        return AdapterKind::ollama;
    }
    return provider_kind(*model.provider).value_or(AdapterKind::openai);
}

std::shared_ptr<ProviderAdapter> adapter_for(AdapterKind kind) {
    const std::shared_ptr<ProviderAdapter>& adapter = installed()[index(kind)];
    return adapter ? adapter : builtin_adapter(kind);
}

std::shared_ptr<ProviderAdapter> install_adapter(AdapterKind kind, std::shared_ptr<ProviderAdapter> adapter) {
    std::shared_ptr<ProviderAdapter> previous = std::move(installed()[index(kind)]);
    installed()[index(kind)] = std::move(adapter);
    return previous;
}

}  // namespace orvanta::models
