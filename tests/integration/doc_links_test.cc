// The links between the documents resolve, in the source tree and in an
// installed tree (the package's layout): a reader of the installed README
// finds every document and example it points to.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The relative link targets of one Markdown file (anchors and web addresses left out).
std::vector<std::string> LinksOf(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string body = text.str();
  std::vector<std::string> links;
  const std::regex link(R"(\]\(([^)\s]+)\))");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), link); it != std::sregex_iterator(); ++it) {
    std::string target = (*it)[1];
    if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) continue;
    if (size_t hash = target.find('#'); hash != std::string::npos) target.resize(hash);
    if (!target.empty()) links.push_back(target);
  }
  return links;
}

// Every relative link of every .md file below `root` names something that is there.
void ExpectLinksResolve(const fs::path& root) {
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".md") continue;
    ++files;
    for (const std::string& target : LinksOf(entry.path())) {
      EXPECT_TRUE(fs::exists(entry.path().parent_path() / target))
          << fs::relative(entry.path(), root).string() << " links to " << target << ", which is not there";
    }
  }
  EXPECT_GE(files, 2u);
}

TEST(DocLinks, ResolveInTheSourceTree) {
  const fs::path source(SOURCE_DIR);
  for (const fs::path& file : {source / "README.md", source / "CHANGELOG.md"}) {
    for (const std::string& target : LinksOf(file)) {
      EXPECT_TRUE(fs::exists(file.parent_path() / target)) << file.filename() << " links to " << target;
    }
  }
  ExpectLinksResolve(source / "docs");
}

TEST(DocLinks, ResolveInAnInstalledTreeThatCarriesTheCopyright) {
  const fs::path prefix = fs::temp_directory_path() / ("doc_links_install_" + std::to_string(::getpid()));
  fs::remove_all(prefix);
  const std::string command = std::string("'") + CMAKE_COMMAND + "' --install '" + BINARY_DIR + "' --prefix '" +
                              prefix.string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const fs::path doc = prefix / "share" / "doc" / "cms-output-plugins";
  ASSERT_TRUE(fs::exists(doc / "README.md"));
  ExpectLinksResolve(doc);
  EXPECT_TRUE(fs::exists(doc / "docs" / "examples" / "pomerin.json"));
  std::ifstream copyright(doc / "copyright");
  std::string first;
  std::getline(copyright, first);
  EXPECT_EQ(first, "cms-output-plugins");
  fs::remove_all(prefix);
}

}  // namespace
