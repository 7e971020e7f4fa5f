// The persona's abilities, in catalogue order: the order of the generated
// declarations and of the persona's tool list. Every parameter has a default,
// so no declared field is required. The rows in comments are abilities whose
// operations do not exist yet; each takes its place here when it does.

#include "mind/abilities.hpp"
#include "mind/perception.hpp"
#include "mind/record_keeping.hpp"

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
    // watch          x: int, y: int, dx: int, dy: int, question: str
    // locate         target: str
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
    // screen         action: str, watch_for: str, and further named arguments (a variadic parameter)
    table.add(ability("search", {{"query", "str"}, {"question", "str"}, {"sources", "list"}}),
              "Research the web on a query and answer a question about it. `query`: what to search (or a URL to read "
              "directly). `question`: what to answer from the results. `sources`: which free sources to use \u2014 "
              "any of duck_duck_go, wikipedia, yahoo_finance; pick the ones that fit the query (a finance question "
              "wants yahoo_finance, a fact wants wikipedia). Defaults to duck_duck_go.",
              search);
    return table;
}

}  // namespace orvanta::abilities
