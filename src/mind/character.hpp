#pragma once
// The character texts: how every model the persona uses learns who she is.
// The Ego's identity is four prompt blocks (her self, her knowledge of the
// person, her instructions, today's plan); each organ voice carries one
// framing text as its single system prompt. Every text is rebuilt from the
// persona record and her home's files on each call; only EgoIdentity caches.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mind/meaning.hpp"
#include "runtime/records.hpp"
#include "runtime/time.hpp"

namespace orvanta::character {

// One entry of the persona's tool list: a platform tool or an ability.
struct Capability {
    std::string name;                                         // without "tools."
    std::vector<std::pair<std::string, std::string>> params;  // name → type name ("str", "int", ...), in order
    std::string instruction;
};

// The entries of registered tools or abilities (anything with a name, params
// and an instruction), in the given order.
template <typename Entry>
std::vector<Capability> capabilities_of(const std::vector<Entry>& entries) {
    std::vector<Capability> listed;
    listed.reserve(entries.size());
    for (const Entry& entry : entries) {
        listed.push_back(Capability{.name = entry.name,
                                    .params = {entry.params.begin(), entry.params.end()},
                                    .instruction = entry.instruction});
    }
    return listed;
}

std::string identity(const Persona& persona);
// The same for every persona; ends with two line breaks.
std::string awareness();
// "# Tools" and one line per platform tool, then per available ability.
std::string capabilities(const std::vector<Capability>& tools, const std::vector<Capability>& abilities);
// "# Instructions": the intentions of both catalogues, verbatim, in catalogue order.
std::string meanings(const Catalogue& builtin, const Catalogue& custom);
// The same over the installed built-in meanings and the persona's custom ones, read afresh.
std::string meanings(const Persona& persona);
// "# What You Know": the persona's files about the person and herself, and her permissions.
std::string substrate(const Persona& persona);

// The organ voices' framings, one system prompt each.
std::string as_teacher(const Persona& persona);
std::string as_eye(const Persona& persona);
std::string as_artist(const Persona& persona);
std::string as_mouth(const Persona& persona);
std::string as_ear(const Persona& persona);
std::string as_researcher(const Persona& persona);

// What the Ego's identity needs beyond the persona record and her home.
struct Surroundings {
    std::vector<Capability> tools;      // the registered platform tools, in registry order
    std::vector<Capability> abilities;  // the abilities available to this persona, in registry order
    std::optional<std::string> system;  // "linux", "mac", "windows", or none for any other system
    bool desktop = false;               // desktop input can be delivered right now
    TimePoint at = now();               // the moment whose local date picks today's plan
};

// Surroundings of this process at this moment: the tool registry, the running
// system and the clock, with the caller's abilities and desktop availability.
Surroundings surroundings(std::vector<Capability> abilities, bool desktop);

// The Ego's four prompt blocks: system (identity, awareness, capabilities and
// environment; the cache point), system (substrate), system (meanings) and
// user (today's schedule, possibly empty).
std::vector<Prompt> ego_identity(const Persona& persona, const Surroundings& surroundings);

// The Ego's identity, composed on first read and then returned unchanged, so
// the prompt prefix stays byte-identical from beat to beat while the persona's
// files change; `transform` drops it and the next read composes it anew.
class EgoIdentity {
public:
    // `surroundings` is asked once per composition.
    EgoIdentity(std::shared_ptr<const Persona> persona, std::function<Surroundings()> surroundings);

    // Valid until the next transform.
    const std::vector<Prompt>& blocks();
    void transform() { blocks_.reset(); }

private:
    std::shared_ptr<const Persona> persona_;
    std::function<Surroundings()> surroundings_;
    std::optional<std::vector<Prompt>> blocks_;
};

}  // namespace orvanta::character
