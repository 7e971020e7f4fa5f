#include "web/multipart.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace orvanta::web {
namespace {

const std::string kType = "multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW";
const std::string kBody =
    "preamble to ignore\r\n"
    "------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n"
    "Content-Disposition: form-data; name=\"caption\"\r\n"
    "\r\n"
    "two\r\nlines\r\n"
    "------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"my \\\"photo\\\";.JPG\"\r\n"
    "Content-Type: image/jpeg\r\n"
    "\r\n"
    "\x01\x02\r\n----WebKitFormBoundary7MA4YWxkTrZu0gX not the boundary\r\n"
    "------WebKitFormBoundary7MA4YWxkTrZu0gW--\r\n"
    "epilogue";

void expect_parts(const std::vector<Part>& parts) {
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "caption");
    EXPECT_FALSE(parts[0].filename);
    EXPECT_EQ(parts[0].data, "two\r\nlines");
    EXPECT_EQ(parts[1].name, "file");
    EXPECT_EQ(parts[1].filename, "my \"photo\";.JPG");
    EXPECT_EQ(parts[1].content_type, "image/jpeg");
    EXPECT_EQ(parts[1].data, "\x01\x02\r\n----WebKitFormBoundary7MA4YWxkTrZu0gX not the boundary");
}

TEST(Multipart, WholeBodyParsesFieldsFilesAndLookalikeBoundaries) { expect_parts(parse_multipart(kType, kBody)); }

TEST(Multipart, PiecesOfEverySizeGiveTheSameParts) {
    // Delimiters split across pieces at every possible place.
    for (const std::size_t size : {1u, 2u, 3u, 7u, 41u, 42u, 43u}) {
        MultipartReader reader(*multipart_boundary(kType));
        for (std::size_t at = 0; at < kBody.size(); at += size) {
            reader.feed(std::string_view(kBody).substr(at, size));
        }
        SCOPED_TRACE(size);
        expect_parts(reader.finish());
    }
}

// Large parts go to disk as they arrive: what lands in the file is byte for byte the part, whatever the pieces, and
// the file goes with the last copy of its part.
TEST(Multipart, APartBeyondTheThresholdIsSpilledToDiskExactly) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("orvanta-spill-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    int made = 0;
    const SpillOptions spill{.new_file =
                                 [&] {
                                     const auto file = dir / ("part-" + std::to_string(made++));
                                     std::ofstream{file};
                                     return file;
                                 },
                             .threshold = 16};
    // The file part outgrows the threshold and holds beginnings of the delimiter that ends it.
    const std::string big = "\r\n-\r\n--" + std::string(100, 'x') + "\r\n--c\r\n-";
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nshort\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" +
        big + "\r\n--b--\r\n";
    for (const std::size_t size : {1u, 5u, 17u, 4096u}) {
        SCOPED_TRACE(size);
        std::filesystem::path spilled;
        {
            MultipartReader reader("b", {}, spill);
            for (std::size_t at = 0; at < body.size(); at += size) {
                reader.feed(std::string_view(body).substr(at, size));
            }
            const std::vector<Part> parts = reader.finish();
            ASSERT_EQ(parts.size(), 2u);
            EXPECT_EQ(parts[0].data, "short");
            EXPECT_FALSE(parts[0].spilled);
            ASSERT_TRUE(parts[1].spilled);
            EXPECT_EQ(parts[1].data, "");
            EXPECT_EQ(parts[1].content(), big);
            spilled = parts[1].spilled->path();
            EXPECT_TRUE(std::filesystem::exists(spilled));
        }
        EXPECT_FALSE(std::filesystem::exists(spilled));
    }
    std::filesystem::remove_all(dir);
}

TEST(Multipart, ASpillThatCannotBeWrittenIsAnErrorNotASilentLoss) {
    const SpillOptions spill{.new_file = [] { return std::filesystem::path("/nonexistent-orvanta/part"); },
                             .threshold = 4};
    MultipartReader reader("b", {}, spill);
    EXPECT_THROW(reader.feed("--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n0123456789"), std::system_error);
}

TEST(Multipart, BodyOpeningWithTheDelimiterAndAnEmptyPart) {
    const auto parts = parse_multipart("multipart/form-data; boundary=b",
                                       "--b\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n--b--");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].name, "empty");
    EXPECT_EQ(parts[0].data, "");
}

TEST(Multipart, ExtendedFilenameWins) {
    const auto parts = parse_multipart(
        "multipart/form-data; boundary=b",
        "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"; filename*=UTF-8''caf%C3%A9.txt\r\n\r\n"
        "1\r\n--b--\r\n");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].filename, "caf\xC3\xA9.txt");
}

struct BadCase {
    const char* name;
    std::string body;
    MultipartLimits limits;
};

class MalformedMultipart : public ::testing::TestWithParam<BadCase> {};

TEST_P(MalformedMultipart, IsRefused) {
    EXPECT_THROW(parse_multipart("multipart/form-data; boundary=b", GetParam().body, GetParam().limits),
                 MultipartError);
}

const std::string kPart = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nxyz\r\n";

INSTANTIATE_TEST_SUITE_P(
    Multipart, MalformedMultipart,
    ::testing::Values(
        BadCase{"NoClosingDelimiter", kPart, {}}, BadCase{"NoDelimiterAtAll", "just text", {}},
        BadCase{"PartWithoutName", "--b\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b--", {}},
        BadCase{"NotFormData", "--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--b--", {}},
        BadCase{"HeaderLineWithoutColon", "--b\r\nbogus\r\n\r\nx\r\n--b--", {}},
        BadCase{"GarbageAfterDelimiter", "--bX\r\n", {}},
        BadCase{"TooManyParts", kPart + kPart + kPart + "--b--", {.max_parts = 2}},
        BadCase{"HeadersTooLarge",
                "--b\r\nContent-Disposition: form-data; name=\"" + std::string(200, 'n') + "\"\r\n\r\nx\r\n--b--",
                {.max_header_bytes = 64}},
        BadCase{"BodyTooLarge", kPart + "--b--", {.max_body_bytes = 10}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Multipart, BoundaryComesOnlyFromFormData) {
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=\"a b\""), "a b");
    EXPECT_EQ(multipart_boundary("Multipart/Form-Data;boundary=x"), "x");
    EXPECT_FALSE(multipart_boundary("multipart/mixed; boundary=x"));
    EXPECT_FALSE(multipart_boundary("multipart/form-data"));
    EXPECT_FALSE(multipart_boundary("application/json"));
}

TEST(Multipart, UnterminatedQuotedParameterEndsWithItsHeader) {
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=\"b"), "b");
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=\"b\\"), "b\\");
    const auto parts = parse_multipart("multipart/form-data; boundary=b",
                                       "--b\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--b--");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].name, "a");
    EXPECT_EQ(parts[0].data, "x");
}

}  // namespace
}  // namespace orvanta::web
