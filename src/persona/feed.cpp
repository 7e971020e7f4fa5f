#include "persona/feed.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>

#include "home/keyed_store.hpp"
#include "mind/cognition.hpp"
#include "mind/living.hpp"
#include "mind/memory.hpp"
#include "models/history.hpp"
#include "platform/blocking.hpp"
#include "runtime/bus.hpp"
#include "runtime/errors.hpp"
#include "runtime/text.hpp"
#include "runtime/worker.hpp"

namespace orvanta::persona {

namespace {

Outcome<FeedData> feeding_failed(const std::shared_ptr<Persona>& persona, std::string reason, std::string error,
                                 std::string_view message) {
    bus::broadcast("Persona feeding failed", {{"persona", persona}, {"reason", reason}, {"error", error}});
    return Outcome<FeedData>{false, std::string(message), std::nullopt};
}

MessagePtr person_message(std::string content, std::string role) {
    Prompt prompt{.role = std::move(role), .content = content};
    return std::make_shared<Message>(MessageFields{.content = std::move(content), .prompt = std::move(prompt)});
}

// Lives `conversation` through on a past living of `persona` and returns the context its consolidation carries. The
// past pulse is let go however the consolidation ends; EngineConnectionError passes through.
asio::awaitable<std::optional<std::string>> live_through(std::shared_ptr<Persona> persona,
                                                         models::HistoryConversation conversation) {
    auto memory = std::make_shared<PastMemory>(persona);
    for (models::HistoryMessage& item : conversation) {
        const std::string role = item.role == "user" ? "user" : "assistant";
        memory->remember(person_message(std::move(item.content), role));
    }
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The past worker never runs; the pulse stays off the bus so her felt stream stays empty.
    auto pulse = std::make_shared<Pulse>(Worker::create(executor), persona, false);
    Living past(pulse, std::make_shared<Ego>(persona), memory, std::make_shared<Artist>(persona),
                std::make_shared<Mouth>(persona), std::make_shared<Eye>(persona), std::make_shared<Ear>(persona),
                std::make_shared<Teacher>(persona), std::make_shared<Researcher>(persona));
    past.phase(Phase::NIGHT);
    std::exception_ptr failure;
    try {
        co_await cognition::consolidate(past);
    } catch (...) {
        failure = std::current_exception();
    }
    pulse->dispose();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return memory->context();
}

}  // namespace

Json storage(const FeedData& data) { return Json{{"persona", data.persona ? storage(*data.persona) : Json(nullptr)}}; }
Json safe(const FeedData& data) { return Json{{"persona", data.persona ? safe(*data.persona) : Json(nullptr)}}; }

asio::awaitable<Outcome<FeedData>> feed(std::shared_ptr<Living> living, std::string data, std::string source) {
    const std::shared_ptr<Persona> persona = living->ego->persona();
    bus::propose("Feeding persona", {{"persona", persona}, {"source", source}});

    // The whole export is read once before anything changes, off the loop: a large one takes a while.
    std::optional<std::string> unreadable;
    try {
        co_await run_blocking([&data, &source] { return models::check_external_history(data, source); });
    } catch (const ModelError& error) {
        unreadable = error.what();
    }
    if (unreadable) {
        co_return feeding_failed(persona, "external_data", *unreadable, kFeedUnreadableMessage);
    }

    // Each conversation is read on the pool too: an export whose conversations hold nothing to learn from would
    // otherwise keep the loop busy for the whole walk.
    models::HistoryReader reader(data, source);
    std::optional<std::string> unreachable;
    while (std::optional<models::HistoryConversation> conversation =
               co_await run_blocking([&reader] { return reader.next(); })) {
        std::optional<std::string> context;
        try {
            context = co_await live_through(persona, std::move(*conversation));
        } catch (const EngineConnectionError& error) {
            unreachable = error.what();
        }
        if (unreachable) {
            break;
        }
        const std::string whole = context.value_or("");
        const std::string_view carried = trim(whole);
        if (!carried.empty()) {
            living->memory->remember(person_message(
                fmt::format("Here is fed data from {} that seems to be useful for you. You can use it: {}", source,
                            carried),
                "user"));
        }
    }
    co_await store::on_disk();
    if (unreachable) {
        co_return feeding_failed(persona, "connection", *unreachable, kFeedConnectionMessage);
    }
    bus::broadcast("Persona fed", {{"persona", persona}, {"source", source}});
    co_return Outcome<FeedData>{true, std::string(kFedMessage), FeedData{persona}};
}

}  // namespace orvanta::persona
