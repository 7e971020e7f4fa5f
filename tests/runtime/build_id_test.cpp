#include "runtime/build_id.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace orvanta {
namespace {

TEST(BuildId, FallsBackToPackageVersionThenDev) {
    const auto outside_git = std::filesystem::temp_directory_path();
    EXPECT_EQ(compute_build_id(outside_git, std::nullopt), "dev");
    EXPECT_EQ(compute_build_id(outside_git, "1.2.3"), "1.2.3");
    EXPECT_EQ(compute_build_id("/nonexistent/directory", std::nullopt), "dev");
}

TEST(RunCaptured, CapturesOutputAndStatus) {
    const CommandOutput ok = run_captured({"sh", "-c", "echo hello; exit 3"}, "/", std::chrono::seconds(5));
    EXPECT_EQ(ok.out, "hello\n");
    EXPECT_EQ(ok.status, 3);
    EXPECT_EQ(run_captured({"no-such-program-here"}, "/", std::chrono::seconds(5)).status, -1);
}

TEST(RunCaptured, KillsAProgramThatOverrunsItsLimit) {
    const CommandOutput slow = run_captured({"sleep", "10"}, "/", std::chrono::milliseconds(100));
    EXPECT_EQ(slow.status, -1);
}

// git runs while the daemon opens its sockets, which are not close-on-exec: it must inherit none of them.
TEST(RunCaptured, InheritsNoDescriptorBeyondItsStandardStreams) {
    const int open = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC, as a socket is opened
    ASSERT_GE(open, 0);
    const std::string probe = "test -e /proc/$$/fd/" + std::to_string(open) + " && echo inherited || echo closed";
    EXPECT_EQ(run_captured({"sh", "-c", probe}, "/", std::chrono::seconds(5)).out, "closed\n");
    ::close(open);
}

}  // namespace
}  // namespace orvanta
