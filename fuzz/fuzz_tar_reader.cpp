// Feeds arbitrary bytes to the tar reader and its gzip layer, reading entries
// the way activation does. The first byte picks the layer: with its low bit
// clear the rest is taken as gzip bytes; with it set the rest is a tar stream
// that the harness compresses first, so the tar headers are explored directly.
//
// A header failure must be `invalid_content_archive`, a data failure
// `io_error`; data never exceeds the entry's size and directories carry none.
#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "content/archive_reader.hpp"

namespace {

constexpr std::uint64_t largest_file = 4'194'304;  // activation refuses anything bigger unread
constexpr int most_entries = 600;

std::string gzip(std::string_view bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string archive = (data[0] & 1) != 0 ? gzip(rest) : std::string(rest);

  brelix::TarReader reader(archive);
  std::array<char, 4096> buffer{};
  for (int count = 0; count < most_entries; ++count) {
    auto entry = reader.next_entry();
    if (!entry) {
      if (entry.error().code != "invalid_content_archive") std::abort();
      return 0;
    }
    if (!*entry) return 0;
    if ((*entry)->type_flag == '5' && (*entry)->size != 0) std::abort();
    if ((*entry)->size > largest_file) return 0;
    if ((*entry)->type_flag != '0' && (*entry)->type_flag != '\0') continue;

    std::uint64_t total = 0;
    while (true) {
      auto got = reader.read_data(buffer);
      if (!got) {
        if (got.error().code != "io_error") std::abort();
        return 0;
      }
      if (*got == 0) break;
      total += *got;
      if (total > (*entry)->size) std::abort();
    }
  }
  return 0;
}
