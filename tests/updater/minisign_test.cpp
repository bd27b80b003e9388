// The minisign verifier against signatures made by the real minisign command
// with keys made at test time, and every way a signature is refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "updater/minisign.hpp"
#include "updater_test_support.hpp"

namespace brelix {
namespace {

using testing::MinisignKey;
using testing::TempDir;
using testing::trusted_comment_for;
using testing::updater_error_kind;

// The text is split at each newline. A trailing newline ends the last line without adding an empty
// one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// This reverses lines_of and ends every line with a newline, so a split signature can be edited
// and rebuilt.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Decodes line `index`, lets `change` edit its bytes and encodes it again.
std::string edit_binary_line(const std::string& signature, std::size_t index,
                             const std::function<void(std::string&)>& change) {
  auto lines = lines_of(signature);
  std::string bytes = *base64_decode_strict(lines.at(index));
  change(bytes);
  lines.at(index) = base64_encode(bytes);
  return joined(lines);
}

class MinisignVerifier : public ::testing::Test {
 protected:
  // temp_ is declared before both keys, so their files can be made inside it. The file to sign is
  // written once and both keys sign those same bytes.
  MinisignVerifier() : key_(temp_ / "key"), other_key_(temp_ / "other-key") {
    testing::write_file(file_, file_bytes_);
  }

  // This follows the verifier's order: parse the key, parse the signature, check the trusted
  // comment, then check the file. Because the comment is checked first, damage covered by the
  // global signature is reported as a comment failure before the file is ever hashed.
  Result<void> verify(const std::string& signature_text, const std::string& file_bytes,
                      const std::string& expected_comment) const {
    auto key = parse_minisign_public_key(key_.configured_pubkey());
    if (!key) return fail(key.error());
    auto signature = parse_minisign_signature(signature_text);
    if (!signature) return fail(signature.error());
    if (auto comment = verify_minisign_comment(*signature, *key, expected_comment); !comment) return comment;
    return verify_minisign_file(*signature, *key, file_bytes);
  }

  // `legacy` chooses the legacy signature form instead of the prehashed one.
  std::string sign(const MinisignKey& key, const std::string& comment, bool legacy = false) const {
    return key.sign(file_, comment, legacy);
  }

