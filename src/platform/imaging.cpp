#include "platform/imaging.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/atomic_file.hpp"
#include "platform/imaging_module.hpp"
#include "platform/module.hpp"

namespace orvanta::imaging {
namespace {

std::atomic<bool> loaded{false};

// The module, opened at the first picture. A failure to open it is reported to that caller and tried again by the
// next.
const module::Functions& functions() {
    static const module::Functions* const opened = [] {
        const auto* table = static_cast<const module::Functions*>(
            modules::open(ORVANTA_IMAGING_MODULE, "orvanta_imaging_functions", "image"));
        loaded = true;
        return table;
    }();
    return *opened;
}

}  // namespace

struct Image::State {
    module::Picture* picture;
    explicit State(module::Picture* held) : picture(held) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { functions().release(picture); }
};

Image::Image(std::unique_ptr<State> state) : state_(std::move(state)) {}
Image::Image(Image&&) noexcept = default;
Image& Image::operator=(Image&&) noexcept = default;
Image::~Image() = default;

Image Image::open(const std::filesystem::path& path) { return Image(std::make_unique<State>(functions().open(path))); }

Size Image::size() const { return functions().size(*state_->picture); }

Image Image::resized(Size target) const {
    if (target.width < 1 || target.height < 1) {
        throw std::invalid_argument(fmt::format("cannot resize an image to {}x{}", target.width, target.height));
    }
    if (size() == target) {
        return Image(std::make_unique<State>(functions().copy(*state_->picture)));
    }
    return Image(std::make_unique<State>(functions().resized(*state_->picture, target)));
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
    return Image(std::make_unique<State>(functions().cropped(*state_->picture, box)));
}

void Image::save_png(const std::filesystem::path& path) const {
    // Encoded in memory first: the source file may be `path` itself and is still being read while this runs.
    const std::string encoded = functions().png(*state_->picture, path);
    try {
        write_file_atomic(path, encoded);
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
    // A thread of a process that never handled a picture has nothing to free, and the module is not opened for it.
    if (loaded) {
        functions().release_thread_state();
    }
}

}  // namespace orvanta::imaging
