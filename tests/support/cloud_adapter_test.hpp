#pragma once
// What the tests of a cloud provider adapter share: a loop, the provider's double on loopback, every signal and log
// line, and the check that the API key went nowhere but its own header.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "models/adapter.hpp"
#include "runtime/bus.hpp"
#include "runtime/logger.hpp"
#include "runtime/settings.hpp"
#include "runtime/text.hpp"
#include "support/bus_recorder.hpp"
#include "support/http_double.hpp"
#include "support/run_coro.hpp"
#include "support/scoped_env.hpp"

namespace orvanta::testing {

enum class Fails { no, service, transport };

// How a call ended, and the chunks it handed on.
struct Ending {
    Fails fails = Fails::no;
    std::string message;
    std::vector<std::string> chunks;
};

inline const char* fails_name(Fails fails) {
    switch (fails) {
        case Fails::no:
            return "no failure";
        case Fails::service:
            return "ServiceError";
        case Fails::transport:
            return "TransportError";
    }
    return "?";
}

// The two conversation calls of an adapter.
enum class Purpose { chat, json };

// One streamed conversation as a provider's double plays it, and what the adapter must make of it.
struct StreamCase {
    const char* name;
    Purpose purpose;
    std::function<Answer()> answer;
    std::vector<std::string> chunks;
    Fails fails;
    const char* message;
    Json report;  // members "Model Response" carries with these values
    Json usage;   // "Cloud Model Usage" without provider, model and key; null: none
};

class CloudAdapterTest : public ::testing::Test {
protected:
    // `key` is the API key of every call; `auth_header` the one header allowed to carry it.
    CloudAdapterTest(std::string key, std::string auth_header)
        : key_(std::move(key)), auth_header_(std::move(auth_header)) {}

    void SetUp() override {
        bus::clear();
        bus::set_loop(&io);
        recorded.subscribe();
        logger::default_media([this](const logger::LogMessage& message) { logged.push_back(message); });
    }

    void TearDown() override {
        expect_key_hidden();
        logger::default_media({});
        bus::clear();
    }

    // Runs `call`; a ServiceError or TransportError becomes the ending, its message kept for the key check.
    Ending ending_of(const std::function<void()>& call) {
        Ending ending;
        try {
            call();
        } catch (const models::TransportError& e) {
            ending = {Fails::transport, e.what(), {}};
        } catch (const models::ServiceError& e) {
            ending = {Fails::service, e.what(), {}};
        }
        errors.push_back(ending.message);
        return ending;
    }

    // Runs `task` on the loop, as `ending_of`.
    Ending run(asio::awaitable<void> task) {
        return ending_of([&] { run_coro(io, std::move(task)); });
    }

    // Runs a conversation call; every chunk must have been announced on the bus before it reaches the sink.
    Ending converse(const std::function<asio::awaitable<void>(models::ChunkSink)>& call, std::string_view label) {
        std::vector<std::string> chunks;
        const std::string announced = std::string(label) + " stream chunk received";
        models::ChunkSink sink = [&](std::string chunk) {
            const std::vector<Json> seen = recorded.details_of(announced);
            EXPECT_TRUE(!seen.empty() && seen.back() == Json({{"chunk", chunk}})) << "chunk handed on unannounced";
            chunks.push_back(std::move(chunk));
        };
        Ending ending = run(call(sink));
        ending.chunks = std::move(chunks);
        return ending;
    }

    // A conversation request for `model` to the double (or to `base_url`), with this fixture's key.
    models::ChatRequest chat_request(std::string model, Json messages, std::string base_url = "") const {
        return models::ChatRequest{.base_url = base_url.empty() ? server.url() : std::move(base_url),
                                   .api_key = key_,
                                   .model = std::move(model),
                                   .messages = std::move(messages),
                                   .tools = std::nullopt,
                                   .tool_choice = std::nullopt};
    }

    // Runs `adapter`'s conversation call for `purpose`, as `converse`.
    Ending converse_with(models::ProviderAdapter& adapter, Purpose purpose, models::ChatRequest request,
                         std::string_view label) {
        return converse(
            [&](models::ChunkSink sink) {
                return purpose == Purpose::chat ? adapter.chat(request, std::move(sink))
                                                : adapter.chat_json(request, std::move(sink));
            },
            label);
    }

