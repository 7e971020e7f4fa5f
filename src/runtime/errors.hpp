#pragma once
// The error kinds that cross module boundaries. Each carries a human-readable
// message, which is also its text form (what()).

#include <optional>
#include <stdexcept>
#include <string>

#include "runtime/records.hpp"

namespace orvanta {

// The model service is unreachable or produced nothing usable; asking again does not help.
class EngineConnectionError : public std::runtime_error {
public:
    explicit EngineConnectionError(const std::string& message = "", std::optional<Model> model_ = std::nullopt,
                                   Json details_ = Json::object())
        : std::runtime_error(message), model(std::move(model_)), details(details_.is_null() ? Json::object() : details_) {}
    std::optional<Model> model;
    Json details;
};

// The model answered with the wrong structure; `raw` is its text.
class ModelError : public std::runtime_error {
public:
    explicit ModelError(const std::string& message = "", std::string raw_ = "")
        : std::runtime_error(message), raw(std::move(raw_)) {}
    std::string raw;
};

// A fault of the brain attributed to the thinking model.
class BrainException : public std::runtime_error {
public:
    explicit BrainException(const std::string& message = "", std::optional<Model> model_ = std::nullopt)
        : std::runtime_error(message), model(std::move(model_)) {}
    std::optional<Model> model;
};

// The model's output did not parse into the expected shape; `hint` is fed back to it word for word.
class ParseError : public BrainException {
public:
    ParseError(std::string hint_, Json raw_, std::optional<Model> model_ = std::nullopt)
        : BrainException(hint_, std::move(model_)), raw(std::move(raw_)), hint(std::move(hint_)) {}
    Json raw;
    std::string hint;
};

// Drop the current pass and start a new one at once.
class RestInterrupted : public std::runtime_error {
public:
    RestInterrupted() : std::runtime_error("rest interrupted") {}
};

// A request refused for a reason of a known kind; the message is meant for the person, word for word. Raised by
// request handlers (and what they call) to leave the answer to the one place that maps kinds to answers.
class Refused : public std::runtime_error {
public:
    Refused(Failure kind_, const std::string& message) : std::runtime_error(message), kind(kind_) {}
    Failure kind;
};

// The data of a successful outcome; an unsuccessful one (or one without data) is raised as Refused with its kind
// and message.
template <typename Data>
Data take(Outcome<Data> outcome) {
    if (!outcome.success || !outcome.data) {
        throw Refused(outcome.failure, outcome.message);
    }
    return std::move(*outcome.data);
}

// Raises an unsuccessful outcome as Refused with its kind and message.
template <typename Data>
void require(const Outcome<Data>& outcome) {
    if (!outcome.success) {
        throw Refused(outcome.failure, outcome.message);
    }
}

class UnsupportedOS : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SecretStorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IdentityError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace orvanta
