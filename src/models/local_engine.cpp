#include "models/local_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string_view>
#include <vector>

#include "models/adapter.hpp"
#include "models/ollama.hpp"
#include "platform/os.hpp"
#include "runtime/bus.hpp"
#include "runtime/errors.hpp"
#include "runtime/logger.hpp"
#include "runtime/loop.hpp"
#include "runtime/settings.hpp"

namespace orvanta::models::local_inference_engine {
namespace {

constexpr const char* kUnreachable = "Could not connect to the local inference engine";
constexpr const char* kNotStarted = "Could not start the local inference engine";

// How each system runs the engine. On Linux the service comes first; a machine without it (or whose service manager
// refuses an unprivileged start) gets the engine run directly, as macOS does.
constexpr const char* kLinuxService = "systemctl start ollama";
constexpr const char* kServe = "ollama serve";
constexpr const char* kWindowsStart = "Start-Process ollama -ArgumentList 'serve' -WindowStyle Hidden";

// Runs a start command; whether it exited with 0. Its failures are not ours to report: the polls that follow tell
// whether the engine came up. A cancellation still ends the caller.
asio::awaitable<bool> attempt(asio::awaitable<os::CommandResult> command) {
    bool succeeded = false;
    try {
        const os::CommandResult result = co_await std::move(command);
        succeeded = result.exit_code == 0;
    } catch (const std::exception&) {
        rethrow_if_cancellation(std::current_exception());
    }
    co_return succeeded;
}

asio::awaitable<void> start_engine() {
    const std::optional<std::string> system = os::get_supported();
    if (system == "linux") {
        if (!co_await attempt(os::execute(kLinuxService))) {
            co_await attempt(os::run(kServe));
        }
    } else if (system == "mac") {
        co_await attempt(os::run(kServe));
    } else if (system == "windows") {
        co_await attempt(os::execute(kWindowsStart));
    }
}

// The names the engine lists in an answer of "/api/tags".
std::vector<std::string> listed_names(const Json& tags) {
    std::vector<std::string> names;
    if (!tags.is_object()) {
        return names;
    }
    const auto models = tags.find("models");
    if (models == tags.end() || !models->is_array()) {
        return names;
    }
    for (const Json& entry : *models) {
        const auto name = entry.find("name");  // no member of anything but an object
        if (name != entry.end() && name->is_string()) {
            names.push_back(name->get<std::string>());
        } else {
            names.emplace_back();  // keeps positions: the first entry is the default model even without a name
        }
    }
    return names;
}

// The engine's "/api/tags" answer; ModelError when it refuses, EngineConnectionError when it cannot be reached.
asio::awaitable<Json> tags_of(std::string url) {
    try {
        co_return co_await ollama::get(url, "/api/tags");
    } catch (const OllamaError& e) {
        throw ModelError(fmt::format("Failed to list models: {}", e.what()));
    } catch (const TransportError&) {
        throw EngineConnectionError(kUnreachable);
    }
}

// A progress line's status: the empty text when missing.
std::string status_of(const Json& chunk) {
    const auto status = chunk.find("status");
    if (status == chunk.end() || status->is_null()) {
        return "";
    }
    return status->is_string() ? status->get<std::string>() : to_line(*status);
}

// `name` with its tag; the engine lists a name given without one under the tag "latest".
std::string with_tag(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    return last.find(':') == std::string_view::npos ? std::string(name) + ":latest" : std::string(name);
}

// Whether the listed name `listed` names the model `wanted` ("llama3" is "llama3:latest").
bool same_model(std::string_view listed, std::string_view wanted) {
    return listed == wanted || (!listed.empty() && !wanted.empty() && with_tag(listed) == with_tag(wanted));
}

}  // namespace

asio::awaitable<void> ensure_running() {
    Startup startup;
    startup.base_url = settings().ollama_base_url;
    co_await ensure_running(std::move(startup));
}

asio::awaitable<void> ensure_running(Startup startup) {
    logger::info("Ensuring local inference engine is running");
    if (co_await ollama::is_serving(startup.base_url)) {
        co_return;
    }
    logger::info("Local inference engine not responding, starting server");
    co_await start_engine();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int poll = 0; poll < startup.polls; ++poll) {
        timer.expires_after(startup.interval);
        co_await timer.async_wait(asio::use_awaitable);
        if (co_await ollama::is_serving(startup.base_url)) {
            logger::info("Local inference engine is now running");
            co_return;
        }
    }
    throw EngineConnectionError(kNotStarted);
}

