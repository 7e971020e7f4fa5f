#pragma once
// The persona's day: `wake` opens a morning and starts her cycle; `sleep` closes the day (the night cycle settles,
// the conversation is filed into history, a local persona grows, the diary is rewritten, the health log is slimmed)
// and wakes her into a new morning with a fresh pulse and worker. `grow` turns her traits into training pairs and
// hands them to the fine-tune.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "models/training.hpp"
#include "runtime/records.hpp"
#include "runtime/worker.hpp"

namespace orvanta {

class Ego;
class Living;

namespace day_cycle {

namespace asio = boost::asio;

inline constexpr std::string_view kSleepFailed = "Sleep failed unexpectedly.";

// `trained`: training pairs were generated and stored; `finetune` stays false in every payload (a completed
// fine-tune returns none).
struct GrowData {
    bool trained = false;
    bool finetune = false;
};
Json storage(const GrowData& data);
Json safe(const GrowData& data);

// What growing needs from the machine; tests replace both.
struct Growth {
    std::function<std::optional<double>()> gpu_memory;  // GPU memory in GB, none without a GPU
    models::FineTune fine_tune;
};
// The machine's own: its GPU probe and this build's fine-tune.
Growth machine_growth();

// How a night runs.
struct Night {
    Worker::Duration settle = Worker::kSettleLimit;  // how long the night cycle may run before it is stopped
    Growth growth = machine_growth();
};

// Moves her into the morning, starts her cycle on the current worker and records when she woke.
asio::awaitable<Outcome<>> wake(std::shared_ptr<Ego> ego, std::shared_ptr<Living> living);

// The whole night, ending awake in a new morning. Growth and diary failures are logged and never stop it; any other
// failure answers kSleepFailed, and she is still given a new pulse and woken so she does not refuse every message
// until a restart.
asio::awaitable<Outcome<>> sleep(std::shared_ptr<Ego> ego, std::shared_ptr<Living> living, Night night = {});

// Training pairs from her traits, stored as a batch, then the fine-tune of her engine model when her base has a
// fine-tunable source and the machine a GPU.
asio::awaitable<Outcome<GrowData>> grow(std::shared_ptr<Persona> persona, Growth growth = machine_growth());

// Files conversation.jsonl into history as one entry with a briefing line and empties it; returns the history file's
// name, or none when there was nothing to file. Lines found already filed (a night cut short after filing them, before
// the log was emptied) are not filed twice; only the lines that came after them are.
std::optional<std::string> file_conversation(std::string_view persona_id);

// Rewrites health.jsonl with every line lacking its "signals".
void slim_health_log(std::string_view persona_id);

}  // namespace day_cycle
}  // namespace orvanta
