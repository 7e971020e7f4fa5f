#include "runtime/bus.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cstdio>
#include <exception>
#include <unordered_map>

#include "runtime/loop.hpp"
#include "runtime/records.hpp"
#include "runtime/time.hpp"

namespace orvanta {
namespace {

// Parent of each kind, indexed by Kind; the root is its own parent.
constexpr Kind kParent[] = {Kind::Signal, Kind::Signal, Kind::Signal, Kind::Signal, Kind::Signal,
                            Kind::Plan,   Kind::Event,  Kind::Event,  Kind::Event};

// Handlers for every signal, in registration order, and handlers for the signals about one persona, by her id. The
// second kind lets a daemon serving many personas deliver a signal to her handlers without waking everyone else's.
struct Registry {
    std::vector<Handler> all;
    std::unordered_map<std::string, std::vector<Handler>> about;
};

// The handlers `signal` goes to, in delivery order: those for every signal, then those for its persona.
std::vector<Handler> recipients(const Registry& registry, const Signal& signal) {
    std::vector<Handler> found;
    for (const Handler& handler : registry.all) {
        if (handler->kinds.accepts(signal.kind)) {
            found.push_back(handler);
        }
    }
    if (!registry.about.empty()) {
        if (const std::shared_ptr<Persona> persona = signal.about<Persona>()) {
            if (const auto mine = registry.about.find(persona->id); mine != registry.about.end()) {
                for (const Handler& handler : mine->second) {
                    if (handler->kinds.accepts(signal.kind)) {
                        found.push_back(handler);
                    }
                }
            }
        }
    }
    return found;
}

// A delivery walks the registry it started with and pays one reference count for it. A change copies the registry
// only while some delivery still holds it; otherwise it is changed in place, so serving many personas, each
// subscribing in turn, costs no copy of every other persona's subscriptions.
struct BusState {
    std::shared_ptr<Registry> registry = std::make_shared<Registry>();  // loop thread only
    std::atomic<asio::io_context*> loop = nullptr;
    std::uint64_t deliveries = 0;  // loop thread only
};

BusState& state() {
    static BusState bus_state;
    return bus_state;
}

// The registry to change: the current one when no delivery holds it, else a copy that replaces it.
Registry& changeable_registry() {
    std::shared_ptr<Registry>& current = state().registry;
    if (current.use_count() > 1) {
        current = std::make_shared<Registry>(*current);
    }
    return *current;
}

void report(const Signal& signal, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Signal handler failed on \"%s\": %s\n", signal.title.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "Signal handler failed on \"%s\"\n", signal.title.c_str());
    }
}

// Delivery of `signals` from `signal_index` on, to the current signal's `handlers` from `handler_index` on (later
// signals find theirs in `registry`). Plain handlers run inline; the delivery continues as a coroutine at the first
// asynchronous handler.
asio::awaitable<void> deliver_async(std::shared_ptr<const Registry> registry, std::vector<SignalPtr> signals,
                                    std::size_t signal_index, std::vector<Handler> handlers, std::size_t handler_index) {
    for (; signal_index < signals.size(); ++signal_index) {
        const SignalPtr& signal = signals[signal_index];
        if (handler_index == 0 && handlers.empty()) {
            handlers = recipients(*registry, *signal);
        }
        for (; handler_index < handlers.size(); ++handler_index) {
            const HandlerFunction& handler = *handlers[handler_index];
            ++state().deliveries;
            if (handler.async) {
                co_await handler.async(signal);
            } else {
                handler.plain(signal);
            }
        }
        handlers.clear();
        handler_index = 0;
    }
}

// A scheduled delivery: a failure ends it and is reported, never raised to the dispatcher.
void deliver_scheduled(asio::io_context& loop, std::vector<SignalPtr>& signals) {
    const std::shared_ptr<const Registry> registry = state().registry;
    for (std::size_t s = 0; s < signals.size(); ++s) {
        const SignalPtr signal = signals[s];
        std::vector<Handler> handlers = recipients(*registry, *signal);
        for (std::size_t h = 0; h < handlers.size(); ++h) {
            const HandlerFunction& handler = *handlers[h];
            if (handler.async) {
                // Counted when the coroutine calls it.
                auto rest = deliver_async(registry, std::move(signals), s, std::move(handlers), h);
                asio::co_spawn(loop, std::move(rest), [signal](std::exception_ptr failure) {
                    if (failure) {
                        report(*signal, failure);
                    }
                });
                return;
            }
            ++state().deliveries;
            try {
                handler.plain(signal);
            } catch (...) {
                report(*signal, std::current_exception());
                return;
            }
        }
    }
}

