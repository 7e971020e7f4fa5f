// The imaging module: libvips behind the functions of imaging_module.hpp.

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vips/vips8>

#include "platform/imaging_module.hpp"

namespace orvanta::imaging::module {

struct Picture {
    vips::VImage image;
};

namespace {

using vips::VImage;

// The loaders this module accepts. libvips reads many more formats, some through large parsers (PDF, SVG) that have
// no business reading a screenshot; only these two are ever handed a file.
constexpr std::string_view kPngLoader = "VipsForeignLoadPngFile";
constexpr std::string_view kJpegLoader = "VipsForeignLoadJpegFile";

std::atomic<bool> started{false};

void start_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("orvanta") != 0) {
            throw std::runtime_error(fmt::format("cannot start the image library: {}", vips_error_buffer()));
        }
        // No operation cache: a daemon that looked at the screen an hour ago should not still hold those pixels.
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        vips_block_untrusted_set(TRUE);
        started = true;
    });
}

// The library's error text, with the buffer cleared for the next failure.
std::string library_error(const vips::VError& error) {
    std::string text = error.what();
    vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

Picture* held(VImage image) { return std::make_unique<Picture>(Picture{std::move(image)}).release(); }

Picture* open(const std::filesystem::path& path) {
    start_library();
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        throw std::runtime_error(fmt::format("no image file at {}", path.string()));
    }
    const char* loader = vips_foreign_find_load(path.c_str());
    vips_error_clear();
    if (loader == nullptr || (loader != kPngLoader && loader != kJpegLoader)) {
        throw std::runtime_error(fmt::format("{} is not a PNG or JPEG image", path.string()));
    }
    try {
        // Random access (the default): an image may feed more than one result, which a one-pass stream could not.
        return held(VImage::new_from_file(path.c_str()));
    } catch (const vips::VError& failure) {
        throw std::runtime_error(fmt::format("cannot read the image {}: {}", path.string(), library_error(failure)));
    }
}

Picture* copy(const Picture& picture) { return held(picture.image); }

void release(Picture* picture) { delete picture; }

Size size(const Picture& picture) { return {picture.image.width(), picture.image.height()}; }

Picture* resized(const Picture& picture, Size target) {
    const Size from = size(picture);
    try {
        const double horizontal = static_cast<double>(target.width) / from.width;
        const double vertical = static_cast<double>(target.height) / from.height;
        VImage out = picture.image.resize(
            horizontal, VImage::option()->set("vscale", vertical)->set("kernel", VIPS_KERNEL_LANCZOS3));
        // The scale is a floating-point ratio; pin the result to the exact size should rounding miss it by a pixel.
        if (out.width() != target.width || out.height() != target.height) {
            out = out.embed(0, 0, target.width, target.height, VImage::option()->set("extend", VIPS_EXTEND_COPY));
        }
        return held(std::move(out));
    } catch (const vips::VError& failure) {
        throw std::runtime_error(fmt::format("cannot resize the image: {}", library_error(failure)));
    }
}

Picture* cropped(const Picture& picture, Box box) {
    try {
        return held(picture.image.extract_area(box.left, box.top, box.width, box.height));
    } catch (const vips::VError& failure) {
        throw std::runtime_error(fmt::format("cannot crop the image: {}", library_error(failure)));
    }
}

std::string png(const Picture& picture, const std::filesystem::path& path) {
    void* data = nullptr;
    std::size_t length = 0;
    try {
        picture.image.write_to_buffer(".png", &data, &length);
    } catch (const vips::VError& failure) {
        throw std::runtime_error(fmt::format("cannot encode {} as PNG: {}", path.string(), library_error(failure)));
    }
    const std::unique_ptr<void, decltype(&g_free)> owned(data, &g_free);
    return std::string(static_cast<const char*>(data), length);
}

void release_thread_state() {
    if (started) {
        vips_thread_shutdown();
    }
}

constexpr Functions kFunctions{open, copy, release, size, resized, cropped, png, release_thread_state};

}  // namespace
}  // namespace orvanta::imaging::module

extern "C" const void* orvanta_imaging_functions() { return &orvanta::imaging::module::kFunctions; }
