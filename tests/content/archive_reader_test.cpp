// The tar reader and the gzip layer under it, over archives made by GNU tar
// and Python's tarfile; malformed archives are real ones edited byte by byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>

#include "content/archive_reader.hpp"
#include "cache_test_support.hpp"

namespace brelix::testing {
namespace {

namespace fs = std::filesystem;

// An entry as these tests see it: the header fields plus the bytes actually read. The data can be
// shorter than size when the stream ends early. Defaulted equality lets whole entry lists be
// compared with EXPECT_EQ.
struct ReadEntry {
  std::string path;
  char type = '0';
  // The size from the header, not the length of data; the two differ when an entry is cut short.
  std::uint64_t size = 0;
  std::string data;

  bool operator==(const ReadEntry&) const = default;
};

// gtest uses this overload to print ReadEntry values in failure messages. It prints the data
// length instead of the bytes, so a 70,000-byte random payload does not flood the output.
void PrintTo(const ReadEntry& entry, std::ostream* out) {
  *out << "{" << entry.path << ", '" << entry.type << "', " << entry.size << ", " << entry.data.size() << " bytes}";
}

// Every entry of a gzip-compressed tar stream, with the data of regular files.
Result<std::vector<ReadEntry>> read_all(std::string_view archive) {
  // The reader is handed the gzip-compressed archive as it stands; the tests never decompress it
  // themselves.
  TarReader reader(archive);
  std::vector<ReadEntry> entries;
  while (true) {
    // Three outcomes: an error, an empty value at the end of the archive, or the next header. Both
    // the error and the end are returned at once.
    auto entry = reader.next_entry();
    if (!entry) return fail(entry.error());
    if (!*entry) return entries;
    ReadEntry read{(*entry)->path, (*entry)->type_flag, (*entry)->size, {}};
    // Only regular files ('0') have their data read here. For every other type, the reader must
    // skip any data itself before the next header; TypeFlagsAreHandedOutUntouched depends on this.
    if (read.type == '0') {
      read.data.resize(static_cast<std::size_t>(read.size));
      std::size_t filled = 0;
      // Reads in a loop because read_data may fill less than asked. A return of 0 means the
      // entry's data ended before size bytes.
      while (filled < read.data.size()) {
        auto got = reader.read_data(std::span<char>(read.data.data() + filled, read.data.size() - filled));
        if (!got) return fail(got.error());
        if (*got == 0) break;
        filled += *got;
      }
      // Shrinks to what was read, so a cut stream shows up as shorter data rather than trailing
      // zeros; TruncatedDataReadsShortOrFailsInGzip checks this.
      read.data.resize(filled);
    }
    entries.push_back(std::move(read));
  }
}

std::string random_bytes(std::size_t count, unsigned seed) {
  // A fixed seed gives the same bytes on every run, so failures repeat; each 32-bit draw is cut to
  // its low byte.
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// A tar header's checksum field written the way tar writes it.
void fix_checksum(std::string& tar, std::size_t header_offset) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < 512; ++i) {
    // The tar checksum is the plain byte sum of the 512-byte header, with the 8-byte checksum
    // field at offset 148 counted as spaces. That field therefore adds 8 × 32 = 256 whatever it
    // held.
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(tar[header_offset + i]);
  }
  char field[9];
  // Six octal digits, then NUL and space, fill the 8-byte field; the 9-byte buffer leaves room for
  // snprintf's terminator.
  std::snprintf(field, sizeof field, "%06o", static_cast<unsigned>(sum));
  tar.replace(header_offset + 148, 8, std::string(field, 6) + std::string("\0 ", 2));
}

// An archive that the reader must refuse with this text of its own.
struct DamagedArchive {
  std::string name;
  // Held as a function, so each archive is built inside expect_damaged under its own SCOPED_TRACE.
  std::function<std::string()> make_archive;
  // Only the tail after the fixed prefix; expect_damaged adds the code and prefix that every case
  // shares.
  std::string reader_text;
};

void expect_damaged(const std::vector<DamagedArchive>& cases) {
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    auto entries = read_all(test_case.make_archive());
    // Each damaged archive must fail as a whole; entries read before the fault are not inspected.
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().code, "invalid_content_archive");
    EXPECT_EQ(entries.error().message, "Повреждённая archive entry: " + test_case.reader_text);
  }
}

class ArchiveReaderTest : public ::testing::Test {
 protected:
  fs::path work() const { return temp_ / "work"; }

