// Random texts for tokens and socket names: length, alphabet, uniformity.

#include "rpc/random_text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "rpc/endpoint.h"

namespace rilko {
namespace {

TEST(RandomText, UsesOnlyTheAlphabetAtTheRequestedLength) {
  struct Case {
    size_t count;
    std::string alphabet;
  };
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const Case cases[] = {
      {0, std::string(kRandomAlphabet)},
      {8, std::string(kRandomAlphabet)},
      {64, std::string(kRandomAlphabet)},
      {1000, std::string(kRandomAlphabet)},
      {5, "z"},
      {300, all},
      {1000, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " of " << c.alphabet.size());
    std::string text = RandomText(c.count, c.alphabet);
    EXPECT_EQ(text.size(), c.count);
    EXPECT_EQ(text.find_first_not_of(c.alphabet), std::string::npos);
  }
  // 64 characters of 64 each: a repeat would mean a broken source.
  EXPECT_NE(RandomText(64, kRandomAlphabet), RandomText(64, kRandomAlphabet));
}

TEST(RandomText, RefusesUnusableAlphabets) {
  EXPECT_EQ(RandomText(5, ""), "");
  EXPECT_EQ(RandomText(5, std::string(257, 'a')), "");
}

TEST(RandomText, EveryCharacterEquallyLikely) {
  // With 200 characters, taking a byte modulo 200 would make the first 56
  // twice as likely (share 0.44 instead of 0.28); the rejection keeps them even.
  std::string alphabet;
  for (int i = 0; i < 200; ++i) alphabet += static_cast<char>(i);
  const std::string text = RandomText(100000, alphabet);
  ASSERT_EQ(text.size(), 100000u);
  size_t low = 0;
  for (char c : text) low += static_cast<unsigned char>(c) < 56 ? 1 : 0;
  const double share = static_cast<double>(low) / static_cast<double>(text.size());
  // Standard deviation of the share is about 0.0014.
  EXPECT_NEAR(share, 56.0 / 200.0, 0.01);
  EXPECT_EQ(std::set<char>(text.begin(), text.end()).size(), alphabet.size());
}

}  // namespace
}  // namespace rilko
