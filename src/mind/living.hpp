#pragma once
// A served persona as a running whole: her rhythm (the pulse: phase of day, worker, felt stream of signals), her
// memory, her seven voices, the screen view, the impression one beat carries between cognitive steps, and the mind
// the clock walks for the current phase. Also the four brain signals through which cognition is observed.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mind/character.hpp"
#include "mind/meaning.hpp"
#include "runtime/bus.hpp"
#include "runtime/organs.hpp"
#include "runtime/records.hpp"

namespace orvanta {

namespace asio = boost::asio;

class Memory;
class Outlet;
class Worker;

enum class Phase { MORNING, DAY, NIGHT };

// "morning", "day" or "night".
std::string_view phase_text(Phase phase);

// What recognize named and learn found for the current beat; never persisted.
struct Impression {
    std::optional<std::string> intention;
    std::optional<Meaning> meaning;
};

// A model bound to an identity. Every voice shares the persona record, so a model changed on the record is the one
// the voice answers with next.
class Voice {
public:
    explicit Voice(std::shared_ptr<Persona> persona) : persona_(std::move(persona)) {}
    virtual ~Voice() = default;
    Voice(const Voice&) = delete;
    Voice& operator=(const Voice&) = delete;

    const std::shared_ptr<Persona>& persona() const { return persona_; }
    virtual std::optional<Model> model() const = 0;
    virtual const std::vector<Prompt>& identity() = 0;

private:
    std::shared_ptr<Persona> persona_;
};

// The thinking voice. Its four identity blocks are composed on first read and kept until `transform`, so the prompt
// prefix stays byte-identical from beat to beat.
class Ego : public Voice {
public:
    // Without `surroundings`, each composition asks the process: the tool registry, the abilities available to the
    // persona, and no desktop input.
    explicit Ego(std::shared_ptr<Persona> persona, std::function<character::Surroundings()> surroundings = {});
    std::optional<Model> model() const override;
    const std::vector<Prompt>& identity() override { return identity_.blocks(); }
    void transform() { identity_.transform(); }

private:
    character::EgoIdentity identity_;
};

// An organ voice: the organ's model on the persona record and one system block composed at construction. Without
// its own model, an organ is absent or (teacher, researcher) answers with the thinking model.
class Organ : public Voice {
public:
    enum class Without { absent, thinking };
    Organ(std::shared_ptr<Persona> persona, OrganKind kind, std::string framing, Without without = Without::absent);
    std::optional<Model> model() const override;
    const std::vector<Prompt>& identity() override { return identity_; }

private:
    OrganKind kind_;
    Without without_;
    std::vector<Prompt> identity_;
};

// The six organ voices, each a distinct type so that a function's signature says which one it takes.
class Artist : public Organ {
public:
    explicit Artist(std::shared_ptr<Persona> persona);
};
class Mouth : public Organ {
public:
    explicit Mouth(std::shared_ptr<Persona> persona);
};
class Eye : public Organ {
public:
    explicit Eye(std::shared_ptr<Persona> persona);
};
class Ear : public Organ {
public:
    explicit Ear(std::shared_ptr<Persona> persona);
};
class Teacher : public Organ {
public:
    explicit Teacher(std::shared_ptr<Persona> persona);
};
class Researcher : public Organ {
public:
    explicit Researcher(std::shared_ptr<Persona> persona);
};

// The persona's rhythm: the worker that runs her clock, her phase of day and the stream of signals about her.
class Pulse {
public:
    // With `subscribe`, every signal on the bus whose details name this persona (by id) is appended to the felt
    // stream; an isolated pulse (feeding past history) feels nothing.
    Pulse(std::shared_ptr<Worker> worker, std::shared_ptr<Persona> persona, bool subscribe = true);
    ~Pulse();
    Pulse(const Pulse&) = delete;
    Pulse& operator=(const Pulse&) = delete;

    // Unsubscribes the felt stream's handler, if it was subscribed.
    void dispose();

