#pragma once
// The process-wide signal bus. Signals published on any thread are delivered
// on the main loop, one handler at a time, in registration order.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/value.hpp"

namespace orvanta {

// Signal kinds form a tree; a signal also counts as every kind above its own.
enum class Kind : std::uint8_t { Signal, Plan, Event, Message, Command, Tick, Tock, BrainFault, CapabilityRun };

std::string_view kind_name(Kind kind);
// Whether a signal of kind `kind` counts as `ancestor`.
bool is_a(Kind kind, Kind ancestor);

// A set of accepted kinds.
class Kinds {
public:
    constexpr Kinds() = default;
    constexpr Kinds(std::initializer_list<Kind> kinds) {
        for (const Kind kind : kinds) {
            bits_ |= 1u << static_cast<unsigned>(kind);
        }
    }
    bool accepts(Kind kind) const;
    constexpr bool empty() const { return bits_ == 0; }

private:
    std::uint32_t bits_ = 0;
};

struct Signal {
    std::string id;
    std::int64_t time = 0;  // nanoseconds since the Unix epoch
    std::string title;
    Details details;
    Kind kind = Kind::Signal;

    // The persona the signal is about, if its details carry one.
    template <typename Persona>
    std::shared_ptr<Persona> about() const {
        return details.record<Persona>("persona");
    }
};

using SignalPtr = std::shared_ptr<const Signal>;

// A signal of `kind` with a fresh id and the current time.
SignalPtr make_signal(Kind kind, std::string title, Details details = {});

// A registered function and the kinds it accepts. The shared pointer is the
// handler's identity: subscribe it several times and it is called once per
// registration; unsubscribe it once and every registration is gone.
struct HandlerFunction {
    Kinds kinds;
    std::function<void(const SignalPtr&)> plain;
    std::function<boost::asio::awaitable<void>(SignalPtr)> async;
};
using Handler = std::shared_ptr<const HandlerFunction>;

Handler make_handler(Kinds kinds, std::function<void(const SignalPtr&)> function);
Handler make_async_handler(Kinds kinds, std::function<boost::asio::awaitable<void>(SignalPtr)> function);

namespace bus {

// Registers each handler at the end of the registry; one without kinds is ignored.
void subscribe(std::initializer_list<Handler> handlers);
void subscribe(const Handler& handler);
// Registers `handler` for the signals whose details name the persona with `persona_id` only. Such handlers get a
// signal after every handler for all signals, and cost nothing for signals about other personas.
void subscribe_about(const std::string& persona_id, const Handler& handler);
// Removes every registration of each handler.
void unsubscribe(std::initializer_list<Handler> handlers);
void unsubscribe(const Handler& handler);
// Registers (or with null, clears) the loop on which signals are delivered.
void set_loop(boost::asio::io_context* loop);
boost::asio::io_context* main_loop();

// Fire and forget, from any thread: delivery runs later on the main loop, or
// on the caller's own loop when no main loop runs; with neither the signals are dropped.
void dispatch(std::vector<SignalPtr> signals);
void dispatch(SignalPtr signal);
// Delivers on the caller's loop and finishes when every matching handler has;
// a handler's failure propagates to the caller.
boost::asio::awaitable<void> send(std::vector<SignalPtr> signals);
boost::asio::awaitable<void> send(SignalPtr signal);

void propose(std::string title, Details details = {});    // Plan
void broadcast(std::string title, Details details = {});  // Event
void share(std::string title, Details details = {});      // Message
void order(std::string title, Details details = {});      // Command

// How many times a handler has been handed a signal in this process; for measurements.
std::uint64_t deliveries();

// Empties the registry and clears the main loop; for tests and the end of the process.
void clear();

}  // namespace bus
}  // namespace orvanta
