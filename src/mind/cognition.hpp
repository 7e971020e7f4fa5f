#pragma once
// The cognitive functions of a morning or day pass. Each reads the pieces of the Living it needs when it runs and
// yields a Thought for the clock: a list of capability items ({"tools.{name}": {arguments}}) to execute, or an empty
// list to go on with the next step.
//
//   realize    takes in what has landed in memory: clock-stamped prompts, and the senses' reports on media
//   recognize  names the moment (an intention), expresses itself, glances with an ability, or rests
//   learn      finds the procedure for the intention, or has the teacher write one and makes it the persona's own
//   decide     takes one step of the procedure: expression, tool and ability calls, self-care, or rest
//   reflect    closes the procedure the persona finished, first letting her rewrite a custom one she lived
//
// The functions of a night:
//
//   consolidate  distils the conversation into the long-term files and a handoff context, then archives it
//   archive      files every perceived medium of the archived conversations as a line of the gallery
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "mind/living.hpp"
#include "runtime/records.hpp"

namespace orvanta::cognition {

namespace asio = boost::asio;

asio::awaitable<Thought> realize(Living& living);
asio::awaitable<Thought> recognize(Living& living);
asio::awaitable<Thought> learn(Living& living);
asio::awaitable<Thought> decide(Living& living);
asio::awaitable<Thought> reflect(Living& living);
asio::awaitable<Thought> consolidate(Living& living);
asio::awaitable<Thought> archive(Living& living);

// The cognitive functions built so far, for a Living's mind.
Cognition functions();

// The declarations the functions send, for `persona` as she stands.
Action recognizing(const Persona& persona, bool intention_stands);
Action deciding(const Persona& persona);
Action lecturing();
Action internalizing();
Action refining();
Action consolidating();

// The instructions of a plan the persona wrote ({"instructions": "...", "required_tools": [...]}), trimmed, when it
// is one she may keep: its instructions are text, and it passes meanings::is_valid with the platform tools and her
// available abilities as the known names. An absent or null list of tools counts as empty.
std::optional<std::string> own_plan(const Json& answer, const Persona& persona);

// The conversation time of realize's prompts: "MM-DD HH:MM" in the machine's local zone.
std::string clock_line(TimePoint at);

}  // namespace orvanta::cognition
