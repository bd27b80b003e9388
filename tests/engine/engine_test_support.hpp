// Fixture of the engine tests: an older and a newer bundle and the Codex
// marketplace root below a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include "crash_harness.hpp"
#include "base/failpoints.hpp"
#include "test_files.hpp"
#include "transaction_fixture.hpp"

namespace brelix::testing {

// Arms one fail point in this process for the life of the object.
class ArmedFailPoint {
 public:
  explicit ArmedFailPoint(std::string_view spec) { failpoint::arm(spec); }
  // Arming the empty spec on destruction ends the arming, so a fail point armed here does not
  // carry into later code; copying is deleted so that only one object does this.
  ~ArmedFailPoint() { failpoint::arm(""); }
  ArmedFailPoint(const ArmedFailPoint&) = delete;
  ArmedFailPoint& operator=(const ArmedFailPoint&) = delete;
};

// Differs from the default spec in version, skill and instruction text, and adds one reference
// file, so moving to it both rewrites files and creates a new one.
inline BundleSpec newer_bundle_spec() {
  BundleSpec spec;
  spec.plugin_version = "1.1.0";
  spec.skill_md = "# Skill, second edition\n";
  spec.claude_md = "# Brelix 1.1\n";
  spec.extra_files = {{"plugins/brelix/skills/demo/references/guide.md", "guide\n"}};
  return spec;
}

inline constexpr std::string_view test_transaction_id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

class EngineTest : public ::testing::Test {
 protected:
  TempDir temp;
  BuiltBundle old_bundle = make_bundle(temp / "v1");
  BuiltBundle new_bundle = make_bundle(temp / "v2", newer_bundle_spec());
  // Members initialize in declaration order, so temp comes first; both cores use this base, so
  // they describe the same root, taken from old_core's layout.
  std::filesystem::path base = temp / "data";
  InstallerCore old_core = marketplace_core(base, old_bundle);
  InstallerCore new_core = marketplace_core(base, new_bundle);
  std::filesystem::path root = old_core.layout.root;

  // ASSERT_TRUE here only returns from this helper; a caller that goes on should check HasFailure.
  void install_old_bundle() {
    auto done = run_bundle_transaction(old_core);
    ASSERT_TRUE(done) << done.error().message;
  }

  StagedTransaction stage(const InstallerCore& core, std::string_view id = test_transaction_id) {
    auto staged = stage_bundle_transaction(core, id);
    // Throws because a function returning a value cannot use ASSERT.
    if (!staged) throw std::runtime_error("staging failed: " + staged.error().message);
    return std::move(*staged);
  }

  std::filesystem::path transactions() const { return root / transactions_relative_path; }
  // Default rules: removals and the install time count.
  crash::Snapshot snapshot() const { return crash::take_snapshot(root); }

  // Fails on success, then compares the code, and the message only when one is given.
  static void expect_error(const Result<void>& result, std::string_view code, std::string_view message = {}) {
    ASSERT_FALSE(result) << "expected " << code;
    EXPECT_EQ(result.error().code, code) << result.error().message;
    if (!message.empty()) {
      EXPECT_EQ(result.error().message, message);
    }
  }
};

}  // namespace brelix::testing
