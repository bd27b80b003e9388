#include "base/uuid.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "base/digest.hpp"

namespace brelix {

std::string random_uuid_v4() {
  // libsodium reads the kernel's random source; its init is idempotent.
  static const int initialized = sodium_init();
  (void)initialized;
  std::array<std::uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex = to_lower_hex(bytes.data(), bytes.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace brelix
