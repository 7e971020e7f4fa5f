#include "cli/bootstrap.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/records.hpp"

namespace orvanta::cli {
namespace {

// The persona id a log context or signal names, if any.
std::string persona_of(const Details& details) {
    const auto persona = details.record<Persona>("persona");
    return persona ? persona->id : std::string();
}

std::string console_line(std::string_view label, const std::string& title, const Details& details) {
    std::string line = "[";
    line.append(label);
    line += "] ";
    line += title;
    line += ' ';
    append_line(line, details.safe());
    return line;
}

}  // namespace

void print_line(const std::string& line) {
    static std::mutex console;
    const std::lock_guard lock(console);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

logger::Medium console_and_file_medium(const Config& config, LogFiles files, Console console) {
    const logger::Medium application = logger::file_media(files.application);
    return [config, files, application, console](const logger::LogMessage& message) {
        if (message.level == logger::Level::debug && !config.debug) {
            return;
        }
        application(message);
        if (config.debug) {
            if (const std::string persona = persona_of(message.context); !persona.empty()) {
                logger::file_media(files.persona(persona))(message);
            }
        }
        const bool to_console =
            config.verbosity >= 3 || (config.verbosity == 2 && message.level <= logger::Level::info);
        if (to_console) {
            console(console_line(logger::level_text(message.level), message.title, message.context));
        }
    };
}

Handler signal_logger(const Config& config, LogFiles files, Console console) {
    return make_handler({Kind::Signal}, [config, files, console](const SignalPtr& signal) {
        if (config.debug) {
            Details context{{"_type", std::string(kind_name(signal->kind))}};
            for (const auto& [key, value] : signal->details) {
                context.set(key, value);
            }
            const logger::LogMessage message =
                logger::make_message(logger::Level::info, signal->title, std::move(context));
            logger::Media media{logger::file_media(files.signals)};
            if (const std::string persona = persona_of(signal->details); !persona.empty()) {
                media.push_back(logger::file_media(files.persona(persona)));
            }
            logger::log(message, media);
        }
        const bool to_console =
            config.verbosity >= 2 ||
            (config.verbosity == 1 && (is_a(signal->kind, Kind::Plan) || is_a(signal->kind, Kind::Event)));
        if (to_console) {
            console(console_line(kind_name(signal->kind), signal->title, signal->details));
        }
    });
}

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) {
        return;
    }
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        logger::warning("Could not raise the open file limit",
                        {{"hard_limit", static_cast<std::uint64_t>(limit.rlim_max)}, {"error", std::strerror(errno)}});
    }
}

Config bootstrap(const Arguments& args) {
    const Config config{.debug = args.debug, .verbosity = args.verbose, .host = args.host, .port = args.port};
    const LogFiles files;
    logger::create_log_directory(files.application().parent_path());
    logger::set_debugging(config.debug);
    logger::default_media(console_and_file_medium(config, files, print_line));
    bus::subscribe(signal_logger(config, files, print_line));
    return config;
}

}  // namespace orvanta::cli
