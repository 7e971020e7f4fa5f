#pragma once
// ZIP archives (deflate) of whole directory trees. Packing stores every file
// below the directory under its path relative to it; directories get no
// entries of their own. Unpacking never writes outside the destination and
// never creates symbolic links: entries are extracted into a staging directory
// beside the destination and moved into place only once all of them are out,
// so a damaged archive leaves the destination as it was.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvanta {

// A directory that cannot be packed, or an archive that cannot be unpacked.
class ArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What unpacking does with an entry name that reaches outside the destination ("../x", "/x", "C:/x").
enum class EntryNames {
    confine,  // drop the leading separator or drive and every ".." component: "../../etc/x" becomes "etc/x"
    refuse,   // refuse the whole archive
};

// Bounds on what unpacking writes, against an archive that expands without end (a "zip bomb"): the bytes actually
// extracted (declared sizes are not trusted) and the number of entries. An archive beyond either is refused whole.
struct UnpackLimits {
    std::uint64_t bytes = std::uint64_t{4} << 30;
    std::uint64_t entries = 100'000;
};

// The archive's bytes. An empty directory gives a valid, empty archive.
std::string zip_bytes(const std::filesystem::path& source_dir);
// The same bytes handed to `sink` in pieces, so that a caller passing them on (encrypting them) holds no copy.
void zip_bytes(const std::filesystem::path& source_dir, const std::function<void(std::string_view)>& sink);

// Writes the archive to `zip_file`, replacing any file there atomically.
void zip_directory(const std::filesystem::path& source_dir, const std::filesystem::path& zip_file);

// Extracts every entry into `destination_dir`, creating it; an existing destination is merged
// into, files of the same name replaced. Entries that are symbolic links are refused.
void unzip_bytes(std::string_view data, const std::filesystem::path& destination_dir,
                 EntryNames names = EntryNames::confine, UnpackLimits limits = {});
void unzip_archive(const std::filesystem::path& zip_file, const std::filesystem::path& destination_dir,
                   EntryNames names = EntryNames::confine, UnpackLimits limits = {});

}  // namespace orvanta
