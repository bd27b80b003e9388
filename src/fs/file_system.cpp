#include "fs/file_system.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "base/digest.hpp"
#include "base/failpoints.hpp"

namespace brelix {

namespace {

constexpr mode_t service_directory_mode = 0700;
constexpr mode_t new_file_mode = 0600;

constexpr std::string_view unsafe_root_message =
    "Каталог marketplace заменён ссылкой или файлом. Операция остановлена.";
constexpr std::string_view unsafe_service_directory_message = "Служебный каталог заменён ссылкой или файлом.";
constexpr std::string_view unsafe_chain_message = "Каталог заменён ссылкой или файлом: {}";
constexpr std::string_view no_parent_message = "У пути нет родительского каталога: {}";
constexpr std::string_view outside_root_message = "Путь выходит за пределы marketplace: {}";
constexpr std::string_view unsafe_parent_message = "Родительский путь небезопасен: {}";

std::unexpected<ClientError> fail_errno(int error_number) {
  return fail(ClientError::io_error_from_errno(error_number));
}

// "a/b/" names the same entry as "a/b", but lstat would follow a link at "b"
// when the separator is kept.
std::filesystem::path without_trailing_separators(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool is_directory_following_links(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir -p with mode 0777 before umask. An existing directory counts as
// created, also through a link; anything else in the way fails with the
// system's error. Returns 0 or an errno value.
int make_directory_with_ancestors(const std::filesystem::path& directory) {
  if (directory.empty()) return 0;
  if (::mkdir(directory.c_str(), 0777) == 0) return 0;
  int error_number = errno;
  if (error_number != ENOENT) return is_directory_following_links(directory) ? 0 : error_number;

  const std::filesystem::path parent = directory.parent_path();
  if (parent == directory) return error_number;
  if (const int parent_error = make_directory_with_ancestors(parent); parent_error != 0) return parent_error;

  if (::mkdir(directory.c_str(), 0777) == 0) return 0;
  error_number = errno;
  return is_directory_following_links(directory) ? 0 : error_number;
}

// Sets mode 0700 on a directory through a descriptor opened without following
// links, so that a link swapped in after the type check is never changed.
Result<void> restrict_directory_mode(const std::filesystem::path& directory) {
  const UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int error_number = errno;
    if (error_number == ELOOP || error_number == ENOTDIR) {
      return fail("unsafe_directory", std::string(unsafe_service_directory_message));
    }
    return fail_errno(error_number);
  }
  if (::fchmod(fd.get(), service_directory_mode) != 0) return fail_errno(errno);
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// The full sync of Linux: fsync writes data and metadata to stable storage.
Result<void> sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  return {};
}

std::string join_components(const std::vector<std::string>& components, std::size_t first, std::size_t last) {
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += components[i];
  }
  return out;
}

// Length of a well-formed UTF-8 sequence starting at `bytes[start]`, or, when
// it is not well formed, the length of its longest valid prefix (at least 1),
// with `complete` telling which.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t start, bool& complete) {
  const auto lead = static_cast<unsigned char>(bytes[start]);
  std::size_t needed = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    complete = false;
    return 1;
  }

  std::size_t length = 1;
  while (length < needed && start + length < bytes.size()) {
    const auto next = static_cast<unsigned char>(bytes[start + length]);
    const unsigned char low = length == 1 ? second_low : 0x80;
    const unsigned char high = length == 1 ? second_high : 0xBF;
    if (next < low || next > high) break;
    ++length;
  }
  complete = length == needed;
  return length;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::optional<struct stat>> status_no_follow(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return std::optional<struct stat>(info);
  if (errno == ENOENT) return std::optional<struct stat>{};
  return fail_errno(errno);
}

std::expected<std::string, FileReadError> read_regular_file_no_follow(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO swapped in from stalling the open; it does not
  // change reads of a regular file.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    const int error_number = errno;
    if (error_number == ELOOP) return std::unexpected(FileReadError{true, error_number});
    return std::unexpected(FileReadError{false, error_number});
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(FileReadError{false, errno});
  if (!S_ISREG(info.st_mode)) return std::unexpected(FileReadError{true, 0});

  std::string contents;
  contents.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileReadError{false, errno});
    }
    contents.append(buffer, static_cast<std::size_t>(count));
  }
  return contents;
}

