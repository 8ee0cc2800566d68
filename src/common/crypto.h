#pragma once
// Thin OpenSSL wrappers: digests, AES-CBC, random texts. Pure apart from the
// random source; thread-safe. No function throws; failures come back as false
// with a short error text (never containing key material).

#include <string>
#include <string_view>

namespace common {

std::string Md5(std::string_view bytes);     // 16 raw bytes
std::string Md5Hex(std::string_view bytes);  // 32 lower-case hex digits
std::string Sha1(std::string_view bytes);    // 20 raw bytes

// AES in CBC mode; the key length picks AES-128/192/256 (16/24/32 bytes), the
// IV must be 16 bytes.
// No padding: `plain`/`cipher` must be whole 16-byte blocks.
[[nodiscard]] bool AesCbcEncryptNoPadding(std::string_view key, std::string_view iv, std::string_view plain,
                            std::string* cipher, std::string* error);
[[nodiscard]] bool AesCbcDecryptNoPadding(std::string_view key, std::string_view iv, std::string_view cipher,
                            std::string* plain, std::string* error);
// PKCS#7 padding (1 to 16 bytes, each holding the pad length).
[[nodiscard]] bool AesCbcEncryptPkcs7(std::string_view key, std::string_view iv, std::string_view plain,
                        std::string* cipher, std::string* error);
[[nodiscard]] bool AesCbcDecryptPkcs7(std::string_view key, std::string_view iv, std::string_view cipher,
                        std::string* plain, std::string* error);

// `count` characters, each drawn independently and uniformly from `alphabet`
// (at most 256 characters) with the operating system's cryptographic random
// source (rejection sampling, no modulo bias). Returns "" when the alphabet is
// empty or larger than 256 characters, or when the random source fails.
std::string RandomString(size_t count, std::string_view alphabet);

}  // namespace common
