#pragma once
// The process's one pool for blocking work (key derivation, archiving a home, writing a large file, transcoding,
// a tool that does file or process I/O): the work runs on a pool thread and the awaiting coroutine resumes on its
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
#include <optional>
#include <type_traits>
#include <utility>

namespace orvanta {

namespace asio = boost::asio;

asio::thread_pool& blocking_pool();
// Run on a pool thread after each piece of work: releases what libraries keep per thread.
void after_blocking_work();

// The result of `work()`, computed on the pool; an exception it throws is rethrown to the caller. The caller waits
// for the work to finish even when cancelled meanwhile: blocking work cannot be interrupted.
template <typename Work>
asio::awaitable<std::invoke_result_t<Work>> run_blocking(Work work) {
    using Result = std::invoke_result_t<Work>;
    if constexpr (std::is_void_v<Result>) {
        co_await run_blocking([work = std::move(work)]() mutable {
            work();
            return true;
        });
    } else {
        auto initiate = [work = std::move(work)](auto handler) mutable {
            // Counted as outstanding work, so the caller's loop keeps running until the result is back.
            auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            asio::post(blocking_pool(), [work = std::move(work), handler = std::move(handler), home]() mutable {
                std::exception_ptr failure;
                std::optional<Result> result;
                try {
                    result.emplace(work());
                } catch (...) {
                    failure = std::current_exception();
                }
                after_blocking_work();
                asio::post(home, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
                    std::move(handler)(failure, std::move(result));
                });
            });
        };
        std::optional<Result> result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                                     void(std::exception_ptr, std::optional<Result>)>(
            std::move(initiate), asio::use_awaitable);
        co_return std::move(*result);
    }
}

}  // namespace orvanta
