#include "engine/lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>


#include "base/json.hpp"

namespace brelix {

namespace {

constexpr std::string_view lock_replaced_message = "Файл блокировки установщика заменён ссылкой или каталогом.";
constexpr std::string_view lock_unsafe_type_message = "Файл блокировки установщика имеет небезопасный тип.";
constexpr std::string_view operation_in_progress_message =
    "Другая копия установщика уже меняет файлы. Дождитесь завершения и повторите.";
constexpr std::string_view log_replaced_message = "Файл журнала заменён ссылкой или каталогом.";

// The examination before opening: absent is fine, a regular file is fine,
// anything else is `replaced`.
Result<void> check_absent_or_regular(const std::filesystem::path& path, const ClientError& replaced) {
  auto status = status_no_follow(path);
  if (!status) return fail(status.error());
  if (status->has_value() && !S_ISREG((*status)->st_mode)) return fail(replaced);
  return {};
}

Result<bool> is_regular_descriptor(int fd) {
  auto info = status_of_descriptor(fd);
  if (!info) return fail(info.error());
  return S_ISREG(info->st_mode);
}

}  // namespace

OperationLock& OperationLock::operator=(OperationLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void OperationLock::release() {
  if (!fd_.valid()) return;
  // Closing alone would leave the lock held while a child forked meanwhile
  // still has the descriptor.
  unlock_ignoring_failure(fd_.get());
  fd_.reset();
}

Result<OperationLock> acquire_operation_lock(const InstallerCore& core) {
  const std::filesystem::path& root = core.layout.root;
  if (auto safe = ensure_safe_root(root); !safe) return fail(safe.error());
  auto lock_path = check_parent_inside_root(root, operation_lock_relative_path);
  if (!lock_path) return fail(lock_path.error());

  const ClientError replaced = ClientError::make("unsafe_operation_lock", std::string(lock_replaced_message));
  if (auto checked = check_absent_or_regular(*lock_path, replaced); !checked) return fail(checked.error());

  // Something may replace the file between that look and the open: the open
  // follows no link, O_NONBLOCK keeps a special file from stalling it, and
  // the type of what was opened is checked again on the descriptor.
  auto fd = open_or_create_no_follow(*lock_path, O_RDWR | O_NONBLOCK, replaced);
  if (!fd) return fail(fd.error());
  auto regular = is_regular_descriptor(fd->get());
  if (!regular) return fail(regular.error());
  if (!*regular) return fail("unsafe_operation_lock", std::string(lock_unsafe_type_message));

  // Whatever the reason the lock is refused, the answer is to try again later.
  auto locked = try_lock_exclusive(fd->get());
  if (!locked || !*locked) return fail("operation_in_progress", std::string(operation_in_progress_message));
  return OperationLock(std::move(*fd));
}

Result<void> append_operation_log(const InstallerCore& core, std::string_view operation,
                                  const std::vector<std::string>& relative_paths) {
  auto log_directory = create_directory_chain(core.layout.root, log_directory_relative_path);
  if (!log_directory) return fail(log_directory.error());
  const std::filesystem::path log_path = *log_directory / log_file_name;

  const ClientError replaced = ClientError::make("unsafe_log_file", std::string(log_replaced_message));
  if (auto checked = check_absent_or_regular(log_path, replaced); !checked) return fail(checked.error());

  // As for the lock: no link followed, no wait on a FIFO, type checked again.
  auto fd = open_or_create_no_follow(log_path, O_WRONLY | O_APPEND | O_NONBLOCK, replaced);
  if (!fd) return fail(fd.error());
  auto regular = is_regular_descriptor(fd->get());
  if (!regular) return fail(regular.error());
  if (!*regular) return fail(replaced);

  const std::string line =
      format_operation_log_line(core.installer_version, operation, relative_paths, current_time_rfc3339());
  return write_all(fd->get(), line);
}

std::string format_operation_log_line(std::string_view installer_version, std::string_view operation,
                                      const std::vector<std::string>& relative_paths, std::string_view time) {
  nlohmann::ordered_json paths = nlohmann::ordered_json::array();
  for (const std::string& path : relative_paths) paths.push_back(path);

  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["installer_version"] = installer_version;
  record["operation"] = operation;
  record["relative_paths"] = std::move(paths);
  record["result"] = "success";
  record["time"] = time;
  return json::dump_compact(record) + "\n";
}

}  // namespace brelix
