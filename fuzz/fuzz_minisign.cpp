// Feeds arbitrary bytes to both minisign readers of the updater: as a
// signature file, verified with the fixed test key over the signed archive
// bytes; and as the configured public key, which then verifies the seed
// signature. Refusals carry their own codes, and nothing but the genuine
// signature passes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/minisign.hpp"
#include "updater_fuzz_key.hpp"

namespace {

constexpr std::string_view expected_comment = "brelix-codex-plugin-installer 1.6.0 linux-x86_64";

const brelix::MinisignSignature& seed_signature() {
  static const brelix::MinisignSignature signature = [] {
    auto parsed = brelix::parse_minisign_signature(brelix::fuzz::seed_signature_file);
    if (!parsed) std::abort();
    return *parsed;
  }();
  return signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto signature = brelix::parse_minisign_signature(text);
  if (signature) {
    brelix::fuzz::verify_or_refuse(*signature, brelix::fuzz::test_key(), expected_comment);
  } else {
    brelix::fuzz::expect_signature_error(signature.error());
  }

  auto key = brelix::parse_minisign_public_key(text);
  if (key) {
    brelix::fuzz::verify_or_refuse(seed_signature(), *key, expected_comment);
  } else if (key.error().code != "updater_not_configured") {
    std::abort();
  }
  return 0;
}
