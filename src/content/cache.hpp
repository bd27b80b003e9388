// The content cache: one directory per downloaded release under
// <application data>/content-cache, the pointer active.json naming the release
// in force, the choice between the shipped bundle and the cached release, and
// the file primitives every cache write goes through.
//
// The cache has no lock: the pointer is only ever replaced by renaming a
// complete, synced sibling, and a release directory only appears by renaming
// a complete staging directory, so a reader sees the old or the new state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/bundle.hpp"
#include "fs/file_system.hpp"
#include "content/client.hpp"
#include "content/release.hpp"
#include "base/models.hpp"

namespace brelix {

// active.json
struct ActiveCache {
  std::uint32_t schema_version = 1;
  std::string plugin_version;
  std::string archive_sha256;
  std::string directory;  // "<plugin_version>-<archive_sha256>", the release directory under the cache

  bool operator==(const ActiveCache&) const = default;
};

// Caps of the files read back from a release directory.
inline constexpr std::uint64_t cached_manifest_cap = 65'536;
inline constexpr std::uint64_t cached_signature_cap = 1'024;
inline constexpr std::uint64_t cached_archive_cap = max_bundle_archive_size;

inline constexpr std::string_view active_pointer_name = "active.json";

// <application data>/content-cache
std::filesystem::path content_cache_dir(const ContentUpdateClient& client);

// "<plugin version>-<archive SHA-256>"
std::string release_directory_name(std::string_view plugin_version, std::string_view archive_sha256);

// The pointer that names `release`.
ActiveCache active_cache_for(const PluginContentRelease& release);

// The pointer as written to disk: pretty JSON, keys in their fixed order.
std::string active_cache_text(const ActiveCache& pointer);

// The directory part of a path as written ("a/b//c" gives "a/b", "/x" gives
// "/"); empty when the path has none.
std::filesystem::path lexical_parent(const std::filesystem::path& path);

// The pointer, none when there is none. Links are not followed.
Result<std::optional<ActiveCache>> read_active_pointer(const ContentUpdateClient& client);

// True when active.json exists as a regular file (valid or not).
Result<bool> active_pointer_exists(const ContentUpdateClient& client);

// Verifies the release that `pointer` names from scratch: both signatures,
// the stored archive's size and SHA-256, and every bundle file.
Result<VerifiedBundle> load_cached_release(const ContentUpdateClient& client, const ActiveCache& pointer);

// The cached bundle when the pointer names exactly `release` and it loads;
// none when there is no pointer or it names another release.
Result<std::optional<VerifiedBundle>> cached_bundle_for_release(const ContentUpdateClient& client,
                                                                const PluginContentRelease& release);

// The cached release when its plugin version ranks at or above the embedded
// one, else the embedded bundle unchanged. A broken cache is an error, never a
// silent fallback.
Result<VerifiedBundle> select_bundle(const ContentUpdateClient& client, VerifiedBundle embedded);

// Moves active.json aside to active.invalid-<uuid>.json and returns the new
// path; none when there was no pointer.
Result<std::optional<std::filesystem::path>> quarantine_active_pointer(const ContentUpdateClient& client);

// The cache's use of the file layer's atomic replacement: the temporary
// sibling is "<stem>.tmp-<uuid>", an existing target is replaced, and the
// parent goes through ensure_cache_directory first.
Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The bytes of a regular file of 1 to `cap` bytes; links are not followed.
Result<std::string> read_cache_file(const std::filesystem::path& path, std::uint64_t cap);

// Creates the directory and its missing parents, refuses a link or file at
// the path itself and sets its mode to 0700.
Result<void> ensure_cache_directory(const std::filesystem::path& path);

// Creates a new file (the name must be free) with mode 0600, writes `bytes`
// and syncs it, as write_file_synced does; its parent as ensure_cache_directory.
Result<void> write_cache_file_synced(const std::filesystem::path& path, std::string_view bytes,
                                     DeferredSyncs* deferred = nullptr);

}  // namespace brelix
