#pragma once

// The few calls through which the readiness file reaches the system, the only
// part of its reading that differs between platforms: where a file is opened
// from, the open itself, a read, and what a failed open means. Each platform
// has them in readiness_posix.cpp or readiness_win32.cpp; everything else,
// the same everywhere, is in readiness_file.cpp.
//
// The waits open and read the file every ready_poll_interval, and a reason why
// it could not be read is of no use to them (the file is simply not ready
// yet). So every call they make is noexcept and allocates nothing: a failure
// comes back as the OS code alone, and only describe() turns one into text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

#include "common/native_handle.hpp"
#include "harness/readiness/readiness_look.hpp"

namespace harness::readiness_system {

// An open file or directory, owned (a descriptor on POSIX, a HANDLE on Windows).
using NativeFile = common::NativeHandle;

// Where a ReadinessFile opens its file from, made once.
struct Place {
  NativeFile dir;              // held open: `name` is in it; none: `name` is a path of its own
  std::filesystem::path name;  // what is opened
};

// The place of `file`. Linux holds its directory open, so that no limit on the
// length of a path applies and a directory moved away is still the one read;
// a directory that cannot be opened (not there yet) leaves `file` as it is.
// Windows holds no directory: the name is the "\\?\" form of the full path,
// to which no limit on the length applies either, and which a later change of
// the current directory does not move.
Place place_of(const std::filesystem::path& file);

// Why a file was not opened as a readiness file.
struct Refusal {
  bool not_regular = false;  // it opened, but is not a regular file
  int code = 0;              // otherwise the OS code of the failed open
};

// Opens the file for reading as it is now: never created, shared with a
// daemon that rewrites, replaces or deletes it meanwhile, never blocking on
// what is there. Anything but a regular file is refused.
std::expected<NativeFile, Refusal> open_file(const std::filesystem::path& path) noexcept;
std::expected<NativeFile, Refusal> open_file(const Place& place) noexcept;

// Reads on from where the last read ended: how many bytes came into `buffer`,
// 0 at the end of the file, nothing on a read error.
std::optional<std::size_t> read_next(const NativeFile& file, std::span<char> buffer) noexcept;

// The file's first bytes into `buffer`, read from its start again however much
// was read before: how many came (0 too when the read failed).
std::size_t read_start(const NativeFile& file, std::span<char> buffer) noexcept;

// Whether an open that failed with `code` failed for want of this program's
// own means (descriptors, memory), which says nothing of the file.
bool is_own_failure(int code) noexcept;

// What an open that failed with the OS code `code` says of the file at
// `place`: missing, not a regular file, or unreadable and why. For describe().
ReadinessLook look_at_failed_open(const Place& place, int code);

}  // namespace harness::readiness_system
