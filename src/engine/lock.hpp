// The operation lock of a target root and its operation log.
#pragma once

#include <utility>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/models.hpp"
#include "base/rfc3339.hpp"
#include "fs/file_system.hpp"
#include "engine/layout.hpp"

namespace brelix {

// An exclusive advisory flock on .brelix-installer/operation.lock, held for
// as long as this object lives. Dropping it unlocks (LOCK_UN) and closes the
// descriptor, on every path out of an operation.
class OperationLock {
 public:
  explicit OperationLock(UniqueFd fd) : fd_(std::move(fd)) {}
  ~OperationLock() { release(); }
  OperationLock(OperationLock&& other) noexcept = default;
  OperationLock& operator=(OperationLock&& other) noexcept;
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;

 private:
  void release();

  UniqueFd fd_;
};

// Takes the root's lock without waiting: a lock held elsewhere, in this
// process or another, and any other failure of the lock request are
// `operation_in_progress`. Creates a missing root and .brelix-installer
// (mode 0700) and a missing lock file (mode 0600).
Result<OperationLock> acquire_operation_lock(const InstallerCore& core);

// Appends one record of a completed prepare or remove to
// .brelix-installer/logs/installer.jsonl. The file is not synced.
Result<void> append_operation_log(const InstallerCore& core, std::string_view operation,
                                  const std::vector<std::string>& relative_paths);

// One log line: compact JSON, keys in order, followed by "\n".
std::string format_operation_log_line(std::string_view installer_version, std::string_view operation,
                                      const std::vector<std::string>& relative_paths, std::string_view time);

}  // namespace brelix
