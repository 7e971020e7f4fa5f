#include "platform/imaging.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vips/vips8>

#include "platform/atomic_file.hpp"

namespace orvanta::imaging {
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

}  // namespace

struct Image::State {
    VImage image;
};

Image::Image(std::unique_ptr<State> state) : state_(std::move(state)) {}
Image::Image(Image&&) noexcept = default;
Image& Image::operator=(Image&&) noexcept = default;
Image::~Image() = default;

Image Image::open(const std::filesystem::path& path) {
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
        VImage image = VImage::new_from_file(path.c_str());
        return Image(std::make_unique<State>(State{std::move(image)}));
    } catch (const vips::VError& failure) {
        throw std::runtime_error(fmt::format("cannot read the image {}: {}", path.string(), library_error(failure)));
    }
}

Size Image::size() const { return {state_->image.width(), state_->image.height()}; }

Image Image::resized(Size target) const {
    if (target.width < 1 || target.height < 1) {
        throw std::invalid_argument(fmt::format("cannot resize an image to {}x{}", target.width, target.height));
    }
    const Size from = size();
    if (from == target) {
        return Image(std::make_unique<State>(*state_));
    }
    try {
        const double horizontal = static_cast<double>(target.width) / from.width;
        const double vertical = static_cast<double>(target.height) / from.height;
        VImage out = state_->image.resize(
            horizontal, VImage::option()->set("vscale", vertical)->set("kernel", VIPS_KERNEL_LANCZOS3));
        // The scale is a floating-point ratio; pin the result to the exact size should rounding miss it by a pixel.
        if (out.width() != target.width || out.height() != target.height) {
            out = out.embed(0, 0, target.width, target.height, VImage::option()->set("extend", VIPS_EXTEND_COPY));
        }
        return Image(std::make_unique<State>(State{std::move(out)}));
    } catch (const vips::VError& failure) {
        throw std::runtime_error(fmt::format("cannot resize the image: {}", library_error(failure)));
    }
}

Image Image::cropped(Box box) const {
    const Size from = size();
    // 64-bit sums: a huge box must be refused, not wrap around into range.
    const std::int64_t right = std::int64_t{box.left} + box.width;
    const std::int64_t bottom = std::int64_t{box.top} + box.height;
    if (box.width < 1 || box.height < 1 || box.left < 0 || box.top < 0 || right > from.width || bottom > from.height) {
        throw std::invalid_argument(fmt::format("the box {},{} {}x{} does not lie inside the {}x{} image", box.left,
                                                box.top, box.width, box.height, from.width, from.height));
    }
    try {
        VImage out = state_->image.extract_area(box.left, box.top, box.width, box.height);
        return Image(std::make_unique<State>(State{std::move(out)}));
    } catch (const vips::VError& failure) {
        throw std::runtime_error(fmt::format("cannot crop the image: {}", library_error(failure)));
    }
}

void Image::save_png(const std::filesystem::path& path) const {
    void* data = nullptr;
    std::size_t length = 0;
    try {
        // Encoded in memory first: the source file may be `path` itself and is still being read while this runs.
        state_->image.write_to_buffer(".png", &data, &length);
    } catch (const vips::VError& failure) {
        throw std::runtime_error(fmt::format("cannot encode {} as PNG: {}", path.string(), library_error(failure)));
    }
    const std::unique_ptr<void, decltype(&g_free)> owned(data, &g_free);
    try {
        write_file_atomic(path, std::string_view(static_cast<const char*>(data), length));
    } catch (const std::filesystem::filesystem_error& failure) {
        throw std::runtime_error(fmt::format("cannot write the image {}: {}", path.string(), failure.what()));
    }
}

Size size_of(const std::filesystem::path& path) { return Image::open(path).size(); }

Size capped_size(Size size, int max_edge) {
    const int longer = std::max(size.width, size.height);
    if (longer <= max_edge || longer <= 0) {
        return size;
    }
    // Whole-number arithmetic truncates exactly where a floating-point scale could land a hair under a whole pixel.
    const auto scaled = [&](int side) { return std::max(1, static_cast<int>(std::int64_t{side} * max_edge / longer)); };
    return {scaled(size.width), scaled(size.height)};
}

Size cap_long_edge(const std::filesystem::path& path, int max_edge) {
    if (max_edge < 1) {
        throw std::invalid_argument(fmt::format("cannot cap an image edge at {}", max_edge));
    }
    const Image image = Image::open(path);
    const Size target = capped_size(image.size(), max_edge);
    if (target == image.size()) {
        return target;
    }
    image.resized(target).save_png(path);
    return target;
}

void release_thread_state() {
    if (started) {
        vips_thread_shutdown();
    }
}

}  // namespace orvanta::imaging
