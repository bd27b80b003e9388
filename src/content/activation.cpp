#include "content/activation.hpp"

#include <dirent.h>  // DT_DIR
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "content/archive_reader.hpp"
#include "content/cache.hpp"
#include "content/cache_errors.hpp"
#include "content/signature.hpp"
#include "base/failpoints.hpp"
#include "fs/file_system.hpp"
#include "fs/tree.hpp"
#include "base/uuid.hpp"

namespace brelix {

namespace fs = std::filesystem;
using cache_errors::make_error;

namespace {

bool exists_no_follow(const fs::path& path) {
  auto info = status_no_follow(path);
  return !info || info->has_value();  // a name that cannot be examined is not free either
}

// A safe relative path that does not look like a drive ("x:...") either.
bool is_safe_archive_path(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return false;
  return is_safe_relative_path(path);
}

bool is_allowed_file_entry(std::string_view path) {
  return path == bundle_manifest_name || path.starts_with("plugin-bundle/");
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return UINT64_MAX - a < b ? UINT64_MAX : a + b; }

struct UnpackProgress {
  std::set<std::string> seen_paths;  // exact texts, not normalised
  std::size_t accepted = 0;
  std::uint64_t total_size = 0;
  std::string buffer;  // one file's data at a time
};

// Count, UTF-8, path rules and duplicates, in that order, for every entry.
Result<void> admit_entry(const TarEntry& entry, UnpackProgress& progress) {
  if (progress.accepted >= max_archive_entries) return fail(make_error(cache_errors::archive_too_many_entries));
  if (!is_valid_utf8(entry.path)) return fail(make_error(cache_errors::archive_path_not_utf8));
  if (!is_safe_archive_path(entry.path)) return fail(make_error(cache_errors::archive_path_unsafe, entry.path));
  if (!progress.seen_paths.insert(entry.path).second) {
    return fail(make_error(cache_errors::archive_duplicate_entry, entry.path));
  }
  ++progress.accepted;
  return {};
}

Result<void> unpack_directory(const fs::path& staging, const TarEntry& entry) {
  auto target = safe_join(staging, entry.path);
  if (!target) return fail(target.error());
  return ensure_cache_directory(*target);
}

// Reads the entry's data whole into the progress buffer; returns the count.
Result<std::size_t> read_entry_data(TarReader& reader, std::size_t size, std::string& buffer) {
  if (buffer.size() < size) buffer.resize(size);
  std::size_t filled = 0;
  while (filled < size) {
    auto got = reader.read_data(std::span<char>(buffer.data() + filled, size - filled));
    if (!got) return fail(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  return filled;
}

Result<void> unpack_file(TarReader& reader, const fs::path& staging, const TarEntry& entry,
                         UnpackProgress& progress, DeferredSyncs& syncs) {
  if (!is_allowed_file_entry(entry.path)) return fail(make_error(cache_errors::archive_entry_not_allowed, entry.path));
  if (entry.size == 0 || entry.size > max_archive_file_size) return fail(make_error(cache_errors::archive_over_limits));
  progress.total_size = saturating_add(progress.total_size, entry.size);
  if (progress.total_size > max_archive_total_size) return fail(make_error(cache_errors::archive_over_limits));

  auto target = safe_join(staging, entry.path);
  if (!target) return fail(target.error());
  if (auto ensured = ensure_cache_directory(lexical_parent(*target)); !ensured) return fail(ensured.error());

  const auto size = static_cast<std::size_t>(entry.size);
  auto read = read_entry_data(reader, size, progress.buffer);
  if (!read) return fail(read.error());
  if (*read != size) return fail(make_error(cache_errors::archive_entry_short, entry.path));
  if (auto written = write_cache_file_synced(*target, std::string_view(progress.buffer.data(), size), &syncs);
      !written) {
    return fail(written.error());
  }
  return failpoint::hit("activate_cache.entry_written");
}

// Unpacks a gzip-compressed tar archive into `staging`, entry by entry.
Result<void> unpack_archive(const fs::path& staging, std::string_view archive, DeferredSyncs& syncs) {
  TarReader reader(archive);
  UnpackProgress progress;
  while (true) {
    auto entry = reader.next_entry();
    if (!entry) return fail(entry.error());
    if (!*entry) break;
    if (auto admitted = admit_entry(**entry, progress); !admitted) return fail(admitted.error());

    Result<void> unpacked;
    switch ((*entry)->type_flag) {
      case '5':
        unpacked = unpack_directory(staging, **entry);
        break;
      case '0':
      case '\0':
        unpacked = unpack_file(reader, staging, **entry, progress, syncs);
        break;
      default:
        unpacked = fail(make_error(cache_errors::archive_special_entry, (*entry)->path));
    }
    if (!unpacked) return fail(unpacked.error());
  }
  if (!progress.seen_paths.contains(std::string(bundle_manifest_name))) {
    return fail(make_error(cache_errors::archive_without_manifest));
  }
  return {};
}

// Steps that run inside the staging directory, up to renaming it into place.
Result<VerifiedBundle> build_release(const SignedRelease& signed_release, std::string_view archive,
                                     std::string_view archive_signature, const fs::path& staging,
                                     const fs::path& directory) {
  if (auto hit = failpoint::hit("activate_cache.staging_created"); !hit) return fail(hit.error());
  const std::pair<std::string_view, std::string_view> stored[] = {
      {"bundle.tar.gz", archive},
      {"bundle.tar.gz.sig", archive_signature},
      {"release.json", signed_release.manifest_bytes},
      {"release.json.sig", signed_release.signature_bytes},
  };
  // Every file starts its write-back as it is written; all are synced in one
  // pass before the staging directory takes the release's name.
  DeferredSyncs syncs;
  for (const auto& [name, bytes] : stored) {
    if (auto written = write_cache_file_synced(staging / name, bytes, &syncs); !written) return fail(written.error());
  }
  if (auto hit = failpoint::hit("activate_cache.files_stored"); !hit) return fail(hit.error());

  if (auto unpacked = unpack_archive(staging, archive, syncs); !unpacked) return fail(unpacked.error());
  if (auto hit = failpoint::hit("activate_cache.unpacked"); !hit) return fail(hit.error());

  auto bundle = verify_bundle(staging / "plugin-bundle", staging / bundle_manifest_name);
  if (!bundle) return fail(bundle.error());
  if (auto provenance = verify_content_provenance(signed_release.release, *bundle); !provenance) {
    return fail(provenance.error());
  }
  if (auto hit = failpoint::hit("activate_cache.verified"); !hit) return fail(hit.error());

  if (auto synced = syncs.sync_all(); !synced) return fail(synced.error());
  if (auto renamed = rename_replacing(staging, directory); !renamed) return fail(renamed.error());
  bundle->root = directory / "plugin-bundle";
  bundle->content_key_id = signed_release.release.key_id;
  bundle->origin = BundleOrigin::remote;
  if (auto hit = failpoint::hit("activate_cache.release_in_place"); !hit) return fail(hit.error());
  return bundle;
}

// The bundle manifest inside the archive, read in memory; no value when the
// archive has none or cannot be read (unpacking it then says why).
std::optional<std::string> archived_bundle_manifest(std::string_view archive) {
  TarReader reader(archive);
  while (true) {
    auto entry = reader.next_entry();
    if (!entry || !*entry) return std::nullopt;
    if ((*entry)->path != bundle_manifest_name) continue;
    if ((*entry)->size > max_archive_file_size) return std::nullopt;
    const auto size = static_cast<std::size_t>((*entry)->size);
    std::string bytes;
    auto read = read_entry_data(reader, size, bytes);
    if (!read || *read != size) return std::nullopt;
    bytes.resize(size);
    return bytes;
  }
}

// A stored release directory is the release of this archive only when its
// bundle manifest is the archive's, byte for byte: the rest of the directory
// is then bound to it through the manifest's digests. A directory planted
// beside a genuinely signed release.json fails here.
bool stored_release_is_this_archive(const fs::path& directory, std::string_view archive) {
  const auto archived = archived_bundle_manifest(archive);
  if (!archived) return false;
  auto stored = read_cache_file(directory / bundle_manifest_name, max_archive_file_size);
  return stored && *stored == *archived;
}

constexpr std::string_view staging_prefix = ".staging-";
constexpr std::string_view set_aside_prefix = ".invalid-";
// Set-aside release directories kept for diagnosis.
constexpr std::size_t kept_set_aside_count = 2;

// Deletes what earlier activations left in the cache, as far as it can: the
// staging directories nobody holds (each activation locks its own while it
// works, so a lock that can be taken belongs to one that crashed), and the
// set-aside directories beyond the newest two.
void clean_up_cache(const fs::path& cache) {
  auto listed = list_directory_no_follow(cache);
  if (!listed || !*listed) return;
  std::vector<std::pair<std::timespec, fs::path>> set_aside;
  for (const DirectoryEntry& entry : **listed) {
    if (entry.type != DT_DIR) continue;
    const fs::path path = cache / entry.name;
    if (entry.name.starts_with(staging_prefix)) {
      auto fd = open_directory_no_follow(path);
      if (!fd) continue;
      if (auto locked = try_lock_exclusive(fd->get()); locked && *locked) (void)remove_tree_no_follow(path);
    } else if (entry.name.starts_with(set_aside_prefix)) {
      // The rename that set a directory aside is its last change of status.
      if (auto info = status_no_follow(path); info && *info) set_aside.emplace_back((*info)->st_ctim, path);
    }
  }
  if (set_aside.size() <= kept_set_aside_count) return;
  std::sort(set_aside.begin(), set_aside.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first.tv_sec, a.first.tv_nsec, a.second) > std::tie(b.first.tv_sec, b.first.tv_nsec, b.second);
  });
  for (std::size_t n = kept_set_aside_count; n < set_aside.size(); ++n) (void)remove_tree_no_follow(set_aside[n].second);
}

Result<VerifiedBundle> point_at(const fs::path& cache, const ActiveCache& pointer, VerifiedBundle bundle) {
  if (auto written = replace_file_atomically(cache / active_pointer_name, active_cache_text(pointer)); !written) {
    return fail(written.error());
  }
  return bundle;
}

}  // namespace

Result<VerifiedBundle> activate_cache(const ContentUpdateClient& client, const SignedRelease& signed_release,
                                      std::string_view archive, std::string_view archive_signature) {
  const fs::path cache = content_cache_dir(client);
  if (auto ensured = ensure_cache_directory(cache); !ensured) return fail(ensured.error());

  const ActiveCache pointer = active_cache_for(signed_release.release);
  auto directory = safe_join(cache, pointer.directory);
  if (!directory) return fail(directory.error());

  if (exists_no_follow(*directory)) {
    // A release stored earlier is trusted only when it is this archive's and
    // passes a full re-verification; anything else there is set aside (never
    // deleted) and the archive unpacked afresh.
    if (stored_release_is_this_archive(*directory, archive)) {
      if (auto loaded = load_cached_release(client, pointer)) return point_at(cache, pointer, std::move(*loaded));
    }
    const std::string uuid = random_uuid_v4();
    const fs::path set_aside = cache / fill_template("{}{}-{}", {set_aside_prefix, pointer.directory, uuid});
    if (auto renamed = rename_replacing(*directory, set_aside); !renamed) return fail(renamed.error());
  }
  clean_up_cache(cache);

  const fs::path staging = cache / (std::string(staging_prefix) + random_uuid_v4());
  if (auto ensured = ensure_cache_directory(staging); !ensured) return fail(ensured.error());
  // Held until this activation ends, crash included: a later one deletes the
  // staging directory only when it can take the lock.
  auto staging_lock = open_directory_no_follow(staging);
  if (!staging_lock) return fail(staging_lock.error());
  auto locked = try_lock_exclusive(staging_lock->get());
  if (!locked) return fail(locked.error());
  if (!*locked) return fail_errno(EWOULDBLOCK);  // nobody else knows the fresh name

  auto bundle = build_release(signed_release, archive, archive_signature, staging, *directory);
  if (!bundle) {
    (void)remove_tree_no_follow(staging);  // best effort: the error that matters is the build's
    return fail(bundle.error());
  }
  return point_at(cache, pointer, std::move(*bundle));
}

Result<void> verify_content_provenance(const PluginContentRelease& release, const VerifiedBundle& bundle) {
  const BundleMetadata& metadata = bundle.metadata;
  if (release.plugin.version != metadata.plugin_version || release.source.repository != metadata.source.repository ||
      release.source.commit != metadata.source.commit ||
      release.source.skills_tree_sha256 != metadata.source.skills_tree_sha256) {
    return fail(make_error(cache_errors::provenance_mismatch));
  }
  auto lock = safe_join(bundle.root, skills_lock_path);
  if (!lock) return fail(lock.error());
  auto info = status_no_follow(*lock);
  if (!info) return fail(info.error());
  if (!*info) return fail_errno(ENOENT);
  if (!S_ISREG((*info)->st_mode)) return fail(make_error(cache_errors::provenance_missing));
  return {};
}

}  // namespace brelix
