/*
 * Finds out which user stands behind a process or an object, builds security attributes that admit
 * the current user alone, and makes random hex names. The SIDs that Windows returns point into
 * buffers that are soon freed, so user_of and owner_of copy them into a Sid first. owner_only
 * builds on user_of: the user's SID goes into an access list, the list into a descriptor, and the
 * descriptor into the attributes handed out.
 */
#include "common/security_win32.hpp"

#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <optional>

#include "common/unique_handle.hpp"

namespace common {

// Copies the SID's bytes, so the caller may free its buffer afterwards. `sid` must be valid:
// GetLengthSid checks nothing.
Sid::Sid(PSID sid) : bytes_(GetLengthSid(sid)) {
  CopySid(static_cast<DWORD>(bytes_.size()), bytes_.data(), sid);
}

std::string Sid::text() const {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(get(), &text)) return "an unreadable SID";
  std::string result(text);
  LocalFree(text);
  return result;
}

std::expected<Sid, Error> user_of(HANDLE process) {
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return std::unexpected(Error::last_os_error("OpenProcessToken"));
  const UniqueHandle token(raw_token);
  DWORD size = 0;
  // Expected to fail: with no buffer it only reports the size needed. A size still 0 means that it
  // failed for another reason.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);  // operator new aligns it for TOKEN_USER
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
    return std::unexpected(Error::last_os_error("GetTokenInformation TokenUser"));
  }
  return Sid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

std::expected<Sid, Error> owner_of(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                     nullptr, &descriptor);
  // GetSecurityInfo returns its error code instead of leaving it to GetLastError.
  if (code != ERROR_SUCCESS) return std::unexpected(Error::from_os(static_cast<int>(code), "GetSecurityInfo"));
  if (owner == nullptr) {
    LocalFree(descriptor);
    return std::unexpected(Error{0, "GetSecurityInfo", "the object names no owner"});
  }
  // `owner` points into the descriptor, so it must be copied before LocalFree.
  Sid result(owner);
  LocalFree(descriptor);
  return result;
}

namespace {

// One allow entry, for the user, for everything; the user as the owner.
class OwnerOnly {
 public:
  std::expected<void, Error> build() {
    auto user = user_of(GetCurrentProcess());
    if (!user) return std::unexpected(user.error());
    user_.emplace(std::move(*user));
    // ACCESS_ALLOWED_ACE already counts the SID's first four bytes, so this is slightly more than
    // enough: for a 28-byte SID, 8 + 12 + 28 = 48 where 44 would do.
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user_->get());
    acl_.resize(acl_size);
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    // GENERIC_ALL, mapped to each kind of object's own rights when it is made.
    if (!InitializeAcl(acl, acl_size, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, user_->get())) {
      return std::unexpected(Error::last_os_error("build an owner-only ACL"));
    }
    // The descriptor keeps pointers to acl_ and to user_'s bytes, and attributes_ points to
    // descriptor_: after build, this object must neither move nor change.
    if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorOwner(&descriptor_, user_->get(), FALSE)) {
      return std::unexpected(Error::last_os_error("build an owner-only security descriptor"));
    }
    attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
    return {};
  }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::optional<Sid> user_;
  std::vector<BYTE> acl_;  // operator new aligns it for the ACL
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

std::expected<SECURITY_ATTRIBUTES*, Error> owner_only() {
  // Never deleted, so the pointers handed out hold even while statics are destroyed at exit.
  // Initialization of the statics runs build once, even with several threads calling; a failure is
  // kept too, and later calls return the same error.
  static OwnerOnly* const security = new OwnerOnly;
  static const std::expected<void, Error> built = security->build();
  if (!built) return std::unexpected(built.error());
  return security->attributes();
}

std::expected<std::wstring, Error> random_hex(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  const NTSTATUS status = BCryptGenRandom(nullptr, random.data(), static_cast<ULONG>(random.size()),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) return std::unexpected(Error{static_cast<int>(status), "BCryptGenRandom", "no random bytes"});
  static constexpr wchar_t digits[] = L"0123456789abcdef";
  std::wstring hex;
  for (const unsigned char byte : random) {
    // High half first, two digits a byte: 0x3f gives "3f", and 16 bytes give 32 digits.
    hex += digits[byte >> 4];
    hex += digits[byte & 0xf];
  }
  return hex;
}

}  // namespace common
