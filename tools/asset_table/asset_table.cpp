// Builds the embedded asset table from the page build's output.
//
//   brelix_asset_table --dist DIR --policy FILE --output FILE
//
// Takes every file under DIR, keys it by its path relative to DIR with a
// leading "/", compresses it into one brotli stream (quality 11, 22-bit window)
// and checks that the stream decodes to the file again; computes the policy
// source "'sha256-<base64>'" of every script file (the global script-hash
// list) and of every inline script of every HTML file (the per-page table);
// and writes a C++ source that defines the constant table declared in
// src/shell/web_assets_table.hpp, together with the content security policy
// read from FILE (config/content-security-policy.txt: one line, an optional
// final line break that is not part of the policy).
//
// Fails (exit status 1, a message on stderr) on a file that is not a regular
// file, an extension without a known media type, a missing index.html or a
// policy that is not one line with a script-src directive.

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct MediaKind {
  std::string_view extension;
  std::string_view media_type;
  BrotliEncoderMode mode;
  bool script;
  bool html;
};

constexpr MediaKind kMediaKinds[] = {
    {".html", "text/html", BROTLI_MODE_TEXT, false, true},
    {".js", "text/javascript", BROTLI_MODE_TEXT, true, false},
    {".mjs", "text/javascript", BROTLI_MODE_TEXT, true, false},
    {".css", "text/css", BROTLI_MODE_TEXT, false, false},
    {".svg", "image/svg+xml", BROTLI_MODE_TEXT, false, false},
    {".woff2", "font/woff2", BROTLI_MODE_FONT, false, false},
};

struct Entry {
  std::string path;  // "/assets/index-B0WOD0N7.js"
  const MediaKind* kind;
  std::string content;
  std::string stored;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw Failure("cannot read " + path.string());
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    throw Failure("cannot read " + path.string());
  }
  return content;
}

const MediaKind& media_kind(const fs::path& path) {
  const std::string extension = path.extension().string();
  for (const MediaKind& kind : kMediaKinds) {
    if (extension == kind.extension) {
      return kind;
    }
  }
  throw Failure("no media type for " + path.string() + " (extend tools/asset_table and src/assets)");
}

