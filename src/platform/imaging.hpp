#pragma once
// Still images: PNG and JPEG files read, resized with a Lanczos filter, cropped and written as PNG.
//
// The work is CPU-bound (a 4K capture takes tens of milliseconds to decode and encode): callers on the event loop run
// it on the blocking pool.

#include <filesystem>
#include <memory>

namespace orvanta::imaging {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// A rectangle of an image, in pixels from its top-left corner.
struct Box {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Box&) const = default;
};

// An image read from its file; the pixels are decoded and pulled through the resize and crop when it is saved.
// Each operation answers a new image and leaves this one as it is, so one image may feed several results.
class Image {
public:
    // Opens the PNG or JPEG file at `path`. Fails with std::runtime_error when it is missing or no such image.
    static Image open(const std::filesystem::path& path);

    Image(Image&&) noexcept;
    Image& operator=(Image&&) noexcept;
    ~Image();

    Size size() const;
    // The image resampled to exactly `target` (Lanczos); throws std::invalid_argument for a side below 1.
    Image resized(Size target) const;
    // The part of the image inside `box`; throws std::invalid_argument when `box` is empty or reaches outside.
    Image cropped(Box box) const;
    // Writes the image as PNG to `path`, replacing it whole (never a torn file, even when `path` is the file this
    // image was read from). Fails with std::runtime_error.
    void save_png(const std::filesystem::path& path) const;

private:
    struct State;
    explicit Image(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The pixel size of the image file at `path`. Fails with std::runtime_error when it is not an image.
Size size_of(const std::filesystem::path& path);

// Shrinks the image at `path` so that its longer edge is at most `max_edge` (both sides scaled by max_edge / longer
// edge, truncated to whole numbers, Lanczos), overwriting it as PNG, and answers the resulting size; an image small
// enough is left as it is. Fails with std::runtime_error when the file is not an image.
Size cap_long_edge(const std::filesystem::path& path, int max_edge);

// The size `size` takes when its longer edge is capped at `max_edge` (both sides scaled alike, truncated, at least 1).
Size capped_size(Size size, int max_edge);

// Releases what the image library keeps for the calling thread; run after image work on a pool thread.
void release_thread_state();

}  // namespace orvanta::imaging
