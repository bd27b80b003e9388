#include "content/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "content/activation.hpp"
#include "content/cache_errors.hpp"
#include "base/digest.hpp"
#include "base/failpoints.hpp"
#include "base/json.hpp"
#include "fs/file_system.hpp"
#include "base/semver.hpp"
#include "base/uuid.hpp"

namespace brelix {

namespace fs = std::filesystem;
using cache_errors::make_error;

namespace {

ClientError last_io_error() { return ClientError::io_error_from_errno(errno); }

// The text without trailing separators ("/" stays "/").
std::string without_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool is_directory_following_links(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir -p with mode 0777 (less the umask) for every directory it creates.
// An existing directory, or a link to one, is taken as it is.
Result<void> create_directory_chain(const std::string& path) {
  std::vector<std::string> missing;
  for (std::string current = path; !current.empty() && !is_directory_following_links(current);) {
    missing.push_back(current);
    std::string parent = lexical_parent(current).native();
    if (parent == current) break;
    current = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) continue;
    const int error_number = errno;
    if (!is_directory_following_links(*it)) return fail(ClientError::io_error_from_errno(error_number));
  }
  return {};
}

// Opens a file for reading without following a final link; O_NONBLOCK keeps
// a FIFO swapped in from blocking the open.
Result<UniqueFd> open_for_reading(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(last_io_error());
  return fd;
}

// Reads from `fd` until its end, but never more than `limit` + 1 bytes, so a
// caller can tell that a file grew past its cap.
Result<std::string> read_descriptor(int fd, std::uint64_t limit, std::uint64_t expected_size) {
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(std::min(expected_size, limit) + 1));
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) {
      if (filled > limit) break;
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, bytes.size() * 2)));
    }
    const ssize_t count = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(last_io_error());
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  bytes.resize(filled);
  return bytes;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(last_io_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return {};
}

fs::path active_pointer_path(const ContentUpdateClient& client) {
  return content_cache_dir(client) / active_pointer_name;
}

// Looks at active.json without following links: none when absent, an error
// when it is anything but a regular file.
Result<std::optional<struct stat>> active_pointer_status(const fs::path& pointer) {
  auto info = status_no_follow(pointer);
  if (!info) return fail(info.error());
  if (*info && !S_ISREG((*info)->st_mode)) return fail(make_error(cache_errors::pointer_unsafe_type));
  return *info;
}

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
  return pointer.schema_version == 1 && SemVer::parse(pointer.plugin_version).has_value() &&
         is_lower_hex(pointer.archive_sha256, 64) &&
         pointer.directory == release_directory_name(pointer.plugin_version, pointer.archive_sha256);
}

ClientError load_failure(const ClientError& inner) {
  return make_error(cache_errors::cached_release_failed, inner.message);
}

}  // namespace

fs::path lexical_parent(const fs::path& path) {
  const std::string text = without_trailing_slashes(path.native());
  const std::size_t slash = text.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return without_trailing_slashes(text.substr(0, slash));
}

fs::path content_cache_dir(const ContentUpdateClient& client) { return client.app_data_dir() / "content-cache"; }

std::string release_directory_name(std::string_view plugin_version, std::string_view archive_sha256) {
  return fill_template("{}-{}", {plugin_version, archive_sha256});
}

ActiveCache active_cache_for(const PluginContentRelease& release) {
  return ActiveCache{
      .schema_version = 1,
      .plugin_version = release.plugin.version,
      .archive_sha256 = release.bundle.sha256,
      .directory = release_directory_name(release.plugin.version, release.bundle.sha256),
  };
}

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

  auto fd = open_for_reading(pointer_path);
  if (!fd) return fail(fd.error());
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0) return fail(last_io_error());
  if (!S_ISREG(opened.st_mode)) return fail(make_error(cache_errors::pointer_unsafe_type));
  auto text = read_descriptor(fd->get(), UINT64_MAX - 1, static_cast<std::uint64_t>(opened.st_size));
  if (!text) return fail(text.error());

  // The reader's own text is dropped: the page only needs to know the pointer is unusable.
  auto pointer = parse_active_cache(*text);
  if (!pointer) return fail(make_error(cache_errors::pointer_bad_json));
  if (!pointer_rules_hold(*pointer)) return fail(make_error(cache_errors::pointer_broken));
  return std::optional<ActiveCache>(std::move(*pointer));
}

Result<bool> active_pointer_exists(const ContentUpdateClient& client) {
  auto info = active_pointer_status(active_pointer_path(client));
  if (!info) return fail(info.error());
  return info->has_value();
}

