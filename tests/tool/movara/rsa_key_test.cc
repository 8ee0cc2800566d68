/*
 * Checks the test key both ways: text that the test key's public half encrypts must decrypt back
 * to itself through RsaPrivateKey, Parse must sort PEM input into success, a decode failure or a
 * general failure, and each ciphertext that is not a whole valid one for this key must fail.
 * Decrypt is expected to give the same error text for all of these failures and to leave its
 * output argument alone.
 */
#include "tool/movara/rsa_key.h"

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "tool/movara/installation.h"

namespace movara {
namespace {

// RsaEncryptBase64 returns base64; Decrypt takes the raw ciphertext bytes.
std::string cipherOf(const std::string& plain) {
  std::string cipher;
  EXPECT_TRUE(common::Base64Decode(movara_test::RsaEncryptBase64(plain), &cipher));
  return cipher;
}

TEST(RsaPrivateKey, DecryptsWhatThePublicHalfEncrypted) {
  RsaPrivateKey key;
  ASSERT_TRUE(RsaPrivateKey::Parse(movara_test::TestKeyPem(), &key).ok());
  // 100 bytes is close to the PKCS#1 v1.5 limit for a 1024-bit key, 128 - 11 = 117 bytes, so a
  // long message is covered along with the shortest.
  for (const std::string& plain : {std::string("p"), std::string("pa55<word>&"), std::string(100, 'x')}) {
    std::string out;
    Status s = key.Decrypt(cipherOf(plain), &out);
    ASSERT_TRUE(s.ok()) << s.text();
    EXPECT_EQ(out, plain);
  }
}

TEST(RsaPrivateKey, ParseTakesTheFirstPemBlockAsPkcs1) {
  struct Case {
    const char* name;
    std::string pem;
    StatusCode code;
  };
  const std::string other = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const Case cases[] = {
      {"plain key", movara_test::TestKeyPem(), StatusCode::kOk},
      {"text before the block", "key follows\n" + movara_test::TestKeyPem(), StatusCode::kOk},
      {"no block at all", "not a key", StatusCode::kDecodeFailed},
      {"empty", "", StatusCode::kDecodeFailed},
      {"another block first", other + movara_test::TestKeyPem(), StatusCode::kFailed},
      {"PKCS#8 is not PKCS#1", movara_test::TestKeyPkcs8Pem(), StatusCode::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RsaPrivateKey key;
    Status s = RsaPrivateKey::Parse(c.pem, &key);
    EXPECT_EQ(s.code(), c.code) << s.text();
    if (c.code == StatusCode::kDecodeFailed) {
      // Only decode failures are checked for their exact text; the other failures are checked by
      // their code alone.
      EXPECT_EQ(s.text(), "decode failed");
    }
  }
}

TEST(RsaPrivateKey, RejectsWhatIsNoCiphertextOfThisKey) {
  RsaPrivateKey key;
  ASSERT_TRUE(RsaPrivateKey::Parse(movara_test::TestKeyPem(), &key).ok());
  std::string good = cipherOf("secret");
  std::string flipped = good;
  // A single changed byte inside the ciphertext breaks the padding check after decryption.
  flipped[10] = static_cast<char>(flipped[10] ^ 0x55);
  struct Case {
    const char* name;
    std::string cipher;
  };
  const Case cases[] = {
      {"empty", ""},
      {"too short", good.substr(1)},
      {"too long", good + "x"},
      {"damaged", flipped},
      {"zeros", std::string(good.size(), '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sentinel value that shows whether a failed Decrypt wrote to its output.
    std::string out = "untouched";
    Status s = key.Decrypt(c.cipher, &out);
    // One text for every failure, so the caller cannot tell a length error from a padding error.
    EXPECT_EQ(s.text(), "crypto/rsa: decryption error");
    EXPECT_EQ(out, "untouched");
  }
}

}  // namespace
}  // namespace movara
