#include "KestrumCore/Paths.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(PathsTest, ResolveAbsolutePathExpandsTildeAndJoinsRelativePaths) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(FileManager::resolveAbsolutePath("~/Models/tiny"), std::string(home) + "/Models/tiny");
  EXPECT_EQ(FileManager::resolveAbsolutePath("/opt/models/../x"), "/opt/models/../x");
  EXPECT_EQ(FileManager::resolveAbsolutePath("models/tiny"), (std::filesystem::current_path() / "models/tiny").string());
  // Joined as a URL path component: the result has no trailing slash.
  EXPECT_EQ(FileManager::resolveAbsolutePath("models/tiny/"), std::filesystem::current_path().string() + "/models/tiny");
  EXPECT_EQ(FileManager::resolveAbsolutePath(""), std::filesystem::current_path().string());
}

}  // namespace
}  // namespace kestrum
