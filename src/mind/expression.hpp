#pragma once
// What the persona expresses toward the person, as typed commands, and the outlet that carries them out. The mind
// only decides what to express; whoever serves the persona owns her channels and implements the outlet.
//
// Each command is still announced on the bus under its own title ("Persona wants to write", ...), so the live feed
// and the signal log see it, but nothing routes by those titles: the outlet is called directly.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime/records.hpp"

namespace orvanta {

struct Write {
    std::string text;
};
struct Say {
    std::string text;
    std::string character;
    std::string tone;
    std::string feeling;
};
struct Draw {
    std::string description;
};
struct Send {
    std::string path;
    std::string caption;
    std::string type;  // the format to convert to first; empty sends the file as it is
};
struct Notify {
    std::string text;
};
using Expression = std::variant<Write, Say, Draw, Send, Notify>;

class Outlet {
public:
    virtual ~Outlet() = default;
    // Queues `expression`. Expressions are carried out one at a time, in the order given; the call never waits.
    virtual void express(Expression expression) = 0;
    // A cognitive step began: the person sees that she is composing.
    virtual void typing() = 0;
    // She asked to stop her own clock.
    virtual void stop() = 0;
    // She can no longer be served as she is (her thinking model keeps failing).
    virtual void sick() = 0;
};

// The outlet of a persona nobody serves (feeding past history, tests of the mind alone): everything is dropped.
class SilentOutlet : public Outlet {
public:
    void express(Expression) override {}
    void typing() override {}
    void stop() override {}
    void sick() override {}
};

// Announces `expression` as the persona's command on the bus, then hands it to `outlet`. `rest`, when she said
// whether she rests after it, travels in the announcement.
void express(Outlet& outlet, const std::shared_ptr<Persona>& persona, Expression expression,
             std::optional<bool> rest = std::nullopt);

// Announces her request to stop ("Persona requested stop"), then hands it to `outlet`.
void request_stop(Outlet& outlet, const std::shared_ptr<Persona>& persona);

// Announces that she can no longer be served ("Persona became sick", with the health line that showed it), then
// hands it to `outlet`.
void become_sick(Outlet& outlet, const std::shared_ptr<Persona>& persona, Json log_entry);

}  // namespace orvanta