  // Uncompressed, so tests can edit header bytes at fixed offsets and then compress with gzip; the
  // format defaults to GNU.
  std::string plain_tar(const std::vector<ArchiveMember>& members, std::string format = "gnu") const {
    return python_archive(work(), members, ArchiveOptions{.format = std::move(format), .compress = false});
  }
  std::string gzip(std::string_view tar) const { return gzip_compress(work(), tar); }

  TempDir temp_;
};

TEST_F(ArchiveReaderTest, ReadsWhatGnuTarWrote) {
  // The name is longer than 100 bytes, so GNU tar has to store it in a long-name record rather
  // than the header's name field.
  const std::string long_name = "plugin-bundle/claude-project/" + std::string(120, 'n') + ".md";
  const fs::path dir = temp_ / "content";
  write_file(dir / "plugin-bundle-files.json", "{}");
  write_file(dir / "plugin-bundle/a.txt", "alpha\n");
  write_file(dir / long_name, "long\n");
  // 70,000 bytes fill 137 data blocks (70,000 / 512 rounded up), the last of them partly padding.
  const std::string big = random_bytes(70'000, 1);
  write_file(dir / "plugin-bundle/big.bin", big);

  const std::string archive =
      gnu_tar_archive(dir, {"plugin-bundle-files.json", "plugin-bundle/", "plugin-bundle/a.txt", long_name,
                            "plugin-bundle/big.bin"});
  auto entries = read_all(archive);
  ASSERT_TRUE(entries) << entries.error().message;

  // Same order as given to tar; the directory carries type '5' and size 0, so read_all reads no
  // data for it.
  const std::vector<ReadEntry> expected{
      {"plugin-bundle-files.json", '0', 2, "{}"},
      {"plugin-bundle/", '5', 0, ""},
      {"plugin-bundle/a.txt", '0', 6, "alpha\n"},
      {long_name, '0', 5, "long\n"},
      {"plugin-bundle/big.bin", '0', big.size(), big},
  };
  EXPECT_EQ(*entries, expected);
}

TEST_F(ArchiveReaderTest, LongPathsInEveryHeaderFormat) {
  // GNU: an "L" record; pax: an "x" record; ustar: the name split into prefix and name.
  const std::string path = "plugin-bundle/claude-project/" + std::string(90, 'd') + "/" + std::string(60, 'f') + ".md";
  // The path above is 183 bytes: a 119-byte directory part and a 63-byte file name. ustar can
  // therefore split it into a prefix of at most 155 and a name of at most 100, while GNU and pax
  // need an extension record.
  for (const std::string format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    const std::string archive =
        python_archive(work(), {ArchiveMember{.name = path, .data = "x"}}, ArchiveOptions{.format = format});
    auto entries = read_all(archive);
    ASSERT_TRUE(entries) << entries.error().message;
    EXPECT_EQ(*entries, (std::vector<ReadEntry>{{path, '0', 1, "x"}}));
  }
}

TEST_F(ArchiveReaderTest, PaxPathAndSizeOverrideTheHeader) {
  // The header names "plugin-bundle/short" while a pax "path" record names another path; the
  // reader must report the pax one.
  const std::string archive = python_archive(
      work(), {ArchiveMember{.name = "plugin-bundle/short", .data = "data", .pax = {{"path", "plugin-bundle/from-pax"}}}},
      ArchiveOptions{.format = "pax"});
  auto entries = read_all(archive);
  ASSERT_TRUE(entries) << entries.error().message;
  EXPECT_EQ(*entries, (std::vector<ReadEntry>{{"plugin-bundle/from-pax", '0', 4, "data"}}));
}

TEST_F(ArchiveReaderTest, TypeFlagsAreHandedOutUntouched) {
  // Links and the FIFO carry no data. 'c', 's' and 'n' carry one byte each that read_all never
  // reads, so the reader has to skip it to reach the next header.
  const std::string archive = python_archive(work(), {
                                                         ArchiveMember{.name = "l", .type = '2', .link = "target"},
                                                         ArchiveMember{.name = "h", .type = '1', .link = "l"},
                                                         ArchiveMember{.name = "p", .type = '6'},
                                                         ArchiveMember{.name = "c", .type = '7', .data = "c"},
                                                         ArchiveMember{.name = "s", .type = 'S', .data = "s"},
                                                         ArchiveMember{.name = "n", .type = '\0', .data = "n"},
                                                     });
  auto entries = read_all(archive);
  ASSERT_TRUE(entries) << entries.error().message;
  std::string types;
  for (const auto& entry : *entries) types += entry.type;
  // The length 6 is given explicitly so that the NUL type flag of the last entry is part of the
  // expected string.
  EXPECT_EQ(types, std::string("216" "7S\0", 6));
}

TEST_F(ArchiveReaderTest, Base256SizeField) {
  std::string tar = plain_tar({ArchiveMember{.name = "plugin-bundle/a", .data = "base-256"}});
  std::string field(12, '\0');
  // In base-256, a first byte with the 0x80 bit set marks a binary field, and the remaining bytes
  // hold a big-endian number. Here that number is 8, the length of "base-256".
  field[0] = static_cast<char>(0x80);
  field[11] = 8;
  // The size field is the 12 bytes at offset 124; the checksum must be rewritten, or the header
  // fails its checksum instead.
  tar.replace(124, 12, field);
  fix_checksum(tar, 0);
  auto entries = read_all(gzip(tar));
  ASSERT_TRUE(entries) << entries.error().message;
  EXPECT_EQ(*entries, (std::vector<ReadEntry>{{"plugin-bundle/a", '0', 8, "base-256"}}));
}

TEST_F(ArchiveReaderTest, EndsAtTheEndOfDataWithoutEndBlocks) {
  std::string tar = plain_tar({ArchiveMember{.name = "plugin-bundle/a", .data = "a"}});
  tar.resize(1024);  // the header and one data block; no end-of-archive blocks
  auto entries = read_all(gzip(tar));
  ASSERT_TRUE(entries) << entries.error().message;
  EXPECT_EQ(entries->size(), 1u);
}

TEST_F(ArchiveReaderTest, ALoneZeroBlockMayEndTheData) {
  std::string tar = plain_tar({ArchiveMember{.name = "plugin-bundle/a", .data = "a"}});
  tar.resize(1536);  // the header, one data block and one zero block
  auto entries = read_all(gzip(tar));
  ASSERT_TRUE(entries) << entries.error().message;
  EXPECT_EQ(entries->size(), 1u);
}

TEST_F(ArchiveReaderTest, ZeroPaddingAfterTheEndIsBounded) {
  // tarfile pads its end-of-archive blocks to a 10,240-byte record.
  const std::string tar = plain_tar({ArchiveMember{.name = "plugin-bundle/a", .data = "a"}});
  // tarfile's output minus the header, the data block and the two end blocks is the padding
  // tarfile already added.
  const std::size_t padding = tar.size() - 4 * 512;  // after header, data and the two end blocks
  // Tops the padding up so that exactly max_tar_end_padding zero bytes follow the two end blocks;
  // the message below puts that limit at 1048576.
  const std::string at_limit = tar + std::string(max_tar_end_padding - padding, '\0');
  auto entries = read_all(gzip(at_limit));
  ASSERT_TRUE(entries) << entries.error().message;
  EXPECT_EQ(entries->size(), 1u);

  // One more 512-byte zero block crosses the limit.
  auto beyond = read_all(gzip(at_limit + std::string(512, '\0')));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message,
            "Повреждённая archive entry: more than 1048576 bytes of zero padding after the end of archive");
}

