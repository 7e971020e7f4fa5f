#include "runtime/loop.hpp"

#include <cxxabi.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>

#include "runtime/logger.hpp"

namespace orvanta {
namespace {

thread_local asio::io_context* running_loop = nullptr;

void log_escaped(const std::string& name, const std::exception_ptr& failure) {
    if (!is_cancellation(failure)) {
        logger::error("Background task failed", {{"task", name}, {"error", failure_text(failure)}});
    }
}

}  // namespace

bool is_cancellation(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

void rethrow_if_cancellation(const std::exception_ptr& failure) {
    if (failure && is_cancellation(failure)) {
        std::rethrow_exception(failure);
    }
}

std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

std::string failure_kind(const std::exception_ptr& failure) {
    const std::type_info* type = nullptr;
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        type = abi::__cxa_current_exception_type();
    }
    if (type == nullptr) {
        return "unknown";
    }
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
    std::string name = status == 0 && demangled ? demangled.get() : type->name();
    // Template arguments may hold "::" themselves; the kind is the last qualified name before them.
    const std::size_t open = name.find('<');
    const std::size_t last = name.rfind("::", open);
    if (last != std::string::npos) {
        name.erase(0, last + 2);
    }
    return name;
}

asio::io_context* current_loop() noexcept { return running_loop; }

void run_loop(asio::io_context& io) {
    struct Scope {
        asio::io_context* outer = running_loop;
        explicit Scope(asio::io_context& loop) { running_loop = &loop; }
        ~Scope() { running_loop = outer; }
    } scope(io);
    io.run();
}

void spawn_tracked(asio::any_io_executor executor, asio::awaitable<void> task, std::string name) {
    // co_spawn starts the coroutine inline when called on the loop's own
    // thread; posting first makes the caller return before the task runs.
    asio::post(executor, [executor, task = std::move(task), name = std::move(name)]() mutable {
        asio::co_spawn(executor, std::move(task), [name = std::move(name)](std::exception_ptr failure) {
            if (failure) {
                log_escaped(name, failure);
            }
        });
    });
}

void run_async(asio::awaitable<void> task, std::string name) {
    asio::io_context* loop = current_loop();
    if (loop == nullptr) {
        throw std::logic_error("run_async needs a running loop");
    }
    spawn_tracked(loop->get_executor(), std::move(task), std::move(name));
}

}  // namespace orvanta
