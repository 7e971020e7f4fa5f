#pragma once
// A meaning: a procedure for a kind of moment, named by its intention.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

struct Meaning {
    std::string name;       // the stem: a built-in identifier or a custom meaning's file id
    std::string intention;  // the plain sentence naming the moment
    std::string path;       // the procedure body the persona follows
};

// Meanings by stem, in the order they were added.
class Catalogue {
public:
    const Meaning* find(std::string_view stem) const {
        const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Meaning& m) { return m.name == stem; });
        return found == entries_.end() ? nullptr : &*found;
    }
    // Adds `meaning` under `stem`, replacing one of the same stem in place.
    void set(std::string stem, Meaning meaning) {
        meaning.name = std::move(stem);
        for (auto& entry : entries_) {
            if (entry.name == meaning.name) {
                entry = std::move(meaning);
                return;
            }
        }
        entries_.push_back(std::move(meaning));
    }
    void erase(std::string_view stem) {
        std::erase_if(entries_, [&](const Meaning& m) { return m.name == stem; });
    }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::vector<Meaning> entries_;
};

}  // namespace orvanta
