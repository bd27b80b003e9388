// A strict reader of release archives: one gzip member decoded through zlib,
// holding a tar stream with ustar or GNU headers.
//
// The reader consumes GNU long-name ("L") and long-link ("K") records and pax
// extended headers ("x") itself and hands out every other header as an entry
// with its type flag untouched, so the caller sees (and can refuse) links,
// devices, global headers and sparse files. Entry data is streamed into the
// caller's buffer, so memory stays bounded by what the caller asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/models.hpp"

namespace brelix {

// The largest L, K or x record the reader accepts; each kind may precede an
// entry at most once.
inline constexpr std::uint64_t max_tar_extension_size = 65'536;

// The most zero bytes read after the two end-of-archive blocks. Tar pads them
// to a whole record (10,240 bytes by default); this allows records far larger
// while a stream of zeros is still refused after bounded work.
inline constexpr std::uint64_t max_tar_end_padding = 1'048'576;

struct TarEntry {
  std::string path;  // raw bytes: pax path, else the long name, else prefix + "/" + name
  char type_flag = '0';
  std::uint64_t size = 0;  // bytes of data that follow the header
};

class GzipStream;

class TarReader {
 public:
  // `gzip_bytes` must outlive the reader.
  explicit TarReader(std::string_view gzip_bytes);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next entry, skipping whatever is left of the current one. No value
  // at the end of the archive: at the clean end of the data, or at a zero
  // block, after which the reader reads on to the end of the gzip member
  // (its CRC-32 and length checked) and accepts only a second zero block,
  // zero padding up to `max_tar_end_padding` and no byte after the member.
  // A damaged header, a broken extension record, anything else after the
  // end or a gzip failure is `invalid_content_archive`
  // "Повреждённая archive entry: {}".
  Result<std::optional<TarEntry>> next_entry();

  // Reads the current entry's data into `out`; returns how many bytes were
  // read, fewer than asked only at the end of the entry or when the
  // decompressed stream ends early. A gzip failure is `io_error`.
  Result<std::size_t> read_data(std::span<char> out);

 private:
  std::unique_ptr<GzipStream> gzip_;
  std::uint64_t data_left_ = 0;     // of the current entry
  std::uint64_t padding_left_ = 0;  // after the current entry's data
  bool finished_ = false;
};

}  // namespace brelix
