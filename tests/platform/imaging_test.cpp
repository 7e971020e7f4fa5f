#include "platform/imaging.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/file_text.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_images.hpp"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using imaging::Box;
using imaging::Image;
using imaging::Size;
using testing::Quadrant;
using testing::shows;

class ImagingTest : public ::testing::Test {
protected:
    testing::ScratchDir dir{"imaging"};
    fs::path picture(const std::string& name, int width, int height) {
        const fs::path path = dir.path() / name;
        testing::write_quadrants(path, width, height);
        return path;
    }
};

TEST_F(ImagingTest, SizeOfReadsPngAndJpeg) {
    EXPECT_EQ(imaging::size_of(picture("a.png", 64, 48)), (Size{64, 48}));
    EXPECT_EQ(imaging::size_of(picture("b.jpg", 33, 17)), (Size{33, 17}));
}

TEST_F(ImagingTest, WhatIsNoPngOrJpegIsRefused) {
    testing::spit(dir.path() / "text.png", "not a picture at all\n");
    testing::spit(dir.path() / "empty.png", "");
    testing::spit(dir.path() / "truncated.png", std::string("\x89PNG\r\n\x1a\n", 8));
    // A format the library reads, but not one this module accepts.
    const fs::path tiff = dir.path() / "picture.tif";
    testing::write_quadrants(tiff, 8, 8);
    for (const char* name : {"text.png", "empty.png", "truncated.png", "missing.png", "picture.tif"}) {
        EXPECT_THROW(imaging::size_of(dir.path() / name), std::runtime_error) << name;
        EXPECT_THROW(imaging::cap_long_edge(dir.path() / name, 10), std::runtime_error) << name;
    }
}

struct CapCase {
    std::string name;
    Size from;
    Size expected;
};

class CapLongEdge : public ImagingTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(CapLongEdge, ScalesBothSidesAndTruncates) {
    const CapCase& c = GetParam();
    const fs::path path = picture("shot.png", c.from.width, c.from.height);
    EXPECT_EQ(imaging::cap_long_edge(path, 1500), c.expected);
    EXPECT_EQ(imaging::size_of(path), c.expected);
    EXPECT_TRUE(testing::is_png_file(path));
    // The picture is scaled, not cut: each quadrant is still where it was.
    if (c.expected.width > 4 && c.expected.height > 4) {
        const int w = c.expected.width;
        const int h = c.expected.height;
        EXPECT_TRUE(shows(path, w / 4, h / 4, Quadrant::top_left));
        EXPECT_TRUE(shows(path, 3 * w / 4, h / 4, Quadrant::top_right));
        EXPECT_TRUE(shows(path, w / 4, 3 * h / 4, Quadrant::bottom_left));
        EXPECT_TRUE(shows(path, 3 * w / 4, 3 * h / 4, Quadrant::bottom_right));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, CapLongEdge,
                         ::testing::Values(CapCase{"landscape_4k", {3840, 2160}, {1500, 843}},
                                           CapCase{"portrait_4k", {2160, 3840}, {843, 1500}},
                                           CapCase{"square", {2000, 2000}, {1500, 1500}},
                                           // 1001 * 1500 / 3000 = 500.5: truncated, never rounded up.
                                           CapCase{"truncates_not_rounds", {3000, 1001}, {1500, 500}},
                                           // A strip whose short side would truncate to nothing keeps one pixel.
                                           CapCase{"thin_strip_keeps_a_pixel", {6000, 3}, {1500, 1}},
                                           CapCase{"one_pixel_over", {1501, 1000}, {1500, 999}}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ImagingTest, AnImageSmallEnoughIsLeftUntouched) {
    const fs::path path = picture("small.jpg", 1500, 843);
    const std::string before = testing::slurp(path);
    EXPECT_EQ(imaging::cap_long_edge(path, 1500), (Size{1500, 843}));
    EXPECT_EQ(testing::slurp(path), before);
}

TEST_F(ImagingTest, ACappedJpegIsOverwrittenAsPng) {
    const fs::path path = picture("photo.jpg", 3000, 2000);
    EXPECT_EQ(imaging::cap_long_edge(path, 1500), (Size{1500, 1000}));
    EXPECT_TRUE(testing::is_png_file(path));
    EXPECT_TRUE(shows(path, 1200, 800, Quadrant::bottom_right));
}

TEST_F(ImagingTest, ResizeHitsTheExactSizeAskedFor) {
    const Image image = Image::open(picture("source.png", 1000, 700));
    for (const Size target : {Size{333, 233}, Size{1280, 960}, Size{1, 1}, Size{999, 701}, Size{1000, 700}}) {
        const fs::path out = dir.path() / "out.png";
        image.resized(target).save_png(out);
        EXPECT_EQ(imaging::size_of(out), target) << target.width << "x" << target.height;
    }
    EXPECT_THROW(image.resized(Size{0, 10}), std::invalid_argument);
    EXPECT_THROW(image.resized(Size{10, -1}), std::invalid_argument);
}

TEST_F(ImagingTest, CropTakesTheBoxAndRefusesOneOutside) {
    const Image image = Image::open(picture("source.png", 200, 100));
    const fs::path out = dir.path() / "corner.png";
    image.cropped(Box{150, 60, 40, 30}).save_png(out);
    EXPECT_EQ(imaging::size_of(out), (Size{40, 30}));
    EXPECT_TRUE(shows(out, 0, 0, Quadrant::bottom_right));
    EXPECT_TRUE(shows(out, 39, 29, Quadrant::bottom_right));

    for (const Box box :
         {Box{-1, 0, 10, 10}, Box{0, -5, 10, 10}, Box{0, 0, 0, 10}, Box{0, 0, 10, -3}, Box{150, 0, 51, 10},
          Box{0, 90, 10, 11}, Box{INT_MAX, 0, INT_MAX, 10}, Box{1, 1, INT_MAX, INT_MAX}}) {
        EXPECT_THROW(image.cropped(box), std::invalid_argument)
            << box.left << "," << box.top << " " << box.width << "x" << box.height;
    }
}

TEST_F(ImagingTest, SavingOverTheSourceFileReplacesItWhole) {
    const fs::path path = picture("same.png", 400, 300);
    Image::open(path).cropped(Box{200, 150, 200, 150}).save_png(path);
    EXPECT_EQ(imaging::size_of(path), (Size{200, 150}));
    EXPECT_TRUE(shows(path, 100, 75, Quadrant::bottom_right));
}

TEST_F(ImagingTest, ASaveThatCannotWriteFailsWithThePath) {
    const Image image = Image::open(picture("source.png", 10, 10));
    const fs::path blocked = dir.path() / "file-not-dir";
    testing::spit(blocked, "x");
    try {
        image.save_png(blocked / "out.png");
        FAIL() << "saving under a file succeeded";
    } catch (const std::runtime_error& failure) {
        EXPECT_NE(std::string(failure.what()).find("out.png"), std::string::npos) << failure.what();
    }
}

}  // namespace
}  // namespace orvanta
