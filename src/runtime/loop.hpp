#pragma once
// The event loop the system runs on, and the bookkeeping that lets code find
// the loop it is running on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>

namespace orvanta {

namespace asio = boost::asio;

// The loop that the calling thread is running through `run_loop`, or null.
asio::io_context* current_loop() noexcept;

// Whether `failure` is a cancellation (operation_aborted), which callers pass on rather than report.
bool is_cancellation(const std::exception_ptr& failure);

// Rethrows `failure` when it is a cancellation, so that code which catches everything to report or absorb a
// failure still lets a cancellation travel on; does nothing for a null or any other failure. Coroutines cannot
// co_await inside a handler, so they keep the failure and call this after the try block.
void rethrow_if_cancellation(const std::exception_ptr& failure);

// The text of a failure: what() of a standard exception, else "unknown failure".
std::string failure_text(const std::exception_ptr& failure);

// The name of a failure's kind: its class name without namespaces ("ModelError", "runtime_error"), or "unknown"
// for an exception that is no class.
std::string failure_kind(const std::exception_ptr& failure);

// Runs `io` on the calling thread until it has no more work, with
// `current_loop()` answering `io` meanwhile. Nested calls restore the outer loop.
void run_loop(asio::io_context& io);

// Spawns `task` on `executor` as a tracked background task: a failure that
// escapes it (anything but a cancellation) is logged as "Background task failed"
// with the task's name, never lost silently.
void spawn_tracked(asio::any_io_executor executor, asio::awaitable<void> task, std::string name);

// Starts `task` as a tracked background task on the calling thread's loop and
// returns at once. Throws std::logic_error when the thread runs no loop.
void run_async(asio::awaitable<void> task, std::string name = "background task");

}  // namespace orvanta
