#include "runtime/bus.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "runtime/loop.hpp"
#include "runtime/records.hpp"
#include "support/run_coro.hpp"

namespace orvanta {
namespace {

using testing::run_coro;

class Bus : public ::testing::Test {
protected:
    void SetUp() override { bus::clear(); }
    void TearDown() override { bus::clear(); }

    // A handler that records the titles it receives.
    Handler recorder(Kinds kinds, std::vector<std::string>& seen) {
        return make_handler(kinds, [&seen](const SignalPtr& signal) { seen.push_back(signal->title); });
    }

    asio::io_context io;
};

struct KindCase {
    const char* name;
    Kinds accepted;
    Kind sent;
    bool delivered;
};

class KindTree : public Bus, public ::testing::WithParamInterface<KindCase> {};

TEST_P(KindTree, DeliversToAncestorsOnly) {
    std::vector<std::string> seen;
    bus::subscribe(recorder(GetParam().accepted, seen));
    run_coro(io, bus::send(make_signal(GetParam().sent, "s")));
    EXPECT_EQ(seen.size(), GetParam().delivered ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KindTree,
    ::testing::Values(KindCase{"event_gets_tock", {Kind::Event}, Kind::Tock, true},
                      KindCase{"event_gets_brain_fault", {Kind::Event}, Kind::BrainFault, true},
                      KindCase{"event_gets_capability_run", {Kind::Event}, Kind::CapabilityRun, true},
                      KindCase{"union_gets_tick", {Kind::Plan, Kind::Event}, Kind::Tick, true},
                      KindCase{"union_gets_event", {Kind::Plan, Kind::Event}, Kind::Event, true},
                      KindCase{"union_skips_message", {Kind::Plan, Kind::Event}, Kind::Message, false},
                      KindCase{"command_skips_message", {Kind::Command}, Kind::Message, false},
                      KindCase{"signal_gets_everything", {Kind::Signal}, Kind::CapabilityRun, true},
                      KindCase{"tick_skips_plan", {Kind::Tick}, Kind::Plan, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(Bus, HandlerWithoutKindsIsNotRegistered) {
    std::vector<std::string> seen;
    const Handler none = recorder({}, seen);
    bus::subscribe(none);
    run_coro(io, bus::send(make_signal(Kind::Event, "e")));
    EXPECT_TRUE(seen.empty());
    bus::unsubscribe(none);  // harmless
}

TEST_F(Bus, SameHandlerTwiceIsCalledTwiceAndRemovedAtOnce) {
    std::vector<std::string> seen;
    const Handler handler = recorder({Kind::Signal}, seen);
    bus::subscribe({handler, handler});
    run_coro(io, bus::send(make_signal(Kind::Event, "e")));
    EXPECT_EQ(seen.size(), 2u);
    bus::unsubscribe(handler);
    run_coro(io, bus::send(make_signal(Kind::Event, "e")));
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(Bus, DispatchReturnsBeforeAnyHandlerRuns) {
    bus::set_loop(&io);
    std::vector<std::string> seen;
    bus::subscribe(recorder({Kind::Signal}, seen));
    run_coro(io, []() -> asio::awaitable<void> {
        co_return;
    }());
    bool seen_inside = true;
    asio::post(io, [&] {
        bus::broadcast("first");
        bus::share("second");
        seen_inside = !seen.empty();
    });
    io.restart();
    run_loop(io);
    EXPECT_FALSE(seen_inside);
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

TEST_F(Bus, ShorthandsBuildTheirKinds) {
    bus::set_loop(&io);
    std::vector<Kind> kinds;
    bus::subscribe(make_handler({Kind::Signal}, [&](const SignalPtr& s) { kinds.push_back(s->kind); }));
    asio::post(io, [] {
        bus::propose("p");
        bus::broadcast("b");
        bus::share("s");
        bus::order("o");
    });
    run_loop(io);
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Plan, Kind::Event, Kind::Message, Kind::Command}));
}

TEST_F(Bus, DispatchFromAnotherThreadLandsOnTheLoopThread) {
    bus::set_loop(&io);
    std::thread::id handled_on;
    bus::subscribe(make_handler({Kind::Message}, [&](const SignalPtr&) {
        handled_on = std::this_thread::get_id();
        io.stop();
    }));
    auto guard = asio::make_work_guard(io);
    std::thread gateway([] { bus::share("Telegram message received"); });
    run_loop(io);
    gateway.join();
    EXPECT_EQ(handled_on, std::this_thread::get_id());
}

TEST_F(Bus, WithoutAMainLoopDeliversOnTheCallersLoop) {
    std::vector<std::string> seen;
    bus::subscribe(recorder({Kind::Signal}, seen));
    asio::post(io, [] { bus::broadcast("on own loop"); });
    run_loop(io);
    EXPECT_EQ(seen, (std::vector<std::string>{"on own loop"}));
    bus::broadcast("nowhere");  // no loop at all: dropped
    io.restart();
    run_loop(io);
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(Bus, FailingHandlerEndsThatDeliveryOnly) {
    bus::set_loop(&io);
    std::vector<std::string> seen;
    bus::subscribe(make_handler({Kind::Signal}, [](const SignalPtr& s) {
        if (s->title == "bad") {
            throw std::runtime_error("handler broke");
        }
    }));
    bus::subscribe(recorder({Kind::Signal}, seen));
    asio::post(io, [] {
        bus::dispatch({make_signal(Kind::Event, "bad"), make_signal(Kind::Event, "after in same call")});
        bus::broadcast("separate call");
    });
    ::testing::internal::CaptureStderr();
    run_loop(io);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen, (std::vector<std::string>{"separate call"}));
    EXPECT_NE(err.find("handler broke"), std::string::npos);
}

TEST_F(Bus, SendWaitsForAsyncHandlersAndPropagatesFailures) {
    std::vector<std::string> order;
    bus::subscribe(make_async_handler({Kind::Message}, [&](SignalPtr s) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
        order.push_back("async " + s->title);
    }));
    bus::subscribe(recorder({Kind::Message}, order));
    run_coro(io, [&]() -> asio::awaitable<void> {
        co_await bus::send(make_signal(Kind::Message, "chunk"));
        order.push_back("after send");
    }());
    EXPECT_EQ(order, (std::vector<std::string>{"async chunk", "chunk", "after send"}));

    bus::subscribe(make_handler({Kind::Message}, [](const SignalPtr&) { throw std::runtime_error("boom"); }));
    EXPECT_THROW(run_coro(io, bus::send(make_signal(Kind::Message, "x"))), std::runtime_error);
}

TEST_F(Bus, ScheduledDeliveryWaitsForAsyncHandlersInOrder) {
    bus::set_loop(&io);
    std::vector<std::string> order;
    bus::subscribe(make_async_handler({Kind::Event}, [&](SignalPtr s) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
        co_await timer.async_wait(asio::use_awaitable);
        order.push_back("slow " + s->title);
    }));
    bus::subscribe(recorder({Kind::Event}, order));
    asio::post(io, [] { bus::dispatch({make_signal(Kind::Event, "1"), make_signal(Kind::Event, "2")}); });
    run_loop(io);
    EXPECT_EQ(order, (std::vector<std::string>{"slow 1", "1", "slow 2", "2"}));
}

TEST_F(Bus, RemovalAppliesToDeliveriesThatStartLater) {
    bus::set_loop(&io);
    std::vector<std::string> seen;
    const Handler handler = recorder({Kind::Event}, seen);
    bus::subscribe(handler);
    asio::post(io, [&] {
        bus::broadcast("before");
        bus::unsubscribe(handler);
    });
    run_loop(io);
    EXPECT_TRUE(seen.empty());
}

// A handler subscribed while a delivery waits reaches the deliveries that start later, never the one under way, and
// one removed meanwhile still gets what that delivery owes it.
TEST_F(Bus, DeliveryUnderWayKeepsTheHandlersItStartedWith) {
    bus::set_loop(&io);
    std::vector<std::string> late_seen;
    std::vector<std::string> early_seen;
    const Handler late = recorder({Kind::Event}, late_seen);
    const Handler early = recorder({Kind::Event}, early_seen);
    bus::subscribe(make_async_handler({Kind::Event}, [&](SignalPtr s) -> asio::awaitable<void> {
        if (s->title == "1") {
            bus::subscribe(late);
            bus::unsubscribe(early);
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }));
    bus::subscribe(early);
    asio::post(io, [] { bus::dispatch({make_signal(Kind::Event, "1"), make_signal(Kind::Event, "2")}); });
    run_loop(io);
    asio::post(io, [] { bus::broadcast("3"); });
    io.restart();
    run_loop(io);
    EXPECT_EQ(early_seen, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(late_seen, (std::vector<std::string>{"3"}));
}

TEST_F(Bus, HandlersAboutAPersonaGetHerSignalsOnlyAfterTheGeneralOnes) {
    bus::set_loop(&io);
    std::vector<std::string> seen;
    const auto ada = std::make_shared<Persona>(Persona{.id = "ada"});
    const auto bob = std::make_shared<Persona>(Persona{.id = "bob"});
    const auto ada_copy = std::make_shared<Persona>(*ada);
    const Handler about_ada = make_handler({Kind::Event}, [&](const SignalPtr& s) { seen.push_back("ada " + s->title); });
    bus::subscribe_about("ada", about_ada);
    bus::subscribe(make_handler({Kind::Event}, [&](const SignalPtr& s) { seen.push_back("all " + s->title); }));
    asio::post(io, [&] {
        bus::broadcast("1", {{"persona", ada}});
        bus::broadcast("2", {{"persona", bob}});
        bus::broadcast("3");
        bus::broadcast("4", {{"persona", ada_copy}});  // matched by id, not by record
        bus::propose("5", {{"persona", ada}});         // a kind the handler does not take
    });
    run_loop(io);
    EXPECT_EQ(seen, (std::vector<std::string>{"all 1", "ada 1", "all 2", "all 3", "all 4", "ada 4"}));

    seen.clear();
    bus::unsubscribe(about_ada);
    asio::post(io, [&] { bus::broadcast("6", {{"persona", ada}}); });
    io.restart();
    run_loop(io);
    EXPECT_EQ(seen, (std::vector<std::string>{"all 6"}));
}

}  // namespace
}  // namespace orvanta
