#pragma once
// Files received over the dashboard, kept until their persona has taken them into her media. They live in a private
// directory of the data root (0700, files 0600), never in a directory other users share, and are removed once taken
// in; what a crash left behind is swept at start-up.

#include <filesystem>
#include <string_view>

namespace orvanta::uploads {

// The directory holding uploads: "uploads" in the data root.
std::filesystem::path directory();

// A new empty file of the uploads directory (0600) for an upload too large to hold in memory while it arrives.
// Keeping it (below) moves it to its place; what is not kept is the caller's to remove. Throws std::runtime_error.
std::filesystem::path receiving();

// An upload that arrived on disk, in a file made by `receiving`.
struct Received {
    std::filesystem::path file;
};

// Writes `bytes` to a new file of the uploads directory named by a fresh id and `extension` (".jpg"); an extension
// that is not a dot and 1 to 15 letters or digits is left off. Creates the directory when missing and refuses one
// that is not a directory of this user (a planted link, say). Throws std::runtime_error with no path in its text.
std::filesystem::path keep(std::string_view bytes, std::string_view extension);
// The same for an upload that arrived on disk: its file is moved, not copied.
std::filesystem::path keep(const Received& upload, std::string_view extension);

// Writes `bytes` under its own `name` (one plain file name, else std::runtime_error) in a new folder of the uploads
// directory, for a file whose name means something (a diary's name is its persona's id).
std::filesystem::path keep_named(std::string_view bytes, std::string_view name);
std::filesystem::path keep_named(const Received& upload, std::string_view name);

// Removes `file` when it is an upload (a file directly in the uploads directory, or a named upload with its folder);
// anything else is left alone, so a caller may pass any received file. Never throws.
void release(const std::filesystem::path& file);

// Removes every upload left over from an earlier run. Never throws.
void sweep();

}  // namespace orvanta::uploads
