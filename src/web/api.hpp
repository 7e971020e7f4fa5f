#pragma once
// The dashboard's JSON API: provider defaults, the persona list, creating, starting, stopping, restarting and
// deleting personas, talking to a served persona (text, files, voice), her media and her conversation log. Routes only
// validate, call the business operations and the manager, and shape the answers.
#include <memory>

#include "runtime/json_text.hpp"
#include "runtime/records.hpp"

namespace orvanta::agents {
class Manager;
}

namespace orvanta::web {

class ConnectionManager;
class Router;

// The persona as every list shows her; `running` when the manager serves her. No credential appears.
Json persona_view(const Persona& persona, bool running);

void add_api_routes(Router& router, agents::Manager& manager);

// /ws/system and /ws/{persona_id}; a persona's socket gets her chat frames when she is served on the web channel.
void add_socket_routes(Router& router, std::shared_ptr<ConnectionManager> live, agents::Manager& manager);

}  // namespace orvanta::web