asio::awaitable<std::optional<std::string>> get_default_model(std::string url) {
    logger::info("Getting default model from local inference engine", {{"url", url}});
    const std::vector<std::string> names = listed_names(co_await tags_of(std::move(url)));
    if (names.empty() || names.front().empty()) {
        co_return std::nullopt;
    }
    co_return names.front();
}

asio::awaitable<std::vector<std::string>> installed_models(std::string url) {
    std::vector<std::string> names = listed_names(co_await tags_of(std::move(url)));
    std::erase_if(names, [](const std::string& name) { return name.empty() || name.starts_with("orvanta-"); });
    co_return names;
}

asio::awaitable<void> pull(std::string url, std::string model) {
    logger::info("Pulling model", {{"url", url}, {"model", model}});
    try {
        Json request{{"name", model}};
        ollama::Stream progress = co_await ollama::stream(url, "/api/pull", std::move(request));
        while (std::optional<Json> chunk = co_await progress.next()) {
            Details details{{"model", model}, {"status", status_of(*chunk)}};
            for (const char* key : {"total", "completed"}) {
                const auto value = chunk->find(key);
                if (value != chunk->end() && !value->is_null()) {
                    details.set(key, *value);
                }
            }
            bus::share("Model pull progress", std::move(details));
        }
    } catch (const OllamaError& e) {
        throw ModelError(fmt::format("Failed to pull model '{}': {}", model, e.what()));
    } catch (const TransportError&) {
        throw EngineConnectionError(kUnreachable);
    }
}

asio::awaitable<void> register_model(std::string url, std::string model_name, std::string base_model) {
    logger::info("Registering model", {{"url", url}, {"model_name", model_name}, {"base_model", base_model}});
    try {
        Json request{{"model", model_name}, {"from", base_model}};
        ollama::Stream progress = co_await ollama::stream(url, "/api/create", std::move(request));
        while (std::optional<Json> chunk = co_await progress.next()) {
            bus::share("Model create progress", {{"model", model_name}, {"status", status_of(*chunk)}});
        }
    } catch (const OllamaError& e) {
        throw ModelError(fmt::format("Failed to register model '{}': {}", model_name, e.what()));
    } catch (const TransportError&) {
        throw EngineConnectionError(kUnreachable);
    }
}

asio::awaitable<bool> delete_model(std::string url, std::string model) {
    logger::info("Deleting model", {{"url", url}, {"model", model}});
    bool deleted = false;
    try {
        Json request{{"name", model}};
        co_await ollama::del(url, "/api/delete", std::move(request));
        deleted = true;
    } catch (const std::exception&) {
        rethrow_if_cancellation(std::current_exception());
    }
    co_return deleted;
}

asio::awaitable<bool> check(std::string url, std::string model) {
    logger::info("Checking model availability", {{"url", url}, {"model", model}});
    bool answers = false;
    try {
        const Json tags = co_await ollama::get(url, "/api/tags");
        const std::vector<std::string> names = listed_names(tags);
        const bool listed =
            std::any_of(names.begin(), names.end(), [&](const std::string& name) { return same_model(name, model); });
        if (listed) {
            Json request{{"model", model}, {"prompt", "hi"}, {"stream", false}};
            const Json answer = co_await ollama::post(url, "/api/generate", std::move(request));
            answers = answer.is_object() && answer.contains("response") && !answer.at("response").is_null();
        }
    } catch (const OllamaError& e) {
        throw ModelError(fmt::format("Model '{}' check failed: {}", model, e.what()));
    } catch (const TransportError&) {
        throw EngineConnectionError(kUnreachable);
    }
    co_return answers;
}

}  // namespace orvanta::models::local_inference_engine
