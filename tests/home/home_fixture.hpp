#pragma once
// A fresh, private ORVANTA_HOME per test, a captured log, a fixed time zone,
// and small file helpers for the home tests.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "home/keyed_store.hpp"
#include "runtime/logger.hpp"
#include "runtime/time.hpp"
#include "support/file_text.hpp"

namespace orvanta::testing {

namespace fs = std::filesystem;

inline unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return 0;
    }
    return info.st_mode & 07777;
}

// Every file name below `directory`, relative to it, sorted.
inline std::vector<std::string> tree(const fs::path& directory) {
    std::vector<std::string> names;
    std::error_code code;
    if (!fs::exists(directory, code)) {
        return names;
    }
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        names.push_back(entry.path().lexically_relative(directory).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class HomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        save_env("ORVANTA_HOME", saved_home_);
        save_env("TZ", saved_zone_);
        std::string pattern = (fs::temp_directory_path() / "orvanta-home-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        scratch = pattern;
        root = scratch / "root";
        ::setenv("ORVANTA_HOME", root.c_str(), 1);
        ::setenv("TZ", "UTC-2", 1);  // POSIX sign: two hours east of UTC
        ::tzset();
        logger::default_media([this](const logger::LogMessage& message) {
            logged.push_back({message.level, message.title, message.context.storage()});
        });
    }

    void TearDown() override {
        store::flush();  // nothing the test saved may land in the home while it is removed
        logger::default_media({});
        restore_env("ORVANTA_HOME", saved_home_);
        restore_env("TZ", saved_zone_);
        ::tzset();
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(scratch, ignored); it != fs::recursive_directory_iterator();
             it.increment(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
        fs::remove_all(scratch, ignored);
    }

    struct Logged {
        logger::Level level;
        std::string title;
        Json context;
    };

    // The captured entries with this title.
    std::vector<Logged> entries(const std::string& title) const {
        std::vector<Logged> found;
        for (const auto& entry : logged) {
            if (entry.title == title) {
                found.push_back(entry);
            }
        }
        return found;
    }

    // A local wall time in the test's zone (UTC+02:00).
    static TimePoint local(int year, int month, int day, int hour, int minute, int second = 0) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        tm.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(std::mktime(&tm));
    }

    fs::path scratch;
    fs::path root;
    std::vector<Logged> logged;

private:
    static void save_env(const char* name, std::optional<std::string>& saved) {
        const char* value = std::getenv(name);
        saved = value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void restore_env(const char* name, const std::optional<std::string>& saved) {
        if (saved) {
            ::setenv(name, saved->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    std::optional<std::string> saved_home_;
    std::optional<std::string> saved_zone_;
};

// Makes every write past `bytes` in this process fail with EFBIG, the way a
// full disk fails a write, for the life of the object (root is not exempt).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{bytes, saved_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

}  // namespace orvanta::testing
