// Monitor geometry from what xrandr and kscreen-doctor print, and the choices made over it: the default monitor and
// the size of the whole desktop. Pure functions of text, so every odd answer can be tried without the programs.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <utility>

#include "platform/screen_capture.hpp"

namespace orvanta::os {
namespace {

int whole_number(std::string_view digits) {
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        throw std::out_of_range("not a whole number in range");
    }
    return value;
}

// A JSON number as an int, truncated toward zero; none for anything else or out of range.
std::optional<int> json_int(const nlohmann::json& value) {
    if (!value.is_number()) {
        return std::nullopt;
    }
    const double number = value.get<double>();
    if (!std::isfinite(number) || number <= static_cast<double>(INT_MIN) - 1 ||
        number >= static_cast<double>(INT_MAX) + 1) {
        return std::nullopt;
    }
    return static_cast<int>(number);
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A {"width", "height"} object with both numbers present.
std::optional<std::pair<double, double>> json_size(const nlohmann::json* value) {
    const nlohmann::json* width = value ? member(*value, "width") : nullptr;
    const nlohmann::json* height = value ? member(*value, "height") : nullptr;
    if (width == nullptr || height == nullptr || !width->is_number() || !height->is_number()) {
        return std::nullopt;
    }
    return std::pair{width->get<double>(), height->get<double>()};
}

// Mode ids are text in kscreen-doctor's output; compared by their text, so a number and its text form match too.
std::string id_text(const nlohmann::json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

}  // namespace

namespace detail {

std::vector<LinuxOutput> parse_xrandr(std::string_view text) {
    static const std::regex line_pattern(R"(^(\S+)\s+connected\s+(primary\s+)?(\d+)x(\d+)\+(\d+)\+(\d+))");
    std::vector<LinuxOutput> outputs;
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string line(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        std::smatch match;
        if (!std::regex_search(line, match, line_pattern)) {
            continue;
        }
        try {
            LinuxOutput output{.name = match[1].str(),
                               .primary = match[2].matched,
                               .width = whole_number(match[3].str()),
                               .height = whole_number(match[4].str()),
                               .left = whole_number(match[5].str()),
                               .top = whole_number(match[6].str())};
            // An output without an area holds nothing to capture or point at.
            if (output.width > 0 && output.height > 0) {
                outputs.push_back(std::move(output));
            }
        } catch (const std::out_of_range&) {
            // A size or position past any real display: not an output we can use.
        }
    }
    return outputs;
}

std::vector<LinuxOutput> parse_kscreen(std::string_view text) {
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& failure) {
        throw std::runtime_error(fmt::format("kscreen-doctor gave no JSON: {}", failure.what()));
    }
    const nlohmann::json* entries = member(root, "outputs");
    if (entries == nullptr || !entries->is_array()) {
        return {};
    }
    std::vector<LinuxOutput> outputs;
    for (const nlohmann::json& entry : *entries) {
        const nlohmann::json* enabled = member(entry, "enabled");
        if (enabled == nullptr || !enabled->is_boolean() || !enabled->get<bool>()) {
            continue;
        }
        std::optional<std::pair<double, double>> size = json_size(member(entry, "currentModeSize"));
        const nlohmann::json* current = member(entry, "currentModeId");
        const nlohmann::json* modes = member(entry, "modes");
        if (!size && current != nullptr && modes != nullptr && modes->is_array()) {
            for (const nlohmann::json& mode : *modes) {
                const nlohmann::json* id = member(mode, "id");
                if (id != nullptr && id_text(*id) == id_text(*current)) {
                    size = json_size(member(mode, "size"));
                    break;
                }
            }
        }
        if (!size) {
            continue;
        }
        double scale = 1.0;
        if (const nlohmann::json* value = member(entry, "scale"); value != nullptr && value->is_number()) {
            scale = value->get<double>();
        }
        if (!std::isfinite(scale) || scale <= 0.0) {
            scale = 1.0;
        }
        const std::optional<int> width = json_int(size->first / scale);
        const std::optional<int> height = json_int(size->second / scale);
        if (!width || !height || *width < 1 || *height < 1) {
            continue;
        }
        LinuxOutput output{.width = *width, .height = *height, .scale = scale};
        if (const nlohmann::json* name = member(entry, "name"); name != nullptr && name->is_string()) {
            output.name = name->get<std::string>();
        }
        if (const nlohmann::json* primary = member(entry, "primary"); primary != nullptr && primary->is_boolean()) {
            output.primary = primary->get<bool>();
        }
        if (const nlohmann::json* priority = member(entry, "priority"); priority != nullptr && priority->is_number()) {
            output.priority = priority->get<double>();
        }
        if (const nlohmann::json* pos = member(entry, "pos"); pos != nullptr) {
            const nlohmann::json* x = member(*pos, "x");
            const nlohmann::json* y = member(*pos, "y");
            output.left = x ? json_int(*x).value_or(0) : 0;
            output.top = y ? json_int(*y).value_or(0) : 0;
        }
        outputs.push_back(std::move(output));
    }
    return outputs;
}

std::optional<Rect> default_monitor_of(std::vector<LinuxOutput> outputs) {
    if (outputs.empty()) {
        return std::nullopt;
    }
    std::stable_sort(outputs.begin(), outputs.end(), [](const LinuxOutput& a, const LinuxOutput& b) {
        if (a.primary != b.primary) {
            return a.primary;
        }
        return a.priority.value_or(999) < b.priority.value_or(999);
    });
    const LinuxOutput& first = outputs.front();
    return Rect{first.left, first.top, first.width, first.height};
}

std::optional<imaging::Size> desktop_size(const std::vector<LinuxOutput>& outputs) {
    if (outputs.empty()) {
        return std::nullopt;
    }
    std::int64_t right = 0;
    std::int64_t bottom = 0;
    for (const LinuxOutput& output : outputs) {
        right = std::max(right, std::int64_t{output.left} + output.width);
        bottom = std::max(bottom, std::int64_t{output.top} + output.height);
    }
    if (right < 1 || bottom < 1 || right > INT_MAX || bottom > INT_MAX) {
        return std::nullopt;
    }
    return imaging::Size{static_cast<int>(right), static_cast<int>(bottom)};
}

}  // namespace detail

}  // namespace orvanta::os
