#include "mind/expression.hpp"

#include "runtime/bus.hpp"

namespace orvanta {

namespace {

template <typename... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};
template <typename... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

// The command's title and its details beyond the persona, as observers have always seen them.
std::pair<std::string, Details> announcement(const Expression& expression) {
    return std::visit(
        Overloaded{
            [](const Write& write) {
                return std::pair{std::string("Persona wants to write"), Details{{"text", write.text}}};
            },
            [](const Notify& notify) {
                return std::pair{std::string("Persona wants to notify"), Details{{"text", notify.text}}};
            },
            [](const Say& say) {
                return std::pair{std::string("Persona wants to say"), Details{{"text", say.text},
                                                                              {"character", say.character},
                                                                              {"tone", say.tone},
                                                                              {"feeling", say.feeling}}};
            },
            [](const Draw& draw) {
                return std::pair{std::string("Persona wants to draw"), Details{{"description", draw.description}}};
            },
            [](const Send& send) {
                return std::pair{std::string("Persona wants to send"),
                                 Details{{"path", send.path}, {"caption", send.caption}, {"type", send.type}}};
            },
        },
        expression);
}

}  // namespace

void express(Outlet& outlet, const std::shared_ptr<Persona>& persona, Expression expression, std::optional<bool> rest) {
    auto [title, fields] = announcement(expression);
    Details details{{"persona", persona}};
    for (const auto& [key, value] : fields) {
        details.set(key, value);
    }
    if (rest) {
        details.set("rest", *rest);
    }
    bus::dispatch(make_signal(Kind::Command, std::move(title), std::move(details)));
    outlet.express(std::move(expression));
}

void request_stop(Outlet& outlet, const std::shared_ptr<Persona>& persona) {
    bus::dispatch(make_signal(Kind::Command, "Persona requested stop", Details{{"persona", persona}}));
    outlet.stop();
}

void become_sick(Outlet& outlet, const std::shared_ptr<Persona>& persona, Json log_entry) {
    bus::dispatch(make_signal(Kind::Command, "Persona became sick",
                              Details{{"persona", persona}, {"log_entry", std::move(log_entry)}}));
    outlet.sick();
}

}  // namespace orvanta
