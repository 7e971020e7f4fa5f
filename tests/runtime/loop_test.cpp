#include "runtime/loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "runtime/errors.hpp"
#include "runtime/logger.hpp"

namespace orvanta {
namespace {

asio::awaitable<void> mark(bool* ran) {
    *ran = true;
    co_return;
}

class Loop : public ::testing::Test {
protected:
    void SetUp() override {
        logger::default_media([this](const logger::LogMessage& m) { logged.push_back(m); });
    }
    void TearDown() override { logger::default_media({}); }
    std::vector<logger::LogMessage> logged;
};

TEST_F(Loop, CurrentLoopIsKnownOnlyWhileRunning) {
    asio::io_context io;
    asio::io_context* seen = nullptr;
    asio::post(io, [&] { seen = current_loop(); });
    EXPECT_EQ(current_loop(), nullptr);
    run_loop(io);
    EXPECT_EQ(seen, &io);
    EXPECT_EQ(current_loop(), nullptr);
}

TEST_F(Loop, FailuresOfTrackedTasksAreLoggedButCancellationIsNot) {
    asio::io_context io;
    spawn_tracked(io.get_executor(), []() -> asio::awaitable<void> {
        throw std::runtime_error("sleep failed");
        co_return;
    }(), "sleep");
    spawn_tracked(io.get_executor(), []() -> asio::awaitable<void> {
        throw boost::system::system_error(asio::error::operation_aborted);
        co_return;
    }(), "cancelled");
    run_loop(io);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].title, "Background task failed");
    EXPECT_EQ(logged[0].context.find("task")->json(), "sleep");
    EXPECT_EQ(logged[0].context.find("error")->json(), "sleep failed");
}

TEST_F(Loop, RunAsyncStartsOnTheCurrentLoopAndReturnsAtOnce) {
    asio::io_context io;
    bool ran = false;
    bool returned_first = false;
    asio::post(io, [&] {
        run_async(mark(&ran));
        returned_first = !ran;
    });
    run_loop(io);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(returned_first);
    EXPECT_THROW(run_async([]() -> asio::awaitable<void> { co_return; }()), std::logic_error);
}

struct LocalFailure {};

TEST(FailureKind, NamesTheClassWithoutItsNamespaces) {
    EXPECT_EQ(failure_kind(std::make_exception_ptr(ModelError("x"))), "ModelError");
    EXPECT_EQ(failure_kind(std::make_exception_ptr(ParseError("hint", nullptr))), "ParseError");
    EXPECT_EQ(failure_kind(std::make_exception_ptr(std::runtime_error("x"))), "runtime_error");
    EXPECT_EQ(failure_kind(std::make_exception_ptr(LocalFailure{})), "LocalFailure");
    EXPECT_EQ(failure_kind(std::make_exception_ptr(42)), "int");
}

}  // namespace
}  // namespace orvanta