Result<VerifiedBundle> load_cached_release(const ContentUpdateClient& client, const ActiveCache& pointer) {
  auto directory = safe_join(content_cache_dir(client), pointer.directory);
  if (!directory) return fail(directory.error());

  auto manifest = read_cache_file(*directory / "release.json", cached_manifest_cap);
  if (!manifest) return fail(manifest.error());
  auto manifest_signature = read_cache_file(*directory / "release.json.sig", cached_signature_cap);
  if (!manifest_signature) return fail(manifest_signature.error());
  if (auto verified = client.verify_signature(*manifest, *manifest_signature); !verified) return fail(verified.error());
  auto release = read_plugin_content_release(*manifest);
  if (!release) return fail(release.error());
  if (auto valid = client.validate_release(*release); !valid) return fail(valid.error());
  if (release->plugin.version != pointer.plugin_version || release->bundle.sha256 != pointer.archive_sha256) {
    return fail(make_error(cache_errors::pointer_not_manifest));
  }

  auto archive = read_cache_file(*directory / "bundle.tar.gz", cached_archive_cap);
  if (!archive) return fail(archive.error());
  auto archive_signature = read_cache_file(*directory / "bundle.tar.gz.sig", cached_signature_cap);
  if (!archive_signature) return fail(archive_signature.error());
  if (archive->size() != release->bundle.size || sha256_hex(*archive) != release->bundle.sha256) {
    return fail(make_error(cache_errors::cached_archive_damaged));
  }
  if (auto verified = client.verify_signature(*archive, *archive_signature); !verified) return fail(verified.error());

  auto bundle = verify_bundle(*directory / "plugin-bundle", *directory / "plugin-bundle-files.json");
  if (!bundle) return fail(bundle.error());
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
  if (!*pointer) return embedded;
  auto cached = load_cached_release(client, **pointer);
  if (!cached) return fail(load_failure(cached.error()));

  const auto cached_version = SemVer::parse(cached->metadata.plugin_version);
  if (!cached_version) return fail(make_error(cache_errors::cached_version_bad));
  const auto embedded_version = SemVer::parse(embedded.metadata.plugin_version);
  if (!embedded_version) return fail(make_error(cache_errors::embedded_version_bad));
  if (*cached_version < *embedded_version) return embedded;
  return std::move(*cached);
}

Result<std::optional<fs::path>> quarantine_active_pointer(const ContentUpdateClient& client) {
  const fs::path cache = content_cache_dir(client);
  const fs::path pointer = cache / active_pointer_name;
  auto info = active_pointer_status(pointer);
  if (!info) return fail(info.error());
  if (!*info) return std::nullopt;
  const std::string uuid = random_uuid_v4();
  fs::path set_aside = cache / fill_template("active.invalid-{}.json", {uuid});
  if (::rename(pointer.c_str(), set_aside.c_str()) != 0) return fail(last_io_error());
  return std::optional<fs::path>(std::move(set_aside));
}

Result<void> replace_file_atomically(const fs::path& target, std::string_view bytes) {
  if (const fs::path parent = lexical_parent(target); !parent.empty()) {
    if (auto ensured = ensure_cache_directory(parent); !ensured) return fail(ensured.error());
  }
  const std::string uuid = random_uuid_v4();
  const fs::path temporary = fs::path(target).replace_extension("tmp-" + uuid);
  if (auto written = write_cache_file_synced(temporary, bytes); !written) return fail(written.error());

  // An injected failure here stands for a failed rename.
  Result<void> renamed = failpoint::hit("replace_file_atomically.rename");
  if (renamed && ::rename(temporary.c_str(), target.c_str()) != 0) renamed = fail(last_io_error());
  if (!renamed) {
    ::unlink(temporary.c_str());
    return fail(renamed.error());
  }
  return {};
}

Result<std::string> read_cache_file(const fs::path& path, std::uint64_t cap) {
  const auto acceptable = [cap](const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_size >= 1 && static_cast<std::uint64_t>(info.st_size) <= cap;
  };
  auto info = status_no_follow(path);
  if (!info) return fail(info.error());
  if (!*info) return fail(ClientError::io_error_from_errno(ENOENT));
  if (!acceptable(**info)) return fail(make_error(cache_errors::cache_file_unsafe));

  // Checked again on the open descriptor: the name may have been swapped.
  auto fd = open_for_reading(path);
  if (!fd) return fail(fd.error());
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0) return fail(last_io_error());
  if (!acceptable(opened)) return fail(make_error(cache_errors::cache_file_unsafe));
  auto bytes = read_descriptor(fd->get(), cap, static_cast<std::uint64_t>(opened.st_size));
  if (!bytes) return fail(bytes.error());
  if (bytes->empty() || bytes->size() > cap) return fail(make_error(cache_errors::cache_file_unsafe));
  return bytes;
}

Result<void> ensure_cache_directory(const fs::path& path) {
  const std::string text = without_trailing_slashes(path.native());
  if (auto created = create_directory_chain(text); !created) return fail(created.error());
  auto info = status_no_follow(text);
  if (!info) return fail(info.error());
  if (!*info) return fail(ClientError::io_error_from_errno(ENOENT));
  if (!S_ISDIR((*info)->st_mode)) return fail(make_error(cache_errors::cache_directory_replaced));
  if (::chmod(text.c_str(), 0700) != 0) return fail(last_io_error());
  return {};
}

Result<void> write_cache_file_synced(const fs::path& path, std::string_view bytes) {
  if (const fs::path parent = lexical_parent(path); !parent.empty()) {
    if (auto ensured = ensure_cache_directory(parent); !ensured) return fail(ensured.error());
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(last_io_error());
  if (auto hit = failpoint::hit("write_cache_file_synced.write"); !hit) return fail(hit.error());
  if (auto written = write_all(fd.get(), bytes); !written) return fail(written.error());
  if (auto hit = failpoint::hit("write_cache_file_synced.sync"); !hit) return fail(hit.error());
  if (::fsync(fd.get()) != 0) return fail(last_io_error());
  return {};
}

}  // namespace brelix