    const std::shared_ptr<Worker>& worker() const { return worker_; }
    const std::shared_ptr<Persona>& persona() const { return persona_; }
    std::optional<Phase> phase() const { return phase_; }
    void set_phase(Phase phase) { phase_ = phase; }
    // The felt stream, in arrival order.
    const std::vector<SignalPtr>& signals() const { return *signals_; }
    void clear_signals() { signals_->clear(); }
    // Lets go of every signal `keep` refuses, the rest staying in order: a stream that grew all day would hold every
    // model request and reply she made since morning.
    void retain_signals(const std::function<bool(const Signal&)>& keep);

private:
    std::shared_ptr<Worker> worker_;
    std::shared_ptr<Persona> persona_;
    std::optional<Phase> phase_;
    // Shared with the handler, so a delivery already under way never touches a destroyed pulse.
    std::shared_ptr<std::vector<SignalPtr>> signals_;
    Handler handler_;
};

class Living;

// What one cognitive step yields: a list of capability calls ({"tools.{name}": {arguments}}), null for "nothing to
// do", or any other value for "go on".
using Thought = Json;
using Step = std::function<asio::awaitable<Thought>()>;

struct MindStep {
    std::string name;
    Step step;
};

// The cognitive functions a Living's mind is built from. Each is called when its step runs and reads the pieces of
// the Living it needs at that moment (so a pulse swapped in at night is the one used); an unbound function makes its
// step yield null.
struct Cognition {
    using Function = std::function<asio::awaitable<Thought>(Living&)>;
    Function realize;
    Function recognize;
    Function learn;
    Function decide;
    Function reflect;
    Function consolidate;
    Function archive;
};

// Never moved: the mind's steps refer to it.
class Living {
public:
    Living(std::shared_ptr<Pulse> pulse, std::shared_ptr<Ego> ego, std::shared_ptr<Memory> memory,
           std::shared_ptr<Artist> artist, std::shared_ptr<Mouth> mouth, std::shared_ptr<Eye> eye,
           std::shared_ptr<Ear> ear, std::shared_ptr<Teacher> teacher, std::shared_ptr<Researcher> researcher,
           Cognition cognition = {});
    Living(const Living&) = delete;
    Living& operator=(const Living&) = delete;

    // Moves to `phase`: the mind becomes that phase's cycle and the felt stream is emptied. Nothing happens when the
    // pulse is already in it. Does not nudge the worker.
    void phase(Phase phase);

    std::shared_ptr<Pulse> pulse;  // replaced by a fresh one each night
    std::shared_ptr<Ego> ego;
    std::shared_ptr<Memory> memory;
    std::shared_ptr<Artist> artist;
    std::shared_ptr<Mouth> mouth;
    std::shared_ptr<Eye> eye;
    std::shared_ptr<Ear> ear;
    std::shared_ptr<Teacher> teacher;
    std::shared_ptr<Researcher> researcher;
    // Where her expression goes; silent until someone serving her plugs in.
    std::shared_ptr<Outlet> outlet;
    // The screen geometry the screen abilities write and read; shared with the abilities' context, so this is the
    // one place it lives.
    std::shared_ptr<Json> view = std::make_shared<Json>(Json::object());
    std::vector<MindStep> mind;
    std::shared_ptr<Impression> impression = std::make_shared<Impression>();

private:
    MindStep step(std::string name, Cognition::Function Cognition::*function);

    Cognition cognition_;
};

// A Living with a fresh pulse on `worker` and every voice made for `persona`.
std::shared_ptr<Living> make_living(std::shared_ptr<Persona> persona, std::shared_ptr<Worker> worker,
                                    std::shared_ptr<Memory> memory, Cognition cognition = {});

// The brain signals. Their titles are the names of cognitive functions or selectors.
namespace brain {

// Plan: `function` is about to run.
SignalPtr tick(std::string function, std::shared_ptr<Persona> persona);
// Dispatches the Tick of `function` for the Living's persona and shows the person she is composing.
void begin(Living& living, std::string function);
// Event: `function` finished; `branch` tells how it ended, `intention` (from decide) what it acted on.
SignalPtr tock(std::string function, std::shared_ptr<Persona> persona, std::optional<std::string> branch = {},
               std::optional<std::string> intention = {});
// Event: a model fault in `function`; provider ("ollama" for the local engine), url and model name are null when no
// model is known.
SignalPtr model_fault(std::string function, std::shared_ptr<Persona> persona, const std::optional<Model>& model,
                      std::string error, Json details);
// Event: the model's output in `function` did not parse; `raw` is cut to its first 200 characters.
SignalPtr parse_fault(std::string function, std::shared_ptr<Persona> persona, std::string hint, std::string error,
                      std::string raw);
// Event: the capability `selector` ran with `args` and ended with `status`.
SignalPtr capability_run(std::string selector, std::shared_ptr<Persona> persona, Json args, std::string status);

}  // namespace brain

}  // namespace orvanta
