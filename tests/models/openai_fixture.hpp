#pragma once
// What the OpenAI and xAI adapter tests share: a loop, a double on 127.0.0.1, every signal and log line, and the
// check that the key never shows in any of them nor in an error.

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
#include "support/http_double.hpp"
#include "support/openai_double.hpp"
#include "support/run_coro.hpp"

namespace orvanta::models {

inline constexpr const char* kKey = "sk-proj-Zq81SECRETkey7730";

enum class Fails { no, service, transport };

// What a call ended with.
struct Ending {
    Fails fails = Fails::no;
    std::string message;
};

class WireTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus::clear();
        bus::set_loop(&io);
        recorded.subscribe();
        logger::default_media([this](const logger::LogMessage& m) { logged.push_back(m); });
    }
    void TearDown() override {
        logger::default_media({});
        bus::clear();
        expect_key_hidden();
    }

    // Runs `call` on the loop and says how it ended; the error's message is kept for the key check.
    Ending ending_of(const std::function<void()>& call) {
        Ending ending;
        try {
            call();
        } catch (const TransportError& e) {
            ending = {Fails::transport, e.what()};
        } catch (const ServiceError& e) {
            ending = {Fails::service, e.what()};
        }
        errors.push_back(ending.message);
        return ending;
    }

    std::vector<Json> details_of(std::string_view title) const { return recorded.details_of(title); }

    std::vector<std::string> warnings() const {
        std::vector<std::string> titles;
        for (const logger::LogMessage& m : logged) {
            if (m.level == logger::Level::warning) {
                titles.push_back(m.title);
            }
        }
        return titles;
    }

    // The key travels in the Authorization header only: no signal, log line or error shows it.
    void expect_key_hidden() const {
        for (const SignalPtr& signal : recorded.signals()) {
            EXPECT_EQ(to_line(signal->details.storage()).find(kKey), std::string::npos) << signal->title;
        }
        for (const logger::LogMessage& m : logged) {
            EXPECT_EQ(to_line(m.context.storage()).find(kKey), std::string::npos) << m.title;
        }
        for (const std::string& message : errors) {
            EXPECT_EQ(message.find(kKey), std::string::npos) << message;
        }
    }

    asio::io_context io;
    testing::HttpDouble server;
    std::vector<std::string> handed_on;  // every chunk an adapter handed on, in order
    testing::BusRecorder recorded;
    std::vector<logger::LogMessage> logged;
    std::vector<std::string> errors;
};

// Parametrised cases print as their names.
template <typename Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// A one-message conversation.
inline Json user_says(const std::string& text) { return Json::array({Json{{"role", "user"}, {"content", text}}}); }

}  // namespace orvanta::models
