// The status of a prepared root (lock, recovery, scan: every file hashed once,
// the root walked) against sha256sum over the same files, page cache warm.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "engine/bundle.hpp"
#include "engine/operations.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brelix;

// Every setup failure ends the program here, so timing only starts on a root that has scanned as
// installed.
[[noreturn]] void stop(const char* name, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", name, why.c_str());
  std::exit(1);
}

// Puts the bundle's files into the root and writes the two state manifests,
// as a committed prepare leaves them.
void prepare_root(const char* name, const InstallerCore& core) {
  const VerifiedBundle& bundle = core.selected_bundle;
  for (const BundleFile& file : bundle.metadata.files) {
    const fs::path target = core.layout.root / file.path;
    fs::create_directories(target.parent_path());
    fs::copy_file(bundle.root / file.path, target);
  }
  InstalledState state;
  state.installer_version = core.installer_version;
  state.plugin_version = bundle.metadata.plugin_version;
  state.plugin_bundle_sha256 = bundle.metadata.plugin_bundle_sha256;
  state.installed_at = "2026-01-01T00:00:00+00:00";
  state.source_repository = bundle.metadata.source.repository;
  state.source_commit = bundle.metadata.source.commit;
  state.managed_files = bundle.metadata.files;
  auto mirror = write_file_synced(core.layout.managed_files_path,
                                  serialize_managed_files_state({managed_files_schema, state.managed_files}));
  if (!mirror) stop(name, mirror.error().message);
  auto written = write_file_synced(core.layout.installed_state_path, serialize_installed_state(state));
  if (!written) stop(name, written.error().message);
}

// The root's copies of the bundle files, NUL-separated for xargs -0.
fs::path write_root_file_list(const fs::path& dir, const InstallerCore& core) {
  const fs::path list = dir / "root-files.txt";
  std::ofstream out(list);
  // These are the installed copies under the root, not the bundle originals, so the reference
  // hashes the same files status reads.
  for (const BundleFile& file : core.selected_bundle.metadata.files) out << (core.layout.root / file.path).string() << '\0';
  return list;
}

void bench_case(const char* name, std::size_t file_count, std::size_t file_size) {
  bench::ScratchDir dir;
  bench::make_bundle(dir.path(), file_count, file_size);
  auto bundle = verify_bundle(dir.path() / "plugin-bundle", dir.path() / "plugin-bundle-files.json");
  if (!bundle) stop(name, bundle.error().message);
  // The verified bundle is moved into the core. From here on, only core.selected_bundle refers to
  // it.
  const InstallerCore core = InstallerCore::make(InstallLayout::make(dir.path() / "data"), std::move(*bundle), "1.5.0");
  prepare_root(name, core);

  // This untimed status run checks that the root scans as installed and also warms the page cache
  // for both sides.
  auto status = core.status();
  if (!status) stop(name, status.error().message);
  if (status->phase != InstallerPhase::installed_bundle) stop(name, "the prepared root does not scan as installed");

  const fs::path list = write_root_file_list(dir.path(), core);
  const std::string reference = "xargs -0 sha256sum < '" + list.string() + "' > /dev/null";
  const auto medians =
      bench::alternating_medians(7, [&](int) { (void)core.status(); }, [&](int) { bench::run_shell(reference); });
  bench::print_ratio(name, medians.ours, medians.reference);
}

}  // namespace

int main() {
  // 2000 files of 4 KiB (about 7.8 MiB) weigh per-file costs, while 64 files of 1 MiB (64 MiB)
  // weigh hashing throughput.
  bench_case("status/small", 2000, 4096);
  bench_case("status/large", 64, 1024 * 1024);
  return 0;
}
