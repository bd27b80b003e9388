#include "content/archive_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <expected>
#include <span>
#include <string>

#include "content/cache_errors.hpp"

namespace brelix {

namespace {

constexpr std::size_t block_size = 512;
using Block = std::array<char, block_size>;

// What went wrong below the entry level, as a short technical text.
using ReadError = std::string;

template <class T>
using Read = std::expected<T, ReadError>;

ClientError damaged(std::string_view what) { return cache_errors::make_error(cache_errors::archive_entry_damaged, what); }

std::uint64_t padding_after(std::uint64_t size) { return (block_size - size % block_size) % block_size; }

}  // namespace

// Inflates exactly one gzip member from memory. zlib checks the member's
// CRC-32 and length when a read reaches its end; bytes after the member are
// an error, not a second member, once a read reaches them.
class GzipStream {
 public:
  explicit GzipStream(std::string_view input) : input_(input) {
    ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;  // 16: gzip wrapper only
  }
  ~GzipStream() {
    if (ready_) inflateEnd(&stream_);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Fills `out` as far as the member goes; fewer bytes only at its end.
  Read<std::size_t> read(char* out, std::size_t size) {
    if (!ready_) return std::unexpected("gzip: cannot initialise the decoder");
    std::size_t filled = 0;
    while (filled < size) {
      if (ended_) {
        if (stream_.avail_in > 0 || offset_ < input_.size()) {
          return std::unexpected("gzip: data after the end of the gzip member");
        }
        break;
      }
      if (stream_.avail_in == 0) {
        if (offset_ == input_.size()) return std::unexpected("gzip: unexpected end of data");
        const std::size_t chunk = std::min<std::size_t>(input_.size() - offset_, UINT_MAX);
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input_.data() + offset_));
        stream_.avail_in = static_cast<uInt>(chunk);
        offset_ += chunk;
      }
      const std::size_t room = std::min<std::size_t>(size - filled, UINT_MAX);
      stream_.next_out = reinterpret_cast<Bytef*>(out + filled);
      stream_.avail_out = static_cast<uInt>(room);
      const int status = inflate(&stream_, Z_NO_FLUSH);
      filled += room - stream_.avail_out;
      if (status == Z_STREAM_END) {
        ended_ = true;
      } else if (status != Z_OK) {
        return std::unexpected(std::string("gzip: ") + (stream_.msg != nullptr ? stream_.msg : "invalid data"));
      }
    }
    return filled;
  }

  // Reads and drops `count` bytes; fewer only at the end of the member.
  Read<std::uint64_t> skip(std::uint64_t count) {
    Block scratch;
    std::uint64_t skipped = 0;
    while (skipped < count) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count - skipped, scratch.size()));
      auto got = read(scratch.data(), want);
      if (!got) return std::unexpected(got.error());
      skipped += *got;
      if (*got < want) break;
    }
    return skipped;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
  bool ended_ = false;
  std::string_view input_;
  std::size_t offset_ = 0;  // input handed to zlib so far
};

namespace {

// The fields of one 512-byte header that the reader uses.
struct Header {
  std::string path;
  char type_flag = 0;
  std::uint64_t size = 0;
};

std::string_view field(const Block& block, std::size_t offset, std::size_t length) {
  return std::string_view(block.data() + offset, length);
}

// A text field ends at its first NUL or at the end of the field.
std::string_view text_field(const Block& block, std::size_t offset, std::size_t length) {
  const std::string_view raw = field(block, offset, length);
  return raw.substr(0, raw.find('\0'));
}

// Octal digits after optional blanks, ended by blanks or NULs; or base-256
// (first byte 0x80) as GNU tar writes numbers that octal cannot hold.
// Negative base-256 values are refused.
std::optional<std::uint64_t> parse_number(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  const auto first = static_cast<unsigned char>(raw.front());
  if ((first & 0x80) != 0) {
    if ((first & 0x40) != 0) return std::nullopt;
    std::uint64_t value = first & 0x3f;
    for (const char byte : raw.substr(1)) {
      if (value > (UINT64_MAX >> 8)) return std::nullopt;
      value = (value << 8) | static_cast<unsigned char>(byte);
    }
    return value;
  }
  std::size_t at = raw.find_first_not_of(' ');
  if (at == std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; at < raw.size() && raw[at] >= '0' && raw[at] <= '7'; ++at, ++digits) {
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = (value << 3) | static_cast<std::uint64_t>(raw[at] - '0');
  }
  if (digits == 0) return std::nullopt;
  for (; at < raw.size(); ++at) {
    if (raw[at] != ' ' && raw[at] != '\0') return std::nullopt;
  }
  return value;
}

bool all_zero(std::span<const char> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char byte) { return byte == '\0'; });
}

