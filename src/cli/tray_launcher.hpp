#pragma once
// "orvanta launch" in a packaged desktop application: the daemon on a thread of its own and an icon in the menu bar or
// system tray to open the dashboard or quit. The tray itself is the desktop's; this build speaks to none (there is
// no tray on the machines it runs on), so `system_tray` answers none and `launch` runs the plain way.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/bootstrap.hpp"
#include "cli/launch.hpp"

namespace orvanta::cli {

// The icon's picture: the bytes of a PNG file, or a plain RGBA fill of width x height pixels when there is none.
struct TrayIcon {
    std::string png;
    int width = 64;
    int height = 64;
    std::string rgba;
};

// "assets/orvanta-icon.png" under `resources`, or a 64 x 64 fill of (138, 92, 255, 255) when that file is missing.
TrayIcon tray_icon(const std::filesystem::path& resources);

struct TrayItem {
    std::string label;
    std::function<void()> action;
    bool is_default = false;  // also run by clicking the icon
};

// A desktop's tray: shows one icon with a menu and runs the desktop's event loop on the calling thread until the
// icon is removed.
class Tray {
public:
    virtual ~Tray() = default;
    virtual void run(const std::string& name, const std::string& title, const TrayIcon& icon,
                     std::vector<TrayItem> menu) = 0;
    // Removes the icon, ending `run`; callable from a menu action.
    virtual void remove() = 0;
};

// This desktop's tray when the program runs as a packaged desktop application; none here.
std::unique_ptr<Tray> system_tray();

// Runs the daemon (from the installation `root`) on the "orvanta-daemon" thread, opens the dashboard once it
// answers, and shows the tray until Quit, which stops the daemon and waits for it at most 8 seconds. The process's
// exit status.
int run_tray_launcher(Config config, Tray& tray, Opener opener = open_in_browser,
                      std::filesystem::path root = installation_root());

}  // namespace orvanta::cli
