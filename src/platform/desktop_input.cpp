#include "platform/desktop_input.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/desktop_system.hpp"
#include "runtime/text.hpp"
#include "runtime/utf8.hpp"

namespace orvanta::desktop {

namespace {

// Enough for any real multiple click; a larger count would hold the input devices for as long as it lasts.
constexpr int kMaxClicks = 10;

enum class Kind { whole_number, text };

struct Param {
    std::string_view name;
    Kind kind;
    Json fallback;  // null: the caller must give it
};

// The verb's arguments, bound and checked against its parameters.
class Args {
public:
    Args(std::string_view verb, const std::vector<Param>& params, const Json& given);

    int number(std::string_view name) const { return values_.at(std::string(name)).get<int>(); }
    const std::string& text(std::string_view name) const {
        return values_.at(std::string(name)).get_ref<const std::string&>();
    }
    Point point(std::string_view x, std::string_view y) const { return {number(x), number(y)}; }

private:
    std::map<std::string, Json, std::less<>> values_;
};

// The integral value of a JSON number that holds a whole number within int's range.
std::optional<int> whole_number(const Json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto number = value.get<std::uint64_t>();
            return number <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                       ? std::optional<int>(static_cast<int>(number))
                       : std::nullopt;
        }
        const auto number = value.get<std::int64_t>();
        return number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max()
                   ? std::optional<int>(static_cast<int>(number))
                   : std::nullopt;
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isfinite(number) && std::trunc(number) == number && number >= std::numeric_limits<int>::min() &&
            number <= std::numeric_limits<int>::max()) {
            return static_cast<int>(number);
        }
    }
    return std::nullopt;
}

std::string parameter_list(const std::vector<Param>& params) {
    std::string names;
    for (const auto& param : params) {
        names += names.empty() ? "" : ", ";
        names += param.name;
    }
    return names;
}

Args::Args(std::string_view verb, const std::vector<Param>& params, const Json& given) {
    if (!given.is_null() && !given.is_object()) {
        throw std::invalid_argument(fmt::format("{} takes named arguments ({})", verb, parameter_list(params)));
    }
    if (given.is_object()) {
        for (const auto& [name, value] : given.items()) {
            const Param* param = nullptr;
            for (const auto& candidate : params) {
                if (candidate.name == name) {
                    param = &candidate;
                }
            }
            if (param == nullptr) {
                throw std::invalid_argument(
                    fmt::format("{} takes no argument '{}'; it takes {}", verb, name, parameter_list(params)));
            }
            if (param->kind == Kind::whole_number) {
                const auto number = whole_number(value);
                if (!number) {
                    throw std::invalid_argument(fmt::format("{}: '{}' must be a whole number", verb, name));
                }
                values_[name] = *number;
            } else {
                if (!value.is_string()) {
                    throw std::invalid_argument(fmt::format("{}: '{}' must be text", verb, name));
                }
                values_[name] = value;
            }
        }
    }
    for (const auto& param : params) {
        if (values_.contains(param.name)) {
            continue;
        }
        if (param.fallback.is_null()) {
            throw std::invalid_argument(fmt::format("{} needs '{}'", verb, param.name));
        }
        values_[std::string(param.name)] = param.fallback;
    }
}

// The button as written, trimmed and lower-cased; empty means left.
system::Button button_of(std::string_view written) {
    const std::string name = lower(trim(written));
    if (name.empty() || name == "left") {
        return system::Button::left;
    }
    if (name == "right") {
        return system::Button::right;
    }
    if (name == "middle") {
        return system::Button::middle;
    }
    throw std::invalid_argument(fmt::format("unknown mouse button: '{}'; expected left, right, or middle", written));
}

// One key name: the whole trimmed text.
std::string single_key(std::string_view written) {
    const std::string_view key = trim(written);
    if (key.empty()) {
        throw std::invalid_argument("empty key");
    }
    return std::string(key);
}

// The parts of a "+"-joined chord, trimmed, empty ones dropped.
std::vector<std::string> chord_keys(std::string_view written) {
    std::vector<std::string> keys;
    std::size_t begin = 0;
    while (begin <= written.size()) {
        std::size_t end = written.find('+', begin);
        if (end == std::string_view::npos) {
            end = written.size();
        }
        if (const std::string_view part = trim(written.substr(begin, end - begin)); !part.empty()) {
            keys.emplace_back(part);
        }
        begin = end + 1;
    }
    if (keys.empty()) {
        throw std::invalid_argument("empty key");
    }
    return keys;
}

std::string point_text(Point at) { return fmt::format("({}, {})", at.x, at.y); }

std::string mouse_move(const Args& args) {
    const Point at = args.point("x", "y");
    system::move(at);
    return "moved to " + point_text(at);
}

std::string mouse_click(const Args& args) {
    const Point at = args.point("x", "y");
    const std::string& written = args.text("button");
    const system::Button button = button_of(written);
    const int count = args.number("count");
    if (count < 1 || count > kMaxClicks) {
        throw std::invalid_argument(fmt::format("mouse_click: count must be from 1 to {}", kMaxClicks));
    }
    system::click(at, button, count);
    return fmt::format("{} click x{} at {}", written, count, point_text(at));
}

