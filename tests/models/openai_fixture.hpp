#pragma once
// What the OpenAI and xAI adapter tests share beyond every cloud adapter's fixture: their key, the warnings logged,
// the chunks handed on.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "models/adapter.hpp"
#include "runtime/bus.hpp"
#include "runtime/logger.hpp"
#include "runtime/text.hpp"
#include "support/bus_recorder.hpp"
#include "support/cloud_adapter_test.hpp"
#include "support/http_double.hpp"
#include "support/openai_double.hpp"
#include "support/run_coro.hpp"

namespace orvanta::models {

inline constexpr const char* kKey = "sk-proj-Zq81SECRETkey7730";

using testing::Ending;
using testing::Fails;

// The cloud adapter fixture with the key in the Authorization header, as both services take it.
class WireTest : public testing::CloudAdapterTest {
protected:
    WireTest() : CloudAdapterTest(kKey, "Authorization") {}

    std::vector<std::string> warnings() const {
        std::vector<std::string> titles;
        for (const logger::LogMessage& m : logged) {
            if (m.level == logger::Level::warning) {
                titles.push_back(m.title);
            }
        }
        return titles;
    }

    std::vector<std::string> handed_on;  // every chunk an adapter handed on, in order
};

// Parametrised cases print as their names.
template <typename Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// A one-message conversation.
inline Json user_says(const std::string& text) { return Json::array({Json{{"role", "user"}, {"content", text}}}); }

}  // namespace orvanta::models
