/*
 * Percent-encodes text byte by byte, turns a filesystem path into UTF-8 text, tells whether such
 * text is an absolute path, and checks a base URL with libcurl's URL parser. The functions share
 * no state and can be called in any order.
 */
#include "commands/uri_encoding.hpp"

#include <curl/curl.h>

#include <memory>

#include "fs/file_system.hpp"

namespace brelix {

namespace {

bool is_kept(unsigned char byte) {
  if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) return true;
  switch (byte) {
    case '!': case '$': case '\'': case '(': case ')': case '*': case ',': case '-': case '.': case '_': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // Three bytes per input byte covers the worst case, where every byte becomes "%XX".
  out.reserve(text.size() * 3);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_kept(byte)) {
      out += c;
    } else {
      out += '%';
      // High nibble, then low nibble: a space (0x20) gives "2" then "0", so "%20".
      out += digits[byte >> 4];
      out += digits[byte & 0x0f];
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

bool is_absolute_path_text(std::string_view text) {
  if (text.starts_with('/')) return true;
  const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // At least three characters are required, so "C:" alone is not absolute.
  return text.size() >= 3 && is_letter(text[0]) && text[1] == ':' && (text[2] == '\\' || text[2] == '/');
}

Result<void> check_base_url(std::string_view url, std::string_view error_code, std::string_view message_template) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return fail(std::string(error_code), fill_template(message_template, {"out of memory"}));
  const std::string text(url);
  // CURLU_NON_SUPPORT_SCHEME lets schemes that libcurl cannot fetch itself pass, so only the URL's
  // syntax is checked.
  const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) {
    return fail(std::string(error_code), fill_template(message_template, {curl_url_strerror(code)}));
  }
  return {};
}

}  // namespace brelix
