#pragma once
// The persona's heartbeat: once a minute her health is checked (what she felt in the last minute goes to
// health.jsonl; a failing thinking model or output that keeps failing to parse takes her out of service; organs
// whose provider fails are switched off; a worker that died of an unexpected error is restarted; reminders that came
// due are delivered), then the routines due since the previous heartbeat fire.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "persona/routines.hpp"
#include "runtime/json_text.hpp"
#include "runtime/records.hpp"
#include "runtime/time.hpp"

namespace orvanta {

class Ego;
class Living;

namespace health {

namespace asio = boost::asio;

// How far back a check looks for faults.
inline constexpr std::chrono::seconds kFaultWindow{60};
// Parse faults since the phase began that make her sick.
inline constexpr std::size_t kParseFaultLimit = 3;

struct HealthCheckData {
    std::shared_ptr<Persona> persona;
    Json log_entry;
};
Json storage(const HealthCheckData& data);
Json safe(const HealthCheckData& data);

// One check at `now`. Errors while writing the health line or the record propagate; later failures end the check
// with a failed Outcome carrying the line already written.
asio::awaitable<Outcome<HealthCheckData>> health_check(std::shared_ptr<Ego> ego, std::shared_ptr<Living> living,
                                                       TimePoint now);

// The health check at `beat.now`, then the routines due since `beat.since` (`sleep` is what the sleep routine starts).
// Failures of either propagate to the caller, who logs them; the next heartbeat tries again.
asio::awaitable<Outcome<>> heartbeat(std::shared_ptr<Ego> ego, std::shared_ptr<Living> living,
                                     routines::SleepFunction sleep, routines::Beat beat);

}  // namespace health
}  // namespace orvanta