std::string mouse_drag(const Args& args) {
    const Point from = args.point("x_from", "y_from");
    const Point to = args.point("x_to", "y_to");
    const std::string& written = args.text("button");
    system::drag(from, to, button_of(written));
    return fmt::format("dragged {} \xE2\x86\x92 {} with {}", point_text(from), point_text(to), written);
}

std::string mouse_press(const Args& args) {
    const Point at = args.point("x", "y");
    const std::string& written = args.text("button");
    system::press(at, button_of(written));
    return fmt::format("{} button down at {}", written, point_text(at));
}

std::string mouse_release(const Args& args) {
    const Point at = args.point("x", "y");
    const std::string& written = args.text("button");
    system::release(at, button_of(written));
    return fmt::format("{} button up at {}", written, point_text(at));
}

std::string mouse_scroll(const Args& args) {
    const Point at = args.point("x", "y");
    const int dx = args.number("dx");
    const int dy = args.number("dy");
    system::scroll(at, dx, dy);
    return fmt::format("scrolled ({}, {}) at {}", dx, dy, point_text(at));
}

std::string keyboard_type(const Args& args) {
    const std::string& text = args.text("text");
    system::type(text);
    return fmt::format("typed {} chars", code_point_count(text));
}

std::string keyboard_tap(const Args& args) {
    const std::string& written = args.text("key");
    system::tap(chord_keys(written));
    return "tapped " + written;
}

std::string keyboard_press(const Args& args) {
    const std::string& written = args.text("key");
    system::key_down(single_key(written));
    return written + " down";
}

std::string keyboard_release(const Args& args) {
    const std::string& written = args.text("key");
    system::key_up(single_key(written));
    return written + " up";
}

std::string keyboard_submit(const Args& args) {
    const std::string& text = args.text("text");
    system::type(text);
    system::tap({"enter"});
    return fmt::format("submitted {} chars", code_point_count(text));
}

struct Verb {
    std::string_view name;
    std::vector<Param> params;
    std::string (*run)(const Args&);
};

const std::vector<Verb>& verbs() {
    const Param x{"x", Kind::whole_number, {}};
    const Param y{"y", Kind::whole_number, {}};
    const Param button{"button", Kind::text, "left"};
    const Param key{"key", Kind::text, {}};
    const Param text{"text", Kind::text, {}};
    static const std::vector<Verb> table{
        {"mouse_move", {x, y}, mouse_move},
        {"mouse_click", {x, y, button, {"count", Kind::whole_number, 1}}, mouse_click},
        {"mouse_drag",
         {{"x_from", Kind::whole_number, {}},
          {"y_from", Kind::whole_number, {}},
          {"x_to", Kind::whole_number, {}},
          {"y_to", Kind::whole_number, {}},
          button},
         mouse_drag},
        {"mouse_press", {x, y, button}, mouse_press},
        {"mouse_release", {x, y, button}, mouse_release},
        {"mouse_scroll", {x, y, {"dx", Kind::whole_number, 0}, {"dy", Kind::whole_number, 0}}, mouse_scroll},
        {"keyboard_type", {text}, keyboard_type},
        {"keyboard_tap", {key}, keyboard_tap},
        {"keyboard_press", {key}, keyboard_press},
        {"keyboard_release", {key}, keyboard_release},
        {"keyboard_submit", {text}, keyboard_submit},
    };
    return table;
}

}  // namespace

std::string perform(std::string_view verb, const Json& args) {
    for (const auto& known : verbs()) {
        if (known.name == verb) {
            const Args bound(verb, known.params, args);
            // One verb at a time, so that the reports of two verbs never interleave on a device.
            static std::mutex one_at_a_time;
            const std::scoped_lock lock(one_at_a_time);
            return known.run(bound);
        }
    }
    throw std::invalid_argument(fmt::format("unknown input verb: {}", verb));
}

Point locate_cursor() { return system::cursor(); }

bool available() { return system::can_deliver(); }

}  // namespace orvanta::desktop

#if !defined(__linux__) && !defined(__APPLE__) && !defined(_WIN32)

// Systems without an input facility: every verb refuses.
namespace orvanta::desktop::system {

namespace {
[[noreturn]] void unsupported(std::string_view what) {
    throw std::runtime_error(fmt::format("{} not supported on this OS", what));
}
}  // namespace

void move(Point) { unsupported("mouse_move"); }
void click(Point, Button, int) { unsupported("mouse_click"); }
void drag(Point, Point, Button) { unsupported("mouse_drag"); }
void press(Point, Button) { unsupported("mouse_press"); }
void release(Point, Button) { unsupported("mouse_release"); }
void scroll(Point, int, int) { unsupported("mouse_scroll"); }
void type(std::string_view) { unsupported("keyboard_type"); }
void tap(const std::vector<std::string>&) { unsupported("keyboard_tap"); }
void key_down(std::string_view) { unsupported("keyboard_press"); }
void key_up(std::string_view) { unsupported("keyboard_release"); }
Point cursor() { unsupported("locate_cursor"); }
bool can_deliver() { return false; }

}  // namespace orvanta::desktop::system

#endif
