#pragma once

// A fresh directory for one test, removed with its content at the end.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace readiness_test {

class TempDir {
 public:
  TempDir() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::path candidate = base / ("readiness-test-" + std::to_string(random()));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) {
        path_ = std::move(candidate);
        return;
      }
    }
    ADD_FAILURE() << "no temporary directory could be created in " << base;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

  // Writes the bytes as the file `name` in this directory and returns its path.
  std::filesystem::path write(const std::filesystem::path& name, std::string_view bytes) const {
    const std::filesystem::path file = path_ / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    EXPECT_TRUE(out) << "cannot write " << file;
    return file;
  }

  // Replaces `name` with the bytes in one rename, as a daemon would, so a
  // reader sees the old content or the new, never a mix. Safe on any thread;
  // false when the rename failed.
  bool replace(const std::filesystem::path& name, std::string_view bytes) const {
    const std::filesystem::path staged = write(name.string() + ".new", bytes);
    std::error_code error;
    std::filesystem::rename(staged, path_ / name, error);
    return !error;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace readiness_test
