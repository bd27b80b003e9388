// verify_bundle against sha256sum over the same files (page cache warm for both).
#include <cstdio>
#include <cstdlib>

#include "support.hpp"
#include "engine/bundle.hpp"

namespace {

void bench_case(const char* name, std::size_t file_count, std::size_t file_size) {
  brelix::bench::ScratchDir dir;
  brelix::bench::make_bundle(dir.path(), file_count, file_size);
  // The file list comes from the support code. One untimed verification aborts on a bad bundle
  // before timing and also warms the cache.
  const auto list = brelix::bench::write_file_list(dir.path());
  const auto root = dir.path() / "plugin-bundle";
  const auto manifest = dir.path() / "plugin-bundle-files.json";
  if (!brelix::verify_bundle(root, manifest)) {
    std::fprintf(stderr, "%s: the generated bundle does not verify\n", name);
    std::exit(1);
  }
  const std::string reference = "xargs -0 sha256sum < '" + list.string() + "' > /dev/null";
  const auto medians = brelix::bench::alternating_medians(
      7, [&](int) { (void)brelix::verify_bundle(root, manifest); }, [&](int) { brelix::bench::run_shell(reference); });
  brelix::bench::print_ratio(name, medians.ours, medians.reference);
}

}  // namespace

int main() {
  // These are the same two shapes as the other benchmarks: many small files, then a few large
  // ones.
  bench_case("verify_bundle/small", 2000, 4096);
  bench_case("verify_bundle/large", 64, 1024 * 1024);
  return 0;
}
