/*
 * Makes and checks random socket names in Linux's abstract namespace, opens either end of a stream
 * socket on them, and tells which user is at the other end. Listening and connecting build the
 * address through one helper, so equal names meet at the same address. The sockets returned are
 * non-blocking, close on exec and belong to the caller; no state is kept between calls.
 */
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "kyr/posix.hpp"

namespace kyr::posix {

namespace {

constexpr std::size_t random_bytes = 16;

// An abstract address: sun_path starts with NUL and the name follows without
// a terminator; the address length says where it ends.
std::expected<socklen_t, Error> abstract_address(std::string_view name, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // One byte goes to the leading NUL: Linux's 108-byte sun_path leaves 107 for the name. A longer
  // one is refused, not cut, since a cut name would be another address.
  if (name.size() + 1 > sizeof address.sun_path) return std::unexpected(Error::from_os(ENAMETOOLONG, "anchor name"));
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // Each byte within this length counts as part of an abstract name, so sizeof address would add
  // the zero padding to it. A 40-byte name gives 2 + 1 + 40 = 43.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::expected<std::string, Error> new_anchor_name() {
  unsigned char bytes[random_bytes];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::last_os_error("getrandom"));
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string name(anchor_name_prefix);
  for (unsigned char byte : bytes) {
    // High half first: 0xa7 becomes "a7".
    name += digits[byte >> 4];
    name += digits[byte & 0xf];
  }
  return name;
}

bool is_anchor_name(std::string_view name) {
  if (!name.starts_with(anchor_name_prefix)) return false;
  name.remove_prefix(anchor_name_prefix.size());
  // Two digits for each random byte, so exactly 32 must follow the prefix.
  if (name.size() != 2 * random_bytes) return false;
  for (char c : name) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

std::expected<UniqueFd, Error> listen_on_anchor(std::string_view name) {
  sockaddr_un address;
  auto length = abstract_address(name, address);
  if (!length) return std::unexpected(length.error());
  UniqueFd socket(retry_interrupted([] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }));
  if (!socket) return std::unexpected(Error::last_os_error("socket"));
  // Fails if the name is already bound. An abstract name goes when its socket is closed, so there
  // is no file to remove first.
  if (retry_interrupted([&] { return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), *length); }) !=
      0) {
    return std::unexpected(Error::last_os_error([&] { return "bind @" + std::string(name); }));
  }
  if (retry_interrupted([&] { return ::listen(socket.get(), SOMAXCONN); }) != 0) return std::unexpected(Error::last_os_error("listen"));
  return socket;
}

std::expected<UniqueFd, Error> connect_to_anchor(std::string_view name) {
  sockaddr_un address;
  auto length = abstract_address(name, address);
  if (!length) return std::unexpected(length.error());
  UniqueFd socket(retry_interrupted([] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }));
  if (!socket) return std::unexpected(Error::last_os_error("socket"));
  // A Unix socket connects at once or not at all; non-blocking only turns a
  // full queue into EAGAIN instead of a wait without limit. Not made again
  // here after EINTR: the caller starts afresh with a new socket.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), *length) != 0) {
    return std::unexpected(Error::last_os_error([&] { return "connect @" + std::string(name); }));
  }
  return socket;
}

std::expected<uid_t, Error> peer_uid(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // The kernel answers from what it recorded at connect or, seen from the client, at the server's
  // listen; a peer that changes user later does not change it.
  if (retry_interrupted([&] { return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size); }) != 0) {
    return std::unexpected(Error::last_os_error("SO_PEERCRED"));
  }
  return credentials.uid;
}

}  // namespace kyr::posix
