#include "runtime/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "runtime/logger.hpp"
#include "runtime/loop.hpp"

namespace orvanta {

Task::Task(Passkey, asio::any_io_executor executor, std::string name)
    : executor_(executor), name_(std::move(name)), finished_(executor) {}

std::shared_ptr<Task> Task::start(asio::any_io_executor executor, asio::awaitable<void> body, std::string name) {
    auto task = std::make_shared<Task>(Passkey{}, executor, std::move(name));
    // co_spawn starts the coroutine inline on the loop's own thread; posting first lets the caller return.
    asio::post(executor, [task, body = std::move(body)]() mutable {
        asio::co_spawn(task->executor_, std::move(body),
                       asio::bind_cancellation_slot(task->signal_.slot(), [task](std::exception_ptr failure) {
                           task->failure_ = failure;
                           if (failure && !is_cancellation(failure)) {
                               logger::error("Background task failed",
                                             {{"task", task->name_}, {"error", failure_text(failure)}});
                           }
                           task->finished_.set();
                       }));
    });
    return task;
}

void Task::cancel() {
    if (!done()) {
        // Posted: the signal must be emitted on the loop, never from inside the body's own resumption.
        asio::post(executor_, [self = shared_from_this()] {
            if (!self->done()) {
                self->signal_.emit(asio::cancellation_type::terminal);
            }
        });
    }
}

asio::awaitable<void> Task::wait() {
    std::shared_ptr<Task> self = shared_from_this();
    co_await self->finished_.wait();
}

asio::awaitable<bool> Task::wait_for(std::chrono::steady_clock::duration limit) {
    std::shared_ptr<Task> self = shared_from_this();
    co_return co_await self->finished_.wait_for(limit);
}

}  // namespace orvanta