// The unsigned sum of the header bytes with the checksum field read as blanks.
std::uint64_t header_checksum(const Block& block) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  }
  return sum;
}

Read<Header> parse_header(const Block& block) {
  const auto checksum = parse_number(field(block, 148, 8));
  if (!checksum || *checksum != header_checksum(block)) return std::unexpected("header checksum mismatch");

  const bool ustar = field(block, 257, 8) == std::string_view("ustar\0" "00", 8);
  const bool gnu = field(block, 257, 8) == std::string_view("ustar  \0", 8);
  if (!ustar && !gnu) return std::unexpected("not a ustar or GNU tar header");

  const auto size = parse_number(field(block, 124, 12));
  if (!size) return std::unexpected("invalid size field");

  Header header;
  header.type_flag = block[156];
  header.size = *size;
  header.path = std::string(text_field(block, 0, 100));
  // GNU headers keep other fields where ustar keeps the name prefix.
  if (ustar) {
    const std::string_view prefix = text_field(block, 345, 155);
    if (!prefix.empty()) header.path = std::string(prefix) + "/" + header.path;
  }
  return header;
}

// The extension records that may stand before one entry.
struct Extensions {
  std::optional<std::string> long_name;  // L
  bool long_link = false;                // K (read and dropped: links are never accepted)
  bool pax = false;                      // x
  std::optional<std::string> pax_path;
  std::optional<std::uint64_t> pax_size;

  bool any() const { return long_name.has_value() || long_link || pax; }
};

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Pax records: "<length> <key>=<value>\n", the length counting the whole
// record. Only path and size matter here; an empty value unsets the key.
Read<void> apply_pax_records(std::string_view data, Extensions& extensions) {
  while (!data.empty()) {
    const std::size_t blank = data.find(' ');
    if (blank == std::string_view::npos) return std::unexpected("invalid pax record");
    const auto length = parse_decimal(data.substr(0, blank));
    if (!length || *length <= blank + 1 || *length > data.size() || data[*length - 1] != '\n') {
      return std::unexpected("invalid pax record");
    }
    const std::string_view record = data.substr(blank + 1, *length - blank - 2);
    data.remove_prefix(*length);
    const std::size_t equals = record.find('=');
    if (equals == std::string_view::npos || equals == 0) return std::unexpected("invalid pax record");
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1);
    if (key.starts_with("GNU.sparse.")) return std::unexpected("sparse file in pax records");
    if (key == "path") {
      extensions.pax_path = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "size") {
      if (value.empty()) {
        extensions.pax_size.reset();
        continue;
      }
      const auto size = parse_decimal(value);
      if (!size) return std::unexpected("invalid pax size");
      extensions.pax_size = size;
    }
  }
  return {};
}

// Reads on from the first zero block to the end of the gzip member, which is
// what makes zlib check the member's CRC-32 and length and refuse any byte
// after it. The data may end right there (a lone zero block); otherwise a
// second zero block must follow, then nothing but whole zero blocks, and no
// more of them than the padding limit.
Read<void> read_archive_end(GzipStream& gzip) {
  Block block;
  std::uint64_t padding = 0;
  for (bool second_block = true;; second_block = false) {
    auto got = gzip.read(block.data(), block.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return {};
    if (!all_zero(std::span(block).first(*got))) {
      return std::unexpected(second_block ? "header after a lone zero block" : "data after the end-of-archive blocks");
    }
    if (*got < block.size()) return std::unexpected("incomplete block after the end of archive");
    if (second_block) continue;
    padding += block.size();
    if (padding > max_tar_end_padding) {
      return std::unexpected("more than " + std::to_string(max_tar_end_padding) +
                             " bytes of zero padding after the end of archive");
    }
  }
}

}  // namespace