    // Starts `call`, cancels it as a worker's nudge does once the first chunk is in, and expects it to end at once
    // with operation_aborted and to let its connection go.
    void expect_cancellation_closes(const std::function<asio::awaitable<void>(models::ChunkSink)>& call) {
        std::vector<std::string> chunks;
        asio::cancellation_signal cancel;
        std::exception_ptr failure;
        bool finished = false;
        asio::co_spawn(io, call([&chunks](std::string chunk) { chunks.push_back(std::move(chunk)); }),
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                           failure = e;
                           finished = true;
                       }));
        while (chunks.empty() && !finished) {
            io.run_one();
        }
        ASSERT_FALSE(chunks.empty()) << "the call ended before its first chunk";
        cancel.emit(asio::cancellation_type::terminal);
        io.restart();
        run_loop(io);
        ASSERT_TRUE(finished && failure);
        try {
            std::rethrow_exception(failure);
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), asio::error::operation_aborted);
        }
        EXPECT_TRUE(server.wait_for_close(0).has_value()) << "the service never saw the connection close";
    }

    // Runs `call` in a fresh process of this test program whose read timeout setting is one second (settings are read
    // once per process), against a service that never answers: it must end with TransportError, and soon.
    void expect_read_timeout(const std::function<asio::awaitable<void>()>& call) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                const ScopedEnv env("MODEL_READ_TIMEOUT", "1");
                if (settings().model_read_timeout != 1) {
                    std::fputs("the read timeout setting did not take\n", stderr);
                    std::_Exit(2);
                }
                const auto started = std::chrono::steady_clock::now();
                const Ending ending = run(call());
                const auto took = std::chrono::steady_clock::now() - started;
                std::fprintf(stderr, "%s: %s\n", fails_name(ending.fails), ending.message.c_str());
                std::_Exit(ending.fails == Fails::transport && took < std::chrono::seconds(10) ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }

    // How a streamed call of `c` ended and what it reported: the chunks, the failure, one "Model Response" with the
    // case's members, one chunk message per chunk, and "Cloud Model Usage" when the case has usage.
    void expect_stream(const Ending& ending, const StreamCase& c, std::string_view provider, std::string_view label,
                       std::string_view model) {
        EXPECT_EQ(ending.chunks, c.chunks);
        EXPECT_EQ(ending.fails, c.fails) << ending.message;
        EXPECT_EQ(ending.message, c.message == nullptr ? "" : c.message);

        const std::vector<Json> reports = details_of("Model Response");
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].at("provider"), provider);
        EXPECT_EQ(reports[0].at("model"), model);
        EXPECT_EQ(reports[0].at("http_status"), 200);
        EXPECT_EQ(reports[0].at("chunks"), c.chunks.size());
        for (const auto& [member, value] : c.report.items()) {
            EXPECT_EQ(reports[0].value(member, Json()), value) << member << " in " << to_line(reports[0]);
        }
        EXPECT_EQ(details_of(std::string(label) + " stream chunk received").size(), c.chunks.size());

        const std::vector<Json> usage = details_of("Cloud Model Usage");
        if (c.usage.is_null()) {
            EXPECT_TRUE(usage.empty());
        } else {
            ASSERT_EQ(usage.size(), 1u);
            Json expected{{"provider", provider}, {"model", model}, {"api_key", mask_sensitive(key_)}};
            expected.update(c.usage);
            EXPECT_EQ(usage[0], expected);
        }
    }

    // The details of every signal titled `title`, in order.
    std::vector<Json> details_of(std::string_view title) const { return recorded.details_of(title); }

    // The log lines titled `title`.
    std::vector<logger::LogMessage> logged_as(std::string_view title) const {
        std::vector<logger::LogMessage> found;
        for (const logger::LogMessage& message : logged) {
            if (message.title == title) {
                found.push_back(message);
            }
        }
        return found;
    }

    // The key is in no signal, log line, error message, URL or body, and in no header but its own.
    void expect_key_hidden() const {
        const auto hidden = [this](std::string_view text) { return text.find(key_) == std::string_view::npos; };
        for (const SignalPtr& signal : recorded.signals()) {
            EXPECT_TRUE(hidden(to_line(signal->details.storage()))) << "signal " << signal->title;
        }
        for (const logger::LogMessage& message : logged) {
            EXPECT_TRUE(hidden(to_line(message.context.storage()))) << "log line " << message.title;
        }
        for (const std::string& error : errors) {
            EXPECT_TRUE(hidden(error)) << "error " << error;
        }
        for (const RecordedRequest& request : server.requests()) {
            EXPECT_TRUE(hidden(request.target)) << request.target;
            EXPECT_TRUE(hidden(request.body)) << request.target;
            for (const auto& [name, value] : request.headers) {
                const bool own = lower(name) == lower(auth_header_);
                EXPECT_TRUE(own || hidden(value)) << "header " << name;
            }
        }
    }

    const std::string& key() const { return key_; }

    asio::io_context io;
    HttpDouble server;
    BusRecorder recorded;
    std::vector<logger::LogMessage> logged;
    std::vector<std::string> errors;  // the message of every error a call ended with, for the key check

private:
    static std::string lower(std::string_view text) {
        std::string out(text);
        for (char& c : out) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return out;
    }

    std::string key_;
    std::string auth_header_;
};

}  // namespace orvanta::testing
