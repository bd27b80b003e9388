/*
 * Builds real release archives and signed releases for the content-cache tests. Archives come
 * either from a JSON spec run through archive_tool.py or from the system tar and gzip programs;
 * every helper writes into a work directory and removes its output file after reading it back.
 * CacheWorld pairs a temporary directory and a fresh signing key with a content client that uses
 * the compiled-in feed URL. Its release helpers build a bundle, archive it, write a manifest
 * matching the bundle's provenance, parse that manifest back and sign both the manifest and the
 * archive.
 */
#include "cache_test_support.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

#include "base/config.hpp"
#include "base/digest.hpp"

namespace brelix::testing {

namespace fs = std::filesystem;

namespace {

// Hex text keeps arbitrary name and data bytes, including ones that are not valid UTF-8, intact
// inside the JSON spec.
std::string hex_of(std::string_view bytes) {
  return to_lower_hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Debian's interpreter, not whatever wrapper comes first on PATH.
std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Resolved from the source tree, so tests need not run from any particular working directory.
fs::path archive_tool() { return fs::path(BRELIX_SOURCE_DIR) / "tests" / "content" / "archive_tool.py"; }

}  // namespace

std::string python_archive(const fs::path& work_dir, const std::vector<ArchiveMember>& members,
                           const ArchiveOptions& options) {
  // The spec always carries format, compress and an entries array; optional keys are added only
  // when set, so the tool sees no key where the caller chose nothing.
  nlohmann::json spec{{"format", options.format}, {"compress", options.compress}, {"entries", nlohmann::json::array()}};
  if (options.global_pax) spec["global_pax"] = *options.global_pax;
  if (options.zeros_after > 0) spec["zeros_after"] = options.zeros_after;
  for (const auto& member : members) {
    nlohmann::json entry{{"name_hex", hex_of(member.name)}, {"type", std::string(1, member.type)}};
    // Content is chosen in order: a source file wins, then a nonzero zero count, then literal
    // data; an entry with none of these gets no content key at all.
    if (member.source) {
      entry["source"] = member.source->string();
    } else if (member.zeros > 0) {
      entry["zeros"] = member.zeros;
    } else if (!member.data.empty()) {
      entry["data_hex"] = hex_of(member.data);
    }
    if (!member.link.empty()) entry["link"] = member.link;
    if (!member.pax.empty()) entry["pax"] = member.pax;
    spec["entries"].push_back(std::move(entry));
  }
  fs::create_directories(work_dir);
  const fs::path spec_path = work_dir / "archive-spec.json";
  const fs::path output = work_dir / "archive.out";
  // The spec file stays in work_dir after the run; only the output archive is removed.
  write_file(spec_path, spec.dump());
  run_program({python(), archive_tool().string(), spec_path.string(), output.string()});
  std::string bytes = read_file(output);
  fs::remove(output);
  return bytes;
}

std::vector<ArchiveMember> bundle_members(const BuiltBundle& bundle) {
  std::vector<ArchiveMember> members;
  // The manifest is the first member, followed by the bundle files in metadata order, each read
  // from its file under the bundle root.
  members.push_back(ArchiveMember{.name = std::string(bundle_manifest_name), .source = bundle.manifest});
  for (const auto& file : bundle.metadata.files) {
    members.push_back(ArchiveMember{.name = "plugin-bundle/" + file.path, .source = bundle.root / file.path});
  }
  return members;
}

std::string gnu_tar_archive(const fs::path& dir, const std::vector<std::string>& members) {
  // The output sits beside `dir`, not inside it, so the archive never lands in the tree being
  // archived. For example, dir /t/release-0/x gives /t/release-0/x.tar.gz.
  const fs::path output = dir.parent_path() / (dir.filename().string() + ".tar.gz");
  // Owner and group are forced to numeric 0 so member headers do not depend on the user running
  // the tests; "--" keeps a member name that starts with '-' from being read as an option.
  std::vector<std::string> command{"tar", "--format=gnu", "--no-recursion", "--owner=0", "--group=0", "--numeric-owner",
                                   "-czf", output.string(), "-C", dir.string(), "--"};
  command.insert(command.end(), members.begin(), members.end());
  run_program(command);
  std::string bytes = read_file(output);
  fs::remove(output);
  return bytes;
}

std::vector<std::string> bundle_member_names(const BuiltBundle& bundle) {
  std::vector<std::string> names{std::string(bundle_manifest_name)};
  for (const auto& file : bundle.metadata.files) names.push_back("plugin-bundle/" + file.path);
  return names;
}

std::string gzip_compress(const fs::path& work_dir, std::string_view tar_bytes) {
  fs::create_directories(work_dir);
  const fs::path input = work_dir / "plain.tar";
  write_file(input, tar_bytes);
  // gzip replaces plain.tar with plain.tar.gz; -n leaves out the original name and timestamp, and
  // -f overwrites a leftover output from an earlier call.
  run_program({"gzip", "-nf", input.string()});
  const fs::path output = work_dir / "plain.tar.gz";
  std::string bytes = read_file(output);
  fs::remove(output);
  return bytes;
}

std::map<std::string, std::string> tree_snapshot(const fs::path& root) {
  std::map<std::string, std::string> snapshot;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    struct stat info {};
    // lstat rather than stat, so a symlink is described as a link and its target is never followed
    // or hashed.
    if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error("lstat failed: " + path.string());
    std::string description;
    if (S_ISDIR(info.st_mode)) {
      description = "dir";
    } else if (S_ISREG(info.st_mode)) {
      description = "file " + sha256_hex(read_file(path));
    } else if (S_ISLNK(info.st_mode)) {
      description = "link " + fs::read_symlink(path).string();
    } else {
      description = "special";
    }
    // Keys are paths relative to root, for example root/a/b.txt becomes "a/b.txt". std::map keeps
    // them sorted, so two snapshots compare equal regardless of directory iteration order.
    snapshot[fs::relative(path, root).string()] = description;
  }
  return snapshot;
}

nlohmann::ordered_json release_manifest(const BundleMetadata& metadata, std::string_view archive,
                                        std::string_view bundle_origin) {
  // The bundle filename, URL, size and hash are all derived from the exact archive bytes, so any
  // change to the archive needs a new manifest.
  const std::string sha256 = sha256_hex(archive);
  const std::string filename = expected_bundle_filename(metadata.plugin_version, sha256);
  // ordered_json keeps keys in insertion order, so the dumped manifest has exactly this key order.
  return {
      {"schema_version", 1},
      {"channel", "stable"},
      {"published_at", "2026-02-01T09:30:00Z"},
      {"min_installer_version", "1.0.0"},
      {"plugin", {{"name", "brelix"}, {"version", metadata.plugin_version}}},
      {"source",
       {{"repository", metadata.source.repository},
        {"commit", metadata.source.commit},
        {"skills_tree_sha256", metadata.source.skills_tree_sha256}}},
      {"bundle",
       {{"filename", filename},
        {"url", std::string(bundle_origin) + "/codex-plugin-content/" + filename},
        {"size", archive.size()},
        {"sha256", sha256},
        {"signature_filename", filename + ".sig"}}},
      {"key_id", config::content_key_id},
  };
}

// key_ is built from temp_ in the initializer list, which relies on temp_ being declared before
// key_ in the class.
CacheWorld::CacheWorld() : key_(temp_ / "key") {
  auto client = ContentUpdateClient::make(app_data(), "1.5.0", key_.public_key_base64(), config::content_feed_url);
  if (!client) throw std::runtime_error("cannot make the content client: " + client.error().message);
  // client_ is an optional so it can be filled here, after the key exists and once creation has
  // succeeded.
  client_.emplace(std::move(*client));
}

ReleaseFixture CacheWorld::make_release(const std::string& version, const BundleSpec& spec) const {
  BundleSpec versioned = spec;
  versioned.plugin_version = version;
  // next_dir_ is mutable so const helpers can still give every bundle a fresh directory:
  // release-0, then release-1, and so on.
  BuiltBundle bundle = make_bundle(temp_ / ("release-" + std::to_string(next_dir_++)), versioned);
  // Members are named relative to the parent of the bundle root, which is why bundle_member_names
  // prefixes each file with "plugin-bundle/".
  std::string archive = gnu_tar_archive(bundle.root.parent_path(), bundle_member_names(bundle));
  return release_for(bundle, std::move(archive));
}

ReleaseFixture CacheWorld::release_for(const BuiltBundle& bundle, std::string archive) const {
  // Delegates with a no-op change, so the manifest is exactly the one release_manifest builds.
  return release_for(bundle, std::move(archive), [](nlohmann::ordered_json&) {});
}

ReleaseFixture CacheWorld::release_for(const BuiltBundle& bundle, std::string archive,
                                       const std::function<void(nlohmann::ordered_json&)>& change) const {
  nlohmann::ordered_json manifest = release_manifest(bundle.metadata, archive, config::maker_origin);
  change(manifest);
  // These exact bytes, trailing newline included, are both parsed and signed, so the release value
  // and its signature describe the same text.
  const std::string manifest_bytes = manifest.dump(2) + "\n";
  auto release = read_plugin_content_release(manifest_bytes);
  // Throws when `change` left the manifest unreadable; tests for rejected manifests need to build
  // those bytes another way.
  if (!release) throw std::runtime_error("test manifest does not read: " + release.error().message);
  ReleaseFixture fixture{
      .bundle = bundle,
      .archive = std::move(archive),
      .archive_signature = {},
      .signed_release = SignedRelease{.release = std::move(*release),
                                      .manifest_bytes = manifest_bytes,
                                      .signature_bytes = key_.signature_file(manifest_bytes)},
  };
  // Signed from fixture.archive, because the local `archive` was moved into the fixture just
  // above.
  fixture.archive_signature = key_.signature_file(fixture.archive);
  return fixture;
}

VerifiedBundle CacheWorld::embedded_bundle(const std::string& version) const {
  BundleSpec spec;
  spec.plugin_version = version;
  // Uses a default spec with only the version set, in its own directory from the same counter as
  // make_release.
  BuiltBundle built = make_bundle(temp_ / ("embedded-" + std::to_string(next_dir_++)), spec);
  auto verified = built.verify();
  if (!verified) throw std::runtime_error("embedded bundle does not verify: " + verified.error().message);
  return *verified;
}

fs::path CacheWorld::release_directory(const ReleaseFixture& release) const {
  return cache() / release_directory_name(release.signed_release.release.plugin.version,
                                          release.signed_release.release.bundle.sha256);
}

std::optional<std::string> CacheWorld::pointer_text() const {
  const fs::path pointer = cache() / "active.json";
  // symlink_status does not follow links, so a pointer that is itself a symlink counts as present
  // even when its target is missing.
  if (!fs::exists(fs::symlink_status(pointer))) return std::nullopt;
  return read_file(pointer);
}

std::vector<std::string> CacheWorld::cache_names_starting(std::string_view prefix) const {
  std::vector<std::string> names;
  // A cache directory that was never created yields an empty list instead of an iterator error.
  if (!fs::exists(cache())) return names;
  for (const auto& entry : fs::directory_iterator(cache())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  // Sorted because directory iteration order is unspecified, which keeps comparisons against
  // expected lists stable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace brelix::testing
