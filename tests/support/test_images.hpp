#pragma once
// Pictures of known content for image tests, written and read back with libvips itself: four quadrants of distinct
// colours, split at the middle, so a test can tell which part of a picture ended up where.

#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>
#include <vips/vips8>

namespace orvanta::testing {

enum class Quadrant { top_left, top_right, bottom_left, bottom_right };

inline constexpr std::array<std::array<double, 3>, 4> kQuadrantColours{{
    {220, 20, 20},   // top left: red
    {20, 200, 20},   // top right: green
    {20, 20, 220},   // bottom left: blue
    {240, 240, 240}  // bottom right: white
}};

inline void start_vips() {
    static const bool started = [] {
        if (VIPS_INIT("orvanta-tests") != 0) {
            throw std::runtime_error("cannot start libvips");
        }
        return true;
    }();
    (void)started;
}

// Writes a `width` x `height` quadrant picture to `path`; the suffix picks the format (.png or .jpg).
inline void write_quadrants(const std::filesystem::path& path, int width, int height) {
    start_vips();
    const auto block = [](int w, int h, Quadrant q) {
        const auto& rgb = kQuadrantColours[static_cast<int>(q)];
        return vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3))
            .new_from_image(std::vector<double>(rgb.begin(), rgb.end()));
    };
    const int half_w = width / 2;
    const int half_h = height / 2;
    vips::VImage picture = block(width, height, Quadrant::top_left)
                               .insert(block(width - half_w, half_h, Quadrant::top_right), half_w, 0)
                               .insert(block(half_w, height - half_h, Quadrant::bottom_left), 0, half_h)
                               .insert(block(width - half_w, height - half_h, Quadrant::bottom_right), half_w, half_h);
    picture.write_to_file(path.c_str());
}

// The colour of the pixel at (x, y) of the picture at `path`.
inline std::array<double, 3> pixel(const std::filesystem::path& path, int x, int y) {
    start_vips();
    const std::vector<double> values = vips::VImage::new_from_file(path.c_str()).getpoint(x, y);
    return {values.at(0), values.at(1), values.at(2)};
}

// Whether the pixel at (x, y) has the colour of quadrant `q` (within what resampling and JPEG may shift).
inline bool shows(const std::filesystem::path& path, int x, int y, Quadrant q) {
    const std::array<double, 3> got = pixel(path, x, y);
    const auto& want = kQuadrantColours[static_cast<int>(q)];
    for (int i = 0; i < 3; ++i) {
        if (got[i] < want[i] - 12 || got[i] > want[i] + 12) {
            return false;
        }
    }
    return true;
}

// Whether the file starts with the PNG signature.
inline bool is_png_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string head(8, '\0');
    in.read(head.data(), 8);
    return in && head == "\x89PNG\r\n\x1a\n";
}

}  // namespace orvanta::testing
