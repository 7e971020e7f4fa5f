#if defined(__linux__)

#include "platform/uinput_device.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "platform/os.hpp"

namespace orvanta::desktop::uinput {

namespace {

using namespace std::chrono_literals;

constexpr auto kProgramLimit = 2s;
constexpr Size kFallbackSize{1920, 1080};
// Vendor "OR"; the products tell the two devices apart.
constexpr __u16 kVendor = 0x4f52;

class KernelHandle final : public Handle {
public:
    explicit KernelHandle(int fd) : fd_(fd) {}
    KernelHandle(const KernelHandle&) = delete;
    KernelHandle& operator=(const KernelHandle&) = delete;
    ~KernelHandle() override {
        if (created_) {
            ::ioctl(fd_, UI_DEV_DESTROY);
        }
        ::close(fd_);
    }

    void enable(unsigned long request, int code) override { control(request, code, "enable"); }
    void setup_axis(const uinput_abs_setup& axis) override { control(UI_ABS_SETUP, &axis, "UI_ABS_SETUP"); }
    void setup(const uinput_setup& device) override { control(UI_DEV_SETUP, &device, "UI_DEV_SETUP"); }
    void create() override {
        control(UI_DEV_CREATE, 0, "UI_DEV_CREATE");
        created_ = true;
        // Give the system a moment to register the new device before the first events arrive.
        std::this_thread::sleep_for(100ms);
    }
    void write(std::span<const input_event> events) override {
        const auto* data = reinterpret_cast<const char*>(events.data());
        std::size_t left = events.size_bytes();
        while (left > 0) {
            const ssize_t written = ::write(fd_, data, left);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::runtime_error(fmt::format("writing input events failed: {}", std::strerror(errno)));
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }

private:
    template <typename Argument>
    void control(unsigned long request, Argument argument, const char* what) {
        if (::ioctl(fd_, request, argument) < 0) {
            throw std::runtime_error(
                fmt::format("setting up a virtual input device failed ({}: {})", what, std::strerror(errno)));
        }
    }

    int fd_;
    bool created_ = false;
};

uinput_setup device_setup(std::string_view name, __u16 product) {
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = kVendor;
    setup.id.product = product;
    setup.id.version = 1;
    name.copy(setup.name, UINPUT_MAX_NAME_SIZE - 1);
    return setup;
}

uinput_abs_setup axis(int code, int maximum) {
    uinput_abs_setup axis{};
    axis.code = static_cast<__u16>(code);
    axis.absinfo.minimum = 0;
    axis.absinfo.maximum = maximum;
    return axis;
}

// Three buttons, absolute axes whose values are compositor coordinates (no acceleration), both wheels.
std::unique_ptr<Device> make_pointer(const Opener& open) {
    const Size size = desktop_size();
    auto handle = open();
    handle->enable(UI_SET_EVBIT, EV_KEY);
    for (int button : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}) {
        handle->enable(UI_SET_KEYBIT, button);
    }
    handle->enable(UI_SET_EVBIT, EV_ABS);
    handle->enable(UI_SET_ABSBIT, ABS_X);
    handle->enable(UI_SET_ABSBIT, ABS_Y);
    handle->setup_axis(axis(ABS_X, size.width));
    handle->setup_axis(axis(ABS_Y, size.height));
    handle->enable(UI_SET_EVBIT, EV_REL);
    handle->enable(UI_SET_RELBIT, REL_WHEEL);
    handle->enable(UI_SET_RELBIT, REL_HWHEEL);
    handle->enable(UI_SET_PROPBIT, INPUT_PROP_POINTER);
    handle->setup(device_setup(kPointerName, 1));
    handle->create();
    return std::make_unique<Device>(std::move(handle));
}

std::unique_ptr<Device> make_keyboard(const Opener& open) {
    auto handle = open();
    handle->enable(UI_SET_EVBIT, EV_KEY);
    for (int code = KEY_RESERVED + 1; code < KEY_MAX; ++code) {
        handle->enable(UI_SET_KEYBIT, code);
    }
    handle->setup(device_setup(kKeyboardName, 2));
    handle->create();
    return std::make_unique<Device>(std::move(handle));
}

struct Registry {
    std::mutex mutex;
    Opener opener;
    std::unique_ptr<Device> pointer;
    std::unique_ptr<Device> keyboard;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

Device& made(std::unique_ptr<Device> Registry::*slot, std::unique_ptr<Device> (*make)(const Opener&)) {
    Registry& devices = registry();
    const std::scoped_lock lock(devices.mutex);
    auto& device = devices.*slot;
    if (!device) {
        device = make(devices.opener ? devices.opener : Opener(open_kernel));
    }
    return *device;
}

std::optional<std::string> output_of(std::vector<std::string> argv) {
    auto finished = os::run_program_now(std::move(argv), kProgramLimit);
    if (!finished || finished->exit_code != 0) {
        return std::nullopt;
    }
    return std::move(finished->out);
}

}  // namespace

std::unique_ptr<Handle> open_kernel() {
    const int fd = ::open(kDevicePath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throw std::runtime_error(fmt::format(
            "cannot open {} for writing ({}): this user may not send desktop input. Allow it, for example by adding "
            "the user to the input group or with a udev rule for uinput, then log in again.",
            kDevicePath, std::strerror(error)));
    }
    return std::make_unique<KernelHandle>(fd);
}

void Device::emit(int type, int code, int value) {
    input_event event{};
    event.type = static_cast<__u16>(type);
    event.code = static_cast<__u16>(code);
    event.value = value;
    report_.push_back(event);
}

void Device::sync() {
    emit(EV_SYN, SYN_REPORT, 0);
    std::vector<input_event> report = std::exchange(report_, {});
    handle_->write(report);
}

Device& pointer() { return made(&Registry::pointer, make_pointer); }
Device& keyboard() { return made(&Registry::keyboard, make_keyboard); }

void use_opener(Opener opener) {
    Registry& devices = registry();
    const std::scoped_lock lock(devices.mutex);
    devices.opener = std::move(opener);
    devices.pointer.reset();
    devices.keyboard.reset();
}

Size desktop_size() {
    if (auto text = output_of({"kscreen-doctor", "-j"})) {
        if (auto size = detail::kscreen_size(*text)) {
            return *size;
        }
    }
    if (auto text = output_of({"xrandr", "--query"})) {
        if (auto size = detail::xrandr_size(*text)) {
            return *size;
        }
    }
    return kFallbackSize;
}

namespace detail {

std::optional<Size> kscreen_size(std::string_view json) {
    const auto doc = nlohmann::json::parse(json, nullptr, false);
    if (!doc.is_object() || !doc.contains("outputs") || !doc["outputs"].is_array()) {
        return std::nullopt;
    }
    // Mode ids are strings in some versions and numbers in others.
    auto same_id = [](const nlohmann::json& a, const nlohmann::json& b) {
        auto text = [](const nlohmann::json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); };
        return !a.is_null() && !b.is_null() && text(a) == text(b);
    };
    auto number = [](const nlohmann::json& object, const char* key, double otherwise) {
        const auto found = object.find(key);
        return found != object.end() && found->is_number() ? found->get<double>() : otherwise;
    };
    Size size;
    try {
        for (const auto& output : doc["outputs"]) {
            if (!output.is_object() || output.value("enabled", false) != true) {
                continue;
            }
            const auto current = output.value("currentModeId", nlohmann::json());
            const auto modes = output.value("modes", nlohmann::json::array());
            const auto pos = output.value("pos", nlohmann::json::object());
            double scale = number(output, "scale", 1.0);
            if (!(scale > 0.0)) {
                scale = 1.0;
            }
            for (const auto& mode : modes) {
                if (!mode.is_object() || !same_id(mode.value("id", nlohmann::json()), current)) {
                    continue;
                }
                const auto extent = mode.value("size", nlohmann::json::object());
                const double right = number(pos, "x", 0) + std::trunc(number(extent, "width", 0) / scale);
                const double bottom = number(pos, "y", 0) + std::trunc(number(extent, "height", 0) / scale);
                size.width = std::max(size.width, static_cast<int>(std::clamp(right, 0.0, 1e6)));
                size.height = std::max(size.height, static_cast<int>(std::clamp(bottom, 0.0, 1e6)));
                break;
            }
        }
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // a field of an unexpected type
    }
    if (size.width == 0 || size.height == 0) {
        return std::nullopt;
    }
    return size;
}

std::optional<Size> xrandr_size(std::string_view text) {
    static const std::regex current(R"(current\s+(\d+)\s*x\s*(\d+))");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(text.begin(), text.end(), match, current)) {
        return std::nullopt;
    }
    try {
        return Size{std::stoi(match[1].str()), std::stoi(match[2].str())};
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
}

}  // namespace detail

}  // namespace orvanta::desktop::uinput

#endif
