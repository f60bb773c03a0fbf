#include <chrono>
#include <cstdint>
#include <vector>

#include "common/security_win32.hpp"
#include "common/text.hpp"
#include "kyr/messages.hpp"
#include "kyr/status_answers.hpp"
#include "kyr/win32.hpp"

namespace kyr::win32 {

namespace {

constexpr DWORD reply_buffer_size = 4096;  // a status reply is a few hundred bytes: its write never waits
// A status reply normally fits the pipe's buffer and is written at once; a
// client that lets it fill up gets this long before its reply is dropped.
constexpr DWORD reply_patience_ms = 100;
constexpr std::size_t anchor_random_digits = 32;
constexpr std::size_t anchor_file_limit = 256;

// The directory itself, whatever the spelling of its path: volume serial
// number and file index, in hex.
std::wstring home_tag(const Home& home) {
  static constexpr wchar_t digits[] = L"0123456789abcdef";
  std::wstring tag;
  for (int shift = 28; shift >= 0; shift -= 4) tag += digits[(home.id.volume >> shift) & 0xf];
  tag += L'-';
  for (int shift = 60; shift >= 0; shift -= 4) tag += digits[(home.id.index >> shift) & 0xf];
  return tag;
}

bool is_lower_hex(wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'); }

std::expected<UniqueHandle, Error> create_anchor_instance(const std::wstring& name, bool first) {
  auto security = common::owner_only();
  if (!security) return std::unexpected(security.error());
  DWORD open_mode = PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED;
  if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  UniqueHandle pipe(CreateNamedPipeW(name.c_str(), open_mode, PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                     PIPE_UNLIMITED_INSTANCES, reply_buffer_size, 0, 0, *security));
  if (!pipe) return std::unexpected(Error::last_os_error([&] { return "CreateNamedPipeW " + common::narrow(name); }));
  return pipe;
}

// Why the object is not ours to trust, if it is not: a user other than ours
// serves or owns it, or that cannot be told.
std::optional<std::string> not_ours(HANDLE pipe) {
  static const std::expected<common::Sid, Error> own = common::user_of(GetCurrentProcess());
  if (!own) return "cannot tell who we are: " + own.error().describe();
  ULONG server_pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &server_pid)) {
    return "cannot tell who serves it: " + Error::last_os_error("GetNamedPipeServerProcessId").describe();
  }
  const UniqueHandle server(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server_pid));
  if (!server) {
    return "cannot tell who serves it: " +
           Error::last_os_error([&] { return "OpenProcess " + std::to_string(server_pid); }).describe();
  }
  auto server_user = common::user_of(server.get());
  if (!server_user) return "cannot tell who serves it: " + server_user.error().describe();
  if (!(*server_user == *own)) {
    return "it is served by pid " + std::to_string(server_pid) + " of another user (" + server_user->text() + ")";
  }
  auto owner = common::owner_of(pipe);
  if (!owner) return "cannot tell whose it is: " + owner.error().describe();
  if (!(*owner == *own)) return "it is owned by another user (" + owner->text() + ")";
  return std::nullopt;
}

}  // namespace

std::expected<std::wstring, Error> new_anchor_pipe_name() {
  auto random = common::random_hex(anchor_random_digits / 2);
  if (!random) return std::unexpected(random.error());
  return std::wstring(anchor_pipe_prefix) + *random;
}

