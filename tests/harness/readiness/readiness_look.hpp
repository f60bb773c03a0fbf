#pragma once

// What a look at a readiness file found (ReadinessFile::describe), and how it
// is told to a person.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "harness/pid.hpp"

namespace harness {

// How many of the file's first bytes a description shows.
inline constexpr std::size_t readiness_look_shown = 60;

struct ReadinessLook {
  enum class Kind { missing, not_regular, unreadable, read };
  explicit ReadinessLook(Kind what, std::string why = {}) : kind(what), error(std::move(why)) {}

  Kind kind;
  std::string error;       // unreadable: why
  std::optional<Pid> pid;  // read: the pid it names
  std::string start;       // read: its first bytes
};

std::string describe_look(const ReadinessLook& look);

}  // namespace harness
