// Reading the records that getdents64 fills a buffer with: the listing stops
// with an error at a record whose length cannot be trusted, never loops on it
// or reads past the bytes the call returned.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fs/tree.hpp"

namespace brelix {
namespace {

constexpr std::size_t name_offset = offsetof(dirent64, d_name);

// One record as the kernel lays it out: the header, the name and its NUL,
// padded to 8 bytes; `length` overrides the record's own length field.
std::string record(std::string_view name, unsigned char type, std::optional<std::uint16_t> length = {}) {
  std::string bytes(name_offset, '\0');
  bytes += name;
  bytes += '\0';
  bytes.resize((bytes.size() + 7) / 8 * 8, '\0');
  const std::uint16_t field = length.value_or(static_cast<std::uint16_t>(bytes.size()));
  std::memcpy(bytes.data() + offsetof(dirent64, d_reclen), &field, sizeof field);
  std::memcpy(bytes.data() + offsetof(dirent64, d_type), &type, sizeof type);
  return bytes;
}

std::expected<std::vector<DirectoryEntry>, int> read_records(const std::string& bytes) {
  std::vector<DirectoryEntry> entries;
  auto appended = append_directory_records(std::span(bytes.data(), bytes.size()), entries);
  if (!appended) return std::unexpected(appended.error());
  return entries;
}

TEST(DirectoryRecordsTest, WellFormedRecordsGiveTheirNamesAndTypesWithoutTheDotEntries) {
  const std::string bytes = record(".", DT_DIR) + record("..", DT_DIR) + record("plugin.json", DT_REG) +
                            record("a-name-longer-than-one-padding-step", DT_LNK) + record("skills", DT_DIR);
  const auto entries = read_records(bytes);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "plugin.json");
  EXPECT_EQ((*entries)[0].type, DT_REG);
  EXPECT_EQ((*entries)[1].name, "a-name-longer-than-one-padding-step");
  EXPECT_EQ((*entries)[1].type, DT_LNK);
  EXPECT_EQ((*entries)[2].name, "skills");
  EXPECT_EQ((*entries)[2].type, DT_DIR);
  EXPECT_TRUE(read_records("").has_value());
}

TEST(DirectoryRecordsTest, ARecordWhoseLengthCannotBeTrustedEndsTheListingWithAnError) {
  const std::string good = record("first", DT_REG);
  const std::string unterminated = [] {
    // A name whose NUL is the record's last byte, then overwritten.
    const std::string name(32 - name_offset - 1, 'n');
    std::string bytes = record(name, DT_REG);
    EXPECT_EQ(bytes.size(), 32u);
    bytes.back() = 'n';
    return bytes;
  }();
  struct Case {
    std::string_view what;
    std::string bytes;
  };
  const Case cases[] = {
      {"a zero length", good + record("second", DT_REG, 0)},
      {"a length inside the header", good + record("second", DT_REG, 8)},
      {"a length with no room for a name", good + record("second", DT_REG, name_offset)},
      {"a length one past the bytes read", good + record("second", DT_REG, static_cast<std::uint16_t>(record("second", DT_REG).size() + 1))},
      {"a length far past the bytes read", good + record("second", DT_REG, 0xffff)},
      {"a header cut short by the end of the bytes", good + std::string(name_offset - 1, '\0')},
      {"a name without its NUL", good + unterminated},
      {"an empty name", good + record("", DT_REG)},
  };
  for (const Case& item : cases) {
    const auto entries = read_records(item.bytes);
    ASSERT_FALSE(entries.has_value()) << item.what;
    EXPECT_EQ(entries.error(), EUCLEAN) << item.what;
  }
}

}  // namespace
}  // namespace brelix
