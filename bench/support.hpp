// Shared pieces of the benchmarks: generated bundles, timing and the ratio line.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace brelix::bench {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A bundle of `file_count` Claude-project files of `file_size` random bytes
// (plus the fixed files) in <dir>/plugin-bundle with its manifest beside it.
void make_bundle(const std::filesystem::path& dir, std::size_t file_count, std::size_t file_size);

// Median wall time in seconds of `runs` calls.
double median_seconds(int runs, const std::function<void()>& body);

// Runs a shell command and fails loudly when it does not succeed.
void run_shell(const std::string& command);

// The files of a bundle listed one per line in <dir>/files.txt, for reference
// commands that take them through xargs.
std::filesystem::path write_file_list(const std::filesystem::path& dir);

void print_ratio(const std::string& name, double ours, double reference);

}  // namespace brelix::bench
