#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/remove_tree.hpp"
#include "common/unique_fd.hpp"

namespace common {

namespace {

// Each level holds one descriptor; a tree deeper than this is left in part
// (with an error) rather than exhausting the descriptors of the process.
constexpr int max_depth = 256;
constexpr int max_passes = 4;

class Removal {
 public:
  // Removes `name` in the directory `parent`: a directory with what is under
  // it, anything else (a link to a directory included) as itself.
  void remove_at(int parent, const char* name, int depth) {
    UniqueFd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!dir) {
      // ENOTDIR: a file, a FIFO, a device; ELOOP: a symbolic link. Neither is entered.
      if (errno == ENOTDIR || errno == ELOOP) {
        if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) note([&] { return std::string("unlink ") + name; });
      } else if (errno != ENOENT) {
        note([&] { return std::string("open ") + name; });
      }
      return;
    }
    if (depth >= max_depth) {
      first_.emplace(Error::from_os(ELOOP, std::string("remove ") + name + ": nested too deep"));
      return;
    }
    empty(std::move(dir), depth);
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
      note([&] { return std::string("rmdir ") + name; });
    }
  }

  std::expected<void, Error> result() {
    if (first_) return std::unexpected(std::move(*first_));
    return {};
  }

 private:
  void empty(UniqueFd dir, int depth) {
    const int fd = dir.get();
    // fdopendir takes the descriptor over; a duplicate keeps ours for openat.
    DIR* stream = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (stream == nullptr) {
      note([] { return std::string("fdopendir"); });
      return;
    }
    // Entries removed while the listing goes on may make it skip others: list
    // again until a pass finds nothing left, a few times at most (something
    // may keep writing into the directory while it goes).
    bool removed_some = true;
    for (int pass = 0; removed_some && pass < max_passes; ++pass) {
      removed_some = false;
      ::rewinddir(stream);
      errno = 0;
      while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        const std::string copy(name);
        remove_at(fd, copy.c_str(), depth + 1);
        removed_some = true;
      }
      if (removed_some && first_) break;  // what failed would fail again
    }
    ::closedir(stream);
  }

  template <class MakeContext>
  void note(MakeContext make_context) {
    Error error = Error::last_os_error(make_context);
    if (!first_) first_.emplace(std::move(error));
  }

  std::optional<Error> first_;
};

}  // namespace

std::expected<void, Error> remove_tree(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(Error::from_os(EINVAL, "remove " + path.string()));
  }
  // The path up to the tree is the caller's and is followed as it stands;
  // nothing from the tree's own name on is.
  const std::filesystem::path parent_path = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    if (errno == ENOENT) return {};
    return std::unexpected(Error::last_os_error([&] { return "open " + parent_path.string(); }));
  }
  Removal removal;
  removal.remove_at(parent.get(), name.c_str(), 0);
  return removal.result();
}

}  // namespace common
