#include "common/crypto.h"

#include <gtest/gtest.h>

#include <set>

#include "common/encoding.h"

namespace common {
namespace {

std::string Unhex(std::string_view text) {
  std::string out;
  EXPECT_TRUE(HexDecode(text, &out)) << text;
  return out;
}

TEST(Digest, KnownValues) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5("abc"), Unhex("900150983cd24fb0d6963f7d28e17f72"));
  EXPECT_EQ(HexEncode(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha1("").size(), 20u);
}

// CBC known answers from NIST SP 800-38A (F.2.1, F.2.3, F.2.5): the key
// length picks the AES variant.
TEST(AesCbc, NoPaddingMatchesPublishedVectors) {
  const std::string iv = Unhex("000102030405060708090a0b0c0d0e0f");
  const std::string plain = Unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  struct Case {
    const char* name;
    const char* key;
    const char* cipher;
  };
  const Case cases[] = {
      {"AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {"AES-192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
       "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
      {"AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cipher, back, error;
    ASSERT_TRUE(AesCbcEncryptNoPadding(Unhex(c.key), iv, plain, &cipher, &error)) << error;
    EXPECT_EQ(HexEncode(cipher), c.cipher);
    ASSERT_TRUE(AesCbcDecryptNoPadding(Unhex(c.key), iv, cipher, &back, &error)) << error;
    EXPECT_EQ(back, plain);
  }
}

TEST(AesCbc, RejectsBadKeyIvAndPartialBlocks) {
  const std::string key(16, 'k'), iv(16, 'i'), block(16, 'p');
  struct Case {
    const char* name;
    std::string key;
    std::string iv;
    std::string data;
  };
  const Case cases[] = {
      {"key of 15 bytes", std::string(15, 'k'), iv, block},
      {"key of 20 bytes", std::string(20, 'k'), iv, block},
      {"empty key", "", iv, block},
      {"iv of 8 bytes", key, std::string(8, 'i'), block},
      {"partial block", key, iv, std::string(17, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "untouched", error;
    EXPECT_FALSE(AesCbcEncryptNoPadding(c.key, c.iv, c.data, &out, &error));
    EXPECT_FALSE(error.empty());
    error.clear();
    EXPECT_FALSE(AesCbcDecryptNoPadding(c.key, c.iv, c.data, &out, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(out, "untouched");
    if (c.key.size() != 16 || c.iv.size() != 16) {
      EXPECT_FALSE(AesCbcEncryptPkcs7(c.key, c.iv, c.data, &out, &error));
    }
    EXPECT_FALSE(AesCbcDecryptPkcs7(c.key, c.iv, c.data, &out, &error));
  }
}

TEST(AesCbc, Pkcs7RoundTripsEveryLengthAroundBlockEdges) {
  const std::string key = Md5("password");
  for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33}) {
    SCOPED_TRACE(len);
    std::string plain(len, 'x'), cipher, back, error;
    ASSERT_TRUE(AesCbcEncryptPkcs7(key, key, plain, &cipher, &error)) << error;
    EXPECT_EQ(cipher.size(), (len / 16 + 1) * 16);  // a whole block of pad on a block edge
    ASSERT_TRUE(AesCbcDecryptPkcs7(key, key, cipher, &back, &error)) << error;
    EXPECT_EQ(back, plain);
  }
}

TEST(AesCbc, Pkcs7PaddingIsAddedAsPadLengthBytes) {
  const std::string key(16, '\x01'), iv(16, '\x02');
  std::string cipher, raw, error;
  ASSERT_TRUE(AesCbcEncryptPkcs7(key, iv, "hello", &cipher, &error));
  ASSERT_TRUE(AesCbcDecryptNoPadding(key, iv, cipher, &raw, &error));
  EXPECT_EQ(raw, "hello" + std::string(11, '\x0b'));
}

TEST(AesCbc, Pkcs7RejectsMalformedPadding) {
  const std::string key(16, '\x01'), iv(16, '\x02');
  struct Case {
    const char* name;
    std::string lastBlock;
  };
  const Case cases[] = {
      {"pad byte zero", std::string(15, 'a') + '\x00'},
      {"pad longer than a block", std::string(15, 'a') + '\x11'},
      {"pad bytes disagree", std::string(13, 'a') + "\x01\x03\x03"},
      {"full block pad with one byte wrong", 'a' + std::string(15, '\x10')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& block = c.lastBlock;
    std::string cipher, plain = "untouched", error;
    ASSERT_TRUE(AesCbcEncryptNoPadding(key, iv, block, &cipher, &error));
    EXPECT_FALSE(AesCbcDecryptPkcs7(key, iv, cipher, &plain, &error));
    EXPECT_EQ(error, "bad padding");
    EXPECT_EQ(plain, "untouched");
  }
  std::string plain, error;
  EXPECT_FALSE(AesCbcDecryptPkcs7(key, iv, "", &plain, &error));
}

TEST(RandomString, UsesOnlyTheAlphabetAtTheRequestedLength) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
  for (size_t count : {0, 1, 8, 64, 1000}) {
    SCOPED_TRACE(count);
    std::string text = RandomString(count, alphabet);
    EXPECT_EQ(text.size(), count);
    EXPECT_EQ(text.find_first_not_of(alphabet), std::string::npos);
  }
  // 64 characters of 64 each: a repeat would mean a broken source.
  EXPECT_NE(RandomString(64, alphabet), RandomString(64, alphabet));
}

TEST(RandomString, EveryCharacterEquallyLikely) {
  // With 200 characters, taking a byte modulo 200 would make the first 56
  // twice as likely (share 0.44 instead of 0.28); the rejection keeps them even.
  std::string alphabet;
  for (int i = 0; i < 200; ++i) alphabet += static_cast<char>(i);
  const std::string text = RandomString(100000, alphabet);
  ASSERT_EQ(text.size(), 100000u);
  size_t low = 0;
  for (char c : text) low += static_cast<unsigned char>(c) < 56 ? 1 : 0;
  const double share = static_cast<double>(low) / static_cast<double>(text.size());
  // Standard deviation of the share is about 0.0014.
  EXPECT_NEAR(share, 56.0 / 200.0, 0.01);
}

TEST(RandomString, HandlesAlphabetEdges) {
  EXPECT_EQ(RandomString(5, "z"), "zzzzz");
  EXPECT_EQ(RandomString(5, ""), "");

  // A 62-character alphabet needs rejection; a 256-character one does not.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(RandomString(300, all).size(), 300u);
  const std::string digitsAndLetters =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string text = RandomString(4000, digitsAndLetters);
  ASSERT_EQ(text.size(), 4000u);
  EXPECT_EQ(text.find_first_not_of(digitsAndLetters), std::string::npos);
  // With 4000 draws every one of the 62 characters shows up (a miss has
  // probability below 1e-26), so the last characters are reachable too.
  EXPECT_EQ(std::set<char>(text.begin(), text.end()).size(), digitsAndLetters.size());
}

}  // namespace
}  // namespace common