std::string compress(const std::string& content, BrotliEncoderMode mode) {
  std::size_t size = BrotliEncoderMaxCompressedSize(content.size());
  if (size == 0) {
    throw Failure("file too large to compress");
  }
  std::string stored(size, '\0');
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, mode, content.size(),
                            reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                            reinterpret_cast<std::uint8_t*>(stored.data())) != BROTLI_TRUE) {
    throw Failure("brotli compression failed");
  }
  stored.resize(size);
  // The stream must give the file back byte for byte.
  std::string decoded(content.size(), '\0');
  std::size_t decoded_size = decoded.size();
  if (BrotliDecoderDecompress(stored.size(), reinterpret_cast<const std::uint8_t*>(stored.data()), &decoded_size,
                              reinterpret_cast<std::uint8_t*>(decoded.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded_size != content.size() || decoded != content) {
    throw Failure("brotli stream does not decode to its file");
  }
  return stored;
}

// "'sha256-" + standard base64 of the SHA-256 digest + "'".
std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1 || digest_size != 32) {
    throw Failure("SHA-256 failed");
  }
  unsigned char base64[64];
  const int length = EVP_EncodeBlock(base64, digest, static_cast<int>(digest_size));
  if (length != 44) {
    throw Failure("base64 encoding failed");
  }
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(length)) + "'";
}

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return result;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The contents of the inline scripts (script elements without a src attribute)
// of an HTML document, in document order. A plain scan, sufficient for the
// page build's output: it does not skip comments, which can only add hashes.
std::vector<std::string> inline_scripts(const std::string& html) {
  const std::string text = lower(html);
  std::vector<std::string> scripts;
  std::size_t position = 0;
  while ((position = text.find("<script", position)) != std::string::npos) {
    std::size_t cursor = position + 7;
    if (cursor < text.size() && !is_space(text[cursor]) && text[cursor] != '>' && text[cursor] != '/') {
      position = cursor;
      continue;
    }
    // Attributes up to the end of the start tag, honouring quoted values.
    bool has_src = false;
    while (cursor < text.size() && text[cursor] != '>') {
      if (is_space(text[cursor]) || text[cursor] == '/') {
        ++cursor;
        continue;
      }
      const std::size_t name_start = cursor;
      while (cursor < text.size() && !is_space(text[cursor]) && text[cursor] != '=' && text[cursor] != '>' &&
             text[cursor] != '/') {
        ++cursor;
      }
      if (text.compare(name_start, cursor - name_start, "src") == 0) {
        has_src = true;
      }
      while (cursor < text.size() && is_space(text[cursor])) {
        ++cursor;
      }
      if (cursor < text.size() && text[cursor] == '=') {
        ++cursor;
        while (cursor < text.size() && is_space(text[cursor])) {
          ++cursor;
        }
        if (cursor < text.size() && (text[cursor] == '"' || text[cursor] == '\'')) {
          const std::size_t close = text.find(text[cursor], cursor + 1);
          cursor = close == std::string::npos ? text.size() : close + 1;
        } else {
          while (cursor < text.size() && !is_space(text[cursor]) && text[cursor] != '>') {
            ++cursor;
          }
        }
      }
    }
    if (cursor >= text.size()) {
      throw Failure("unterminated script tag in an HTML file");
    }
    const std::size_t content_start = cursor + 1;
    const std::size_t content_end = text.find("</script", content_start);
    if (content_end == std::string::npos) {
      throw Failure("script element without an end tag in an HTML file");
    }
    if (!has_src) {
      scripts.push_back(html.substr(content_start, content_end - content_start));
    }
    position = content_end + 8;
  }
  return scripts;
}

std::string policy_text(const fs::path& file) {
  std::string policy = read_file(file);
  if (policy.ends_with("\r\n")) {
    policy.resize(policy.size() - 2);
  } else if (policy.ends_with("\n")) {
    policy.pop_back();
  }
  if (policy.empty() || policy.find_first_of("\r\n") != std::string::npos) {
    throw Failure(file.string() + ": the policy must be one non-empty line");
  }
  bool has_script_src = false;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find("; ", start);
    if (end == std::string::npos) {
      end = policy.size();
    }
    const std::string_view directive = std::string_view(policy).substr(start, end - start);
    has_script_src = has_script_src || directive == "script-src" || directive.starts_with("script-src ");
    start = end + 2;
  }
  if (!has_script_src) {
    throw Failure(file.string() + ": the policy has no script-src directive");
  }
  return policy;
}

std::string cpp_string(std::string_view text) {
  std::string result = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      result += '\\';
      result += c;
    } else if (byte < 0x20 || byte >= 0x7f || c == '?') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\%03o", byte);
      result += escape;
    } else {
      result += c;
    }
  }
  return result + "\"";
}

