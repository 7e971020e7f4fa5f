#pragma once
// Runs a coroutine to completion on a real io_context, for tests.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "runtime/loop.hpp"

namespace orvanta::testing {

template <typename T>
T run_coro(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    std::exception_ptr failure;
    std::optional<T> result;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) {
            result.emplace(std::move(value));
        }
    });
    io.restart();
    run_loop(io);
    if (failure) {
        std::rethrow_exception(failure);
    }
    return std::move(*result);
}

inline void run_coro(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
    io.restart();
    run_loop(io);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace orvanta::testing
