#include "persona/environment.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string_view>
#include <utility>

#include "home/paths.hpp"
#include "models/gateway.hpp"
#include "models/local_engine.hpp"
#include "models/provider.hpp"
#include "platform/os.hpp"
#include "runtime/bus.hpp"
#include "runtime/errors.hpp"
#include "runtime/text.hpp"
#include "runtime/time.hpp"
#include "runtime/value.hpp"

namespace orvanta::environment {
namespace {

namespace engine = models::local_inference_engine;

constexpr const char* kReady = "Model is ready";
constexpr const char* kNotAvailable = "Model is not available";
constexpr const char* kPreparationFailed = "Environment preparation failed";
constexpr const char* kDownloadSite = "https://ollama.com/download";
constexpr const char* kRemoteNeedsName = "A model name is required when using a remote provider.";
constexpr const char* kNoModel = "No model available. Please provide a model name.";
constexpr const char* kUnsupportedOS =
    "Your operating system is not supported. Orvanta requires Linux, macOS, or Windows.";

// The text, or none when it is missing or blank.
std::optional<std::string> given(const std::optional<std::string>& text) {
    if (!text || trim(*text).empty()) {
        return std::nullopt;
    }
    return text;
}

// Model records travel as records, so that their keys are masked wherever a signal is shown.
Value record(const Model& model) { return Value(std::make_shared<Model>(model)); }

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

template <typename Data>
Outcome<Data> failure(std::string message) {
    return Outcome<Data>{.success = false, .message = std::move(message)};
}

std::string ollama_missing(bool cloud_hint) {
    return std::string("Ollama is required for local models. Install it from ") + kDownloadSite + " and try again" +
           (cloud_hint ? ", or specify a cloud provider." : ".");
}

// A failure of prepare's steps, kept until the catch block is left (no waiting inside a handler).
struct Fault {
    std::string reason;
    std::string error;
};

}  // namespace

Json storage(const CheckModelData& data) { return Json{{"model", orvanta::storage(data.model)}}; }
Json safe(const CheckModelData& data) { return Json{{"model", orvanta::safe(data.model)}}; }
Json storage(const PrepareData& data) { return Json{{"model", orvanta::storage(data.model)}}; }
Json safe(const PrepareData& data) { return Json{{"model", orvanta::safe(data.model)}}; }
Json storage(const PairData& data) {
    return Json{{"persona", data.persona ? orvanta::storage(*data.persona) : Json(nullptr)},
                {"channel", orvanta::storage(data.channel)}};
}
Json safe(const PairData& data) {
    return Json{{"persona", data.persona ? orvanta::safe(*data.persona) : Json(nullptr)},
                {"channel", orvanta::safe(data.channel)}};
}

std::optional<std::string> normalise_provider(const std::optional<std::string>& provider) {
    if (!provider) {
        return std::nullopt;
    }
    std::string name = lower(trim(*provider));
    if (name.empty() || name == "local") {
        return std::nullopt;
    }
    return name;
}

std::optional<std::string> default_url(const std::optional<std::string>& provider, const Settings& config) {
    if (!provider) {
        return config.ollama_base_url;
    }
    const std::optional<models::AdapterKind> kind = models::provider_kind(*provider);
    if (!kind) {
        return std::nullopt;
    }
    switch (*kind) {
        case models::AdapterKind::anthropic:
            return config.anthropic_base_url;
        case models::AdapterKind::gemini:
            return config.gemini_base_url;
        case models::AdapterKind::openai:
            return config.openai_base_url;
        case models::AdapterKind::xai:
            return config.xai_base_url;
        case models::AdapterKind::ollama:
            break;
    }
    return std::nullopt;
}

asio::awaitable<Outcome<CheckModelData>> check_model(Model model, Settings config) {
    bus::propose("Checking model", {{"model", record(model)}});
    std::optional<Fault> fault;
    try {
        if (models::is_local(model)) {
            const std::string url = model.url.value_or(config.ollama_base_url);
            if (!co_await engine::check(url, model.name)) {
                bus::broadcast("Model check failed", {{"model", model.name}});
                co_return failure<CheckModelData>(kNotAvailable);
            }
            bus::broadcast("Model is ready", {{"model", model.name}});
        } else {
            co_await models::verify_key(model);
            bus::broadcast("Model is ready", {{"model", model.name}, {"provider", optional_text(model.provider)}});
        }
    } catch (const ModelError& e) {
        fault = Fault{"model", e.what()};
    } catch (const EngineConnectionError& e) {
        fault = Fault{"connection", e.what()};
    }
    if (fault) {
        bus::broadcast("Model check failed",
                       {{"reason", fault->reason}, {"model", record(model)}, {"error", fault->error}});
        co_return failure<CheckModelData>(fault->error);
    }
    co_return Outcome<CheckModelData>{.success = true, .message = kReady, .data = CheckModelData{model}};
}

asio::awaitable<Outcome<PrepareData>> prepare(PrepareRequest request, Settings config) {
    const std::optional<std::string> provider = normalise_provider(request.provider);
    const std::optional<std::string> url = given(request.url) ? request.url : default_url(provider, config);
    std::optional<std::string> name = given(request.model);

    bus::propose("Preparing environment", {{"model", optional_text(name)}, {"provider", optional_text(provider)}});
    if (provider && !name) {
        bus::broadcast(kPreparationFailed, {{"reason", "no_model"}});
        co_return failure<PrepareData>(kRemoteNeedsName);
    }

    const engine::Startup startup{.base_url = config.ollama_base_url};
    std::optional<Model> model;
    std::optional<Fault> fault;
    try {
        if (!name) {
            if (!co_await os::is_installed("ollama")) {
                bus::broadcast(kPreparationFailed, {{"reason", "ollama_missing"}});
                co_return failure<PrepareData>(ollama_missing(true));
            }
            co_await engine::ensure_running(startup);
            name = co_await engine::get_default_model(config.ollama_base_url);
        }
        if (!name) {
            bus::broadcast(kPreparationFailed, {{"reason", "no_model"}});
            co_return failure<PrepareData>(kNoModel);
        }
        model = Model{.name = *name, .provider = provider, .api_key = request.api_key, .url = url};

        if (!provider) {
            if (!co_await os::is_installed("ollama")) {
                bus::broadcast(kPreparationFailed, {{"reason", "ollama_missing"}});
                co_return failure<PrepareData>(ollama_missing(false));
            }
            co_await engine::ensure_running(startup);
            if (!co_await engine::check(model->url.value_or(config.ollama_base_url), model->name)) {
                co_await engine::pull(config.ollama_base_url, model->name);
            }
        }

        const Outcome<CheckModelData> checked = co_await check_model(*model, config);
        if (!checked.success) {
            bus::broadcast(kPreparationFailed, {{"model", record(*model)}});
            co_return failure<PrepareData>(std::string(kPreparationFailed) + ": " + checked.message);
        }
    } catch (const UnsupportedOS& e) {
        fault = Fault{"unsupported_os", e.what()};
    } catch (const ModelError& e) {
        fault = Fault{"model", e.what()};
    } catch (const EngineConnectionError& e) {
        fault = Fault{"connection", e.what()};
    }
    if (fault) {
        Details details{{"reason", fault->reason}};
        if (fault->reason != "unsupported_os") {
            details.set("model", model ? record(*model) : optional_text(name));
        }
        details.set("error", fault->error);
        bus::broadcast(kPreparationFailed, std::move(details));
        if (fault->reason == "unsupported_os") {
            co_return failure<PrepareData>(kUnsupportedOS);
        }
        if (fault->reason == "connection") {
            co_return failure<PrepareData>(
                "Could not connect to Ollama. Make sure it is running (try `ollama serve` in a terminal). (" +
                fault->error + ")");
        }
        co_return failure<PrepareData>(fault->error);
    }

    bus::broadcast("Environment ready", {{"model", record(*model)}, {"provider", optional_text(provider)}});
    co_return Outcome<PrepareData>{.success = true, .message = "Environment is ready", .data = PrepareData{*model}};
}

asio::awaitable<Outcome<PairData>> pair(std::shared_ptr<Persona> persona, Channel channel) {
    bus::propose("Pairing channel", {{"persona", persona}, {"channel", std::make_shared<Channel>(channel)}});
    std::optional<std::size_t> index;
    if (persona->channels) {
        const std::vector<Channel>& channels = *persona->channels;
        const auto found = std::find_if(channels.begin(), channels.end(),
                                        [&](const Channel& candidate) { return candidate.type == channel.type; });
        if (found != channels.end()) {
            index = static_cast<std::size_t>(found - channels.begin());
        }
    }
    if (!index) {
        bus::broadcast("Pairing failed", {{"persona", persona}, {"reason", "invalid_channel"}});
        co_return failure<PairData>("The channel associated with this pairing code could not be found.");
    }
    if ((*persona->channels)[*index].verified_at) {
        bus::broadcast("Pairing failed", {{"persona", persona}, {"reason", "already_verified"}});
        co_return failure<PairData>("This channel is already verified.");
    }

    // The served record changes only once config.json holds the change, so a failed write leaves both as they were.
    Persona paired = *persona;
    Channel& target = (*paired.channels)[*index];
    target.name = channel.name;
    target.verified_at = iso_8601(now());
    paths::save_as_json(paired.id, paths::persona_identity(paired.id), paired);
    (*persona->channels)[*index] = target;

    const Channel result = target;
    bus::broadcast("Channel paired", {{"persona", persona}, {"channel", std::make_shared<Channel>(result)}});
    co_return Outcome<PairData>{
        .success = true, .message = "Channel paired successfully", .data = PairData{persona, result}};
}

}  // namespace orvanta::environment
