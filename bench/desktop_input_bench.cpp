// The input half of a `screen` click step: perform("mouse_click") from its JSON arguments to the events written on
// the virtual pointer (the move report and one click). Runs against a device that only counts the bytes handed to
// it, and against the kernel's uinput device as well when /dev/uinput is writable (the events then reach the
// desktop: run it on a session where a click at the top-left corner does no harm). Prints the median and the 99th
// percentile of single clicks. Goal: the step beyond the capture under 5 ms.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop_input.hpp"
#include "platform/uinput_device.hpp"

namespace {

using namespace orvanta;
using Clock = std::chrono::steady_clock;

// Takes the events and forgets them: what is left to measure is our own work.
class CountingHandle final : public desktop::uinput::Handle {
public:
    void enable(unsigned long, int) override {}
    void setup_axis(const uinput_abs_setup&) override {}
    void setup(const uinput_setup&) override {}
    void create() override {}
    void write(std::span<const input_event> events) override { written_ += events.size(); }

private:
    std::size_t written_ = 0;
};

void measure(const char* label, int clicks) {
    const Json args{{"x", 2}, {"y", 2}, {"button", "left"}};
    desktop::perform("mouse_click", args);  // makes the devices, outside the measurement
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(clicks));
    for (int i = 0; i < clicks; ++i) {
        const auto start = Clock::now();
        desktop::perform("mouse_click", args);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    std::printf("%-28s clicks %6d  median %8.1f us  p99 %8.1f us\n", label, clicks, micros[micros.size() / 2],
                micros[micros.size() * 99 / 100]);
}

}  // namespace

int main() {
    desktop::uinput::use_opener([] { return std::make_unique<CountingHandle>(); });
    measure("mouse_click, device double", 20000);
    if (::access(desktop::uinput::kDevicePath, W_OK) == 0) {
        desktop::uinput::use_opener({});
        measure("mouse_click, kernel uinput", 200);
    } else {
        std::printf("mouse_click, kernel uinput: skipped, /dev/uinput is not writable here\n");
    }
    return 0;
}
