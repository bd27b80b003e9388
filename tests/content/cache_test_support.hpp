// Real release archives and signed releases for the content-cache tests:
// archives made by GNU tar and by Python's tarfile (archive_tool.py), release
// manifests that match a bundle's provenance, signed with a fresh Ed25519 key
// through openssl. Every helper throws on failure (tests only).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bundle_fixture.hpp"
#include "content_test_support.hpp"
#include "content/content_update.hpp"
#include "content/activation.hpp"
#include "content/cache.hpp"
#include "test_files.hpp"

namespace brelix::testing {

// One member of an archive written by archive_tool.py.
struct ArchiveMember {
  std::string name;  // raw bytes
  char type = '0';
  std::optional<std::filesystem::path> source{};  // data read from this file
  std::string data{};                             // else these bytes
  std::uint64_t zeros = 0;                        // else this many zero bytes
  std::string link{};
  std::map<std::string, std::string> pax{};
};

struct ArchiveOptions {
  std::string format = "gnu";  // "gnu", "pax" or "ustar"
  bool compress = true;
  std::optional<std::map<std::string, std::string>> global_pax{};
  std::uint64_t zeros_after = 0;  // zero bytes after tarfile's end, inside the gzip member
};

// Writes the members with Python's tarfile and returns the archive's bytes.
std::string python_archive(const std::filesystem::path& work_dir, const std::vector<ArchiveMember>& members,
                           const ArchiveOptions& options = {});

// The bundle manifest and every bundle file as archive members (regular
// files, in manifest order, data taken from the built bundle).
std::vector<ArchiveMember> bundle_members(const BuiltBundle& bundle);

// `tar --format=gnu -czf` over `dir` with exactly the given member names (no
// recursion into directories).
std::string gnu_tar_archive(const std::filesystem::path& dir, const std::vector<std::string>& members);

// The bundle manifest and every bundle file, as GNU tar member names.
std::vector<std::string> bundle_member_names(const BuiltBundle& bundle);

// Compresses `tar_bytes` with the gzip program.
std::string gzip_compress(const std::filesystem::path& work_dir, std::string_view tar_bytes);

// Every entry below `root` (not following links): relative path -> kind,
// size and content hash, for before/after comparisons.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root);

// A release manifest that passes validate_release for `bundle_origin` and
// names the provenance of `metadata`.
nlohmann::ordered_json release_manifest(const BundleMetadata& metadata, std::string_view archive,
                                        std::string_view bundle_origin);

// A release ready for activation: its bundle, archive and signed files.
struct ReleaseFixture {
  BuiltBundle bundle;
  std::string archive;
  std::string archive_signature;
  SignedRelease signed_release;
};

// A temporary application data directory with a content client whose key is
// a fresh signing key. No server: the client's bundle origin is the
// compiled-in one, so nothing here touches the network.
class CacheWorld {
 public:
  CacheWorld();

  const TempDir& temp() const { return temp_; }
  const ContentUpdateClient& client() const { return *client_; }
  const Ed25519SigningKey& signing_key() const { return key_; }
  std::filesystem::path app_data() const { return temp_ / "app-data"; }
  std::filesystem::path cache() const { return content_cache_dir(*client_); }

  // A bundle of `version` built in a new directory, archived by GNU tar.
  ReleaseFixture make_release(const std::string& version, const BundleSpec& spec = {}) const;
  // The signed release of `bundle` with any archive bytes.
  ReleaseFixture release_for(const BuiltBundle& bundle, std::string archive) const;
  // The same after changing the manifest (for example its provenance).
  ReleaseFixture release_for(const BuiltBundle& bundle, std::string archive,
                             const std::function<void(nlohmann::ordered_json&)>& change) const;

  // The shipped-looking bundle the selection compares with.
  VerifiedBundle embedded_bundle(const std::string& version) const;

  std::filesystem::path release_directory(const ReleaseFixture& release) const;
  std::optional<std::string> pointer_text() const;
  // Names in the cache that begin with `prefix`.
  std::vector<std::string> cache_names_starting(std::string_view prefix) const;

 private:
  TempDir temp_;
  Ed25519SigningKey key_;
  std::optional<ContentUpdateClient> client_;
  mutable int next_dir_ = 0;
};

}  // namespace brelix::testing