void schedule(asio::io_context& loop, std::vector<SignalPtr> signals) {
    // The registry is read when the delivery starts, on the loop's thread.
    asio::post(loop, [&loop, signals = std::move(signals)]() mutable { deliver_scheduled(loop, signals); });
}

}  // namespace

std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::Signal: return "Signal";
        case Kind::Plan: return "Plan";
        case Kind::Event: return "Event";
        case Kind::Message: return "Message";
        case Kind::Command: return "Command";
        case Kind::Tick: return "Tick";
        case Kind::Tock: return "Tock";
        case Kind::BrainFault: return "BrainFault";
        case Kind::CapabilityRun: return "CapabilityRun";
    }
    return "Signal";
}

bool is_a(Kind kind, Kind ancestor) {
    while (true) {
        if (kind == ancestor) {
            return true;
        }
        if (kind == Kind::Signal) {
            return false;
        }
        kind = kParent[static_cast<unsigned>(kind)];
    }
}

bool Kinds::accepts(Kind kind) const {
    while (true) {
        if (bits_ & (1u << static_cast<unsigned>(kind))) {
            return true;
        }
        if (kind == Kind::Signal) {
            return false;
        }
        kind = kParent[static_cast<unsigned>(kind)];
    }
}

SignalPtr make_signal(Kind kind, std::string title, Details details) {
    return std::make_shared<const Signal>(
        Signal{.id = new_id(), .time = epoch_ns(now()), .title = std::move(title), .details = std::move(details), .kind = kind});
}

Handler make_handler(Kinds kinds, std::function<void(const SignalPtr&)> function) {
    return std::make_shared<const HandlerFunction>(HandlerFunction{.kinds = kinds, .plain = std::move(function), .async = {}});
}

Handler make_async_handler(Kinds kinds, std::function<asio::awaitable<void>(SignalPtr)> function) {
    return std::make_shared<const HandlerFunction>(HandlerFunction{.kinds = kinds, .plain = {}, .async = std::move(function)});
}

namespace bus {

void subscribe(std::initializer_list<Handler> handlers) {
    Registry& registry = changeable_registry();
    for (const auto& handler : handlers) {
        if (handler && !handler->kinds.empty()) {
            registry.all.push_back(handler);
        }
    }
}

void subscribe(const Handler& handler) { subscribe({handler}); }

void subscribe_about(const std::string& persona_id, const Handler& handler) {
    if (!handler || handler->kinds.empty()) {
        return;
    }
    changeable_registry().about[persona_id].push_back(handler);
}

void unsubscribe(std::initializer_list<Handler> handlers) {
    Registry& registry = changeable_registry();
    for (const auto& handler : handlers) {
        std::erase(registry.all, handler);
        for (auto mine = registry.about.begin(); mine != registry.about.end();) {
            std::erase(mine->second, handler);
            mine = mine->second.empty() ? registry.about.erase(mine) : std::next(mine);
        }
    }
}

void unsubscribe(const Handler& handler) { unsubscribe({handler}); }

void set_loop(asio::io_context* loop) { state().loop.store(loop); }

std::uint64_t deliveries() { return state().deliveries; }

asio::io_context* main_loop() { return state().loop.load(); }

void dispatch(std::vector<SignalPtr> signals) {
    if (signals.empty()) {
        return;
    }
    if (asio::io_context* loop = state().loop.load(); loop != nullptr && !loop->stopped()) {
        // asio::post is the thread-safe hand-off; on the loop's own thread it just queues a task.
        schedule(*loop, std::move(signals));
    } else if (asio::io_context* own = current_loop(); own != nullptr) {
        schedule(*own, std::move(signals));
    }
}

void dispatch(SignalPtr signal) { dispatch(std::vector<SignalPtr>{std::move(signal)}); }

asio::awaitable<void> send(std::vector<SignalPtr> signals) {
    co_await deliver_async(state().registry, std::move(signals), 0, {}, 0);
}

asio::awaitable<void> send(SignalPtr signal) { co_await send(std::vector<SignalPtr>{std::move(signal)}); }

void propose(std::string title, Details details) { dispatch(make_signal(Kind::Plan, std::move(title), std::move(details))); }
void broadcast(std::string title, Details details) {
    dispatch(make_signal(Kind::Event, std::move(title), std::move(details)));
}
void share(std::string title, Details details) {
    dispatch(make_signal(Kind::Message, std::move(title), std::move(details)));
}
void order(std::string title, Details details) {
    dispatch(make_signal(Kind::Command, std::move(title), std::move(details)));
}

void clear() {
    state().registry = std::make_shared<Registry>();
    state().loop.store(nullptr);
}

}  // namespace bus
}  // namespace orvanta
