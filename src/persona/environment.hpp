#pragma once
// Making a model usable before it is bound to a persona, and completing the pairing of a chat channel.
//
// `prepare` turns what the person typed (model name, provider, address, key) into a model record that is known to
// work: it fills in the provider's default address, makes sure the local engine is installed and running, pulls a
// local model the engine lacks, and checks the model. `check_model` is the check on its own. `pair` marks a Telegram
// or Discord channel of a persona as verified once the person typed the code its bot sent to the chat.
//
// Every operation announces itself with a Plan and reports with an Event; model records in signal details are the
// records themselves, so their keys are masked wherever the signal is shown.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "runtime/json_text.hpp"
#include "runtime/records.hpp"
#include "runtime/settings.hpp"

namespace orvanta::environment {

namespace asio = boost::asio;

struct CheckModelData {
    Model model;
};

struct PrepareData {
    Model model;
};

struct PairData {
    std::shared_ptr<Persona> persona;  // the record after pairing (the caller's own instance)
    Channel channel;                   // the channel that was paired
};

Json storage(const CheckModelData& data);
Json safe(const CheckModelData& data);
Json storage(const PrepareData& data);
Json safe(const PrepareData& data);
Json storage(const PairData& data);
Json safe(const PairData& data);

// What the person typed; every field may be missing, and an empty text counts as missing.
struct PrepareRequest {
    std::optional<std::string> url;
    std::optional<std::string> model;
    std::optional<std::string> provider;  // "local", empty or missing: the local engine
    std::optional<std::string> api_key;
};

// A local model: whether the engine (at the model's address, else OLLAMA_BASE_URL) holds it and it answers. A remote
// model: whether its provider accepts the key. Success "Model is ready"; failure with the reason's words.
asio::awaitable<Outcome<CheckModelData>> check_model(Model model, Settings config = settings());

// Success "Environment is ready" with the usable model record. `config` supplies the engine's and the providers'
// default addresses.
asio::awaitable<Outcome<PrepareData>> prepare(PrepareRequest request, Settings config = settings());

// Pairs the persona's first channel of `channel`'s type with the chat `channel` names, marks it verified now and
// writes config.json. The persona record is changed in place, and only once config.json holds the change.
asio::awaitable<Outcome<PairData>> pair(std::shared_ptr<Persona> persona, Channel channel);

// The provider as the system stores it: none for the local engine ("local", empty or missing), otherwise trimmed and
// lower-cased.
std::optional<std::string> normalise_provider(const std::optional<std::string>& provider);

// The configured base address of a provider (none: the local engine); none for a provider this system does not know.
std::optional<std::string> default_url(const std::optional<std::string>& provider, const Settings& config);

}  // namespace orvanta::environment
