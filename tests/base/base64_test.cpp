#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"

namespace brelix {
namespace {

struct Vector {
  std::string bytes;
  std::string text;
};

// RFC 4648, section 10.
const Vector rfc_vectors[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  for (const auto& [bytes, text] : rfc_vectors) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode_strict(text), bytes) << text;
  }
}

TEST(Base64, EveryByteValueSurvivesARoundTrip) {
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
  for (std::size_t length = 0; length <= bytes.size(); length += 17) {
    const std::string part = bytes.substr(bytes.size() - length);
    EXPECT_EQ(base64_decode_strict(base64_encode(part)), part) << length;
  }
}

TEST(Base64, RefusesEveryTextThatIsNotCanonical) {
  const std::string refused[] = {
      "Zg",            // padding left out
      "Zg=",           // padding cut short
      "Zm9v=",         // length not a multiple of four
      "Zm9v\n",        // white space after
      " Zm9v",         // white space before
      "Zm9v Zm9v",     // white space inside
      "Zg==Zg==",      // padding inside the text
      "Z===",          // three padding characters
      "====",          // padding only
      "Zh==",          // unused bits set: "Zg==" is the canonical text
      "Zm9=",          // unused bits set: "Zm8=" is the canonical text
      "Zm-v",          // URL-safe alphabet
      "Zm_v",          // URL-safe alphabet
      "Zm9\xC3",       // a byte outside ASCII
      std::string("Zm\0v", 4),
  };
  for (const auto& text : refused) EXPECT_FALSE(base64_decode_strict(text).has_value()) << text;
}

}  // namespace
}  // namespace brelix
