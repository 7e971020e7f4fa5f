#include "runtime/value.hpp"

namespace orvanta {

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
        out[key] = key == "token" && !value.is_record() ? Json(value.json().is_null() ? "" : "***") : value.safe();
    }
    return out;
}

}  // namespace orvanta