TarReader::TarReader(std::string_view gzip_bytes) : gzip_(std::make_unique<GzipStream>(gzip_bytes)) {}

TarReader::~TarReader() = default;

Result<std::optional<TarEntry>> TarReader::next_entry() {
  if (finished_) return std::nullopt;
  auto skipped = gzip_->skip(data_left_ + padding_left_);
  if (!skipped) return fail(damaged(skipped.error()));
  if (*skipped < data_left_ + padding_left_) return fail(damaged("unexpected end of archive inside an entry"));
  data_left_ = 0;
  padding_left_ = 0;

  // Reads the data of an L, K or x record, with its padding.
  const auto read_record = [&](std::uint64_t size) -> Read<std::string> {
    if (size > max_tar_extension_size) return std::unexpected("extension record too large");
    std::string data(static_cast<std::size_t>(size), '\0');
    auto got = gzip_->read(data.data(), data.size());
    if (!got) return std::unexpected(got.error());
    auto padding = gzip_->skip(padding_after(size));
    if (!padding) return std::unexpected(padding.error());
    if (*got < size || *padding < padding_after(size)) {
      return std::unexpected("unexpected end of archive inside an extension record");
    }
    return data;
  };

  Extensions extensions;
  while (true) {
    Block block;
    auto got = gzip_->read(block.data(), block.size());
    if (!got) return fail(damaged(got.error()));
    if (*got == 0 || (*got == block.size() && all_zero(block))) {
      if (extensions.any()) return fail(damaged("extension record without an entry"));
      if (*got > 0) {
        if (auto end = read_archive_end(*gzip_); !end) return fail(damaged(end.error()));
      }
      finished_ = true;
      return std::nullopt;
    }
    if (*got < block.size()) return fail(damaged("unexpected end of archive inside a header"));

    auto header = parse_header(block);
    if (!header) return fail(damaged(header.error()));

    if (header->type_flag == 'L' || header->type_flag == 'K' || header->type_flag == 'x') {
      const bool repeated = (header->type_flag == 'L' && extensions.long_name) ||
                            (header->type_flag == 'K' && extensions.long_link) ||
                            (header->type_flag == 'x' && extensions.pax);
      if (repeated) return fail(damaged("repeated extension record"));
      auto data = read_record(header->size);
      if (!data) return fail(damaged(data.error()));
      if (header->type_flag == 'L') {
        // The name is NUL-terminated; a NUL inside it stays and is refused later.
        const std::size_t end = data->find_last_not_of('\0');
        extensions.long_name = data->substr(0, end == std::string::npos ? 0 : end + 1);
      } else if (header->type_flag == 'K') {
        extensions.long_link = true;
      } else {
        extensions.pax = true;
        if (auto applied = apply_pax_records(*data, extensions); !applied) return fail(damaged(applied.error()));
      }
      continue;
    }

    TarEntry entry;
    entry.type_flag = header->type_flag;
    entry.size = extensions.pax_size.value_or(header->size);
    entry.path = extensions.pax_path ? *extensions.pax_path
                                     : extensions.long_name ? *extensions.long_name : std::move(header->path);
    // A directory has no data; one that claims some could make the reader
    // decompress without bound just to skip it.
    if (entry.type_flag == '5' && entry.size != 0) return fail(damaged("directory entry with data"));
    data_left_ = entry.size;
    padding_left_ = padding_after(entry.size);
    return entry;
  }
}

Result<std::size_t> TarReader::read_data(std::span<char> out) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), data_left_));
  if (want == 0) return 0;
  auto got = gzip_->read(out.data(), want);
  if (!got) return fail(ClientError::io_error(got.error()));
  data_left_ -= *got;
  if (*got < want) {
    // The stream ended inside the entry: nothing more can follow.
    data_left_ = 0;
    padding_left_ = 0;
    finished_ = true;
  }
  return *got;
}

}  // namespace brelix
