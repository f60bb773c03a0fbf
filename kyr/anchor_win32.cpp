#include <cstdint>
#include <vector>

#include "common/text.hpp"
#include "kyr/win32.hpp"

namespace kyr::win32 {

namespace {

constexpr DWORD reply_buffer_size = 4096;  // a status reply is a few hundred bytes: its write never waits
// A status reply normally fits the pipe's buffer and is written at once; a
// client that lets it fill up gets this long before its reply is dropped.
constexpr DWORD reply_patience_ms = 100;

// FNV-1a, 64 bits: the name needs to tell homes apart, not to resist anyone;
// the pipe's DACL and FILE_FLAG_FIRST_PIPE_INSTANCE do that.
std::uint64_t fnv1a(std::wstring_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (wchar_t unit : text) {
    for (int shift : {0, 8}) {
      hash ^= (static_cast<std::uint16_t>(unit) >> shift) & 0xffu;
      hash *= 0x100000001b3ull;
    }
  }
  return hash;
}

// A DACL that lets the token's user, and no one else, open the pipe or add
// instances to it.
class OwnerOnly {
 public:
  std::expected<void, Error> build() {
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
      return std::unexpected(Error::last_os_error("OpenProcessToken"));
    }
    const UniqueHandle token(raw_token);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    user_.resize(size);
    if (!GetTokenInformation(token.get(), TokenUser, user_.data(), size, &size)) {
      return std::unexpected(Error::last_os_error("GetTokenInformation"));
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    acl_.resize(acl_size);
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!InitializeAcl(acl, acl_size, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid)) {
      return std::unexpected(Error::last_os_error("build the anchor's ACL"));
    }
    if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)) {
      return std::unexpected(Error::last_os_error("build the anchor's security descriptor"));
    }
    attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
    return {};
  }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::vector<BYTE> user_;  // operator new aligns it for TOKEN_USER and the ACL
  std::vector<BYTE> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// Built once: every status request gets a new instance.
std::expected<SECURITY_ATTRIBUTES*, Error> owner_only() {
  static OwnerOnly security;
  static const std::expected<void, Error> built = security.build();
  if (!built) return std::unexpected(built.error());
  return security.attributes();
}

// 16 hex digits that tell homes apart. Case-folded: a home reached through
// another spelling is the same directory.
std::wstring home_tag(const Home& home) {
  std::wstring folded = home.canonical;
  CharUpperBuffW(folded.data(), static_cast<DWORD>(folded.size()));
  const std::uint64_t hash = fnv1a(folded);
  static constexpr wchar_t digits[] = L"0123456789abcdef";
  std::wstring tag;
  for (int shift = 60; shift >= 0; shift -= 4) tag += digits[(hash >> shift) & 0xf];
  return tag;
}

std::expected<UniqueHandle, Error> create_anchor_instance(const std::wstring& name, bool first) {
  auto security = owner_only();
  if (!security) return std::unexpected(security.error());
  DWORD open_mode = PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED;
  if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  UniqueHandle pipe(CreateNamedPipeW(name.c_str(), open_mode, PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                     PIPE_UNLIMITED_INSTANCES, reply_buffer_size, 0, 0, *security));
  if (!pipe) return std::unexpected(Error::last_os_error([&] { return "CreateNamedPipeW " + common::narrow(name); }));
  return pipe;
}

}  // namespace

std::wstring anchor_pipe_name(const Home& home) { return L"\\\\.\\pipe\\kyr-" + home_tag(home); }

std::expected<UniqueHandle, Error> take_broker_lock(const Home& home) {
  auto security = owner_only();
  if (!security) return std::unexpected(security.error());
  // Global, as the pipe's name is: one broker per home on the machine, whichever session starts it.
  const std::wstring name = L"Global\\kyr-broker-" + home_tag(home);
  UniqueHandle lock(CreateMutexW(*security, FALSE, name.c_str()));
  if (!lock) return std::unexpected(Error::last_os_error([&] { return "CreateMutexW " + common::narrow(name); }));
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    return std::unexpected(Error::from_os(ERROR_ALREADY_EXISTS, "CreateMutexW " + common::narrow(name)));
  }
  return lock;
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
