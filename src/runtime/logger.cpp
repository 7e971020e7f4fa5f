#include "runtime/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/time.hpp"

namespace orvanta::logger {
namespace {

std::atomic<bool>& debugging_flag() {
    static std::atomic<bool> on{true};
    return on;
}

// Registered once at start-up, before other threads exist; read from any thread afterwards.
Medium& default_medium() {
    static Medium medium;
    return medium;
}

// The log files written to, each kept open for appending. A log line costs one write instead of an open, a
// directory walk and a close; with a line for every file a persona reads, that is most of a busy start's I/O.
// A file moved or deleted from under us (rotation by hand, a cleared logs folder) is noticed by its link count and
// opened anew, so lines never go to a file nobody can see.
class Appenders {
public:
    // Appends `line` with a single write on a descriptor opened for appending, so lines written by different
    // threads never interleave.
    void append(const std::filesystem::path& path, const std::string& line) {
        const std::lock_guard lock(mutex_);
        const int fd = descriptor(path);
        if (fd < 0) {
            std::fprintf(stderr, "cannot open log file %s: %s\n", path.c_str(), std::strerror(errno));
            return;
        }
        const ssize_t written = ::write(fd, line.data(), line.size());
        if (written != static_cast<ssize_t>(line.size())) {
            std::fprintf(stderr, "cannot write log file %s: %s\n", path.c_str(), std::strerror(errno));
        }
    }

private:
    // Enough for the application, signal and day's persona logs of a busy daemon; beyond it the oldest are closed.
    static constexpr std::size_t kMaxOpen = 32;

    int descriptor(const std::filesystem::path& path) {
        if (const auto found = open_.find(path); found != open_.end()) {
            struct stat status {};
            if (::fstat(found->second, &status) == 0 && status.st_nlink > 0) {
                return found->second;
            }
            ::close(found->second);
            open_.erase(found);
        }
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0 && errno == ENOENT) {
            create_log_directory(path.parent_path());
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        }
        if (fd < 0) {
            return fd;
        }
        if (open_.size() >= kMaxOpen) {
            for (const auto& [old_path, old_fd] : open_) {
                ::close(old_fd);
            }
            open_.clear();
        }
        open_.emplace(path, fd);
        return fd;
    }

    std::mutex mutex_;
    std::map<std::filesystem::path, int> open_;
};

void append_to(const std::filesystem::path& path, const std::string& line) {
    // Never destroyed: threads may still log while the process's static objects are torn down.
    static auto* appenders = new Appenders;
    appenders->append(path, line);
}

}  // namespace

std::string_view level_text(Level level) {
    switch (level) {
        case Level::emergency:
            return "emergency";
        case Level::alert:
            return "alert";
        case Level::critical:
            return "critical";
        case Level::error:
            return "error";
        case Level::warning:
            return "warning";
        case Level::notice:
            return "notice";
        case Level::info:
            return "info";
        case Level::debug:
            return "debug";
    }
    return "info";
}

bool debugging() { return debugging_flag().load(std::memory_order_relaxed); }

void set_debugging(bool on) { debugging_flag().store(on, std::memory_order_relaxed); }

Medium default_media(Medium medium) {
    default_medium() = medium;
    return medium;
}

std::string log_line(const LogMessage& message) {
    std::string line = "{\"id\": ";
    append_quoted(line, message.id);
    line += ", \"time\": ";
    append_quoted(line, iso_8601(now()));
    line += ", \"level\": ";
    append_quoted(line, level_text(message.level));
    line += ", \"title\": ";
    append_quoted(line, message.title);
    line += ", \"context\": ";
    append_line(line, message.context.safe());
    line += '}';
    return line;
}

void create_log_directory(const std::filesystem::path& directory) {
    std::filesystem::path made;
    for (const std::filesystem::path& part : directory) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
            return;  // the open that follows reports the failure
        }
    }
}

Medium file_media(std::filesystem::path path) {
    create_log_directory(path.parent_path());
    return [path = std::move(path)](const LogMessage& message) { append_to(path, log_line(message) + '\n'); };
}

Medium file_media(std::function<std::filesystem::path()> path_of) {
    return
        [path_of = std::move(path_of)](const LogMessage& message) { append_to(path_of(), log_line(message) + '\n'); };
}

void log(const LogMessage& message, const Media& media) {
    if (!media.empty()) {
        for (const auto& medium : media) {
            medium(message);
        }
        return;
    }
    if (const Medium& medium = default_medium()) {
        medium(message);
    }
}

LogMessage make_message(Level level, std::string title, Details context) {
    return LogMessage{.id = new_id(),
                      .time = epoch_ns(now()),
                      .title = std::move(title),
                      .context = std::move(context),
                      .level = level};
}

#define ORVANTA_LOG_LEVEL(name)                                                      \
    void name(std::string title, Details context, const Media& media) {              \
        log(make_message(Level::name, std::move(title), std::move(context)), media); \
    }
ORVANTA_LOG_LEVEL(emergency)
ORVANTA_LOG_LEVEL(alert)
ORVANTA_LOG_LEVEL(critical)
ORVANTA_LOG_LEVEL(error)
ORVANTA_LOG_LEVEL(warning)
ORVANTA_LOG_LEVEL(notice)
ORVANTA_LOG_LEVEL(info)
#undef ORVANTA_LOG_LEVEL

void debug(std::string title, Details context, const Media& media) {
    if (debugging()) {
        log(make_message(Level::debug, std::move(title), std::move(context)), media);
    }
}

}  // namespace orvanta::logger