Result<UniqueFd> open_or_create_no_follow(const std::filesystem::path& path, int access_flags,
                                          const ClientError& replaced) {
  UniqueFd fd(::open(path.c_str(), access_flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, new_file_mode));
  if (fd.valid()) return fd;
  const int error_number = errno;
  if (error_number == ELOOP || error_number == EISDIR) return fail(replaced);
  return fail_errno(error_number);
}

std::vector<std::string> path_components(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::vector<std::string> components;
  std::size_t position = 0;
  if (!text.empty() && text.front() == '/') {
    components.emplace_back("/");
    while (position < text.size() && text[position] == '/') ++position;
  }
  bool at_start = components.empty();
  while (position < text.size()) {
    std::size_t end = text.find('/', position);
    if (end == std::string::npos) end = text.size();
    const std::string_view component(text.data() + position, end - position);
    // A "." survives only as the first component of a relative path.
    if (!component.empty() && (component != "." || at_start)) components.emplace_back(component);
    at_start = false;
    position = end + 1;
  }
  return components;
}

std::optional<std::filesystem::path> strip_path_prefix(const std::filesystem::path& path,
                                                       const std::filesystem::path& base) {
  const std::vector<std::string> path_parts = path_components(path);
  const std::vector<std::string> base_parts = path_components(base);
  if (base_parts.size() > path_parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < base_parts.size(); ++i) {
    if (path_parts[i] != base_parts[i]) return std::nullopt;
  }
  return std::filesystem::path(join_components(path_parts, base_parts.size(), path_parts.size()));
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t position = 0;
  while (position < bytes.size()) {
    if (static_cast<unsigned char>(bytes[position]) < 0x80) {
      out += bytes[position++];
      continue;
    }
    bool complete = false;
    const std::size_t length = utf8_sequence_length(bytes, position, complete);
    if (complete) {
      out.append(bytes.substr(position, length));
    } else {
      out.append(replacement);
    }
    position += length;
  }
  return out;
}

std::string relative_path_string(const std::filesystem::path& path) {
  std::string out;
  bool first = true;
  for (const std::string& component : path_components(path)) {
    if (!first) out += '/';
    // A leading root component contributes only its separator.
    if (component != "/") out += utf8_lossy(component);
    first = false;
  }
  return out;
}

Result<void> ensure_safe_root(const std::filesystem::path& root) {
  auto status = status_no_follow(without_trailing_separators(root));
  if (!status) return fail(status.error());
  if (!status->has_value()) return ensure_service_directory(root);
  if (!S_ISDIR((*status)->st_mode)) return fail("unsafe_marketplace_root", std::string(unsafe_root_message));
  return {};
}

Result<void> ensure_service_directory(const std::filesystem::path& directory) {
  const std::filesystem::path target = without_trailing_separators(directory);
  if (const int error_number = make_directory_with_ancestors(target); error_number != 0) return fail_errno(error_number);

  struct stat info {};
  if (::lstat(target.c_str(), &info) != 0) return fail_errno(errno);
  if (!S_ISDIR(info.st_mode)) return fail("unsafe_directory", std::string(unsafe_service_directory_message));

  return restrict_directory_mode(target);
}

Result<std::filesystem::path> create_directory_chain(const std::filesystem::path& root, std::string_view relative) {
  if (auto safe = ensure_safe_root(root); !safe) return fail(safe.error());
  auto joined = safe_join(root, relative);
  if (!joined) return fail(joined.error());

  std::filesystem::path current = root;
  for (const std::string& component : path_components(std::filesystem::path(std::string(relative)))) {
    current /= component;
    auto status = status_no_follow(current);
    if (!status) return fail(status.error());
    if (status->has_value()) {
      if (!S_ISDIR((*status)->st_mode)) {
        return fail("unsafe_directory", fill_template(unsafe_chain_message, {relative}));
      }
      continue;
    }
    // Exactly this one directory: an existing name, even one created by
    // someone else a moment ago, is an error rather than something to trust.
    if (::mkdir(current.c_str(), 0777) != 0) return fail_errno(errno);
    if (auto made = ensure_service_directory(current); !made) return fail(made.error());
  }
  return joined;
}

