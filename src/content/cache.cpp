/*
 * Finds, checks and chooses the content cache's active release, and adapts the file layer for
 * cache reads and writes. read_active_pointer looks at active.json without following links, reads
 * it through a descriptor that is checked again, parses it and holds its fields to fixed rules.
 * load_cached_release then re-verifies the release directory the pointer names from scratch: the
 * manifest and its signature, the manifest's agreement with the pointer, the stored archive's
 * size, SHA-256 and signature, the shape of the tree, and the unpacked bundle.
 * cached_bundle_for_release and select_bundle are built on those two, and the remaining helpers
 * are what other cache code reads and writes through.
 */
#include "content/cache.hpp"

#include <sys/stat.h>

#include "content/activation.hpp"
#include "content/cache_errors.hpp"
#include "base/digest.hpp"
#include "base/failpoints.hpp"
#include "base/json.hpp"
#include "fs/file_system.hpp"
#include "fs/tree.hpp"
#include "base/semver.hpp"
#include "base/uuid.hpp"

namespace brelix {

namespace fs = std::filesystem;
using cache_errors::make_error;

namespace {

// The text without trailing separators ("/" stays "/").
std::string without_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The pointer sits directly in the cache directory, for example <application
// data>/content-cache/active.json, and its path is rebuilt from the client on each call.
fs::path active_pointer_path(const ContentUpdateClient& client) {
  return content_cache_dir(client) / active_pointer_name;
}

// Looks at active.json without following links: none when absent, an error
// when it is anything but a regular file.
Result<std::optional<struct stat>> active_pointer_status(const fs::path& pointer) {
  // An error, an empty value when nothing exists at the name, or the link-free status of whatever
  // is there.
  auto info = status_no_follow(pointer);
  if (!info) return fail(info.error());
  // A link, directory or special file at the name is an error rather than "absent", so nothing
  // else can stand in for the pointer.
  if (*info && !S_ISREG((*info)->st_mode)) return fail(make_error(cache_errors::pointer_unsafe_type));
  return *info;
}

// Parses the pointer text into ActiveCache; the object reader is opened with the four keys the
// pointer carries, and any JSON or field error comes back as the reader's own error.
Result<ActiveCache> parse_active_cache(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(value.error());
  auto reader =
      json::ObjectReader::open(*value, "ActiveCache", {"schema_version", "plugin_version", "archive_sha256", "directory"});
  if (!reader) return fail(reader.error());
  ActiveCache pointer;
  auto schema_version = reader->u32("schema_version");
  if (!schema_version) return fail(schema_version.error());
  pointer.schema_version = *schema_version;
  // The three string fields are read the same way, through pointers into `pointer`; the first
  // missing or mistyped key ends the parse.
  for (auto [key, target] : {std::pair{"plugin_version", &pointer.plugin_version},
                             std::pair{"archive_sha256", &pointer.archive_sha256},
                             std::pair{"directory", &pointer.directory}}) {
    auto text_value = reader->string(key);
    if (!text_value) return fail(text_value.error());
    *target = std::move(*text_value);
  }
  return pointer;
}

bool pointer_rules_hold(const ActiveCache& pointer) {
  // The fields must agree with one another: schema 1, a parsable version, 64 lowercase hex digits,
  // and a directory equal to the name rebuilt from the other two. For version "1.2.0" and digest d
  // the only accepted directory is "1.2.0-d", so the pointer cannot name any other path.
  return pointer.schema_version == 1 && SemVer::parse(pointer.plugin_version).has_value() &&
         is_lower_hex(pointer.archive_sha256, 64) &&
         pointer.directory == release_directory_name(pointer.plugin_version, pointer.archive_sha256);
}

// The cache directory and the release directory are real directories, not
// links to a copy elsewhere.
Result<void> check_release_directory(const fs::path& cache, const fs::path& directory) {
  // Both are looked at without following links; a missing cache or release directory is ENOENT,
  // and a link or file in either place is release_directory_unsafe.
  for (const fs::path& path : {cache, directory}) {
    auto info = status_no_follow(path);
    if (!info) return fail(info.error());
    if (!*info) return fail_errno(ENOENT);
    if (!S_ISDIR((*info)->st_mode)) return fail(make_error(cache_errors::release_directory_unsafe));
  }
  return {};
}

// Everything below the release directory is a directory or a regular file
// with a single name: a link anywhere, or a file hard-linked to one outside
// the cache, makes the cache corrupt.
Result<void> check_release_tree(const fs::path& directory) {
  // Only the first offending path is kept, so the error names a single entry.
  std::optional<std::string> unsafe;
  const auto no_skip = [](const std::string&) { return false; };
  const auto visit = [&](const std::string& relative, const struct stat& info) {
    // An entry reported here that is not a regular file, or a regular file whose link count is not
    // exactly one, is recorded.
    if (!unsafe && (!S_ISREG(info.st_mode) || info.st_nlink != 1)) unsafe = relative;
  };
  // A walk failure is passed on as its errno only.
  if (auto walked = walk_tree_no_follow(directory, no_skip, visit); !walked) {
    return fail_errno(walked.error().error_number);
  }
  // The path is decoded lossily so that any bytes can be placed in the message.
  if (unsafe) return fail(make_error(cache_errors::release_entry_unsafe, utf8_lossy(*unsafe)));
  return {};
}

// Any failure to load a cached release becomes content_cache_corrupt, with the inner message
// placed in the text and the inner code dropped.
ClientError load_failure(const ClientError& inner) {
  return make_error(cache_errors::cached_release_failed, inner.message);
}

}  // namespace

// Works on the text, not the file system. "a/b//c" finds the last slash at index 4, takes "a/b/"
// and strips it to "a/b"; "/x" finds the slash at 0 and gives "/"; "/" stays "/"; "x" has no slash
// and gives an empty path.
fs::path lexical_parent(const fs::path& path) {
  const std::string text = without_trailing_slashes(path.native());
  const std::size_t slash = text.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return without_trailing_slashes(text.substr(0, slash));
}

fs::path content_cache_dir(const ContentUpdateClient& client) { return client.app_data_dir() / "content-cache"; }

// The name is plain concatenation, e.g. "1.2.0" and digest d give "1.2.0-d".
std::string release_directory_name(std::string_view plugin_version, std::string_view archive_sha256) {
  return fill_template("{}-{}", {plugin_version, archive_sha256});
}

// The directory is derived the same way pointer_rules_hold rebuilds it, so a pointer made here
// passes that rule whenever its version and digest are well-formed.
ActiveCache active_cache_for(const PluginContentRelease& release) {
  return ActiveCache{
      .schema_version = 1,
      .plugin_version = release.plugin.version,
      .archive_sha256 = release.bundle.sha256,
      .directory = release_directory_name(release.plugin.version, release.bundle.sha256),
  };
}

// ordered_json keeps keys in insertion order, so the written file always lists the fields in this
// order.
std::string active_cache_text(const ActiveCache& pointer) {
  nlohmann::ordered_json value;
  value["schema_version"] = pointer.schema_version;
  value["plugin_version"] = pointer.plugin_version;
  value["archive_sha256"] = pointer.archive_sha256;
  value["directory"] = pointer.directory;
  return json::dump_pretty(value);
}

Result<std::optional<ActiveCache>> read_active_pointer(const ContentUpdateClient& client) {
  const fs::path pointer_path = active_pointer_path(client);
  auto info = active_pointer_status(pointer_path);
  if (!info) return fail(info.error());
  if (!*info) return std::nullopt;

  // The file is opened without following links and checked again on the descriptor, since the name
  // may have changed after the first look.
  auto fd = open_for_reading_no_follow(pointer_path);
  if (!fd) return fail(fd.error());
  auto opened = status_of_descriptor(fd->get());
  if (!opened) return fail(opened.error());
  if (!S_ISREG(opened->st_mode)) return fail(make_error(cache_errors::pointer_unsafe_type));
  auto text = read_up_to(fd->get(), UINT64_MAX - 1, static_cast<std::uint64_t>(opened->st_size));
  if (!text) return fail(text.error());

  // The reader's own text is dropped: the page only needs to know the pointer is unusable.
  auto pointer = parse_active_cache(*text);
  // Every parse failure gives the same pointer_bad_json error.
  if (!pointer) return fail(make_error(cache_errors::pointer_bad_json));
  // Text that parses but breaks the field rules is pointer_broken, a separate error.
  if (!pointer_rules_hold(*pointer)) return fail(make_error(cache_errors::pointer_broken));
  return std::optional<ActiveCache>(std::move(*pointer));
}

Result<bool> active_pointer_exists(const ContentUpdateClient& client) {
  auto info = active_pointer_status(active_pointer_path(client));
  if (!info) return fail(info.error());
  // True for any regular file at the name, whatever it contains; anything other than a regular
  // file is an error.
  return info->has_value();
}

Result<VerifiedBundle> load_cached_release(const ContentUpdateClient& client, const ActiveCache& pointer) {
  // With the pointer rules held, the directory is a single "<version>-<digest>" name under the
  // cache.
  auto directory = safe_join(content_cache_dir(client), pointer.directory);
  if (!directory) return fail(directory.error());
  // The directories are checked before any file in them is read.
  if (auto checked = check_release_directory(content_cache_dir(client), *directory); !checked) {
    return fail(checked.error());
  }

  auto manifest = read_cache_file(*directory / "release.json", cached_manifest_cap);
  if (!manifest) return fail(manifest.error());
  auto manifest_signature = read_cache_file(*directory / "release.json.sig", cached_signature_cap);
  if (!manifest_signature) return fail(manifest_signature.error());
  // The manifest is parsed only after its signature has been verified.
  if (auto verified = client.verify_signature(*manifest, *manifest_signature); !verified) return fail(verified.error());
  auto release = read_plugin_content_release(*manifest);
  if (!release) return fail(release.error());
  if (auto valid = client.validate_release(*release); !valid) return fail(valid.error());
  // The signed manifest must name the same version and digest as the pointer, so another validly
  // signed release in the directory cannot stand in for the one the pointer names.
  if (release->plugin.version != pointer.plugin_version || release->bundle.sha256 != pointer.archive_sha256) {
    return fail(make_error(cache_errors::pointer_not_manifest));
  }

  auto archive = read_cache_file(*directory / "bundle.tar.gz", cached_archive_cap);
  if (!archive) return fail(archive.error());
  auto archive_signature = read_cache_file(*directory / "bundle.tar.gz.sig", cached_signature_cap);
  if (!archive_signature) return fail(archive_signature.error());
  // The stored archive must match the manifest's size and digest before its own signature is
  // checked; either mismatch is cached_archive_damaged.
  if (archive->size() != release->bundle.size || sha256_hex(*archive) != release->bundle.sha256) {
    return fail(make_error(cache_errors::cached_archive_damaged));
  }
  if (auto verified = client.verify_signature(*archive, *archive_signature); !verified) return fail(verified.error());

  // The tree is checked after the archive checks and before verify_bundle reads the unpacked
  // files.
  if (auto checked = check_release_tree(*directory); !checked) return fail(checked.error());
  auto bundle = verify_bundle(*directory / "plugin-bundle", *directory / bundle_manifest_name);
  if (!bundle) return fail(bundle.error());
  // The release's key id and the remote origin are set on the bundle before provenance compares it
  // with the release.
  bundle->content_key_id = release->key_id;
  bundle->origin = BundleOrigin::remote;
  if (auto provenance = verify_content_provenance(*release, *bundle); !provenance) return fail(provenance.error());
  return std::move(*bundle);
}

Result<std::optional<VerifiedBundle>> cached_bundle_for_release(const ContentUpdateClient& client,
                                                                const PluginContentRelease& release) {
  auto pointer = read_active_pointer(client);
  if (!pointer) return fail(pointer.error());
  if (!*pointer) return std::nullopt;
  // A pointer that names a different release gives no value, not an error; only a matching pointer
  // that fails to load is an error.
  if ((*pointer)->plugin_version != release.plugin.version || (*pointer)->archive_sha256 != release.bundle.sha256) {
    return std::nullopt;
  }
  auto bundle = load_cached_release(client, **pointer);
  if (!bundle) return fail(load_failure(bundle.error()));
  return std::optional<VerifiedBundle>(std::move(*bundle));
}

Result<VerifiedBundle> select_bundle(const ContentUpdateClient& client, VerifiedBundle embedded) {
  auto pointer = read_active_pointer(client);
  if (!pointer) return fail(pointer.error());
  // Without a pointer the embedded bundle is used as is.
  if (!*pointer) return embedded;
  auto cached = load_cached_release(client, **pointer);
  // A pointer whose release fails to load is an error; the embedded bundle is not silently used
  // instead.
  if (!cached) return fail(load_failure(cached.error()));

  const auto cached_version = SemVer::parse(cached->metadata.plugin_version);
  if (!cached_version) return fail(make_error(cache_errors::cached_version_bad));
  const auto embedded_version = SemVer::parse(embedded.metadata.plugin_version);
  if (!embedded_version) return fail(make_error(cache_errors::embedded_version_bad));
  // Ties go to the cache: cached 1.2.0 against embedded 1.2.0 selects the cached release, while
  // cached 1.1.9 against embedded 1.2.0 selects the embedded one.
  if (*cached_version < *embedded_version) return embedded;
  return std::move(*cached);
}

Result<std::optional<fs::path>> quarantine_active_pointer(const ContentUpdateClient& client) {
  const fs::path cache = content_cache_dir(client);
  const fs::path pointer = cache / active_pointer_name;
  auto info = active_pointer_status(pointer);
  if (!info) return fail(info.error());
  if (!*info) return std::nullopt;
  // A fresh UUID per call gives each set-aside pointer its own name, so earlier quarantined
  // pointers are kept.
  const std::string uuid = random_uuid_v4();
  fs::path set_aside = cache / fill_template("active.invalid-{}.json", {uuid});
  if (auto renamed = rename_replacing(pointer, set_aside); !renamed) return fail(renamed.error());
  return std::optional<fs::path>(std::move(set_aside));
}

Result<void> replace_file_atomically(const fs::path& target, std::string_view bytes) {
  if (const fs::path parent = lexical_parent(target); !parent.empty()) {
    if (auto ensured = ensure_cache_directory(parent); !ensured) return fail(ensured.error());
  }
  // For target "cache/active.json" the temporary sibling is "cache/active.tmp-<uuid>"; an existing
  // target may be replaced, and the directory is not synced.
  AtomicReplacement replacement{
      .target = target,
      .temporary = fs::path(target).replace_extension("tmp-" + random_uuid_v4()),
      .may_replace = true,
      .sync_directory = false,
      // An injected failure here stands for a failed rename.
      .before_step = [](ReplaceStep step) -> Result<void> {
        // Only the rename step consults the failpoint; every other step continues.
        if (step == ReplaceStep::rename) return failpoint::hit("replace_file_atomically.rename");
        return {};
      },
  };
  // The qualified name calls the file layer's overload that takes AtomicReplacement, not this
  // function again.
  return brelix::replace_file_atomically(replacement, bytes);
}

Result<std::string> read_cache_file(const fs::path& path, std::uint64_t cap) {
  // A regular file of 1 to `cap` bytes; with the 1,024-byte signature cap, an empty file or one of
  // 1,025 bytes is refused.
  const auto acceptable = [cap](const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_size >= 1 && static_cast<std::uint64_t>(info.st_size) <= cap;
  };
  auto info = status_no_follow(path);
  if (!info) return fail(info.error());
  if (!*info) return fail_errno(ENOENT);
  if (!acceptable(**info)) return fail(make_error(cache_errors::cache_file_unsafe));

  // Checked again on the open descriptor: the name may have been swapped.
  auto fd = open_for_reading_no_follow(path);
  if (!fd) return fail(fd.error());
  auto opened = status_of_descriptor(fd->get());
  if (!opened) return fail(opened.error());
  if (!acceptable(*opened)) return fail(make_error(cache_errors::cache_file_unsafe));
  auto bytes = read_up_to(fd->get(), cap, static_cast<std::uint64_t>(opened->st_size));
  if (!bytes) return fail(bytes.error());
  // The byte count is checked again after reading, since the file may have changed length after
  // its status was taken.
  if (bytes->empty() || bytes->size() > cap) return fail(make_error(cache_errors::cache_file_unsafe));
  return bytes;
}

namespace {

// The file layer's refusal of a link or file where a directory should be,
// in the cache's words.
Result<void> in_cache_words(Result<void> result) {
  // Only the file layer's unsafe_directory code is rewritten; every other result passes through
  // unchanged.
  if (!result && result.error().code == "unsafe_directory") return fail(make_error(cache_errors::cache_directory_replaced));
  return result;
}

}  // namespace

Result<void> ensure_cache_directory(const fs::path& path) { return in_cache_words(ensure_service_directory(path)); }

// Errors other than an unsafe directory keep the file layer's own code and text.
Result<void> write_cache_file_synced(const fs::path& path, std::string_view bytes, DeferredSyncs* deferred) {
  return in_cache_words(write_file_synced(path, bytes, deferred));
}

}  // namespace brelix
