#pragma once
// Records the signals the bus delivers, in order, for a test to inspect.

#include <string>
#include <string_view>
#include <vector>

#include "runtime/bus.hpp"
#include "runtime/json_text.hpp"

namespace orvanta::testing {

class BusRecorder {
public:
    BusRecorder() = default;
    BusRecorder(const BusRecorder&) = delete;
    BusRecorder& operator=(const BusRecorder&) = delete;

    // Subscribes to the signals of `kinds` (and the kinds below them); bus::clear() ends the subscription.
    void subscribe(Kinds kinds = {Kind::Signal}) {
        bus::subscribe(make_handler(kinds, [this](const SignalPtr& signal) { signals_.push_back(signal); }));
    }

    // What was recorded so far; a test may clear it to look at what comes next.
    std::vector<SignalPtr>& signals() { return signals_; }
    const std::vector<SignalPtr>& signals() const { return signals_; }

    std::vector<std::string> titles() const {
        std::vector<std::string> listed;
        for (const SignalPtr& signal : signals_) {
            listed.push_back(signal->title);
        }
        return listed;
    }

    // The signals with this title, in order.
    std::vector<SignalPtr> titled(std::string_view title) const {
        std::vector<SignalPtr> found;
        for (const SignalPtr& signal : signals_) {
            if (signal->title == title) {
                found.push_back(signal);
            }
        }
        return found;
    }

    // The storage form of the details of every signal with this title, in order.
    std::vector<Json> details_of(std::string_view title) const {
        std::vector<Json> found;
        for (const SignalPtr& signal : titled(title)) {
            found.push_back(signal->details.storage());
        }
        return found;
    }

private:
    std::vector<SignalPtr> signals_;
};

}  // namespace orvanta::testing
