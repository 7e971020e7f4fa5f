#pragma once
// Still images: PNG and JPEG files read, resized with a Lanczos filter, cropped and written as PNG.

#include <filesystem>

namespace orvanta::imaging {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// The pixel size of the image file at `path`. Fails with std::runtime_error when it is not an image.
Size size_of(const std::filesystem::path& path);

// Shrinks the image at `path` so that its longer edge is at most `max_edge` (both sides scaled by max_edge / longer
// edge, truncated to whole numbers, Lanczos), overwriting it as PNG, and answers the resulting size; an image small
// enough is left as it is. Fails with std::runtime_error when the file is not an image.
Size cap_long_edge(const std::filesystem::path& path, int max_edge);

}  // namespace orvanta::imaging
