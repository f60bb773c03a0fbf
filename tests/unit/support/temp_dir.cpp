#include "support/temp_dir.hpp"

#include "common/remove_tree.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  const fs::path base = fs::temp_directory_path();
  // create_directory fails on a name that exists, so the directory is ours alone.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / (std::string(prefix) + "-" + std::to_string(random()));
    std::error_code error;
    if (fs::create_directory(candidate, error)) {
      fs::permissions(candidate, fs::perms::owner_all, error);
      path_ = std::move(candidate);
      return;
    }
  }
  throw std::runtime_error("no temporary directory could be created in " + base.string());
}

// Never through a link planted inside: what a test's program under test
// left there is removed as it is.
TempDir::~TempDir() { (void)common::remove_tree(path_); }

fs::path TempDir::write(const fs::path& name, std::string_view bytes) const {
  const fs::path file = path_ / name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  EXPECT_TRUE(out) << "cannot write " << file;
  return file;
}

bool TempDir::replace(const fs::path& name, std::string_view bytes) const {
  const fs::path staged = write(name.string() + ".new", bytes);
  std::error_code error;
  fs::rename(staged, path_ / name, error);
  return !error;
}

}  // namespace test_support
