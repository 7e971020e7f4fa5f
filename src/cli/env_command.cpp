#include "cli/env_command.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "persona/environment.hpp"
#include "runtime/loop.hpp"

namespace orvanta::cli {
namespace {

namespace asio = boost::asio;

std::optional<long long> number(const Details& details, std::string_view key) {
    const Value* value = details.find(key);
    if (value == nullptr || !value->json().is_number()) {
        return std::nullopt;
    }
    return value->json().get<long long>();
}

std::string text(const Details& details, std::string_view key) {
    const Value* value = details.find(key);
    return value != nullptr && value->json().is_string() ? value->json().get<std::string>() : "";
}

asio::awaitable<int> check(std::string model, Printer print) {
    const Outcome<environment::CheckModelData> outcome = co_await environment::check_model(Model{.name = model});
    if (!outcome.success) {
        print("Not ready: " + outcome.message);
        co_return 1;
    }
    print(fmt::format("Model '{}' is ready.", model));
    co_return 0;
}

asio::awaitable<int> prepare(std::string model, Printer print) {
    environment::PrepareRequest request;
    if (!model.empty()) {
        request.model = model;
    }
    const Outcome<environment::PrepareData> outcome = co_await environment::prepare(std::move(request));
    if (!outcome.success) {
        print("Error: " + outcome.message);
        co_return 1;
    }
    print("Environment is ready. Model: " + (outcome.data ? outcome.data->model.name : std::string()));
    co_return 0;
}

}  // namespace

Handler pull_progress(Printer print) {
    struct Shown {
        std::string status;
        long long percent = -1;
    };
    auto shown = std::make_shared<Shown>();
    return make_handler({Kind::Message}, [print = std::move(print), shown](const SignalPtr& signal) {
        if (signal->title != "Model pull progress") {
            return;
        }
        const std::string status = text(signal->details, "status");
        const auto total = number(signal->details, "total");
        const auto completed = number(signal->details, "completed");
        if (total && completed && *total > 0) {
            const long long percent = *completed * 100 / *total;
            if (status == shown->status && percent == shown->percent) {
                return;
            }
            shown->status = status;
            shown->percent = percent;
            print(fmt::format("Pulling {}: {} {}%", text(signal->details, "model"), status, percent));
        } else if (status != shown->status) {
            shown->status = status;
            shown->percent = -1;
            print(fmt::format("Pulling {}: {}", text(signal->details, "model"), status));
        }
    });
}

int env_command(const Arguments& args, const Printer& print) {
    if (args.action != "check" && args.action != "prepare") {
        print("Usage: orvanta env {check,prepare}");
        return 1;
    }
    asio::io_context io;
    bus::set_loop(&io);
    const Handler progress = pull_progress(print);
    bus::subscribe(progress);
    int status = 1;
    std::exception_ptr failure;
    asio::co_spawn(io, args.action == "check" ? check(args.model, print) : prepare(args.model, print),
                   [&](std::exception_ptr e, int result) {
                       failure = e;
                       status = result;
                   });
    run_loop(io);
    bus::unsubscribe(progress);
    bus::set_loop(nullptr);
    if (failure) {
        std::rethrow_exception(failure);
    }
    return status;
}

}  // namespace orvanta::cli
