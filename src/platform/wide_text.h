#pragma once
// Windows only, used inside platform/: UTF-8 texts to and from the system's
// UTF-16 strings, so that paths and arguments keep every character.
//
// Thread safety: thread-safe.

#include <string>

namespace platform {

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& utf16);

}  // namespace platform
