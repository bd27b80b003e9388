// The limits of one request to ipc_host, and the check that follows a
// request's bytes as httplib reads them, head then body, and says where the
// request must stop (http_server.hpp lists the rules).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brelix::ipc_host {

struct RequestLimits {
  std::chrono::milliseconds deadline{20'000};
  std::size_t max_body = std::size_t{1} << 20;
  std::size_t max_head = std::size_t{64} << 10;
  std::size_t max_fields = 100;
  // Connections served at once; the next one is accepted when one ends.
  std::size_t max_connections = 128;
  // Once the server stops, how long an answer may take to be written in
  // all, counted from the stop or from the answer's first write if later.
  std::chrono::milliseconds answer_deadline_after_stop{30'000};
};

// Why a request stops before httplib has read all of it.
enum class ReadStop {
  none,
  deadline,
  shutting_down,
  head_too_large,
  too_many_fields,
  bad_content_length,
  bad_transfer_encoding,
  bad_chunk,
  declared_too_large,
  too_large,
  content_encoding,
  several_ranges,
};

// httplib reads the head a byte at a time and never asks for more than the
// request holds, so the bytes seen here are the ones it parses: it splits the
// head at line feeds, ends it at the first "\r\n" line after the request line
// and takes only lines ending in "\r\n" as fields. The body's framing is read
// here from those raw lines, and strictly, where httplib is lenient: it
// %-decodes a Content-Length and reads it with strtoull, signs and all, drops
// an empty one, and reads a chunk size with strtoul ("-1", "0x10").
class RequestFraming {
 public:
  explicit RequestFraming(const RequestLimits& limits) : limits_(limits) {}

  // How many bytes from the front of `bytes` belong to the request within its
  // limits; when fewer than all of them, stop() says why.
  std::size_t admit(std::string_view bytes);

  ReadStop stop() const { return stop_; }

 private:
  enum class Part { head, plain_body, chunked_body };
  enum class Chunk { size_first, size, size_space, extension, size_lf, data, data_cr, data_lf, last_cr, last_lf, end };

  std::size_t refuse(ReadStop why);
  std::size_t take_head_byte(char byte);
  void note_field(std::string_view line);
  ReadStop begin_body();
  ReadStop body_framing();
  ReadStop body_coding() const;
  std::size_t take_plain_body(std::size_t offered);
  std::size_t take_chunked_body(std::string_view bytes);
  ReadStop take_chunk_framing(char byte);

  RequestLimits limits_;
  ReadStop stop_ = ReadStop::none;
  Part part_ = Part::head;

  std::size_t head_bytes_ = 0;
  std::size_t fields_ = 0;
  bool in_request_line_ = true;
  // The head line being read, and whether it has been counted as a field.
  std::string line_;
  bool line_counted_ = false;
  // The values of the fields that decide how the body is read.
  std::vector<std::string> content_lengths_;
  std::vector<std::string> transfer_encodings_;
  std::vector<std::string> content_encodings_;
  std::vector<std::string> ranges_;

  // Body bytes taken, or for a chunked body the data of the chunks whose
  // size lines have been read.
  std::size_t body_bytes_ = 0;
  Chunk chunk_ = Chunk::size_first;
  std::size_t chunk_left_ = 0;
  std::size_t framing_bytes_ = 0;
};

}  // namespace brelix::ipc_host
