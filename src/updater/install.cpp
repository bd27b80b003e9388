#include "updater/install.hpp"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "base/failpoints.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "content/archive_reader.hpp"
#include "engine/bundle.hpp"
#include "fs/file_system.hpp"
#include "fs/tree.hpp"
#include "updater/errors.hpp"

// The few system calls below that the file-system layer has no wrapper for
// (mkdir and open with a mode of our choosing, fchmod, flock, renameat2)
// serve only this swap of a whole program directory.

namespace brelix {
namespace {

namespace fs = std::filesystem;
using namespace updater_errors;

// Limits of one unpacked update; the program with its bundle is far smaller.
constexpr std::size_t max_update_entries = 8'192;
constexpr std::uint64_t max_update_unpacked_size = 1'073'741'824;
constexpr mode_t directory_mode = 0755;
// The new program directory's mode while it is filled: its owner's alone,
// whatever the installed directory's mode (0555 included).
constexpr mode_t filling_mode = 0700;
constexpr mode_t file_mode = 0644;
constexpr mode_t executable_mode = 0755;

std::string sibling_prefix() { return "." + std::string(installed_program_name) + ".update-"; }

std::unexpected<ClientError> install_error(const ClientError& cause) {
  return fail(make_error(install_failed, cause.message));
}

bool is_real_directory(const fs::path& path) {
  auto status = status_no_follow(path);
  return status && *status && S_ISDIR((*status)->st_mode);
}

// Holds an exclusive flock on the parent directory while an install runs.
class ParentDirectory {
 public:
  static Result<ParentDirectory> open_locked(const fs::path& path) {
    auto fd = open_for_reading_following_links(path);
    if (!fd) return install_error(fd.error());
    auto locked = try_lock_exclusive(fd->get());
    if (!locked) return install_error(locked.error());
    if (!*locked) return fail(make_error(busy));
    return ParentDirectory(path, std::move(*fd));
  }

  const fs::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  ParentDirectory(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  fs::path path_;
  UniqueFd fd_;  // closing it releases the lock
};

// Deletes a sibling as far as it goes. An old version keeps the installed
// directory's mode, which may forbid its owner to delete its entries (0555);
// the owner may give the mode back first. What cannot be deleted, such as a
// sibling of another user, is left.
void remove_sibling(const fs::path& sibling) {
  if (auto directory = open_directory_no_follow(sibling)) (void)set_mode(directory->get(), filling_mode);
  (void)remove_tree_no_follow(sibling);
}

// Removes what earlier installs left under sibling names: an unpacking that
// stopped half-way, or an old version whose deletion did not finish. Best
// effort: a leftover never stands in the way of an install.
void sweep_leftovers(const ParentDirectory& parent) {
  auto entries = list_directory_no_follow(parent.path());
  if (!entries || !*entries) return;
  for (const DirectoryEntry& entry : **entries) {
    if (entry.name.starts_with(sibling_prefix())) remove_sibling(parent.path() / entry.name);
  }
}

// Writes the archive's entries below `root`, which exists and is empty.
class UnpackedTree {
 public:
  explicit UnpackedTree(fs::path root) : root_(std::move(root)) { directories_.push_back(root_); }

  Result<void> unpack(std::string_view archive) {
    TarReader reader(archive);
    std::size_t entries = 0;
    while (true) {
      auto entry = reader.next_entry();
      if (!entry) return fail(make_error(bad_archive, entry.error().message));
      if (!*entry) break;
      if (++entries > max_update_entries) return fail(make_error(bad_archive, "too many entries"));
      if (!is_valid_utf8((*entry)->path)) return fail(make_error(bad_archive, "a path is not UTF-8"));
      auto joined = safe_join(root_, (*entry)->path);
      if (!joined) return fail(make_error(bad_archive, "unsafe path " + (*entry)->path));
      // Without doubled, inner "." and trailing separators ("dir/" names a
      // directory in GNU tar), which safe_join lets through.
      fs::path target = joined->lexically_normal();
      if (!target.has_filename()) target = target.parent_path();
      Result<void> written;
      switch ((*entry)->type_flag) {
        case '5':
          written = ensure_directory(target);
          break;
        case '0':
        case '\0':
          written = write_file(reader, **entry, target);
          break;
        default:
          return fail(make_error(bad_archive, "not a file or directory: " + (*entry)->path));
      }
      if (!written) return fail(written.error());
    }
    return {};
  }

  // Every directory made, so that the names in them are durable.
  Result<void> sync_directories() const {
    for (auto it = directories_.rbegin(); it != directories_.rend(); ++it) {
      if (auto synced = sync_directory(*it); !synced) return install_error(synced.error());
    }
    return {};
  }

 private:
  Result<void> ensure_directory(const fs::path& directory) {
    auto status = status_no_follow(directory);
    if (!status) return install_error(status.error());
    if (*status) {
      if (S_ISDIR((*status)->st_mode)) return {};
      return fail(make_error(bad_archive, "a directory and a file share a path"));
    }
    if (auto parent = ensure_directory(directory.parent_path()); !parent) return fail(parent.error());
    if (auto created = create_directory_with_mode(directory, directory_mode); !created) {
      return install_error(created.error());
    }
    directories_.push_back(directory);
    return {};
  }

