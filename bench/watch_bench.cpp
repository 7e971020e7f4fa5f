// The image step of `watch`: a 3840x2160 capture capped to the 1500-pixel retina image (decode the PNG, Lanczos
// scale, encode PNG, replace the file). Prints the median, fastest and slowest of the runs, and the resident memory
// before and after them and once the allocator has given back its free pages (the image library's cache is off, so
// what stays is the allocator's, not a capture's pixels). Goal: median under 150 ms on the development machine.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <vips/vips8>

#include "platform/imaging.hpp"
#include "proc_status.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A desktop-like 4K picture: a gradient wallpaper, flat window panes, and a photo-like noisy area (the part that
// compresses worst), so the PNG weighs what real captures do.
void write_desktop(const fs::path& path) {
    using vips::VImage;
    const int width = 3840;
    const int height = 2160;
    VImage wallpaper = (VImage::xyz(width, height)[0] * (255.0 / width)).cast(VIPS_FORMAT_UCHAR);
    VImage desktop = VImage::bandjoin({wallpaper, wallpaper.invert(), wallpaper});
    const auto pane = [](int w, int h, double shade) {
        return VImage::black(w, h, VImage::option()->set("bands", 3)).new_from_image({shade, shade, shade + 10});
    };
    desktop = desktop.insert(pane(1600, 1000, 235), 200, 150).insert(pane(1400, 900, 40), 2100, 300);
    desktop = desktop.insert(pane(3840, 60, 25), 0, 2100);
    VImage photo = VImage::gaussnoise(1200, 800, VImage::option()->set("mean", 128.0)->set("sigma", 40.0));
    photo = VImage::bandjoin({photo, photo.rot180(), photo.flip(VIPS_DIRECTION_HORIZONTAL)}).cast(VIPS_FORMAT_UCHAR);
    desktop = desktop.insert(photo, 2200, 1200);
    desktop.pngsave(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (VIPS_INIT("watch_bench") != 0) {
        std::fprintf(stderr, "cannot start libvips\n");
        return 1;
    }
    const fs::path dir = fs::temp_directory_path() / ("watch-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path source = dir / "capture.png";
    const fs::path work = dir / "retina.png";
    write_desktop(source);
    std::printf("capture: 3840x2160 PNG, %.1f MiB\n", fs::file_size(source) / 1048576.0);
    malloc_trim(0);
    const double resident_before = orvanta::bench::status_mib("VmRSS");

    // Runs from the first argument (15 by default): a long series shows whether resident memory levels off.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    std::vector<double> millis;
    orvanta::imaging::Size retina;
    for (int run = 0; run < runs; ++run) {
        fs::copy_file(source, work, fs::copy_options::overwrite_existing);
        const auto started = Clock::now();
        retina = orvanta::imaging::cap_long_edge(work, 1500);
        millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    std::sort(millis.begin(), millis.end());
    std::printf(
        "cap_long_edge to %dx%d: median %.1f ms, fastest %.1f ms, slowest %.1f ms over %d runs "
        "(goal: median under 150 ms)\n",
        retina.width, retina.height, millis[millis.size() / 2], millis.front(), millis.back(), runs);
    orvanta::imaging::release_thread_state();
    const double resident_after = orvanta::bench::status_mib("VmRSS");
    // What the allocator keeps cached for reuse, told apart from what the image library still holds.
    malloc_trim(0);
    std::printf(
        "resident memory: %.1f MiB before the runs, %.1f MiB after, %.1f MiB once the allocator gave back its "
        "free pages (peak %.1f MiB)\n",
        resident_before, resident_after, orvanta::bench::status_mib("VmRSS"), orvanta::bench::status_mib("VmHWM"));
    fs::remove_all(dir);
    return 0;
}
