#pragma once
// Windows only, used inside platform/: access lists that grant the current
// user alone, the counterpart of mode 0600. The list is protected (nothing is
// inherited from the folder), so administrators' and other users' entries of
// the folder do not reach the file.
//
// Thread safety: thread-safe.

#include <windows.h>

#include <memory>
#include <string>

namespace platform {

// A security descriptor with the owner-only list, for CreateFile and
// CreateDirectory. For a directory the entry is inherited by what is created
// inside.
class OwnerOnlySecurity {
 public:
  explicit OwnerOnlySecurity(bool forDirectory = false);
  ~OwnerOnlySecurity();
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  // ERROR_SUCCESS when the descriptor could be made; the system's code otherwise.
  DWORD Error() const { return error_; }
  // The attributes to pass on creation (handles are not inherited); nullptr
  // when Error() is not ERROR_SUCCESS.
  SECURITY_ATTRIBUTES* Attributes() { return error_ == ERROR_SUCCESS ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
  DWORD error_ = ERROR_SUCCESS;
};

// Replaces the access list of the existing file `path` by the owner-only one.
// Returns ERROR_SUCCESS or the system's code.
DWORD SetOwnerOnlyAcl(const std::string& path);

// True when `path` has an access list whose entries all allow the current
// user or the system itself (S-1-5-18, which like root may read anything).
bool HasOwnerOnlyAcl(const std::string& path);

}  // namespace platform