  Result<void> write_file(TarReader& reader, const TarEntry& entry, const fs::path& target) {
    unpacked_size_ += entry.size;
    if (entry.size > max_update_unpacked_size || unpacked_size_ > max_update_unpacked_size) {
      return fail(make_error(bad_archive, "larger than an update may be"));
    }
    if (auto parent = ensure_directory(target.parent_path()); !parent) return fail(parent.error());
    const mode_t mode = entry.path == installed_program_name ? executable_mode : file_mode;
    auto created = create_new_file_with_mode(target, mode);
    if (!created) return install_error(created.error());
    if (!*created) return fail(make_error(bad_archive, "a path stands twice: " + entry.path));
    const UniqueFd fd = std::move(**created);

    std::uint64_t left = entry.size;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
      auto got = reader.read_data(std::span<char>(buffer_.data(), want));
      if (!got) return fail(make_error(bad_archive, got.error().message));
      if (*got == 0) return fail(make_error(bad_archive, "an entry is cut short: " + entry.path));
      if (auto written = write_all(fd.get(), std::string_view(buffer_.data(), *got)); !written) {
        return install_error(written.error());
      }
      left -= *got;
    }
    if (auto synced = sync_file(fd.get()); !synced) return install_error(synced.error());
    if (auto hit = failpoint::hit("updater.entry_written"); !hit) return install_error(hit.error());
    return {};
  }

  fs::path root_;
  std::vector<fs::path> directories_;
  std::uint64_t unpacked_size_ = 0;
  std::array<char, 65'536> buffer_{};
};

// What makes an unpacked update worth installing.
Result<void> check_unpacked(const fs::path& root) {
  auto executable = status_no_follow(root / installed_program_name);
  if (!executable) return install_error(executable.error());
  if (!*executable || !S_ISREG((*executable)->st_mode) || (*executable)->st_size == 0) {
    return fail(make_error(bad_unpacked, "the program's executable is missing"));
  }
  auto bundle = verify_bundle(root / "plugin-bundle", root / bundle_manifest_name);
  if (!bundle) return fail(make_error(bad_unpacked, bundle.error().message));
  return {};
}

Result<void> exchange(const ParentDirectory& parent, const std::string& first, const std::string& second) {
  if (auto swapped = exchange_entries(parent.fd(), first, second); !swapped) return install_error(swapped.error());
  return {};
}

// Gives the filled directory the installed one's mode, durably.
Result<void> set_final_mode(const fs::path& directory, mode_t mode) {
  auto fd = open_directory_no_follow(directory);
  if (!fd) return install_error(fd.error());
  if (auto set = set_mode(fd->get(), mode); !set) return install_error(set.error());
  if (auto synced = sync_file(fd->get()); !synced) return install_error(synced.error());
  return {};
}

Result<void> unpack_and_check(const fs::path& staging, std::string_view archive, mode_t mode) {
  if (auto created = create_directory_with_mode(staging, filling_mode); !created) {
    return install_error(created.error());
  }
  UnpackedTree tree(staging);
  if (auto unpacked = tree.unpack(archive); !unpacked) return unpacked;
  if (auto checked = check_unpacked(staging); !checked) return checked;
  if (auto synced = tree.sync_directories(); !synced) return synced;
  if (auto set = set_final_mode(staging, mode); !set) return set;
  if (auto hit = failpoint::hit("updater.unpacked"); !hit) return install_error(hit.error());
  return {};
}

}  // namespace

Result<void> check_installed_directory(const fs::path& install_dir) {
  const auto refuse = [&] { return fail(make_error(not_installed, install_dir.string())); };
  if (!install_dir.is_absolute() || install_dir.filename() != installed_program_name) return refuse();
  if (!is_real_directory(install_dir)) return refuse();
  auto executable = status_no_follow(install_dir / installed_program_name);
  if (!executable || !*executable || !S_ISREG((*executable)->st_mode)) return refuse();
  return {};
}

Result<void> install_update_archive(const fs::path& install_dir, std::string_view archive) {
  if (auto installed = check_installed_directory(install_dir); !installed) return installed;
  auto parent = ParentDirectory::open_locked(install_dir.parent_path());
  if (!parent) return fail(parent.error());
  sweep_leftovers(*parent);

  auto installed_status = status_of_existing_no_follow(install_dir);
  if (!installed_status) return install_error(installed_status.error());
  const std::string installed_name = install_dir.filename().string();
  const std::string staging_name = sibling_prefix() + random_uuid_v4();
  const fs::path staging = parent->path() / staging_name;

  auto ready = unpack_and_check(staging, archive, installed_status->st_mode & 07777);
  // The new directory's own name, durable before it is swapped in.
  if (ready) {
    if (auto synced = sync_file(parent->fd()); !synced) ready = install_error(synced.error());
  }
  if (!ready) {
    remove_sibling(staging);
    return ready;
  }
  if (auto swapped = exchange(*parent, staging_name, installed_name); !swapped) {
    remove_sibling(staging);
    return swapped;
  }
  if (auto synced = sync_file(parent->fd()); !synced) return install_error(synced.error());
  // From here on the update is in place and nothing fails the install: the
  // old version, now under the sibling name, is deleted as far as that goes,
  // and a next install sweeps what is left.
  (void)failpoint::hit("updater.exchanged");
  remove_sibling(staging);
  return {};
}

}  // namespace brelix
