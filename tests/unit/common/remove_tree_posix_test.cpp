// Removing a tree never follows a link planted in it: the link goes, what it
// points at stays.

#include "common/remove_tree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

TEST(RemoveTree, RemovesEverythingInsideAndNothingALinkPointsAt) {
  test_support::TempDir outside("outside"), base("tree");
  const fs::path kept_file = outside.write("kept", "not ours");
  const fs::path tree = base.path() / "home";
  fs::create_directories(tree / "a" / "b" / "c");
  std::ofstream(tree / "a" / "b" / "c" / "file") << "x";
  std::ofstream(tree / "a" / "read-only") << "x";
  // Unlinking on POSIX needs write permission on the directory, not on the file, so a read-only
  // file must go like the rest.
  fs::permissions(tree / "a" / "read-only", fs::perms::owner_read);
  fs::create_directory_symlink(outside.path(), tree / "to-dir");
  fs::create_symlink(kept_file, tree / "a" / "to-file");
  // A check that follows the link finds nothing here; code relying on one would skip the entry and
  // then fail to remove a directory that is not empty.
  fs::create_directory_symlink("/nonexistent", tree / "a" / "dangling");
  ASSERT_EQ(::mkfifo((tree / "a" / "fifo").c_str(), 0600), 0);

  ASSERT_TRUE(common::remove_tree(tree)) << common::remove_tree(tree).error().describe();
  // symlink_status looks at the name itself, so even a dangling link left in its place would count
  // as existing, which a plain exists would miss.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(kept_file));
  EXPECT_TRUE(fs::exists(outside.path()));
}

// The top itself swapped for a link: the link is removed, its target kept.
TEST(RemoveTree, ALinkInPlaceOfTheTopIsRemovedAsALink) {
  test_support::TempDir outside("outside"), base("tree");
  const fs::path kept_file = outside.write("kept", "not ours");
  fs::create_directory_symlink(outside.path(), base.path() / "home");
  EXPECT_TRUE(common::remove_tree(base.path() / "home"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(base.path() / "home")));
  EXPECT_TRUE(fs::exists(kept_file));
}

TEST(RemoveTree, AMissingTreeIsNoError) {
  test_support::TempDir base("tree");
  EXPECT_TRUE(common::remove_tree(base.path() / "never made"));
  // The parent is missing as well, so the lookup already fails one level higher; that too counts
  // as nothing to remove.
  EXPECT_TRUE(common::remove_tree(base.path() / "no dir" / "never made"));
}

}  // namespace
