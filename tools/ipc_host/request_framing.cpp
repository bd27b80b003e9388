#include "request_framing.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace brelix::ipc_host {
namespace {

bool is_digit(char byte) { return byte >= '0' && byte <= '9'; }

int hex_value(char byte) {
  if (is_digit(byte)) return byte - '0';
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  return -1;
}

bool same_name(std::string_view name, std::string_view expected) {
  return std::ranges::equal(name, expected, [](char left, char right) {
    return std::tolower(static_cast<unsigned char>(left)) == std::tolower(static_cast<unsigned char>(right));
  });
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::size_t RequestFraming::admit(std::string_view bytes) {
  std::size_t taken = 0;
  while (taken < bytes.size() && stop_ == ReadStop::none) {
    const std::string_view rest = bytes.substr(taken);
    switch (part_) {
      case Part::head: taken += take_head_byte(rest.front()); break;
      case Part::plain_body: taken += take_plain_body(rest.size()); break;
      case Part::chunked_body: taken += take_chunked_body(rest); break;
    }
  }
  return taken;
}

std::size_t RequestFraming::refuse(ReadStop why) {
  stop_ = why;
  line_ = std::string();
  return 0;
}

std::size_t RequestFraming::take_head_byte(char byte) {
  if (head_bytes_ == limits_.max_head) return refuse(ReadStop::head_too_large);
  ++head_bytes_;
  line_ += byte;
  // A line counts as a field from its first byte that rules out the empty line.
  if (!in_request_line_ && !line_counted_ && !std::string_view("\r\n").starts_with(line_)) {
    line_counted_ = true;
    if (++fields_ > limits_.max_fields) return refuse(ReadStop::too_many_fields);
  }
  if (byte != '\n') return 1;
  if (in_request_line_) {
    in_request_line_ = false;
  } else if (line_ == "\r\n") {
    // The head's last byte is refused with the head, so httplib never acts
    // on a head whose body it must not read.
    if (const ReadStop framing = begin_body(); framing != ReadStop::none) return refuse(framing);
  } else if (line_.ends_with("\r\n")) {
    note_field(std::string_view(line_).substr(0, line_.size() - 2));
  }
  line_.clear();
  line_counted_ = false;
  return 1;
}

void RequestFraming::note_field(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon);
  const std::string value(trimmed(line.substr(colon + 1)));
  if (same_name(name, "Content-Length")) content_lengths_.push_back(value);
  if (same_name(name, "Transfer-Encoding")) transfer_encodings_.push_back(value);
  if (same_name(name, "Content-Encoding")) content_encodings_.push_back(value);
  if (same_name(name, "Range")) ranges_.push_back(value);
}

// At the end of the head: how the body is framed, or why it is refused.
ReadStop RequestFraming::begin_body() {
  line_ = std::string();
  if (const ReadStop framing = body_framing(); framing != ReadStop::none) return framing;
  return body_coding();
}

ReadStop RequestFraming::body_framing() {
  if (!transfer_encodings_.empty()) {
    if (transfer_encodings_.size() > 1 || !same_name(transfer_encodings_.front(), "chunked") ||
        !content_lengths_.empty()) {
      return ReadStop::bad_transfer_encoding;
    }
    part_ = Part::chunked_body;
    return ReadStop::none;
  }
  part_ = Part::plain_body;
  if (content_lengths_.empty()) return ReadStop::none;
  const std::string& declared = content_lengths_.front();
  if (content_lengths_.size() > 1 || declared.empty() || !std::ranges::all_of(declared, is_digit)) {
    return ReadStop::bad_content_length;
  }
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
  if (error != std::errc() || length > limits_.max_body) return ReadStop::declared_too_large;
  return ReadStop::none;
}

// What httplib would make of the body, or of the answer, more than the bytes
// counted here. It inflates a body whose first Content-Encoding is gzip or
// deflate or holds "br", and %-decodes every field value first; so only one
// plain "identity" is taken. It answers each range of a Range with a copy of
// the content, a comma perhaps %-encoded; so one range alone is taken.
ReadStop RequestFraming::body_coding() const {
  if (content_encodings_.size() > 1 ||
      (content_encodings_.size() == 1 && !same_name(content_encodings_.front(), "identity"))) {
    return ReadStop::content_encoding;
  }
  if (ranges_.size() > 1 ||
      (ranges_.size() == 1 && ranges_.front().find_first_of(",%") != std::string::npos)) {
    return ReadStop::several_ranges;
  }
  return ReadStop::none;
}

// A body with a Content-Length (httplib reads no more than it says) or one
// that ends when the peer closes its side.
std::size_t RequestFraming::take_plain_body(std::size_t offered) {
  if (body_bytes_ == limits_.max_body) return refuse(ReadStop::too_large);
  const std::size_t count = std::min(offered, limits_.max_body - body_bytes_);
  body_bytes_ += count;
  return count;
}

std::size_t RequestFraming::take_chunked_body(std::string_view bytes) {
  if (chunk_ == Chunk::data) {
    const std::size_t count = std::min(bytes.size(), chunk_left_);
    chunk_left_ -= count;
    if (chunk_left_ == 0) chunk_ = Chunk::data_cr;
    return count;
  }
  if (chunk_ == Chunk::end || framing_bytes_ == limits_.max_head) return refuse(ReadStop::too_large);
  ++framing_bytes_;
  const ReadStop why = take_chunk_framing(bytes.front());
  return why == ReadStop::none ? 1 : refuse(why);
}

// One byte of a chunk's size line, of the line end after its data, or of
// the last chunk. httplib takes no trailer fields, so neither does this.
ReadStop RequestFraming::take_chunk_framing(char byte) {
  const auto expect = [&](char wanted, Chunk next) {
    if (byte != wanted) return ReadStop::bad_chunk;
    chunk_ = next;
    return ReadStop::none;
  };
  switch (chunk_) {
    case Chunk::size_first:
    case Chunk::size: {
      const int digit = hex_value(byte);
      if (digit < 0) {
        if (chunk_ == Chunk::size_first) return ReadStop::bad_chunk;
        chunk_ = Chunk::size_space;
        return take_chunk_framing(byte);
      }
      chunk_left_ = chunk_left_ * 16 + static_cast<std::size_t>(digit);
      // Refused as soon as the size says the data will pass the limit.
      if (chunk_left_ > limits_.max_body - body_bytes_) return ReadStop::too_large;
      chunk_ = Chunk::size;
      return ReadStop::none;
    }
    case Chunk::size_space:
      if (byte == ' ' || byte == '\t') return ReadStop::none;
      if (byte == ';') {
        chunk_ = Chunk::extension;
        return ReadStop::none;
      }
      return expect('\r', Chunk::size_lf);
    case Chunk::extension:
      if (byte == '\n') return ReadStop::bad_chunk;
      if (byte == '\r') chunk_ = Chunk::size_lf;
      return ReadStop::none;
    case Chunk::size_lf:
      if (byte != '\n') return ReadStop::bad_chunk;
      body_bytes_ += chunk_left_;
      chunk_ = chunk_left_ == 0 ? Chunk::last_cr : Chunk::data;
      return ReadStop::none;
    case Chunk::data_cr: return expect('\r', Chunk::data_lf);
    case Chunk::data_lf: return expect('\n', Chunk::size_first);
    case Chunk::last_cr: return expect('\r', Chunk::last_lf);
    case Chunk::last_lf: return expect('\n', Chunk::end);
    case Chunk::data:
    case Chunk::end: break;
  }
  return ReadStop::too_large;
}

}  // namespace brelix::ipc_host
