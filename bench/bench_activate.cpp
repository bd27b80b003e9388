// activate_cache of a release archive near the 32 MiB cap (400 files) against
// what a careful shell script would do with the same archive: tar -xzf, an
// fsync of each unpacked file, then sha256sum of them. Each run starts from an
// empty directory; the two take turns.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/bundle.hpp"
#include "base/config.hpp"
#include "content/content_update.hpp"
#include "content/activation.hpp"
#include "base/digest.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int runs = 7;
constexpr std::size_t file_count = 400;
constexpr std::size_t file_size = 80 * 1024;  // the archive comes to about 31.5 MiB

[[noreturn]] void give_up(const std::string& what) {
  std::fprintf(stderr, "bench_activate: %s\n", what.c_str());
  std::exit(1);
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A signed-looking release for the bundle in `dir`: activation does not check
// signatures itself, so the signature files are placeholders.
brelix::SignedRelease release_for(const fs::path& dir, const std::string& archive) {
  auto metadata = brelix::parse_bundle_metadata(read_all(dir / "plugin-bundle-files.json"));
  if (!metadata) give_up(metadata.error().message);
  const std::string sha256 = brelix::sha256_hex(archive);
  const std::string filename = brelix::expected_bundle_filename(metadata->plugin_version, sha256);
  const nlohmann::ordered_json manifest{
      {"schema_version", 1},
      {"channel", "stable"},
      {"published_at", "2026-02-01T00:00:00Z"},
      {"min_installer_version", "1.0.0"},
      {"plugin", {{"name", "brelix"}, {"version", metadata->plugin_version}}},
      {"source",
       {{"repository", metadata->source.repository},
        {"commit", metadata->source.commit},
        {"skills_tree_sha256", metadata->source.skills_tree_sha256}}},
      {"bundle",
       {{"filename", filename},
        {"url", std::string(brelix::config::maker_origin) + "/codex-plugin-content/" + filename},
        {"size", archive.size()},
        {"sha256", sha256},
        {"signature_filename", filename + ".sig"}}},
      {"key_id", brelix::config::content_key_id},
  };
  const std::string bytes = manifest.dump(2);
  auto release = brelix::read_plugin_content_release(bytes);
  if (!release) give_up(release.error().message);
  return brelix::SignedRelease{.release = *release, .manifest_bytes = bytes, .signature_bytes = "signature\n"};
}

}  // namespace

int main() {
  brelix::bench::ScratchDir dir;
  const fs::path content = dir.path() / "content";
  brelix::bench::make_bundle(content, file_count, file_size);
  const fs::path archive_path = dir.path() / "bundle.tar.gz";
  brelix::bench::run_shell("tar --format=gnu -czf '" + archive_path.string() + "' -C '" + content.string() +
                           "' plugin-bundle-files.json plugin-bundle");
  const std::string archive = read_all(archive_path);
  if (archive.size() > brelix::max_bundle_archive_size) give_up("the archive is above the 32 MiB cap");
  const brelix::SignedRelease release = release_for(content, archive);

  const auto ours_at = [&](int run) { return dir.path() / ("ours-" + std::to_string(run)); };
  const auto reference_at = [&](int run) { return dir.path() / ("reference-" + std::to_string(run)); };
  const auto ours = [&](int run) {
    auto client = brelix::ContentUpdateClient::make(ours_at(run), "1.5.0", "", brelix::config::content_feed_url);
    if (!client) give_up(client.error().message);
    auto activated = brelix::activate_cache(*client, release, archive, "signature\n");
    if (!activated) give_up(activated.error().message);
  };
  // The reference unpacks, syncs every file it wrote (never the whole
  // machine) and hashes them, as activation does.
  const auto reference = [&](int run) {
    const fs::path out = reference_at(run);
    brelix::bench::run_shell("mkdir '" + out.string() + "' && tar -xzf '" + archive_path.string() + "' -C '" +
                             out.string() + "'");
    brelix::bench::sync_each_file(out);
    brelix::bench::run_shell("find '" + out.string() + "' -type f -print0 | xargs -0 sha256sum > /dev/null");
  };
  const auto medians = brelix::bench::alternating_medians(runs, ours, reference, [&](int run) {
    fs::remove_all(ours_at(run));
    fs::remove_all(reference_at(run));
  });
  brelix::bench::print_ratio("activate", medians.ours, medians.reference);
  return 0;
}
