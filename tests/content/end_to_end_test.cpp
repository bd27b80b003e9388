// The whole road of a content update against the real HTTPS server: fetch the
// signed manifest, download the archive, check its size and SHA-256, fetch and
// verify its signature, activate, then select the release.
#include <gtest/gtest.h>

#include "cache_test_support.hpp"
#include "base/digest.hpp"

namespace brelix::testing {
namespace {

namespace fs = std::filesystem;

BundleSpec spec_of_version(const std::string& version) {
  BundleSpec spec;
  spec.plugin_version = version;
  return spec;
}

class ContentUpdateRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    release_bundle_ = make_bundle(world_.temp() / "release", spec_of_version("1.3.0"));
    archive_ = gnu_tar_archive(release_bundle_.root.parent_path(), bundle_member_names(release_bundle_));
    // The manifest names the server as the bundle origin and the bundle's provenance.
    nlohmann::ordered_json manifest = world_.release_json("1.3.0", archive_);
    manifest["source"]["commit"] = release_bundle_.metadata.source.commit;
    manifest["source"]["skills_tree_sha256"] = release_bundle_.metadata.source.skills_tree_sha256;
    world_.publish_signed(feed_path, manifest.dump(2));
    world_.publish_signed("/codex-plugin-content/" + manifest["bundle"]["filename"].get<std::string>(), archive_);
  }

  // What the install command does between fetching and activating.
  Result<VerifiedBundle> download_and_activate() const {
    const ContentUpdateClient client = world_.client();
    auto signed_release = client.fetch_signed_release();
    if (!signed_release) return fail(signed_release.error());
    const ReleaseBundle& bundle = signed_release->release.bundle;
    auto archive_url = parse_url(bundle.url);
    auto signature_url = parse_url(bundle.url + ".sig");
    if (!archive_url || !signature_url) return fail("test", "the bundle URLs do not parse");
    auto archive = client.download_capped(*archive_url, archive_download_cap);
    if (!archive) return fail(archive.error());
    if (archive->size() != bundle.size || sha256_hex(*archive) != bundle.sha256) {
      return fail("test", "size or SHA-256 differ");
    }
    auto signature = client.download_capped(*signature_url, signature_download_cap);
    if (!signature) return fail(signature.error());
    if (auto verified = client.verify_signature(*archive, *signature); !verified) return fail(verified.error());
    return activate_cache(client, *signed_release, *archive, *signature);
  }

  ContentTestWorld world_;
  BuiltBundle release_bundle_;
  std::string archive_;
};

TEST_F(ContentUpdateRoad, DownloadedReleaseBecomesTheSelectedBundle) {
  auto activated = download_and_activate();
  ASSERT_TRUE(activated) << activated.error().message;
  EXPECT_EQ(activated->origin, BundleOrigin::remote);

  BuiltBundle shipped = make_bundle(world_.temp() / "shipped", spec_of_version("1.2.0"));
  auto embedded = shipped.verify();
  ASSERT_TRUE(embedded) << embedded.error().message;
  const ContentUpdateClient client = world_.client();
  auto selected = select_bundle(client, *embedded);
  ASSERT_TRUE(selected) << selected.error().message;
  EXPECT_EQ(selected->origin, BundleOrigin::remote);
  EXPECT_EQ(selected->metadata, release_bundle_.metadata);
  EXPECT_EQ(selected->root, activated->root);
  const fs::path release_directory = selected->root.parent_path();
  EXPECT_EQ(read_file(release_directory / "bundle.tar.gz"), archive_);

  // Every load verifies again: one changed byte of a cached bundle file is caught.
  auto again = select_bundle(client, *embedded);
  ASSERT_TRUE(again) << again.error().message;
  const fs::path claude_md = selected->root / "claude-project/CLAUDE.md";
  std::string text = read_file(claude_md);
  text[0] ^= 0x01;
  write_file(claude_md, text);
  auto tampered = select_bundle(client, *embedded);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().code, "content_cache_corrupt");
  EXPECT_EQ(tampered.error().message.rfind("Active content cache не прошёл проверку: ", 0), 0u);

  // Downloading the same release again repairs the cache: the damaged
  // directory is set aside and the archive unpacked afresh.
  auto repaired = download_and_activate();
  ASSERT_TRUE(repaired) << repaired.error().message;
  auto selected_again = select_bundle(client, *embedded);
  ASSERT_TRUE(selected_again) << selected_again.error().message;
  EXPECT_EQ(selected_again->origin, BundleOrigin::remote);
}

}  // namespace
}  // namespace brelix::testing
