// A Codex marketplace root or Claude folder in a temporary directory, with
// engines built from real bundles.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bundle_fixture.hpp"
#include "engine/operations.hpp"
#include "test_files.hpp"

namespace brelix::testing {

class InstallFixture : public ::testing::Test {
 protected:
  // A bundle of the given version with a second skill resource and two Claude
  // files, verified; `variant` changes the content of one resource.
  VerifiedBundle bundle(const std::string& version, const std::string& variant = "one",
                        const std::map<std::string, std::string>& extra = {}) {
    BundleSpec spec;
    spec.plugin_version = version;
    spec.extra_files = {{"plugins/brelix/skills/demo/references/guide.md", "guide " + variant},
                        {"claude-project/docs/notes.md", "notes"}};
    for (const auto& [path, content] : extra) spec.extra_files[path] = content;
    const BuiltBundle built = make_bundle(bundles_.path() / (version + "-" + variant), spec);
    auto verified = built.verify();
    if (!verified) throw std::runtime_error(verified.error().message);
    return *verified;
  }

  InstallerCore codex_core(const VerifiedBundle& selected) const {
    return InstallerCore::make(InstallLayout::make(data_.path()), selected, "1.5.0");
  }

  std::filesystem::path root() const { return data_.path() / "marketplace"; }

  std::vector<std::string> log_lines() const {
    const auto path = root() / ".brelix-installer/logs/installer.jsonl";
    if (!std::filesystem::exists(path)) return {};
    std::vector<std::string> lines;
    std::string text = read_file(path);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  std::size_t entries_in(std::string_view relative) const {
    const auto path = root() / relative;
    if (!std::filesystem::exists(path)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(path), {}));
  }

  TempDir bundles_;
  TempDir data_;
};

}  // namespace brelix::testing
