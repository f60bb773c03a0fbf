#pragma once

// A fresh directory of the test's own under the system's temporary
// directory, readable by its owner only, removed with everything in it at the
// end. It depends on nothing the tests are about, so every suite can use it.

#include <filesystem>
#include <string_view>

namespace test_support {

class TempDir {
 public:
  // The directory's name starts with `prefix`, so a leftover names its test.
  explicit TempDir(std::string_view prefix = "test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

  // Writes the bytes as the file `name` in this directory and returns its path.
  std::filesystem::path write(const std::filesystem::path& name, std::string_view bytes) const;

  // Replaces `name` with the bytes in one rename, as a daemon would, so a
  // reader sees the old content or the new, never a mix. Safe on any thread;
  // false when the rename failed.
  bool replace(const std::filesystem::path& name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
