// Feeds arbitrary bytes to the update manifest reader, and what it accepts on
// through the updater's checks: the signature file it carries is read and
// verified with the fixed test key, its trusted comment held to the
// manifest's version, the way a check does before offering an update.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updater/install.hpp"
#include "updater/minisign.hpp"
#include "updater/update_manifest.hpp"
#include "updater_fuzz_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = brelix::parse_update_manifest(text);
  if (!manifest) {
    if (manifest.error().code != "updater_bad_manifest") std::abort();
    return 0;
  }
  if (manifest->url.scheme != "https") std::abort();

  auto signature = brelix::parse_minisign_signature(manifest->signature_file);
  if (!signature) {
    brelix::fuzz::expect_signature_error(signature.error());
    return 0;
  }
  const std::string expected_comment = std::string(brelix::installed_program_name) + " " +
                                       manifest->version.to_string() + " " +
                                       std::string(brelix::update_platform);
  brelix::fuzz::verify_or_refuse(*signature, brelix::fuzz::test_key(), expected_comment);
  return 0;
}
