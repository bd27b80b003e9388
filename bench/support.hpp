// Shared pieces of the benchmarks: generated bundles, timing and the ratio line.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

struct Medians {
  double ours = 0;
  double reference = 0;
};

// Runs `ours` and `reference` in turn, `runs` times each, so that whatever
// else the machine does weighs on both alike; returns the median wall time of
// each. `after_each` (not timed) gets the run number after both have run.
Medians alternating_medians(int runs, const std::function<void(int run)>& ours,
                            const std::function<void(int run)>& reference,
                            const std::function<void(int run)>& after_each = {});

// fsync of every regular file below `root`, one after the other, as a careful
// program that writes them would do.
void sync_each_file(const std::filesystem::path& root);

// Runs a shell command and fails loudly when it does not succeed.
void run_shell(const std::string& command);

// Runs one program directly (no shell), its output thrown away, and fails
// loudly when it does not succeed. `arguments[0]` is looked up in PATH.
void run_program(const std::vector<std::string>& arguments);

// The files of a bundle listed one per line in <dir>/files.txt, for reference
// commands that take them through xargs.
std::filesystem::path write_file_list(const std::filesystem::path& dir);

void print_ratio(const std::string& name, double ours, double reference);

}  // namespace brelix::bench
