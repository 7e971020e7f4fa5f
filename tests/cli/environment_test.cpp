#include "cli/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvanta::cli {
namespace {

TEST(HomebrewPath, PrependsOnlyWhenMissing) {
    const std::string brew = "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin";
    EXPECT_EQ(homebrew_path("/usr/bin:/bin"), brew + ":/usr/bin:/bin");
    EXPECT_EQ(homebrew_path(std::nullopt), brew);
    EXPECT_EQ(homebrew_path(""), brew);
    EXPECT_EQ(homebrew_path("/usr/bin:/opt/homebrew/bin"), std::nullopt);
}

TEST(PrepareEnvironment, DefaultsCertificatesButKeepsTheUsersChoice) {
    ::setenv("SSL_CERT_FILE", "/home/me/roots.pem", 1);
    prepare_environment();
    EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/home/me/roots.pem");
    ::unsetenv("SSL_CERT_FILE");
    prepare_environment();
    EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), kSystemRoots);
}

}  // namespace
}  // namespace orvanta::cli
