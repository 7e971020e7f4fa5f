#pragma once
// Values carried in signal details and log contexts: plain JSON, or a shared
// record whose identity matters (the persona served by an Agent). Records are
// written in their storage form to files and in their safe, masked form to
// logs, signals and the dashboard.

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "runtime/json_text.hpp"

namespace orvanta {

template <typename R>
concept Record = requires(const R& record) {
    { storage(record) } -> std::same_as<Json>;
    { safe(record) } -> std::same_as<Json>;
};

namespace detail {
// Outside Value so that the calls find the records' free functions, not Value's members.
template <typename R>
Json record_storage(const void* record) {
    return storage(*static_cast<const R*>(record));
}
template <typename R>
Json record_safe(const void* record) {
    return safe(*static_cast<const R*>(record));
}
}  // namespace detail

class Value {
public:
    Value() = default;

    template <typename T>
        requires(!std::same_as<std::decay_t<T>, Value> && std::is_constructible_v<Json, T &&>)
    Value(T&& value) : json_(std::forward<T>(value)) {}  // NOLINT: implicit by design

    template <Record R>
    Value(std::shared_ptr<R> record)  // NOLINT: implicit by design
        : record_(std::move(record)), ops_(&ops_for<std::remove_const_t<R>>) {}

    // A large value whose one-line text (`line`, as to_line writes it) was written anyway, to be sent elsewhere (a
    // model request): where the value is shown, that text is copied instead of written again. The text is kept only
    // when the safe form shows the value unchanged.
    Value(Json value, std::shared_ptr<const std::string> line);

    bool is_record() const { return ops_ != nullptr; }
    const Json& json() const { return json_; }
    // The one-line text of the safe form, when it was given; else null.
    const std::string* safe_line() const { return line_.get(); }

    // The record when this value holds one of type R, else null.
    template <typename R>
    std::shared_ptr<R> record() const {
        if (ops_ == nullptr || *ops_->type != typeid(std::remove_const_t<R>)) {
            return nullptr;
        }
        return std::static_pointer_cast<R>(std::const_pointer_cast<void>(record_));
    }

    Json storage() const { return ops_ ? ops_->storage(record_.get()) : json_; }
    Json safe() const { return ops_ ? ops_->safe(record_.get()) : orvanta::safe(json_); }

private:
    struct Ops {
        const std::type_info* type;
        Json (*storage)(const void*);
        Json (*safe)(const void*);
    };
    template <typename R>
    static constexpr Ops ops_for{&typeid(R), &detail::record_storage<R>, &detail::record_safe<R>};

    Json json_;
    std::shared_ptr<const std::string> line_;
    std::shared_ptr<const void> record_;
    const Ops* ops_ = nullptr;
};

// An ordered map from text to Value: the details of a signal, the context of a log message.
class Details {
public:
    using Entry = std::pair<std::string, Value>;

    Details() = default;
    Details(std::initializer_list<Entry> entries);

    // Replaces the value under `key`, or appends it at the end.
    void set(std::string key, Value value);
    const Value* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // The record of type R under `key`, or null.
    template <typename R>
    std::shared_ptr<R> record(std::string_view key) const {
        const Value* value = find(key);
        return value ? value->record<R>() : nullptr;
    }

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

    Json storage() const;
    Json safe() const;
    // append_line(out, safe()), without building the masked copy of every value.
    void append_safe_line(std::string& out) const;

private:
    std::vector<Entry> entries_;
};

}  // namespace orvanta
