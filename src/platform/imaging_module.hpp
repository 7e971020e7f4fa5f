#pragma once
// The boundary between the imaging front (imaging.cpp) and the module that holds libvips (imaging_vips.cpp).
//
// libvips and the codecs it links make up about a hundred shared objects, more than the rest of the daemon together;
// loaded at start they cost every start tens of milliseconds. The module is opened at the first picture instead
// (see module.hpp).

#include <filesystem>
#include <string>

#include "platform/imaging.hpp"

namespace orvanta::imaging::module {

// One decoded picture held by the module.
struct Picture;

// What the module does. Every function but `release` and `size` may throw std::runtime_error with the reason.
struct Functions {
    // Opens the PNG or JPEG file at `path`; any other format is refused.
    Picture* (*open)(const std::filesystem::path& path);
    Picture* (*copy)(const Picture& picture);
    void (*release)(Picture* picture);
    Size (*size)(const Picture& picture);
    // Resampled to exactly `target`, a valid size (Lanczos).
    Picture* (*resized)(const Picture& picture, Size target);
    // The part inside `box`, a box inside the picture.
    Picture* (*cropped)(const Picture& picture, Box box);
    // The picture encoded as PNG; `path` names the file it is meant for, in messages only.
    std::string (*png)(const Picture& picture, const std::filesystem::path& path);
    // Frees what the library keeps for the calling thread.
    void (*release_thread_state)();
};

}  // namespace orvanta::imaging::module

// The module's entry point: its `Functions`.
extern "C" const void* orvanta_imaging_functions();
