#pragma once

// Windows only: who a process runs as, kernel objects that only this
// process's user can reach, and names that no one can guess.

#include <windows.h>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace common {

// A security identifier, owned.
class Sid {
 public:
  explicit Sid(PSID sid);
  PSID get() const { return const_cast<BYTE*>(bytes_.data()); }
  bool operator==(const Sid& other) const { return EqualSid(get(), other.get()) != FALSE; }
  // "S-1-5-21-...".
  std::string text() const;

 private:
  std::vector<BYTE> bytes_;
};

// The user a process runs as (its token's user; not its token's default
// owner, which for an elevated administrator is the Administrators group).
// The handle needs PROCESS_QUERY_LIMITED_INFORMATION.
std::expected<Sid, Error> user_of(HANDLE process);

// The owner named by the security descriptor of the object a handle is open
// on (the handle needs READ_CONTROL).
std::expected<Sid, Error> owner_of(HANDLE object);

// Security attributes for a new kernel object (a pipe, a mutex) that the user
// this process runs as, and no one else, may open, with that user as its
// owner. Not inheritable. Made once; valid for the life of the process.
std::expected<SECURITY_ATTRIBUTES*, Error> owner_only();

// `bytes` bytes from the system's random number generator, as lowercase hex digits.
std::expected<std::wstring, Error> random_hex(std::size_t bytes);

}  // namespace common
