// The persona's abilities, in catalogue order: the order of the generated
// declarations and of the persona's tool list. Every parameter has a default,
// so no declared field is required.

#include "mind/abilities.hpp"
#include "mind/perception.hpp"
#include "mind/record_keeping.hpp"
#include "mind/screen.hpp"

namespace orvanta::abilities {
namespace {

OperationDecl ability(std::string name, std::vector<ParamDecl> params) {
    for (ParamDecl& param : params) {
        param.has_default = true;
    }
    return OperationDecl{.module = "abilities", .name = std::move(name), .params = std::move(params), .returns = "str"};
}

}  // namespace

Registry builtin_abilities() {
    Registry table;
    table.add(ability("check_calendar", {{"date", "str"}}),
              "Look up scheduled events for a date (YYYY-MM-DD) or month (YYYY-MM).", check_calendar);
    table.add(ability("check_health", {{"count", "int"}}),
              "Read recent health-check entries \u2014 fault counts and failing providers. `count`: how many entries "
              "(default 5).",
              check_health);
    table.add(ability("listen_to", {{"source", "str"}, {"question", "str"}}),
              "Listen to a voice file and answer a question about it. `source`: path. `question`: what to answer "
              "(words, tone, feeling, background).",
              listen_to, [](const Persona& persona) { return persona.ear.has_value(); });
    table.add(ability("watch", {{"x", "int"}, {"y", "int"}, {"dx", "int"}, {"dy", "int"}, {"question", "str"}}),
              "Look at your screen. `question`: something specific to answer (omit for a default scene-scan). "
              "`x, y, dx, dy`: zoom to a region \u2014 (x, y) top-left corner, (dx, dy) size. Omit to capture the "
              "full screen.",
              watch);
    table.add(ability("locate", {{"target", "str"}}),
              "Find a visible element on screen. `target`: description. You get (x, y) center and cursor offset on the "
              "next cycle. Use the (x, y) with `screen` to act. If the action misses, call `locate` again.",
              locate);
    table.add(ability("look_at", {{"source", "str"}, {"question", "str"}}),
              "Look at an image file and answer a question about it. `source`: path. `question`: what to answer.",
              look_at);
    table.add(ability("peek_instruction", {{"intention", "str"}}),
              "Look at what one of your instructions holds without taking it on \u2014 pass its intention, and the "
              "body comes back for you to read.",
              peek_instruction);
    table.add(ability("recall_history", {{"date", "str"}}),
              "Pull past conversations and media from a given day (YYYY-MM-DD).", recall_history);
    table.add(ability("research_into", {{"source", "str"}, {"question", "str"}}),
              "Research a document and answer a question about it. `source`: path to a pdf, csv, json, txt, or md "
              "file. `question`: what to answer.",
              research_into);
    table.add(ability("save_destiny", {{"type", "str"}, {"trigger", "str"}, {"content", "str"}, {"recurrence", "str"}}),
              "Put something on your calendar for a future time, either you do it for yourself to be reminded on that "
              "time or the person asks you for it.type: reminder | schedule. trigger: YYYY-MM-DD HH:MM. recurrence: "
              "daily | weekly | monthly | hourly or empty. Today's items appear on your plate; due items arrive as "
              "'due for:' messages.",
              save_destiny);
    table.add(ability("screen", {{"action", "str"}, {"watch_for", "str"}, {.name = "kwargs", .variadic = true}}),
              "Drive your desktop one step at a time. Emit one object: `action` is the verb's name on its own (e.g. "
              "`mouse_click`), the verb's parameters are sibling fields beside it, and `watch_for` is a concrete "
              "question to answer after the action lands. `action` carries the name only \u2014 never fold the "
              "parameters into it as a call like `mouse_click(...)`.\n\n"
              "Shape: `{\"action\": \"<verb>\", <the verb's fields...>, \"watch_for\": \"<question>\"}`.\n\n"
              "Coordinates (`x`, `y`, `x_from`, `y_from`, `x_to`, `y_to`) are in the last screenshot's space, (0, 0) "
              "top-left. Use `tools.locate` first if you don't have the coordinate.\n\n"
              "Verbs and their fields:\n"
              "- `mouse_move` \u2014 `x`, `y`. Move cursor.\n"
              "- `mouse_click` \u2014 `x`, `y`; optional `button` (left/right/middle, default left), `count` (1 or 2, "
              "default 1). Click.\n"
              "- `mouse_drag` \u2014 `x_from`, `y_from`, `x_to`, `y_to`; optional `button`. Press, drag, release.\n"
              "- `mouse_press` \u2014 `x`, `y`; optional `button`. Press and hold; pair with `mouse_release`.\n"
              "- `mouse_release` \u2014 `x`, `y`; optional `button`. Release.\n"
              "- `mouse_scroll` \u2014 `x`, `y`, `dx`, `dy`. Scroll; +dy up, -dy down.\n"
              "- `keyboard_type` \u2014 `text`. Type at focus.\n"
              "- `keyboard_tap` \u2014 `key`. A single key name or a `+`-joined chord.\n"
              "- `keyboard_press` \u2014 `key`. Press and hold; pair with `keyboard_release`.\n"
              "- `keyboard_release` \u2014 `key`. Release.\n"
              "- `keyboard_submit` \u2014 `text`. Type then Enter.",
              screen);
    table.add(ability("search", {{"query", "str"}, {"question", "str"}, {"sources", "list"}}),
              "Research the web on a query and answer a question about it. `query`: what to search (or a URL to read "
              "directly). `question`: what to answer from the results. `sources`: which free sources to use \u2014 "
              "any of duck_duck_go, wikipedia, yahoo_finance; pick the ones that fit the query (a finance question "
              "wants yahoo_finance, a fact wants wikipedia). Defaults to duck_duck_go.",
              search);
    return table;
}

}  // namespace orvanta::abilities
