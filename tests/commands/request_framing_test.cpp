// ipc_host's check of a request's bytes, fed directly: how a head's fields
// decide whether httplib may go on to the body. A refused head stops at its
// last byte, so httplib never acts on it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "request_framing.hpp"

namespace brelix::ipc_host {
namespace {

struct HeadCase {
  std::string_view what;
  std::string fields;
  ReadStop stop;
};

std::string head_with(std::string_view fields) {
  return "POST /ipc/get_status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n" + std::string(fields) + "\r\n";
}

void expect_heads(const std::vector<HeadCase>& cases) {
  const RequestLimits limits;
  for (const HeadCase& item : cases) {
    RequestFraming framing(limits);
    const std::string head = head_with(item.fields);
    const std::size_t taken = framing.admit(head + "{}");
    if (item.stop == ReadStop::none) {
      EXPECT_EQ(taken, head.size() + 2) << item.what;
    } else {
      EXPECT_EQ(taken, head.size() - 1) << item.what << ": not refused at the head's last byte";
    }
    EXPECT_EQ(framing.stop(), item.stop) << item.what;
  }
}

// The host's own tests show the common codings refused; these are the forms
// that only the strict reading of the raw field catches.
TEST(RequestFramingTest, OnlyOnePlainIdentityIsTakenAsACoding) {
  expect_heads({
      {"no coding", "", ReadStop::none},
      {"identity, spaces around", "content-encoding: \t identity \r\n", ReadStop::none},
      {"a coding that holds br", "Content-Encoding: x-brotli\r\n", ReadStop::content_encoding},
      {"identity, then gzip", "Content-Encoding: identity, gzip\r\n", ReadStop::content_encoding},
      {"two identities", "Content-Encoding: identity\r\nContent-Encoding: identity\r\n", ReadStop::content_encoding},
      {"%-encoded, which httplib decodes", "Content-Encoding: g%7Aip\r\n", ReadStop::content_encoding},
      {"empty", "Content-Encoding:\r\n", ReadStop::content_encoding},
  });
}

TEST(RequestFramingTest, OneByteRangeAtMostIsTaken) {
  expect_heads({
      {"one range", "Range: bytes=0-9\r\n", ReadStop::none},
      {"an open range", "Range: bytes=100-\r\n", ReadStop::none},
      {"two ranges", "Range: bytes=0-0,0-0\r\n", ReadStop::several_ranges},
      {"a %-encoded comma", "Range: bytes=0-0%2C0-0\r\n", ReadStop::several_ranges},
      {"two fields", "Range: bytes=0-0\r\nrange: bytes=0-0\r\n", ReadStop::several_ranges},
  });
}

// The body's own framing is checked first: a coding does not hide a bad length.
TEST(RequestFramingTest, TheBodysFramingIsCheckedBeforeItsCoding) {
  RequestFraming framing(RequestLimits{});
  framing.admit("POST / HTTP/1.1\r\nContent-Length: -1\r\nContent-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(framing.stop(), ReadStop::bad_content_length);
}

}  // namespace
}  // namespace brelix::ipc_host