Result<std::filesystem::path> check_parent_inside_root(const std::filesystem::path& root, std::string_view relative) {
  auto joined = safe_join(root, relative);
  if (!joined) return fail(joined.error());

  std::vector<std::string> components = path_components(*joined);
  if (components.empty() || (components.size() == 1 && components.front() == "/")) {
    return fail("unsafe_path", fill_template(no_parent_message, {relative}));
  }
  components.pop_back();
  const std::filesystem::path parent(join_components(components, 0, components.size()));

  const auto relative_parent = strip_path_prefix(parent, root);
  if (!relative_parent) return fail("unsafe_path", fill_template(outside_root_message, {relative}));

  if (relative_parent->empty()) {
    if (auto safe = ensure_safe_root(root); !safe) return fail(safe.error());
    return joined;
  }
  // The components are passed on byte for byte, so that the directory created
  // is exactly the file's parent.
  if (auto chain = create_directory_chain(root, relative_parent->native()); !chain) {
    return fail("unsafe_parent", fill_template(unsafe_parent_message, {relative}));
  }
  return joined;
}

Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto ready = ensure_service_directory(parent); !ready) return fail(ready.error());
  }

  // O_EXCL refuses every existing name, a dangling link included.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, new_file_mode));
  if (!fd.valid()) return fail_errno(errno);

  if (auto point = failpoint::hit("write_file_synced.write"); !point) return fail(point.error());
  if (auto written = write_all(fd.get(), bytes); !written) return fail(written.error());
  if (auto point = failpoint::hit("write_file_synced.sync"); !point) return fail(point.error());
  return sync_file(fd.get());
}

Result<CopiedFile> copy_file_synced(const std::filesystem::path& source, const std::filesystem::path& destination) {
  const UniqueFd input(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!input.valid()) return fail_errno(errno);
  struct stat info {};
  if (::fstat(input.get(), &info) != 0) return fail_errno(errno);
  if (!S_ISREG(info.st_mode)) return fail(ClientError::io_error_from_errno(EINVAL));

  const std::filesystem::path parent = destination.parent_path();
  if (!parent.empty()) {
    if (auto ready = ensure_service_directory(parent); !ready) return fail(ready.error());
  }
  const UniqueFd output(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, new_file_mode));
  if (!output.valid()) return fail_errno(errno);

  if (auto point = failpoint::hit("copy_file_synced.write"); !point) return fail(point.error());
  std::vector<char> buffer(256 * 1024);
  Sha256 digest;
  std::uint64_t size = 0;
  while (true) {
    const ssize_t count = ::read(input.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (count == 0) break;
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(count));
    if (auto written = write_all(output.get(), chunk); !written) return fail(written.error());
    digest.update(chunk);
    size += chunk.size();
  }
  if (auto point = failpoint::hit("copy_file_synced.sync"); !point) return fail(point.error());
  if (auto synced = sync_file(output.get()); !synced) return fail(synced.error());
  return CopiedFile{digest.finish_hex(), size};
}

Result<std::pair<std::string, std::uint64_t>> sha256_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail_errno(errno);
  Sha256 hash;
  std::array<char, 16384> buffer;
  std::uint64_t total = 0;
  while (true) {
    const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (count == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(count));
    total += static_cast<std::uint64_t>(count);
  }
  return std::pair{hash.finish_hex(), total};
}

Result<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view relative) {
  const auto refuse = [&] {
    return fail("unsafe_path", fill_template("Небезопасный относительный путь: {}", {relative}));
  };
  if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string_view::npos ||
      relative.find('\0') != std::string_view::npos) {
    return refuse();
  }
  bool first = true;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t slash = relative.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
    const std::string_view piece = relative.substr(start, end - start);
    if (!piece.empty()) {
      if (piece == ".." || (piece == "." && first)) return refuse();
      first = false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string joined = root.native();
  joined += '/';
  joined += relative;
  return std::filesystem::path(std::move(joined));
}

}  // namespace brelix
