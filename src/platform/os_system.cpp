// The platform's name and its hardware facts.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "platform/os.hpp"
#include "platform/os_common.hpp"
#include "runtime/text.hpp"

#if !defined(_WIN32)
#include <dlfcn.h>
#include <sys/utsname.h>
#endif

#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

namespace orvanta::os {

#if defined(_WIN32)
using internal::narrow;
#endif

namespace {

constexpr double kib_per_gib = 1048576.0;
constexpr double bytes_per_gib = 1073741824.0;

// CUDA driver API entry points (libcuda), asked without linking against CUDA.
using CuInit = int (*)(unsigned int);
using CuDeviceGetCount = int (*)(int*);
using CuDeviceGet = int (*)(int*, int);
using CuDeviceTotalMem = int (*)(std::size_t*, int);

template <typename Lookup>
std::optional<double> ask_cuda(Lookup symbol) {
    auto init = reinterpret_cast<CuInit>(symbol("cuInit"));
    auto count_devices = reinterpret_cast<CuDeviceGetCount>(symbol("cuDeviceGetCount"));
    auto get_device = reinterpret_cast<CuDeviceGet>(symbol("cuDeviceGet"));
    auto total_mem = reinterpret_cast<CuDeviceTotalMem>(symbol("cuDeviceTotalMem_v2"));
    if (!init || !count_devices || !get_device || !total_mem) {
        return std::nullopt;
    }
    int count = 0;
    int device = 0;
    std::size_t bytes = 0;
    if (init(0) != 0 || count_devices(&count) != 0 || count < 1 || get_device(&device, 0) != 0 ||
        total_mem(&bytes, device) != 0) {
        return std::nullopt;
    }
    return detail::round1(static_cast<double>(bytes) / bytes_per_gib);
}

std::optional<double> query_gpu_vram_gb();

}  // namespace

namespace detail {

double round1(double value) { return std::round(value * 10.0) / 10.0; }

double meminfo_gb(std::string_view meminfo) {
    std::istringstream lines{std::string(meminfo)};
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("MemTotal:", 0) != 0) {
            continue;
        }
        std::string_view value = trim(std::string_view(line).substr(9));
        long long kib = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), kib);
        if (ec != std::errc() || end == value.data()) {
            return 0.0;
        }
        return round1(static_cast<double>(kib) / kib_per_gib);
    }
    return 0.0;
}

std::string cpuinfo_name(std::string_view cpuinfo) {
    std::istringstream lines{std::string(cpuinfo)};
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("model name", 0) != 0) {
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string::npos) {
            return "Unknown";
        }
        return std::string(trim(std::string_view(line).substr(colon + 1)));
    }
    return "Unknown";
}

}  // namespace detail

std::optional<std::string> supported_name(std::string_view system) {
    const std::string name = lower(system);
    if (name == "linux") {
        return "linux";
    }
    if (name == "darwin") {
        return "mac";
    }
    if (name == "windows") {
        return "windows";
    }
    return std::nullopt;
}

#if defined(_WIN32)

std::optional<std::string> get_supported() { return supported_name("Windows"); }

std::string os_name() {
    using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
    RTL_OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    std::string release;
    if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
        auto get_version =
            reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
        if (get_version && get_version(&info) == 0) {
            if (info.dwMajorVersion >= 10) {
                release = info.dwBuildNumber >= 22000 ? "11" : "10";
            } else {
                release = fmt::format("{}.{}", info.dwMajorVersion, info.dwMinorVersion);
            }
        }
    }
    return std::string(trim("Windows " + release));
}

double ram_gb() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (!::GlobalMemoryStatusEx(&status)) {
        return 0.0;
    }
    return detail::round1(static_cast<double>(status.ullTotalPhys) / bytes_per_gib);
}

std::string cpu_name() {
    wchar_t buffer[256] = {};
    DWORD size = sizeof(buffer);
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                       L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
        return "Unknown";
    }
    std::string name(trim(narrow(buffer)));
    return name.empty() ? "Unknown" : name;
}

namespace {
std::optional<double> query_gpu_vram_gb() {
    HMODULE cuda = ::LoadLibraryW(L"nvcuda.dll");
    if (cuda == nullptr) {
        return std::nullopt;
    }
    return ask_cuda([cuda](const char* name) { return reinterpret_cast<void*>(::GetProcAddress(cuda, name)); });
}
}  // namespace

#else  // POSIX

namespace {

std::string read_text_file(const char* path) {
    std::ifstream in(path);
    if (!in) {
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

#if defined(__APPLE__)
std::optional<std::string> sysctl_text(const char* name) {
    std::size_t size = 0;
    if (::sysctlbyname(name, nullptr, &size, nullptr, 0) != 0) {
        return std::nullopt;
    }
    std::string value(size, '\0');
    if (::sysctlbyname(name, value.data(), &size, nullptr, 0) != 0) {
        return std::nullopt;
    }
    value.resize(std::min(size, value.size()));
    while (!value.empty() && value.back() == '\0') {
        value.pop_back();
    }
    return std::string(trim(value));
}
#endif

}  // namespace

std::optional<std::string> get_supported() {
    struct utsname names {};
    if (::uname(&names) != 0) {
        return std::nullopt;
    }
    return supported_name(names.sysname);
}

std::string os_name() {
    struct utsname names {};
    if (::uname(&names) != 0) {
        return {};
    }
    return std::string(trim(std::string(names.sysname) + " " + names.release));
}

double ram_gb() {
#if defined(__linux__)
    return detail::meminfo_gb(read_text_file("/proc/meminfo"));
#elif defined(__APPLE__)
    std::uint64_t bytes = 0;
    std::size_t size = sizeof(bytes);
    if (::sysctlbyname("hw.memsize", &bytes, &size, nullptr, 0) != 0) {
        return 0.0;
    }
    return detail::round1(static_cast<double>(bytes) / bytes_per_gib);
#else
    return 0.0;
#endif
}

std::string cpu_name() {
#if defined(__linux__)
    return detail::cpuinfo_name(read_text_file("/proc/cpuinfo"));
#elif defined(__APPLE__)
    auto brand = sysctl_text("machdep.cpu.brand_string");
    if (!brand) {
        return "Unknown";
    }
    return brand->empty() ? "Apple Silicon" : *brand;
#else
    return "Unknown";
#endif
}

namespace {
std::optional<double> query_gpu_vram_gb() {
#if defined(__linux__)
    void* cuda = ::dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    if (cuda == nullptr) {
        return std::nullopt;
    }
    // Never unloaded: the driver does not expect it.
    return ask_cuda([cuda](const char* name) { return ::dlsym(cuda, name); });
#else
    return std::nullopt;  // Apple GPUs are not counted
#endif
}
}  // namespace

#endif

std::optional<double> gpu_vram_gb() {
    // The driver's initialisation is slow and the hardware does not change while we run.
    static const std::optional<double> vram = query_gpu_vram_gb();
    return vram;
}

}  // namespace orvanta::os
