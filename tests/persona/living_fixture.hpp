#pragma once
// A persona with a home and a record on disk, her Living on a real worker, and an outlet that records what she
// expresses: the ground for the heartbeat, routine and day-cycle tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "home/paths.hpp"
#include "mind/expression.hpp"
#include "mind/living.hpp"
#include "mind/memory.hpp"
#include "persona/persona_fixture.hpp"
#include "persona/records.hpp"
#include "runtime/loop.hpp"
#include "runtime/worker.hpp"

namespace orvanta::testing {

// What she wrote and whether she was handed over as sick.
class RecordingOutlet : public Outlet {
public:
    void express(Expression expression) override {
        if (const Write* write = std::get_if<Write>(&expression)) {
            written.push_back(write->text);
        }
    }
    void typing() override {}
    void stop() override {}
    void sick() override { ++sick_calls; }

    std::vector<std::string> written;
    int sick_calls = 0;
};

class LivingTest : public PersonaTest {
public:
    void SetUp() override {
        PersonaTest::SetUp();
        persona = std::make_shared<Persona>(Persona{.name = "Ada", .thinking = Model{.name = "llama3"}});
        fs::create_directories(paths::home(persona->id));
        save_record();
        living = make_living(persona, Worker::create(io.get_executor()),
                             std::make_shared<Memory>(persona, Catalogue{}, Catalogue{}), cognition());
        living->outlet = outlet;
        living->phase(Phase::DAY);
    }

    void TearDown() override {
        run_coro(io, living->pulse->worker()->stop());
        living->pulse->dispose();
        PersonaTest::TearDown();
    }

    // The cognitive functions her mind is built from; none by default, so every step yields "nothing to do".
    virtual Cognition cognition() { return {}; }

    void save_record() { paths::save_as_json(persona->id, paths::persona_identity(persona->id), *persona); }

    Persona stored_record() const {
        return persona::persona_from_json(paths::read_json(paths::persona_identity(persona->id)));
    }

    // Puts `signal` on the bus and lets it reach her felt stream.
    void feel(SignalPtr signal) {
        io.restart();  // the bus hands nothing to a stopped loop
        bus::dispatch(std::move(signal));
        run_loop(io);
    }

    // Runs everything scheduled so far, signal deliveries included.
    void deliver() {
        io.restart();
        run_loop(io);
    }

    std::shared_ptr<Persona> persona;
    std::shared_ptr<Living> living;
    std::shared_ptr<RecordingOutlet> outlet = std::make_shared<RecordingOutlet>();
};

}  // namespace orvanta::testing