std::string generate(const std::vector<Entry>& entries, const std::vector<std::string>& global_hashes,
                     const std::map<std::string, std::vector<std::string>>& page_hashes, const std::string& policy) {
  std::ostringstream out;
  out << "// Generated by tools/asset_table from the page build's output. Do not edit.\n"
         "#include \"shell/web_assets_table.hpp\"\n\n"
         "namespace brelix::web_assets::detail {\n"
         "namespace {\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "// " << entries[i].path << ": " << entries[i].content.size() << " bytes, stored in "
        << entries[i].stored.size() << "\n";
    out << "constexpr unsigned char kStored" << i << "[] = {";
    for (std::size_t b = 0; b < entries[i].stored.size(); ++b) {
      out << (b % 20 == 0 ? "\n    " : " ") << static_cast<unsigned>(static_cast<unsigned char>(entries[i].stored[b]))
          << ',';
    }
    out << "\n};\n\n";
  }
  out << "constexpr StoredAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "    {" << cpp_string(entries[i].path) << ", kStored" << i << ", sizeof kStored" << i << ", "
        << entries[i].content.size() << ", " << cpp_string(entries[i].kind->media_type) << "},\n";
  }
  out << "};\n\n";
  out << "constexpr HashSource kGlobalHashes[] = {\n";
  for (const std::string& source : global_hashes) {
    out << "    {HashKind::script, " << cpp_string(source) << "},\n";
  }
  if (global_hashes.empty()) {
    out << "    {HashKind::script, {}},\n";
  }
  out << "};\n\n";
  std::size_t page_index = 0;
  for (const auto& [page, sources] : page_hashes) {
    out << "constexpr std::string_view kPage" << page_index++ << "[] = {";
    for (const std::string& source : sources) {
      out << "\n    " << cpp_string(source) << ',';
    }
    out << (sources.empty() ? "{}};\n" : "\n};\n");
  }
  out << "\nconstexpr PageHashes kPages[] = {\n";
  page_index = 0;
  for (const auto& [page, sources] : page_hashes) {
    out << "    {" << cpp_string(page) << ", std::span<const std::string_view>(kPage" << page_index++ << ", "
        << sources.size() << ")},\n";
  }
  out << "};\n\n"
         "}  // namespace\n\n"
         "std::span<const StoredAsset> stored_assets() { return kAssets; }\n"
         "std::span<const HashSource> global_hashes() { return std::span<const HashSource>(kGlobalHashes, "
      << global_hashes.size()
      << "); }\n"
         "std::span<const PageHashes> page_hashes() { return kPages; }\n"
         "std::string_view policy() { return "
      << cpp_string(policy)
      << "; }\n\n"
         "}  // namespace brelix::web_assets::detail\n";
  return out.str();
}

void write_file(const fs::path& path, const std::string& content) {
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) {
      throw Failure("cannot write " + temporary.string());
    }
  }
  fs::rename(temporary, path);
}

int run(int argc, char** argv) {
  std::optional<fs::path> dist;
  std::optional<fs::path> policy_file;
  std::optional<fs::path> output;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--dist") {
      dist = argv[i + 1];
    } else if (option == "--policy") {
      policy_file = argv[i + 1];
    } else if (option == "--output") {
      output = argv[i + 1];
    } else {
      throw Failure("unknown option " + std::string(option));
    }
  }
  if (!dist || !policy_file || !output || argc % 2 == 0) {
    throw Failure("usage: brelix_asset_table --dist DIR --policy FILE --output FILE");
  }

  const std::string policy = policy_text(*policy_file);
  std::vector<Entry> entries;
  for (const fs::directory_entry& item : fs::recursive_directory_iterator(*dist)) {
    const fs::file_status status = item.symlink_status();
    if (fs::is_directory(status)) {
      continue;
    }
    if (!fs::is_regular_file(status)) {
      throw Failure(item.path().string() + " is not a regular file");
    }
    const std::string relative = item.path().lexically_relative(*dist).generic_string();
    entries.push_back(Entry{"/" + relative, &media_kind(item.path()), read_file(item.path()), {}});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

  if (std::none_of(entries.begin(), entries.end(), [](const Entry& entry) { return entry.path == "/index.html"; })) {
    throw Failure(dist->string() + " has no index.html");
  }

  std::vector<std::string> global_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;
  for (Entry& entry : entries) {
    entry.stored = compress(entry.content, entry.kind->mode);
    if (entry.kind->script) {
      global_hashes.push_back(sha256_source(entry.content));
    }
    if (entry.kind->html) {
      std::vector<std::string>& sources = page_hashes[entry.path];
      for (const std::string& script : inline_scripts(entry.content)) {
        sources.push_back(sha256_source(script));
      }
    }
  }
  write_file(*output, generate(entries, global_hashes, page_hashes, policy));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "brelix_asset_table: " << error.what() << '\n';
    return 1;
  }
}