bool is_anchor_pipe_name(std::wstring_view name) {
  if (!name.starts_with(anchor_pipe_prefix)) return false;
  name.remove_prefix(anchor_pipe_prefix.size());
  if (name.size() != anchor_random_digits) return false;
  for (const wchar_t c : name) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

std::expected<std::optional<std::wstring>, std::string> published_anchor(const Home& home) {
  auto text = read_small_file(home.path, anchor_file_name, anchor_file_limit);
  if (!text) {
    const int code = text.error().code;
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return std::unexpected(text.error().describe());
  }
  if (text->ends_with('\n')) text->pop_back();
  std::wstring name = common::widen(*text);
  if (!is_anchor_pipe_name(name)) return std::unexpected(std::string("the anchor file in KYR_HOME is damaged"));
  return name;
}

std::expected<UniqueHandle, Error> open_anchor(const std::wstring& name) {
  // Identification only: whoever serves the pipe learns who asks, and cannot
  // act as us. READ_CONTROL (in GENERIC_READ) reads the pipe's owner.
  UniqueHandle pipe(CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!pipe) return std::unexpected(Error::last_os_error("open the status channel"));
  if (std::optional<std::string> why = not_ours(pipe.get())) {
    return std::unexpected(Error{ERROR_ACCESS_DENIED, "the status channel", *why});
  }
  return pipe;
}

bool our_broker_serves(const Home& home) {
  auto name = published_anchor(home);
  if (!name || !*name) return false;
  const auto deadline = std::chrono::steady_clock::now() + status_deadline;
  for (;;) {
    auto pipe = open_anchor(**name);
    if (pipe) return true;
    const auto left = static_cast<DWORD>(milliseconds_until(deadline));
    if (pipe.error().code != ERROR_PIPE_BUSY || left == 0) return false;
    WaitNamedPipeW((*name)->c_str(), left);
  }
}

std::expected<BrokerLock, Error> take_broker_lock(const Home& home) {
  auto security = common::owner_only();
  if (!security) return std::unexpected(security.error());
  const std::wstring name = L"Local\\kyr-broker-" + home_tag(home);
  const auto squatted = [](std::string by) { return BrokerLock{UniqueHandle(), std::move(by)}; };
  SetLastError(ERROR_SUCCESS);
  UniqueHandle lock(CreateMutexW(*security, FALSE, name.c_str()));
  const DWORD code = GetLastError();
  if (lock && code != ERROR_ALREADY_EXISTS) return BrokerLock{std::move(lock), std::nullopt};
  // The name is taken already: by a broker of ours, or by whoever made it
  // first. An event, a semaphore or any other kind of object under it
  // answers ERROR_INVALID_HANDLE, a mutex whose DACL shuts us out
  // ERROR_ACCESS_DENIED; neither is a broker of ours.
  if (!lock && code == ERROR_INVALID_HANDLE) return squatted("an object that is no mutex");
  if (!lock && code != ERROR_ACCESS_DENIED) {
    return std::unexpected(Error::from_os(static_cast<int>(code), "CreateMutexW " + common::narrow(name)));
  }
  if (!lock) {
    lock.reset(OpenMutexW(READ_CONTROL | SYNCHRONIZE, FALSE, name.c_str()));
    if (!lock) {
      const DWORD open_code = GetLastError();
      if (open_code == ERROR_ACCESS_DENIED) return squatted("another user");
      if (open_code == ERROR_INVALID_HANDLE) return squatted("an object that is no mutex");
      return std::unexpected(Error::from_os(static_cast<int>(open_code), "OpenMutexW " + common::narrow(name)));
    }
  }
  auto owner = common::owner_of(lock.get());
  static const std::expected<common::Sid, Error> own = common::user_of(GetCurrentProcess());
  if (owner && own && *owner == *own) {
    return std::unexpected(Error::from_os(ERROR_ALREADY_EXISTS, "CreateMutexW " + common::narrow(name)));
  }
  return squatted("another user");
}

std::expected<std::unique_ptr<AnchorListener>, Error> AnchorListener::open(const std::wstring& name, bool first) {
  auto pipe = create_anchor_instance(name, first);
  if (!pipe) return std::unexpected(pipe.error());
  auto listener = std::unique_ptr<AnchorListener>(new AnchorListener(std::move(*pipe)));
  listener->event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!listener->event_) return std::unexpected(Error::last_os_error("CreateEventW"));
  listener->overlapped_.hEvent = listener->event_.get();
  if (auto started = listener->start_connect(); !started) return std::unexpected(started.error());
  return listener;
}

std::expected<void, Error> AnchorListener::start_connect() {
  if (ConnectNamedPipe(pipe_.get(), &overlapped_)) {
    connected_ = true;  // done at once, as a completed overlapped call: the event is signalled
    return {};
  }
  switch (GetLastError()) {
    case ERROR_IO_PENDING:
      pending_ = true;
      return {};
    case ERROR_PIPE_CONNECTED:  // a client came between the creation and the connect
    case ERROR_NO_DATA:         // ... and has already gone again
      // No completion will signal the event: signal it, so that the loop's wait sees the client.
      connected_ = true;
      SetEvent(event_.get());
      return {};
    default:
      return std::unexpected(Error::last_os_error("ConnectNamedPipe"));
  }
}

AnchorListener::~AnchorListener() {
  if (pending_ && CancelIoEx(pipe_.get(), &overlapped_)) {
    DWORD ignored;
    GetOverlappedResult(pipe_.get(), &overlapped_, &ignored, TRUE);
  }
}

bool AnchorListener::has_client() {
  if (connected_) return true;
  DWORD ignored;
  if (!GetOverlappedResult(pipe_.get(), &overlapped_, &ignored, FALSE) && GetLastError() == ERROR_IO_INCOMPLETE) {
    return false;
  }
  pending_ = false;
  connected_ = true;
  return true;
}

void AnchorListener::reply(std::string_view text) {
  OVERLAPPED write{};
  write.hEvent = event_.get();
  if (!WriteFile(pipe_.get(), text.data(), static_cast<DWORD>(text.size()), nullptr, &write) &&
      GetLastError() == ERROR_IO_PENDING) {
    DWORD ignored;
    if (WaitForSingleObject(event_.get(), reply_patience_ms) != WAIT_OBJECT_0) CancelIoEx(pipe_.get(), &write);
    GetOverlappedResult(pipe_.get(), &write, &ignored, TRUE);
  }
  // A client that has gone already makes the write fail: it misses nothing it waits for.
}

}  // namespace kyr::win32
