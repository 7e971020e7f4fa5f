#pragma once
// The local inference engine (Ollama) as a whole: starting it when it does not answer, its default model, pulling,
// registering and deleting models, and checking that a model answers. Failures reach callers as ModelError (the
// engine refused) or EngineConnectionError (the engine cannot be reached).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::models::local_inference_engine {

namespace asio = boost::asio;

// Where `ensure_running` looks for the engine, and how long it waits for it after starting it.
struct Startup {
    std::string base_url;  // asked whether it serves
    int polls = 10;
    std::chrono::milliseconds interval = std::chrono::seconds(1);  // before each poll
};

// Returns at once when the engine at OLLAMA_BASE_URL serves; otherwise starts it the way this operating system runs
// it and polls every second, ten times. Fails with EngineConnectionError "Could not start the local inference
// engine".
asio::awaitable<void> ensure_running();
asio::awaitable<void> ensure_running(Startup startup);

// The first model the engine at `url` lists, or none.
asio::awaitable<std::optional<std::string>> get_default_model(std::string url);

// The models the engine at `url` lists, in its order, without unnamed entries and without the engine models made for
// personas ("orvanta-{id}"), which are no base to choose. Fails like `get_default_model`.
asio::awaitable<std::vector<std::string>> installed_models(std::string url);

// Pulls `model` into the engine, dispatching "Model pull progress" for every progress line.
asio::awaitable<void> pull(std::string url, std::string model);

// Registers `model_name` in the engine as a copy of `base_model`, dispatching "Model create progress".
asio::awaitable<void> register_model(std::string url, std::string model_name, std::string base_model);

// Deletes `model` from the engine; false on any failure (a cancellation still ends it with operation_aborted).
asio::awaitable<bool> delete_model(std::string url, std::string model);

// Whether the engine lists `model` and answers a prompt with it. A name without a tag stands for its "latest" tag,
// as the engine lists it.
asio::awaitable<bool> check(std::string url, std::string model);

}  // namespace orvanta::models::local_inference_engine
