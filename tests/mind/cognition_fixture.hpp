#pragma once
// A served persona whose thinking model is the Ollama protocol double: a real worker, Living, memory and clock on a
// real loop, with the double scripted per cognitive function by the question it receives.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "home/home_fixture.hpp"
#include "home/paths.hpp"
#include "mind/clock.hpp"
#include "mind/cognition.hpp"
#include "mind/living.hpp"
#include "mind/memory.hpp"
#include "runtime/bus.hpp"
#include "runtime/worker.hpp"
#include "support/ollama_double.hpp"
#include "support/run_coro.hpp"

namespace orvanta::testing {

// What each function's question starts with; the double tells the calls apart by it.
inline constexpr const char* kRecognizes = "Live Your Recognize moment";
inline constexpr const char* kDecides = "Live Your Decide moment";
inline constexpr const char* kTeaches = "Teach them how to live";
inline constexpr const char* kInternalizes = "Live Your Learn moment";

class CognitionTest : public HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        bus::clear();
        bus::set_loop(&io);
        engine.set_models({"thinker"});
        persona = std::make_shared<Persona>(
            Persona{.name = "Ada", .thinking = Model{.name = "thinker", .url = engine.url()}});
        worker = Worker::create(io.get_executor());
        std::filesystem::create_directories(paths::home(persona->id));
        workspace = paths::workspace(persona->id);
        std::filesystem::create_directories(workspace);
        memory = std::make_shared<Memory>(persona);
        living = make_living(persona, worker, memory, cognition::functions());
        living->phase(Phase::DAY);
    }

    void TearDown() override {
        run_coro(io, worker->stop());
        bus::clear();
        HomeTest::TearDown();
    }

public:
    // The double answers requests holding `text` with `answer`, `times` times (every time when 0).
    void answer(std::string text, std::string reply, std::size_t times = 0) {
        OllamaRule rule{.contains = std::move(text), .reply = OllamaReply::text(std::move(reply))};
        if (times > 0) {
            rule.times = times;
        }
        engine.on(std::move(rule));
    }

    // Runs the clock as the worker's tick until the worker is idle; the failure the worker kept, if any.
    std::exception_ptr run_clock() {
        std::shared_ptr<Living> held = living;
        worker->run([held] { return clock::run(held); });
        io.restart();
        run_loop(io);
        return worker->error();
    }

    // Runs one cognitive function by itself and delivers its signals.
    Thought run(Cognition::Function Cognition::*function) {
        const Cognition::Function bound = cognition::functions().*function;
        return run_coro(io, bound(*living));
    }

    // The chat requests that carried `text`.
    std::vector<RecordedRequest> asked(const std::string& text) const {
        std::vector<RecordedRequest> found;
        for (const RecordedRequest& request : engine.requests("/api/chat")) {
            if (request.body.find(text) != std::string::npos) {
                found.push_back(request);
            }
        }
        return found;
    }

    std::vector<SignalPtr> felt(Kind kind, const std::string& title = "") const {
        std::vector<SignalPtr> found;
        for (const SignalPtr& signal : living->pulse->signals()) {
            if (signal->kind == kind && (title.empty() || signal->title == title)) {
                found.push_back(signal);
            }
        }
        return found;
    }

    // The branch of every Tock of `function`, in order ("" for none).
    std::vector<std::string> branches(const std::string& function) const {
        std::vector<std::string> found;
        for (const SignalPtr& signal : felt(Kind::Tock, function)) {
            const Value* branch = signal->details.find("branch");
            found.push_back(branch ? branch->json().get<std::string>() : "");
        }
        return found;
    }

    Json detail(const SignalPtr& signal, const std::string& key) const {
        const Value* value = signal->details.find(key);
        return value ? value->json() : Json();
    }

    MessagePtr said(const std::string& text) {
        auto message = std::make_shared<Message>(MessageFields{.content = text});
        memory->remember(message);
        return message;
    }

    template <typename T = Message>
    std::shared_ptr<T> message_at(std::size_t index) const {
        const auto messages = memory->messages();
        return index < messages.size() ? std::dynamic_pointer_cast<T>(messages[index]) : nullptr;
    }

    OllamaDouble engine;
    boost::asio::io_context io;
    std::shared_ptr<Persona> persona;
    std::shared_ptr<Worker> worker;
    std::shared_ptr<Memory> memory;
    std::shared_ptr<Living> living;
    std::filesystem::path workspace;
};

}  // namespace orvanta::testing
