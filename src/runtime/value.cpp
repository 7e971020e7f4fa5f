#include "runtime/value.hpp"

namespace orvanta {

Value::Value(Json value, std::shared_ptr<const std::string> line) : json_(std::move(value)) {
    if (!holds_secret_key(json_)) {
        line_ = std::move(line);
    }
}

Details::Details(std::initializer_list<Entry> entries) {
    for (const auto& [key, value] : entries) {
        set(key, value);
    }
}

void Details::set(std::string key, Value value) {
    for (auto& entry : entries_) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

const Value* Details::find(std::string_view key) const {
    for (const auto& entry : entries_) {
        if (entry.first == key) {
            return &entry.second;
        }
    }
    return nullptr;
}

Json Details::storage() const {
    Json out = Json::object();
    for (const auto& [key, value] : entries_) {
        out[key] = value.storage();
    }
    return out;
}

Json Details::safe() const {
    Json out = Json::object();
    for (const auto& [key, value] : entries_) {
        out[key] = is_secret_key(key) && !value.is_record() ? Json(masked_secret(value.json())) : value.safe();
    }
    return out;
}

void Details::append_safe_line(std::string& out) const {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : entries_) {
        if (!first) {
            out += ", ";
        }
        first = false;
        append_quoted(out, key);
        out += ": ";
        if (value.is_record()) {
            append_line(out, value.safe());
        } else if (is_secret_key(key)) {
            append_quoted(out, masked_secret(value.json()));
        } else if (const std::string* line = value.safe_line()) {
            out += *line;
        } else {
            orvanta::append_safe_line(out, value.json());
        }
    }
    out += '}';
}

}  // namespace orvanta
