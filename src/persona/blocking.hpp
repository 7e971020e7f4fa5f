#pragma once
// Runs a blocking piece of work (key derivation, archiving a home, writing a
// large file) on a shared thread pool and resumes the awaiting coroutine on its
// own executor, so the event loop keeps serving meanwhile.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>
#include <utility>

namespace orvanta::persona {

namespace asio = boost::asio;

asio::thread_pool& blocking_pool();
// Run on a pool thread after each piece of work: releases what libraries keep per thread.
void after_blocking_work();

// The result of `work()`, computed on the pool; an exception it throws is rethrown to the caller.
template <typename Work>
asio::awaitable<std::invoke_result_t<Work>> run_blocking(Work work) {
    using Result = std::invoke_result_t<Work>;
    auto initiate = [work = std::move(work)](auto handler) mutable {
        // Counted as outstanding work, so the caller's loop keeps running until the result is back.
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(blocking_pool(), [work = std::move(work), handler = std::move(handler), home]() mutable {
            std::exception_ptr failure;
            Result result{};
            try {
                result = work();
            } catch (...) {
                failure = std::current_exception();
            }
            after_blocking_work();
            asio::post(home, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
                std::move(handler)(failure, std::move(result));
            });
        });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Result)>(
        std::move(initiate), asio::use_awaitable);
}

}  // namespace orvanta::persona
