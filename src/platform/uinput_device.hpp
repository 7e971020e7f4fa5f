#pragma once
// The two virtual input devices of the Linux desktop, made through the kernel's uinput interface (/dev/uinput):
// "orvanta-pointer" (three buttons, absolute axes spanning the desktop's logical size, both wheels) and
// "orvanta-keyboard" (every key code). They are made on first use, shared by the whole process and kept until it
// ends. Everything that touches the kernel goes through a Handle, so that tests can record the set-up calls and the
// events on machines where /dev/uinput cannot be written.

#include <linux/input.h>
#include <linux/uinput.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvanta::desktop::uinput {

inline constexpr const char* kDevicePath = "/dev/uinput";
inline constexpr std::string_view kPointerName = "orvanta-pointer";
inline constexpr std::string_view kKeyboardName = "orvanta-keyboard";

// One open handle on the uinput device: the calls that describe, create and feed one virtual device.
class Handle {
public:
    virtual ~Handle() = default;
    // UI_SET_EVBIT, UI_SET_KEYBIT, UI_SET_ABSBIT, UI_SET_RELBIT or UI_SET_PROPBIT with its code.
    virtual void enable(unsigned long request, int code) = 0;
    virtual void setup_axis(const uinput_abs_setup& axis) = 0;  // UI_ABS_SETUP
    virtual void setup(const uinput_setup& device) = 0;         // UI_DEV_SETUP
    virtual void create() = 0;                                  // UI_DEV_CREATE
    virtual void write(std::span<const input_event> events) = 0;
};

// Opens a fresh handle. The kernel's opener fails with std::runtime_error, in words the persona can pass on,
// when this process may not write the device.
using Opener = std::function<std::unique_ptr<Handle>()>;
std::unique_ptr<Handle> open_kernel();

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// The desktop's logical size, asked afresh: from `kscreen-doctor -j`, else from `xrandr --query`, else 1920 x 1080.
// Each program gets at most 2 s.
Size desktop_size();

// A created device. Events gather into one report, which sync() ends with a synchronisation event and writes.
class Device {
public:
    explicit Device(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
    void emit(int type, int code, int value);
    void key(int code, bool down) { emit(EV_KEY, code, down ? 1 : 0); }
    void sync();

private:
    std::unique_ptr<Handle> handle_;
    std::vector<input_event> report_;
};

// The process's devices, each made through the current opener the first time it is asked for.
Device& pointer();
Device& keyboard();

// From now on devices are made through `opener` (the kernel's when empty); the devices made so far are dropped.
void use_opener(Opener opener);

namespace detail {
// The desktop size from the text of `kscreen-doctor -j`: none unless both extents come out non-zero.
std::optional<Size> kscreen_size(std::string_view json);
// The desktop size from the text of `xrandr --query` ("current W x H").
std::optional<Size> xrandr_size(std::string_view text);
}  // namespace detail

}  // namespace orvanta::desktop::uinput