// Everything after the last entry is read: the end-of-archive blocks, their
// zero padding and the gzip trailer, whose CRC-32 and length must match, with
// nothing after the one gzip member.
TEST_F(ArchiveReaderTest, EverythingAfterTheLastEntryIsRead) {
  const fs::path dir = temp_ / "content";
  write_file(dir / "plugin-bundle/a.txt", "alpha\n");
  const std::string gnu_archive = gnu_tar_archive(dir, {"plugin-bundle/", "plugin-bundle/a.txt"});
  // Flips bits counted from the end of the gzip output. Its last 8 bytes are the CRC-32 and then
  // the length (ISIZE), 4 bytes each, so from_end 8 hits the CRC and 4 hits the length.
  const auto edited = [&](std::size_t from_end, char flip) {
    std::string archive = gnu_archive;
    archive[archive.size() - from_end] ^= flip;
    return archive;
  };
  const ArchiveMember first{.name = "plugin-bundle/a", .data = "a"};
  const ArchiveMember second{.name = "plugin-bundle/b", .data = "b"};
  // Inserts zero blocks at offset 1024, right after the first member's header and its single data
  // block. One block makes a lone zero block before a header; two make a full end-of-archive
  // marker followed by a header.
  const auto with_zero_blocks_before_second = [&](std::size_t blocks) {
    std::string tar = plain_tar({first, second});
    tar.insert(1024, std::string(blocks * 512, '\0'));
    return gzip(tar);
  };
  const std::string after_member = "gzip: data after the end of the gzip member";

  // Cutting 4 bytes drops the ISIZE field. A second member, text, and even a single zero byte
  // after the member are all refused alike. The gigabyte of zeros is compressed inside the member,
  // so the padding limit counts decompressed tar bytes. A 100-byte tail is less than one 512-byte
  // block.
  const std::vector<DamagedArchive> cases{
      {"CRC-32 byte flipped", [&] { return edited(8, 0x01); }, "gzip: incorrect data check"},
      {"ISIZE byte flipped", [&] { return edited(4, 0x01); }, "gzip: incorrect length check"},
      {"trailer cut off", [&] { return gnu_archive.substr(0, gnu_archive.size() - 4); }, "gzip: unexpected end of data"},
      {"second gzip member", [&] { return gnu_archive + gnu_archive; }, after_member},
      {"GARBAGE after the member", [&] { return gnu_archive + "GARBAGE"; }, after_member},
      {"one zero byte after the member", [&] { return gnu_archive + std::string(1, '\0'); }, after_member},
      {"a gigabyte of zeros inside the member",
       [&] { return python_archive(work(), {first}, ArchiveOptions{.zeros_after = 1ull << 30}); },
       "more than 1048576 bytes of zero padding after the end of archive"},
      {"entry after a lone zero block", [&] { return with_zero_blocks_before_second(1); },
       "header after a lone zero block"},
      {"entry after the end-of-archive blocks", [&] { return with_zero_blocks_before_second(2); },
       "data after the end-of-archive blocks"},
      {"non-zero byte in the padding", [&] {
         std::string tar = plain_tar({first});
         // The last byte of tarfile's padded record becomes 'x', a non-zero byte after the end
         // blocks.
         tar.back() = 'x';
         return gzip(tar);
       },
       "data after the end-of-archive blocks"},
      {"part of a block after the end", [&] { return gzip(plain_tar({first}) + std::string(100, '\0')); },
       "incomplete block after the end of archive"},
  };
  // Confirms that the source archive reads, so each failure below comes from its own edit.
  ASSERT_TRUE(read_all(gnu_archive)) << "the unedited archive reads";
  expect_damaged(cases);
}

