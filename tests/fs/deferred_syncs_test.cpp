// Files written with their syncs deferred: write-back starts as each is
// written, one pass syncs them all, and the batch never holds more than its
// cap of descriptors.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fs/file_system.hpp"
#include "test_files.hpp"

namespace brelix {
namespace {

namespace fs = std::filesystem;

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST(DeferredSyncs, HoldsAtMostItsCapOfDescriptorsAndClosesThemAllInTheSyncPass) {
  testing::TempDir dir;
  const std::size_t before = open_descriptors();
  DeferredSyncs syncs;
  const std::size_t count = DeferredSyncs::max_open + 44;
  for (std::size_t n = 0; n < count; ++n) {
    ASSERT_TRUE(write_file_synced(dir / ("f" + std::to_string(n)), "content " + std::to_string(n), &syncs));
    EXPECT_LE(open_descriptors(), before + DeferredSyncs::max_open + 1);  // +1: the listing's own
  }
  ASSERT_TRUE(syncs.sync_all());
  EXPECT_EQ(open_descriptors(), before);
  for (std::size_t n = 0; n < count; n += 50) {
    EXPECT_EQ(testing::read_file(dir / ("f" + std::to_string(n))), "content " + std::to_string(n));
  }
  // An empty batch syncs nothing and succeeds.
  EXPECT_TRUE(syncs.sync_all());
}

TEST(DeferredSyncs, CopiesJoinTheBatchToo) {
  testing::TempDir dir;
  testing::write_file(dir / "source", "bytes to copy");
  DeferredSyncs syncs;
  auto copied = copy_file_synced(dir / "source", dir / "copy", &syncs);
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(copied->size, 13u);
  ASSERT_TRUE(syncs.sync_all());
  EXPECT_EQ(testing::read_file(dir / "copy"), "bytes to copy");
}

}  // namespace
}  // namespace brelix
