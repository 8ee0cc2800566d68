/*
 * Checks the CMS allow list: ParseAllowList splits text into accepted IPv4 addresses and numbered
 * bad lines, Allows matches a peer string against them ignoring the port, and AdmitCms reads the
 * list file each call and decides admission.
 */
#include "plugin/tavisk/cms_allow_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <string>

#include "common/applog.h"

namespace tavisk {
namespace {

TEST(CmsAllowList, ReadsOneIPv4AddressALineAndReportsTheRest) {
  const AllowList list = ParseAllowList(
      "# the station's two receivers\n"
      "10.0.0.5\n"
      "  192.168.1.20 \r\n"
      "\n"
      "10.0.0.256\n"
      "cms.example\n"
      "010.0.0.1\n"
      "10.0.0\n");
  // Comments and blank lines are skipped, surrounding spaces and a trailing \r are trimmed.
  EXPECT_EQ(list.addresses, (std::vector<std::string>{"10.0.0.5", "192.168.1.20"}));
  // Bad lines keep their one-based line number: an octet over 255, a host name, a leading zero and
  // a three-part address.
  EXPECT_EQ(list.bad, (std::vector<std::string>{"line 5: 10.0.0.256", "line 6: cms.example",
                                                 "line 7: 010.0.0.1", "line 8: 10.0.0"}));
}

TEST(CmsAllowList, MatchesThePeersAddressWhateverItsPort) {
  const AllowList list = ParseAllowList("10.0.0.5\n");
  struct Case {
    const char* peer;
    bool allowed;
  };
  // IPv4-mapped IPv6 in brackets matches; a longer address sharing the prefix does not.
  const Case cases[] = {
      {"10.0.0.5:50000", true},
      {"[::ffff:10.0.0.5]:50000", true},
      {"10.0.0.5", true},
      {"10.0.0.50:50000", false},
      {"10.0.0.6:50000", false},
      {"[fe80::1]:50000", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(Allows(list, c.peer), c.allowed);
  }
}

TEST(CmsAllowList, TheFileDecidesWhenItExists) {
  applog::Capture log;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("cms-allow-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "cms-allow.txt").string();

  EXPECT_TRUE(AdmitCms("10.0.0.9:4000", path)) << "without the file every CMS is served";

  std::ofstream(path) << "10.0.0.5\n";
  EXPECT_TRUE(AdmitCms("10.0.0.5:4000", path));
  EXPECT_FALSE(AdmitCms("10.0.0.9:4000", path));
  EXPECT_TRUE(log.Contains(applog::Category::kError, "refuse remote con:10.0.0.9:4000, not in allow list " + path));

  std::ofstream(path) << "# nobody yet\n";
  // A file with only comments admits nobody, unlike a missing file.
  EXPECT_FALSE(AdmitCms("10.0.0.5:4000", path)) << "an empty list lets nobody in";

  std::filesystem::remove(path);
  // A directory at the path makes the list unreadable, which refuses and logs.
  std::filesystem::create_directories(path);  // a directory where the list should be
  log.Clear();
  EXPECT_FALSE(AdmitCms("10.0.0.5:4000", path));
  EXPECT_TRUE(log.Contains(applog::Category::kError, "unreadable"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavisk
