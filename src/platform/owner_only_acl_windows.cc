/*
 * Builds owner-only security on Windows from the text form of the current user's SID. The SID is
 * read from the process token, written into a security descriptor string and converted to a
 * descriptor that OwnerOnlySecurity owns until it is destroyed. SetOwnerOnlyAcl applies that
 * descriptor's list to an existing file, and HasOwnerOnlyAcl checks a file's list entry by entry.
 */
#include "platform/owner_only_acl.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace platform {
namespace {

// The current user's SID in its text form ("S-1-5-21-..."); empty on failure
// with the code in `error`.
std::string CurrentUserSid(DWORD* error) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    *error = GetLastError();
    return "";
  }
  DWORD size = 0;
  // This call has no buffer and only reports the size needed in `size`.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::string out;
  if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    char* text = nullptr;
    if (ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      out = text;
      LocalFree(text);
    } else {
      *error = GetLastError();
    }
  } else {
    *error = GetLastError();
  }
  CloseHandle(token);
  return out;
}

}  // namespace

OwnerOnlySecurity::OwnerOnlySecurity(bool forDirectory) {
  std::string sid = CurrentUserSid(&error_);
  if (sid.empty()) {
    // error_ is set only by failing calls, so an empty SID without a code still has to mark the
    // object as failed.
    if (error_ == ERROR_SUCCESS) error_ = ERROR_INVALID_SID;
    return;
  }
  // P: protected, nothing inherited; FA: full access for the user alone.
  std::string sddl = std::string("D:P(A;") + (forDirectory ? "OICI" : "") + ";FA;;;" + sid + ")";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor_, nullptr)) {
    error_ = GetLastError();
    descriptor_ = nullptr;
    return;
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
}

OwnerOnlySecurity::~OwnerOnlySecurity() {
  if (descriptor_ != nullptr) LocalFree(descriptor_);
}

DWORD SetOwnerOnlyAcl(const std::string& path) {
  OwnerOnlySecurity security;
  if (security.Error() != ERROR_SUCCESS) return security.Error();
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(security.Attributes()->lpSecurityDescriptor, &present, &dacl, &defaulted)) {
    return GetLastError();
  }
  std::string copy = path;
  // PROTECTED_DACL_SECURITY_INFORMATION drops the entries inherited from the folder. The path is
  // copied because the call takes a non-constant string.
  return SetNamedSecurityInfoA(copy.data(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                               nullptr, dacl, nullptr);
}

bool HasOwnerOnlyAcl(const std::string& path) {
  DWORD error = ERROR_SUCCESS;
  std::string sidText = CurrentUserSid(&error);
  PSID user = nullptr;
  if (sidText.empty() || !ConvertStringSidToSidA(sidText.c_str(), &user)) return false;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::string copy = path;
  bool ok = GetNamedSecurityInfoA(copy.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &dacl, nullptr, &descriptor) == ERROR_SUCCESS;
  if (ok) {
    // Only the entries count, not the protected flag: wine keeps no access
    // lists of its own but derives them from the file's mode, with an entry
    // for the system itself (which, like root, may read anything).
    PSID system = nullptr;
    // A null list, which grants everyone, fails, and so does an empty one. Every entry must allow
    // the user or SYSTEM, so any deny entry also fails.
    ok = dacl != nullptr && dacl->AceCount > 0 && ConvertStringSidToSidA("S-1-5-18", &system);
    for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      ok = GetAce(dacl, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE;
      if (ok) {
        PSID who = reinterpret_cast<PSID>(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
        ok = EqualSid(who, user) || EqualSid(who, system);
      }
    }
    if (system != nullptr) LocalFree(system);
  }
  if (descriptor != nullptr) LocalFree(descriptor);
  LocalFree(user);
  return ok;
}

}  // namespace platform
