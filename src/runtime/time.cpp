#include "runtime/time.hpp"

#include <fmt/format.h>

#include <ctime>
#include <random>

namespace orvanta {
namespace {

struct LocalTime {
    std::tm tm{};
    long microseconds = 0;
};

LocalTime local(TimePoint time) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<microseconds>(time.time_since_epoch());
    auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
    auto micros = (since_epoch - seconds).count();
    if (micros < 0) {  // times before the epoch round towards minus infinity
        micros += 1'000'000;
        seconds -= std::chrono::seconds(1);
    }
    const std::time_t t = seconds.count();
    LocalTime result;
    localtime_r(&t, &result.tm);
    result.microseconds = static_cast<long>(micros);
    return result;
}

}  // namespace

TimePoint now() { return std::chrono::system_clock::now(); }

std::string iso_8601(TimePoint time) {
    const LocalTime lt = local(time);
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                                   lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
    if (lt.microseconds != 0) {
        text += fmt::format(".{:06}", lt.microseconds);
    }
    const long offset = lt.tm.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    text += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
    return text;
}

std::string stamp(TimePoint time) {
    const LocalTime lt = local(time);
    return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday,
                       lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
}

std::string file_stamp(TimePoint time) {
    std::string text = stamp(time);
    text.insert(8, 1, '-');
    return text;
}

std::string date_stamp(TimePoint time) {
    const LocalTime lt = local(time);
    return fmt::format("{:04}-{:02}-{:02}", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday);
}

std::int64_t epoch_ns(TimePoint time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

std::string new_id() {
    thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64{seed};
    }()};
    std::uint64_t high = engine();
    std::uint64_t low = engine();
    high = (high & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
    low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;    // RFC 4122 variant
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF, high & 0xFFFF,
                       low >> 48, low & 0xFFFFFFFFFFFFULL);
}

}  // namespace orvanta
