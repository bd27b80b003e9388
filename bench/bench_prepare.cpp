// Prepare of a fresh root against a reference copy that writes and fsyncs
// every file of the same bundle; then the peak memory of a prepare of the
// large bundle, measured in a child process.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/bundle.hpp"
#include "engine/operations.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;

// The reference: read every bundle file and write it to a new file, fsynced.
void reference_copy(const brelix::VerifiedBundle& bundle, const fs::path& destination) {
  std::vector<char> buffer(256 * 1024);
  for (const auto& file : bundle.metadata.files) {
    const fs::path target = destination / file.path;
    fs::create_directories(target.parent_path());
    const int in = ::open((bundle.root / file.path).c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) std::exit(1);
    for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;) {
      if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) std::exit(1);
    }
    ::fsync(out);
    ::close(in);
    ::close(out);
  }
}

brelix::VerifiedBundle verified_bundle(const fs::path& dir) {
  auto verified = brelix::verify_bundle(dir / "plugin-bundle", dir / "plugin-bundle-files.json");
  if (!verified) {
    std::fprintf(stderr, "bench bundle does not verify: %s\n", verified.error().message.c_str());
    std::exit(1);
  }
  return *verified;
}

void prepare_into(const brelix::VerifiedBundle& bundle, const fs::path& data_directory) {
  const auto core = brelix::InstallerCore::make(brelix::InstallLayout::make(data_directory), bundle, "1.5.0");
  if (auto outcome = core.prepare(false, false); !outcome) {
    std::fprintf(stderr, "prepare failed: %s\n", outcome.error().message.c_str());
    std::exit(1);
  }
}

void bench_case(const char* name, std::size_t file_count, std::size_t file_size) {
  brelix::bench::ScratchDir dir;
  brelix::bench::make_bundle(dir.path(), file_count, file_size);
  const brelix::VerifiedBundle bundle = verified_bundle(dir.path());
  // Each run writes into a fresh directory of its own, removed untimed.
  const auto ours_at = [&](int run) { return dir.path() / ("ours-" + std::to_string(run)); };
  const auto reference_at = [&](int run) { return dir.path() / ("reference-" + std::to_string(run)); };
  const auto medians = brelix::bench::alternating_medians(
      7, [&](int run) { prepare_into(bundle, ours_at(run)); }, [&](int run) { reference_copy(bundle, reference_at(run)); },
      [&](int run) {
        fs::remove_all(ours_at(run));
        fs::remove_all(reference_at(run));
      });
  brelix::bench::print_ratio(name, medians.ours, medians.reference);
}

// Peak resident memory of a child that only prepares, in MiB.
double prepare_peak_memory_mib(const brelix::VerifiedBundle& bundle, const fs::path& target) {
  const pid_t child = ::fork();
  if (child == 0) {
    prepare_into(bundle, target);
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(child, &status, 0, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main() {
  bench_case("prepare/small", 2000, 4096);
  bench_case("prepare/large", 64, 1024 * 1024);

  // Peak memory should not grow with file size: compare 64 files of 1 MiB
  // with 64 files of 16 KiB.
  brelix::bench::ScratchDir large;
  brelix::bench::make_bundle(large.path(), 64, 1024 * 1024);
  brelix::bench::ScratchDir small;
  brelix::bench::make_bundle(small.path(), 64, 16 * 1024);
  const double large_peak = prepare_peak_memory_mib(verified_bundle(large.path()), large.path() / "target");
  const double small_peak = prepare_peak_memory_mib(verified_bundle(small.path()), small.path() / "target");
  std::printf("prepare/peak-memory 64 MiB bundle %.1f MiB, 1 MiB bundle %.1f MiB\n", large_peak, small_peak);
  return 0;
}
