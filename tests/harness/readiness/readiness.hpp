#pragma once

// The readiness file: "brain.ready" in the daemon's home directory,
// naming the brain's pid as {"pid": N}.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "harness/pid.hpp"

namespace harness {

inline constexpr std::chrono::milliseconds ready_poll_interval{50};

// A file is read and judged this many bytes at a time, so that reading one
// costs the same memory whatever its size.
inline constexpr std::size_t ready_read_chunk = 16 * 1024;

// The deepest nesting of arrays and objects inside the readiness file's object.
// Matching brackets takes a bit of memory per open level; without a limit a
// file of endless '[' would grow the reader without bound. A deeper text names
// no pid (RFC 8259 lets a parser limit nesting). At most 128 KiB of bits.
inline constexpr std::size_t max_ready_nesting = std::size_t{1} << 20;

// A readiness file's bytes, handed over a piece at a time.
class ChunkSource {
 public:
  // The next bytes, or an empty view at the end. Once it has given an empty
  // view it is not called again. The view stays valid until the next call.
  virtual std::string_view next_chunk() noexcept = 0;

 protected:
  ~ChunkSource() = default;
};

// The pid a readiness file's whole text names, or nothing when any content rule
// fails. Any bytes may be given: a text that is not valid UTF-8 names nothing.
std::optional<Pid> parse_ready_pid(std::string_view text) noexcept;

// The same judgement over a text that arrives in pieces, split anywhere. It
// takes pieces only until the outcome is settled: the first byte that breaks a
// rule ends it, while a text that stays valid is taken to its very end.
std::optional<Pid> parse_ready_pid(ChunkSource& chunks) noexcept;

// Reads the file (read-only, never created, sharing read/write/delete) through
// the parser a chunk at a time; any failure is nothing.
std::optional<Pid> read_ready_pid(const std::filesystem::path& path) noexcept;

struct ReadAttempt;

// A readiness file in a directory held open: every read opens the file
// relative to the directory as it was found when this was made (Linux:
// openat; Windows: the directory's "\\?\" form), so no limit on the length
// of a path applies, and a directory moved away meanwhile is still the one
// read. Made from a path whose directory does not exist (yet), it reads by
// the path each time. Cheap to copy.
class ReadinessFile {
 public:
  ReadinessFile(const std::filesystem::path& file);  // NOLINT: a path is a readiness file
  const std::filesystem::path& path() const;

  // What the file holds now, for a person: "missing", "names pid 4242",
  // "present but not valid (it begins: ...)", "not a regular file", or why
  // it could not be read.
  std::string describe() const;

  struct Held;

 private:
  std::shared_ptr<const Held> held_;
  friend std::optional<Pid> read_ready_pid(const ReadinessFile& file) noexcept;
  friend ReadAttempt attempt_read(const ReadinessFile& file);
};

// As read_ready_pid(path), through the held directory.
std::optional<Pid> read_ready_pid(const ReadinessFile& file) noexcept;

// One read of a readiness file as a wait sees it: the pid it names, or, when
// it names none because this program could not read it (a descriptor limit,
// memory), that failure: the file's state is then unknown, not absent.
struct ReadAttempt {
  std::optional<Pid> pid;
  std::optional<common::Error> own_failure;
};
ReadAttempt attempt_read(const ReadinessFile& file);

// Told of every attempt of a wait that found no pid, before its pause: it
// may end the wait by throwing.
using AfterMiss = std::function<void(const ReadAttempt&)>;

// Polls every ready_poll_interval until the file names a pid, or the timeout
// passes; once past it, looks once more before giving up, so that a run
// stopped past its deadline (Ctrl-Z, a loaded machine) gets what the file says.
std::optional<Pid> wait_for_brain_pid(const ReadinessFile& file, std::chrono::milliseconds timeout) noexcept;

// As wait_for_brain_pid, but only a pid other than old_pid counts.
std::optional<Pid> wait_for_new_brain_pid(const ReadinessFile& file, Pid old_pid,
                                          std::chrono::milliseconds timeout) noexcept;

// The two waits, with every miss told to `after_miss`.
std::optional<Pid> wait_for_brain_pid(const ReadinessFile& file, std::chrono::milliseconds timeout,
                                      const AfterMiss& after_miss);
std::optional<Pid> wait_for_new_brain_pid(const ReadinessFile& file, Pid old_pid, std::chrono::milliseconds timeout,
                                          const AfterMiss& after_miss);

namespace detail {

// The shape both waits share. The clock reading and the pause come in as
// callables so that the shape can be checked without real time passing.
//   now():        a time point of a monotonic clock
//   attempt():    std::optional<Pid>, one complete try
//   pause(d):     sleeps at least d
template <class Now, class Attempt, class Pause>
std::optional<Pid> poll_for_pid(Now now, std::chrono::milliseconds timeout, Attempt attempt, Pause pause) {
  const auto start = now();
  using TimePoint = decltype(start);
  // A timeout past the clock's range waits without end rather than wrapping
  // into the past. Monotonic clocks count from a point before `start`.
  const auto room = std::chrono::floor<std::chrono::milliseconds>(TimePoint::max() - start);
  const TimePoint deadline = timeout < room ? start + timeout : TimePoint::max();
  while (now() < deadline) {
    if (const std::optional<Pid> pid = attempt()) return pid;
    pause(ready_poll_interval);
  }
  // The last look: time that passed while this program was stopped says
  // nothing of the file.
  return attempt();
}

}  // namespace detail

}  // namespace harness
