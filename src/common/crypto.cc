/*
 * Wraps OpenSSL's one-shot digest and AES-CBC calls, and builds random texts from the platform's
 * random source. Md5, Md5Hex and Sha1 go through Digest. All four AES entry points funnel into
 * CbcWholeBlocks, which keeps OpenSSL's own padding off, so PKCS#7 padding is added before
 * encryption and checked and stripped after decryption right here. Every cipher failure sets the
 * error text and returns false, and the output argument is only written on success.
 */
#include "common/crypto.h"

#include <openssl/evp.h>

#include <memory>

#include "common/encoding.h"
#include "platform/random.h"

namespace common {
namespace {

// AES block size in bytes; also the required IV length and the largest PKCS#7 pad.
constexpr size_t kBlock = 16;

// Returns the raw digest bytes, with the length set by `md` (16 for MD5, 20 for SHA-1), or an
// empty string when EVP_Digest fails.
std::string Digest(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), len);
}

// Maps the key length to the matching AES-CBC cipher. Any other length yields nullptr, which
// CbcWholeBlocks reports as "invalid key size", for example for a 20-byte key.
const EVP_CIPHER* CipherForKey(size_t keySize) {
  switch (keySize) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

// Deleter for the unique_ptr below, so the context is freed on every return path of
// CbcWholeBlocks, the early error returns included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One CBC pass over whole blocks; OpenSSL's own padding stays off so that
// both padded forms are handled (and checked) here.
bool CbcWholeBlocks(bool encrypt, std::string_view key, std::string_view iv, std::string_view in,
                    std::string* out, std::string* error) {
  const EVP_CIPHER* cipher = CipherForKey(key.size());
  if (cipher == nullptr) {
    *error = "invalid key size " + std::to_string(key.size());
    return false;
  }
  if (iv.size() != kBlock) {
    *error = "invalid iv size " + std::to_string(iv.size());
    return false;
  }
  // Rejected up front so the error text names the cause. An empty input passes this check.
  if (in.size() % kBlock != 0) {
    *error = "input not full blocks";
    return false;
  }
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    *error = "cipher init failed";
    return false;
  }
  // Room for in.size() plus one block, the most EVP_CipherUpdate and EVP_CipherFinal_ex may write
  // together. The resize below keeps only the bytes they report.
  std::string result(in.size() + kBlock, '\0');
  int written = 0;
  int tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(result.data());
  if (EVP_CipherUpdate(ctx.get(), dst, &written, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dst + written, &tail) != 1) {
    *error = "cipher failed";
    return false;
  }
  result.resize(static_cast<size_t>(written + tail));
  *out = std::move(result);
  return true;
}

}  // namespace

std::string Md5(std::string_view bytes) { return Digest(EVP_md5(), bytes); }
std::string Md5Hex(std::string_view bytes) { return HexEncode(Md5(bytes)); }
std::string Sha1(std::string_view bytes) { return Digest(EVP_sha1(), bytes); }

// Both NoPadding variants pass the text straight through, so its length must already be a multiple
// of 16.
bool AesCbcEncryptNoPadding(std::string_view key, std::string_view iv, std::string_view plain,
                            std::string* cipher, std::string* error) {
  return CbcWholeBlocks(true, key, iv, plain, cipher, error);
}

bool AesCbcDecryptNoPadding(std::string_view key, std::string_view iv, std::string_view cipher,
                            std::string* plain, std::string* error) {
  return CbcWholeBlocks(false, key, iv, cipher, plain, error);
}

bool AesCbcEncryptPkcs7(std::string_view key, std::string_view iv, std::string_view plain,
                        std::string* cipher, std::string* error) {
  // Always adds 1 to 16 bytes. A 5-byte text gets 11 bytes of value 11; a 16-byte text gets a
  // whole extra block of 16 bytes of value 16. This way the decryptor can always read the pad
  // length from the last byte.
  size_t pad = kBlock - plain.size() % kBlock;
  std::string padded(plain);
  padded.append(pad, static_cast<char>(pad));
  return CbcWholeBlocks(true, key, iv, padded, cipher, error);
}

bool AesCbcDecryptPkcs7(std::string_view key, std::string_view iv, std::string_view cipher,
                        std::string* plain, std::string* error) {
  // An empty ciphertext would pass the whole-block check but leave no last byte to read the pad
  // length from.
  if (cipher.empty()) {
    *error = "input not full blocks";
    return false;
  }
  std::string padded;
  if (!CbcWholeBlocks(false, key, iv, cipher, &padded, error)) return false;
  // The last plaintext byte is the pad length. A final byte 0x04 requires the last four bytes all
  // to be 0x04, and those four are then dropped. A value of 0 or above 16 is rejected.
  size_t pad = static_cast<unsigned char>(padded.back());
  bool ok = pad >= 1 && pad <= kBlock;
  for (size_t i = 0; ok && i < pad; ++i) {
    ok = static_cast<unsigned char>(padded[padded.size() - 1 - i]) == pad;
  }
  if (!ok) {
    *error = "bad padding";
    return false;
  }
  padded.resize(padded.size() - pad);
  *plain = std::move(padded);
  return true;
}

// Returns empty at once for an empty alphabet, which has nothing to draw from, or for one over 256
// characters, since a single byte cannot reach the characters past the 256th.
std::string RandomString(size_t count, std::string_view alphabet) {
  if (alphabet.empty() || alphabet.size() > 256) return {};
  // Bytes at or above `limit` would favour the first characters; draw again.
  const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size());
  std::string out;
  out.reserve(count);
  unsigned char buf[128];
  // Draws 128-byte batches until `count` characters are collected; rejected bytes can make extra
  // batches necessary. A count of 0 returns empty without touching the random source.
  while (out.size() < count) {
    if (!platform::FillRandom(buf, sizeof buf)) {
      // The system's random source failed; an empty text is safer than a weak one.
      return {};
    }
    for (unsigned char b : buf) {
      // With 62 characters, 256 % 62 = 8, so limit = 248 and bytes 248 to 255 are skipped; the
      // remaining 248 values map exactly four times onto each character. With 256 characters the
      // limit is 256 and no byte is skipped.
      if (b >= limit) continue;
      out += alphabet[b % alphabet.size()];
      // Stops mid-batch once full; the unused random bytes are discarded.
      if (out.size() == count) break;
    }
  }
  return out;
}

}  // namespace common
