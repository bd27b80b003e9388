// The layers of src/ link one way only, and so do their includes: a file
// includes only its own layer and the layers below it, and only the shell
// knows the desktop libraries. Below the window, file-system calls are made
// by fs/ alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace brelix {
namespace {

namespace fs = std::filesystem;

// A lower rank is a lower layer, and a file may include only layers whose rank is at most its own.
// Files are gathered in the map's key order.
const std::map<std::string, int> layer_rank = {
    {"base", 0}, {"fs", 1}, {"engine", 2}, {"content", 3}, {"commands", 4}, {"updater", 5}, {"shell", 6},
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct SourceFile {
  std::string layer;
  fs::path path;
  std::string text;
};

// Reads only the .cpp and .hpp files directly inside src/<layer>, not those in subfolders. A layer
// without a folder is skipped.
std::vector<SourceFile> layer_sources() {
  std::vector<SourceFile> files;
  for (const auto& [layer, rank] : layer_rank) {
    const fs::path folder = fs::path(BRELIX_SOURCE_DIR) / "src" / layer;
    if (!fs::exists(folder)) continue;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string extension = entry.path().extension().string();
      if (extension != ".cpp" && extension != ".hpp") continue;
      files.push_back({layer, entry.path(), read_text(entry.path())});
    }
  }
  return files;
}

// Returns the first capture group of each match, in the order found.
std::vector<std::string> matches(const std::string& text, const std::regex& pattern) {
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

TEST(Layers, IncludesPointDownOnly) {
  // Captures the first path component of quoted includes. A component that is not a known layer
  // counts as upward as well.
  const std::regex own_include(R"re(#include "([a-z_]+)/)re");
  std::vector<std::string> upward;
  const auto files = layer_sources();
  // Prevents a wrong or empty source folder from letting the checks below pass with nothing to
  // check.
  ASSERT_GT(files.size(), 40u);
  for (const SourceFile& file : files) {
    for (const std::string& included : matches(file.text, own_include)) {
      const auto rank = layer_rank.find(included);
      if (rank == layer_rank.end() || rank->second > layer_rank.at(file.layer)) {
        upward.push_back(file.path.filename().string() + " -> " + included);
      }
    }
  }
  EXPECT_TRUE(upward.empty()) << ::testing::PrintToString(upward);
}

TEST(Layers, OnlyTheShellKnowsTheDesktopLibraries) {
  // Any angle-bracket include starting with one of these library prefixes is reported for files
  // outside the shell.
  const std::regex desktop(R"re(#include <(gtk|gdk|webkit|webkit2|glib|gio|libsoup|jsc)[/.-])re");
  std::vector<std::string> found;
  for (const SourceFile& file : layer_sources()) {
    if (file.layer == "shell") continue;
    for (const std::string& library : matches(file.text, desktop)) found.push_back(file.path.filename().string() + ": " + library);
  }
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

TEST(Layers, BelowTheWindowOnlyFsCallsTheFileSystem) {
  // "::name(" after anything but a name: ObjectReader::open is no system call.
  const std::regex call(R"re((?:^|[^A-Za-z0-9_])::(open|openat|read|write|fsync|fdatasync|mkdir|rename|renameat2|unlink|unlinkat|rmdir|link|lstat|fstatat|flock|chmod|fchmod)\()re");
  std::vector<std::string> found;
  for (const SourceFile& file : layer_sources()) {
    // fs is where these calls belong, and the shell is exempt; every other layer must contain none
    // of them.
    if (file.layer == "fs" || file.layer == "shell") continue;
    for (const std::string& name : matches(file.text, call)) found.push_back(file.path.filename().string() + ": " + name);
  }
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

}  // namespace
}  // namespace brelix