TEST_F(ArchiveReaderTest, DamagedHeadersAndRecords) {
  // The 164-byte name (14 + 150) needs a GNU long-name record. The name plus its NUL fits one
  // 512-byte data block, so the record takes the first 1024 bytes.
  const std::string long_name = "plugin-bundle/" + std::string(150, 'x');
  const ArchiveMember small{.name = "plugin-bundle/a", .data = "a"};
  const ArchiveMember long_member{.name = long_name, .data = "b"};

  // Some cases need no byte edits: a directory given 3 bytes of data, and a 70,014-byte name whose
  // record exceeds the reader's limit. Others fail in the gzip layer: an uncompressed tar, empty
  // input, and gzip output cut after 20 bytes.
  const std::vector<DamagedArchive> cases{
      {"checksum", [&] {
         std::string tar = plain_tar({small});
         // Changes the first name byte without rewriting the checksum.
         tar[0] = 'q';
         return gzip(tar);
       },
       "header checksum mismatch"},
      {"v7 header without magic", [&] {
         std::string tar = plain_tar({small}, "ustar");
         // Offset 257 holds the 6-byte magic and the 2-byte version. Zeroing them and fixing the
         // checksum leaves the missing magic as the only fault.
         tar.replace(257, 8, std::string(8, '\0'));
         fix_checksum(tar, 0);
         return gzip(tar);
       },
       "not a ustar or GNU tar header"},
      {"size not a number", [&] {
         std::string tar = plain_tar({small});
         // Twelve bytes with the non-octal characters '9' and 'x' before the NUL; the checksum is
         // fixed, so only the number is wrong.
         tar.replace(124, 12, "0000000009x\0", 12);
         fix_checksum(tar, 0);
         return gzip(tar);
       },
       "invalid size field"},
      {"negative base-256 size", [&] {
         std::string tar = plain_tar({small});
         // A leading 0xff byte marks a negative base-256 number, which no size may be.
         tar.replace(124, 12, std::string(12, static_cast<char>(0xff)));
         fix_checksum(tar, 0);
         return gzip(tar);
       },
       "invalid size field"},
      {"directory with data",
       [&] { return python_archive(work(), {ArchiveMember{.name = "plugin-bundle/d", .type = '5', .data = "abc"}}); },
       "directory entry with data"},
      {"repeated long name", [&] {
         std::string tar = plain_tar({long_member});
         tar.insert(0, tar.substr(0, 1024));  // the L header and its one data block, twice
         return gzip(tar);
       },
       "repeated extension record"},
      {"long name without an entry", [&] {
         std::string tar = plain_tar({long_member});
         // Keeps only the long-name record and follows it with two zero blocks, so the archive
         // ends before the entry the record belongs to.
         tar.resize(1024);
         tar.append(1024, '\0');
         return gzip(tar);
       },
       "extension record without an entry"},
      {"long name above the record limit",
       [&] { return python_archive(work(), {ArchiveMember{.name = "plugin-bundle/" + std::string(70'000, 'y'), .data = "c"}}); },
       "extension record too large"},
      {"pax sparse file", [&] {
         // The header is ordinary; only the added pax key marks the entry as sparse.
         return python_archive(work(),
                               {ArchiveMember{.name = "plugin-bundle/s", .data = "s", .pax = {{"GNU.sparse.major", "1"}}}},
                               ArchiveOptions{.format = "pax"});
       },
       "sparse file in pax records"},
      {"pax record length", [&] {
         std::string tar = plain_tar({long_member}, "pax");
         // Offset 512 is the first byte of the pax record data, which begins with the record's
         // decimal length. Putting 'x' there breaks the length; the checksum covers only the
         // header block, so it needs no rewrite.
         tar[512] = 'x';
         return gzip(tar);
       },
       "invalid pax record"},
      {"truncated header", [&] {
         std::string tar = plain_tar({small, small});
         // The first member takes 1024 bytes, so the cut falls 100 bytes into the second member's
         // header.
         tar.resize(1024 + 100);
         return gzip(tar);
       },
       "unexpected end of archive inside a header"},
      {"not gzip", [&] { return plain_tar({small}); }, "gzip: incorrect header check"},
      {"empty input", [&] { return std::string(); }, "gzip: unexpected end of data"},
      {"gzip cut inside the first header", [&] { return gzip(plain_tar({small})).substr(0, 20); },
       "gzip: unexpected end of data"},
      {"second gzip member", [&] {
         std::string tar = plain_tar({small});
         tar.resize(1024);
         // Two complete gzip members, each with a header and a data block; the reader must refuse
         // the second member rather than carry on into it.
         return gzip(tar) + gzip(tar);
       },
       "gzip: data after the end of the gzip member"},
  };
  expect_damaged(cases);
}

TEST_F(ArchiveReaderTest, TruncatedDataReadsShortOrFailsInGzip) {
  const std::string data = random_bytes(100'000, 2);
  const std::string tar = plain_tar({ArchiveMember{.name = "plugin-bundle/r", .data = data}});

  // A complete gzip stream of a cut tar: the entry simply ends early.
  auto short_entries = read_all(gzip(tar.substr(0, 512 + 40'000)));
  // The tar is cut after the header plus the first 40,000 data bytes, but its gzip stream is
  // complete. The reader sees a clean end, and read_data returns 0 early without an error.
  ASSERT_TRUE(short_entries) << short_entries.error().message;
  ASSERT_EQ(short_entries->size(), 1u);
  // size still reports the header's 100,000 bytes, while data holds 40,000.
  EXPECT_EQ((*short_entries)[0].size, data.size());
  EXPECT_EQ((*short_entries)[0].data, data.substr(0, 40'000));

  // A cut gzip stream: reading the data fails in the decoder.
  const std::string archive = gzip(tar);
  // Half of the gzip output ends inside the compressed data. Unlike the header faults above, this
  // comes back as io_error from the decoder.
  auto cut = read_all(archive.substr(0, archive.size() / 2));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, "io_error");
  EXPECT_EQ(cut.error().message, "Ошибка работы с файлами: gzip: unexpected end of data");
}

}  // namespace
}  // namespace brelix::testing
