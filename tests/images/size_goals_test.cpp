// The size limits of the images (their goals, or the present size of one not
// yet at its goal), against what the build produced.
#include <gtest/gtest.h>

#include <filesystem>

#include "build_config.h"
#include "host/build_paths.h"

TEST(SizeGoals, EveryImageFitsItsLimit) {
  for (const SizeGoal &goal : kSizeGoals) {
    std::string path = std::string(host::kImageDir) + "/" + std::string(goal.file);
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_LE(std::filesystem::file_size(path), goal.bytes) << goal.file;
  }
}
