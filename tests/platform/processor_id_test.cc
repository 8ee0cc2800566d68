#include "platform/processor_id.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

#if defined(__x86_64__) || defined(__i386__)
TEST(ReadProcessorId, GivesSixteenUpperCaseHexDigitsStableAcrossReads) {
  std::string error;
  std::optional<std::string> id = ReadProcessorId(&error);
  ASSERT_TRUE(id.has_value()) << error;
  ASSERT_EQ(id->size(), 16u) << *id;
  EXPECT_EQ(id->find_first_not_of("0123456789ABCDEF"), std::string::npos) << *id;
  // The low half is the processor signature: its family bits are never all zero.
  EXPECT_NE(std::stoul(id->substr(8), nullptr, 16) & 0x0F00u, 0u) << *id;
  EXPECT_EQ(ReadProcessorId(&error), id);
}
#endif

}  // namespace
}  // namespace platform
