#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/logger.hpp"
#include "support/run_coro.hpp"

namespace orvanta {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds wait, std::shared_ptr<int> steps) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
    ++*steps;
}

asio::awaitable<void> fail() {
    co_await sleep_for(1ms, std::make_shared<int>());
    throw std::runtime_error("broken");
}

class TaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger::default_media([this](const logger::LogMessage& message) { logged.push_back(message.title); });
    }
    void TearDown() override { logger::default_media({}); }

    asio::io_context io;
    std::vector<std::string> logged;
};

TEST_F(TaskTest, StartsAfterTheCallerAndCanBeWaitedFor) {
    auto steps = std::make_shared<int>(0);
    auto task = Task::start(io.get_executor(), sleep_for(5ms, steps), "sleeper");
    EXPECT_EQ(*steps, 0);
    EXPECT_FALSE(task->done());
    testing::run_coro(io, task->wait());
    EXPECT_EQ(*steps, 1);
    EXPECT_TRUE(task->done());
    EXPECT_EQ(task->failure(), nullptr);
    EXPECT_TRUE(logged.empty());
}

TEST_F(TaskTest, CancelEndsTheBodyQuietly) {
    auto steps = std::make_shared<int>(0);
    auto task = Task::start(io.get_executor(), sleep_for(30s, steps), "sleeper");
    task->cancel();
    const auto started = std::chrono::steady_clock::now();
    testing::run_coro(io, task->wait());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(*steps, 0);
    EXPECT_NE(task->failure(), nullptr);
    EXPECT_TRUE(logged.empty());
    task->cancel();  // once ended, nothing
}

TEST_F(TaskTest, AFailureIsLoggedAndKept) {
    auto task = Task::start(io.get_executor(), fail(), "breaker");
    testing::run_coro(io, task->wait());
    ASSERT_NE(task->failure(), nullptr);
    EXPECT_EQ(logged, std::vector<std::string>{"Background task failed"});
}

TEST_F(TaskTest, WaitForGivesUpOnARunningBody) {
    auto task = Task::start(io.get_executor(), sleep_for(30s, std::make_shared<int>()), "sleeper");
    const auto gave_up = [](std::shared_ptr<Task> running) -> asio::awaitable<bool> {
        const bool ended = co_await running->wait_for(10ms);
        running->cancel();
        co_await running->wait();
        co_return !ended;
    };
    EXPECT_TRUE(testing::run_coro(io, gave_up(task)));
}

}  // namespace
}  // namespace orvanta