  TempDir temp_;
  MinisignKey key_;
  MinisignKey other_key_;
  // The explicit length keeps the embedded NUL and the bytes after it, which a C-string
  // constructor would cut off.
  std::string file_bytes_ = std::string("update archive \0 bytes", 22);
  std::filesystem::path file_ = temp_ / "archive.tar.gz";
  std::string comment_ = trusted_comment_for("1.6.0");
};

TEST_F(MinisignVerifier, AcceptsPrehashedAndLegacySignatures) {
  for (const bool legacy : {false, true}) {
    const std::string signature = sign(key_, comment_, legacy);
    // Both forms are four lines: the untrusted comment, the signature, the trusted comment and the
    // global signature.
    EXPECT_EQ(lines_of(signature).size(), 4u);
    const auto verified = verify(signature, file_bytes_, comment_);
    EXPECT_TRUE(verified.has_value()) << (legacy ? "legacy: " : "prehashed: ") << verified.error().message;
  }
}

TEST_F(MinisignVerifier, RefusesEveryTamperingAsASignatureError) {
  const std::string good = sign(key_, comment_);
  const std::string legacy = sign(key_, comment_, true);
  struct Case {
    std::string name;
    std::string signature;
    std::string file;
    std::string expected_comment;
    std::string message_part;
  };
  std::string changed_file = file_bytes_;
  changed_file[3] ^= 0x01;
  auto comment_changed = lines_of(good);
  comment_changed[2].back() = comment_changed[2].back() == '0' ? '1' : '0';
  // In the decoded signature line, bytes 0 and 1 name the algorithm ('D' prehashed, 'd' legacy)
  // and the bytes from 2 hold the key id. Swapping the form makes verification run over different
  // input, so it fails as a file mismatch. Only an unknown algorithm counts as malformed.
  const std::vector<Case> cases = {
      {"a changed byte of the file", good, changed_file, comment_, "does not match the downloaded file"},
      {"a changed byte of the trusted comment", joined(comment_changed), file_bytes_, comment_,
       "trusted comment of the update signature does not verify"},
      {"a changed byte of the global signature",
       edit_binary_line(good, 3, [](std::string& bytes) { bytes[10] ^= 0x01; }), file_bytes_, comment_,
       "trusted comment of the update signature does not verify"},
      // The global signature covers the file's signature too.
      {"a changed byte of the file signature",
       edit_binary_line(good, 1, [](std::string& bytes) { bytes[20] ^= 0x01; }), file_bytes_, comment_,
       "trusted comment of the update signature does not verify"},
      {"a signature by another key", sign(other_key_, comment_), file_bytes_, comment_, "another key"},
      {"a changed key id", edit_binary_line(good, 1, [](std::string& bytes) { bytes[2] ^= 0x01; }), file_bytes_,
       comment_, "another key"},
      {"the prehashed line marked legacy", edit_binary_line(good, 1, [](std::string& bytes) { bytes[1] = 'd'; }),
       file_bytes_, comment_, "does not match the downloaded file"},
      {"the legacy line marked prehashed", edit_binary_line(legacy, 1, [](std::string& bytes) { bytes[1] = 'D'; }),
       file_bytes_, comment_, "does not match the downloaded file"},
      {"an unknown algorithm", edit_binary_line(good, 1, [](std::string& bytes) { bytes[0] = 'X'; }), file_bytes_,
       comment_, "malformed"},
      {"a file cut after two lines", joined({lines_of(good)[0], lines_of(good)[1]}), file_bytes_, comment_,
       "malformed"},
      {"a file cut inside the global signature", good.substr(0, good.size() - 20), file_bytes_, comment_,
       "malformed"},
      {"an empty file", "", file_bytes_, comment_, "malformed"},
      {"a comment naming another version", sign(key_, trusted_comment_for("1.7.0")), file_bytes_, comment_,
       "does not name brelix-codex-plugin-installer 1.6.0 linux-x86_64"},
      {"a comment naming another platform", sign(key_, "brelix-codex-plugin-installer 1.6.0 darwin-aarch64"),
       file_bytes_, comment_, "does not name"},
      {"a comment naming another product", sign(key_, "other-product 1.6.0 linux-x86_64"), file_bytes_, comment_,
       "does not name"},
      {"minisign's default comment", sign(key_, ""), file_bytes_, comment_, "does not name"},
  };
  // Every case, malformed ones included, must carry the signature error code and read back as the
  // invalid_signature kind.
  for (const Case& c : cases) {
    const auto verified = verify(c.signature, c.file, c.expected_comment);
    ASSERT_FALSE(verified.has_value()) << c.name;
    EXPECT_EQ(verified.error().code, "updater_signature_error") << c.name;
    EXPECT_NE(verified.error().message.find(c.message_part), std::string::npos)
        << c.name << ": " << verified.error().message;
    EXPECT_EQ(updater_error_kind(verified.error().message), "invalid_signature") << c.name;
  }
}

TEST_F(MinisignVerifier, EveryChangedByteOfTheSignatureFileIsRefused) {
  const std::string good = sign(key_, comment_);
  // Every byte from the first newline onward is changed, newlines included. Replacing a byte with
  // 'A', or an 'A' with 'B', always makes a change.
  for (std::size_t index = 0; index < good.size(); ++index) {
    // The untrusted comment is covered by nothing, by design.
    if (index < good.find('\n')) continue;
    std::string changed = good;
    changed[index] = changed[index] == 'A' ? 'B' : 'A';
    const auto verified = verify(changed, file_bytes_, comment_);
    ASSERT_FALSE(verified.has_value()) << "byte " << index;
    EXPECT_EQ(updater_error_kind(verified.error().message), "invalid_signature") << verified.error().message;
  }
}

// The configured key is the base64 of the whole key file. The test decodes it back and takes its
// second line as the bare key line.
TEST(MinisignPublicKey, ReadsTheBase64OfAKeyFileAndRefusesAnythingElseAsNotConfigured) {
  TempDir temp;
  const MinisignKey key(temp / "key");
  EXPECT_EQ(key.configured_pubkey().size(), 152u);
  EXPECT_TRUE(parse_minisign_public_key(key.configured_pubkey()).has_value());

  const std::string key_file = *base64_decode_strict(key.configured_pubkey());
  const std::string key_line = lines_of(key_file).at(1);
  // The refused inputs are empty text, text that is not base64, the bare key line, a truncated key
  // file and a one-line file. Each must fail as not_configured rather than as a signature error.
  for (const std::string& configured : {std::string(), std::string("not base64!"), key_line,
                                        base64_encode(key_file.substr(0, 60)), base64_encode("one line\n")}) {
    const auto parsed = parse_minisign_public_key(configured);
    ASSERT_FALSE(parsed.has_value()) << configured;
    EXPECT_EQ(parsed.error().code, "updater_not_configured");
    EXPECT_EQ(updater_error_kind(parsed.error().message), "not_configured") << parsed.error().message;
  }
}

}  // namespace
}  // namespace brelix
