#include "platform/convert.hpp"

#include <array>
#include <utility>

namespace orvanta::convert {

namespace fs = std::filesystem;

fs::path target_path(const fs::path& source, std::string_view extension) {
    fs::path target = source;
    target.replace_extension(extension);
    return target;
}

Converter find(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, Converter>, 5> kConverters{{
        {"convert_md_to_pdf", static_cast<Converter>(md_to_pdf)},
        {"convert_txt_to_pdf", static_cast<Converter>(txt_to_pdf)},
        {"convert_md_to_docx", md_to_docx},
        {"convert_txt_to_docx", txt_to_docx},
        {"convert_csv_to_xlsx", csv_to_xlsx},
    }};
    for (const auto& [converter_name, converter] : kConverters) {
        if (converter_name == name) {
            return converter;
        }
    }
    return nullptr;
}

const std::vector<fs::path>& unicode_font_candidates() {
    static const std::vector<fs::path> candidates {
#if defined(__APPLE__)
        "/System/Library/Fonts/Supplemental/Arial Unicode.ttf", "/Library/Fonts/Arial Unicode.ttf",
            "/System/Library/Fonts/Supplemental/Tahoma.ttf", "/System/Library/Fonts/Supplemental/Arial.ttf",
#elif defined(_WIN32)
        "C:/Windows/Fonts/arialuni.ttf", "C:/Windows/Fonts/segoeui.ttf", "C:/Windows/Fonts/tahoma.ttf",
            "C:/Windows/Fonts/nirmala.ttf", "C:/Windows/Fonts/seguiemj.ttf", "C:/Windows/Fonts/arial.ttf",
#elif defined(__linux__)
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf",
            "/usr/share/fonts/TTF/DejaVuSans.ttf", "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
            "/usr/share/fonts/noto/NotoSans-Regular.ttf",
            "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
            "/usr/share/fonts/truetype/freefont/FreeSans.ttf",
#endif
    };
    return candidates;
}

std::string md_to_pdf(const std::string& path) { return md_to_pdf(path, install_unicode_font()); }

std::string txt_to_pdf(const std::string& path) { return txt_to_pdf(path, install_unicode_font()); }

}  // namespace orvanta::convert
