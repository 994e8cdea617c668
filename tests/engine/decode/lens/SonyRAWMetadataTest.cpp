/*
 * Builds small TIFF files in memory, writes them to a temporary directory and checks which
 * correction lists SonyRAWMetadata::read finds in them. TiffBytes encodes the structures in either
 * byte order; the fixture's arw wraps a raw SubIFD in a complete file, and makeSR2File adds an
 * enciphered block that is reached through a second IFD. A parent can point to a child only once
 * the child's offset is known, so SubIFDs are written first and the header's IFD0 offset is
 * patched after IFD0 has been appended. The decipherSR2 tests at the end work on byte vectors
 * without any file.
 */
#include "engine/decode/lens/SonyRAWMetadata.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>

namespace kv {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using SonyRAWMetadata::Corrections;

// These are the field type codes of the TIFF standard, so the numbers go into the files as they
// are and must not be renumbered.
enum : uint16_t { BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, UNDEFINED = 7, SSHORT = 8 };

struct Entry {
  uint16_t tag, type;
  // Written as given and not checked against the data, so a test can claim 0xFFFFFFFF elements
  // while holding three.
  uint32_t count;
  Bytes data;                             // encoded values; more than 4 bytes go behind the IFD
  std::optional<uint32_t> valueOverride;  // a raw value field, for hostile offsets
};

// Lays out TIFF structures byte by byte; `base` is the file offset of the first byte.
class TiffBytes {
 public:
  // A nonzero base is for a block that is built alone and later placed at that offset in a larger
  // file; the offsets in its IFD then count from the start of the file.
  TiffBytes(bool little, uint32_t base = 0) : little_(little), base_(base) {}

  Bytes u16(uint32_t v) const { return little_ ? Bytes{uint8_t(v), uint8_t(v >> 8)} : Bytes{uint8_t(v >> 8), uint8_t(v)}; }
  Bytes u32(uint32_t v) const {
    return little_ ? Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}
                   : Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  }
  Bytes shorts(const std::vector<int>& v) const {
    Bytes b;
    // The mask keeps the low 16 bits of the two's complement form, so -1 becomes 0xFFFF. SHORT and
    // SSHORT lists thus have the same bytes and differ only in their type code.
    for (int x : v) append(b, u16(uint32_t(x) & 0xFFFF));
    return b;
  }
  Bytes longs(const std::vector<uint32_t>& v) const {
    Bytes b;
    for (uint32_t x : v) append(b, u32(x));
    return b;
  }
  // Values above 65535 would lose their high bits here, which is why a width of 70000 is given
  // with longEntry.
  Entry shortEntry(uint16_t tag, uint32_t v) const { return {tag, SHORT, 1, shorts({int(v)}), {}}; }
  Entry longEntry(uint16_t tag, uint32_t v) const { return {tag, LONG, 1, u32(v), {}}; }
  // A correction list: its length first, then the values.
  Entry list(uint16_t tag, const std::vector<int>& values, uint16_t type = SSHORT) const {
    std::vector<int> all{int(values.size())};
    all.insert(all.end(), values.begin(), values.end());
    // The count includes the leading length element: 16 values make 17 elements, or 34 bytes.
    return {tag, type, uint32_t(all.size()), shorts(all), {}};
  }

  void header(uint32_t ifd0 = 8) {
    bytes_ = little_ ? Bytes{'I', 'I'} : Bytes{'M', 'M'};
    append(bytes_, u16(42));
    append(bytes_, u32(ifd0));
  }
  // Appends an IFD (entries in the order given) and the data of its large entries; its offset.
  uint32_t ifd(const std::vector<Entry>& entries) {
    // TIFF wants an IFD to begin on an even offset. The padding looks at the buffer's own size, so
    // it gives an even file offset only if the base is even too. It has to come before the offset
    // is taken.
    align();
    const uint32_t at = offset();
    // The table takes 2 bytes for the count, 12 for each entry and 4 for the next-IFD offset. An
    // IFD of three entries at offset 8 thus has its large values from 8 + 2 + 36 + 4 = 50 on.
    const size_t dataStart = bytes_.size() + 2 + 12 * entries.size() + 4;
    Bytes table = u16(uint32_t(entries.size())), data;
    for (const Entry& e : entries) {
      append(table, u16(e.tag));
      append(table, u16(e.type));
      append(table, u32(e.count));
      // The offset must be worked out before this entry's data is appended, since the current size
      // of the data is where its values will begin.
      Bytes field = e.data.size() <= 4 ? e.data : u32(uint32_t(base_ + dataStart + data.size()));
      if (e.data.size() > 4) append(data, e.data);
      // Short values sit at the start of the four-byte field in both byte orders, with zeros
      // behind them.
      field.resize(4, 0);
      // The override changes only the field. Data of more than 4 bytes has been appended all the
      // same, so the offsets of later entries stay right.
      if (e.valueOverride) field = u32(*e.valueOverride);
      append(table, field);
    }
    // A next-IFD offset of zero ends the chain; further IFDs are reached only through entries that
    // hold their offsets.
    append(table, u32(0));
    append(bytes_, table);
    append(bytes_, data);
    return at;
  }
  // Here `at` is an index into the buffer, not a file offset: the base is not subtracted. The
  // bytes must already exist.
  void patch32(size_t at, uint32_t v) {
    const Bytes b = u32(v);
    std::copy(b.begin(), b.end(), bytes_.begin() + ptrdiff_t(at));
  }
  // The target must not lie before the current end: resize would then cut off what has been
  // written.
  void padTo(uint32_t fileOffset) { bytes_.resize(fileOffset - base_, 0); }
  void append(const Bytes& b) { append(bytes_, b); }
  uint32_t offset() const { return uint32_t(base_ + bytes_.size()); }
  Bytes& bytes() { return bytes_; }

 private:
  static void append(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }
  void align() {
    if (bytes_.size() % 2) bytes_.push_back(0);
  }
  bool little_;
  uint32_t base_;
  Bytes bytes_;
};

std::vector<int> iota(int n, int from) {
  std::vector<int> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), from);
  return v;
}
// The result can be compared directly with an optional list, because an empty optional is unequal
// to any vector. Such checks need no has_value() first.
std::vector<int32_t> ints(const std::vector<int>& v) { return {v.begin(), v.end()}; }

class SonyRAWMetadataTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    // Tests within one process run in turn and reuse the name after TearDown has removed the
    // directory.
    dir_ = fs::temp_directory_path() / ("kv-sony-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const Bytes& b, const std::string& name = "test.arw") {
    const fs::path p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when its path is returned. An existing file of that name is overwritten.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return p.string();
  }
  std::optional<Corrections> read(const Bytes& b) { return SonyRAWMetadata::read(write(b)); }

  // A file whose IFD0 has a raw SubIFD with the given entries (besides its size).
  Bytes arw(bool little, std::vector<Entry> rawEntries, std::vector<Entry> ifd0Extra = {}) {
    TiffBytes t(little);
    t.header();
    // The size entries (256 is the width, 257 the height) make the SubIFD plausible to the reader,
    // which passes over one without a size.
    rawEntries.insert(rawEntries.begin(), {t.longEntry(256, 6048), t.longEntry(257, 4024)});
    const uint32_t raw = t.ifd(rawEntries);
    ifd0Extra.insert(ifd0Extra.begin(), t.longEntry(330, raw));
    // The argument is evaluated first, so IFD0 is already in the buffer when its offset goes into
    // bytes 4 to 7 of the header.
    t.patch32(4, t.ifd(ifd0Extra));
    return t.bytes();
  }

  fs::path dir_;
};

TEST_F(SonyRAWMetadataTest, ReadsTheListsOfTheRawSubIFDInBothByteOrders) {
  for (const bool little : {true, false}) {
    TiffBytes t(little);
    const Bytes b = arw(little, {t.list(0x7032, iota(16, -8)), t.list(0x7035, iota(32, 100), SHORT),
                                 t.list(0x7037, iota(16, 0))});
    const auto c = read(b);
    ASSERT_TRUE(c.has_value()) << little;
    EXPECT_EQ(c->vignetting, ints(iota(16, -8)));
    EXPECT_EQ(c->chromaticAberration, ints(iota(32, 100)));
    EXPECT_EQ(c->distortion, ints(iota(16, 0)));
  }
}

TEST_F(SonyRAWMetadataTest, SignedAndUnsignedElements) {
  TiffBytes t(true);
  const std::vector<int> v{-1, -32768, 32767, 5};
  // The same bytes are stored under both types: 0xFFFF must come back as -1 from the SSHORT list
  // and as 65535 from the SHORT list, and 0x8000 as -32768 and 32768.
  const auto c = read(arw(true, {t.list(0x7032, v, SSHORT), t.list(0x7037, v, SHORT)}));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->vignetting, (std::vector<int32_t>{-1, -32768, 32767, 5}));
  EXPECT_EQ(c->distortion, (std::vector<int32_t>{65535, 32768, 32767, 5}));
  EXPECT_FALSE(c->chromaticAberration.has_value());
}

TEST_F(SonyRAWMetadataTest, MalformedListsAreAbsent) {
  TiffBytes t(true);
  Entry wrongLength = t.list(0x7032, iota(16, 0));
  wrongLength.data = t.shorts([] { auto v = iota(17, 0); v[0] = 15; return v; }());  // says 15, holds 16
  Entry negativeLength = t.list(0x7032, iota(16, 0));
  negativeLength.data = t.shorts([] { auto v = iota(17, 0); v[0] = -16; return v; }());
  // As a list this is consistent, with length 2 and two values behind it, so the type alone makes
  // it unacceptable.
  Entry asLong{0x7032, LONG, 3, t.longs({2, 1, 1}), {}};
  Entry tooLong = t.list(0x7032, iota(513, 0));   // 514 elements
  // One element holding 0 is a length that matches its values, yet a list without values counts as
  // absent.
  Entry single{0x7032, SSHORT, 1, t.shorts({0}), {}};
  Entry pastEnd = t.list(0x7032, iota(16, 0));
  pastEnd.valueOverride = 0x7FFFFFF0;
  // At two bytes each, this many elements come to 0x1FFFFFFFE bytes, which does not fit in 32
  // bits. The three stored elements take 6 bytes, so the field holds an offset and not the values.
  Entry hugeCount{0x7032, SSHORT, 0xFFFFFFFF, t.shorts(iota(3, 0)), {}};
  // Each bad entry stands before a good list in the same IFD. The good one must still be read, so
  // a malformed entry costs only its own list.
  for (const Entry& bad : {wrongLength, negativeLength, asLong, tooLong, single, pastEnd, hugeCount}) {
    const auto c = read(arw(true, {bad, t.list(0x7037, iota(16, 0))}));
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE(c->vignetting.has_value()) << bad.type << " " << bad.count;
    EXPECT_EQ(c->distortion, ints(iota(16, 0)));
  }
  // The longest list there may be: 512 values.
  const auto c = read(arw(true, {t.list(0x7032, iota(512, 0))}));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->vignetting->size(), 512u);
}

TEST_F(SonyRAWMetadataTest, UnreadableIFD0GivesNothing) {
  TiffBytes t(true);
  const std::vector<Entry> lists{t.list(0x7032, iota(16, 0))};
  {  // a repeated tag makes IFD0 unreadable as a whole
    // arw puts tag 330 in front of these entries, so the tags of IFD0 are not in ascending order
    // in either case. The second expectation shows that this order is accepted and that only the
    // repetition is refused.
    EXPECT_FALSE(read(arw(true, lists, {t.longEntry(256, 1), t.longEntry(256, 2)})).has_value());
    EXPECT_TRUE(read(arw(true, lists, {t.longEntry(256, 1)})).has_value());
  }
  {  // 4097 entries
    TiffBytes big(true);
    big.header();
    std::vector<Entry> many;
    // The tags run from 1000 to 5096 without repeating, so the rule on repeated tags plays no part
    // here.
    for (int i = 0; i < 4097; ++i) many.push_back(big.shortEntry(uint16_t(1000 + i), 1));
    big.patch32(4, big.ifd(many));
    EXPECT_FALSE(read(big.bytes()).has_value());
  }
  {  // IFD0 at offset 4, and IFD0 beyond the end of the file
    Bytes b = arw(true, lists);
    // Offset 4 would put IFD0 inside the 8-byte header, on top of its own offset field. The second
    // set of bytes spells 0x7FFFFFF0 in little-endian order.
    b[4] = 4, b[5] = b[6] = b[7] = 0;
    EXPECT_FALSE(read(b).has_value());
    b[4] = 0xF0, b[5] = 0xFF, b[6] = 0xFF, b[7] = 0x7F;
    EXPECT_FALSE(read(b).has_value());
  }
  {  // an entry count that reaches past the end of the file
    Bytes b = arw(true, lists);
    // Two bytes of the offset are enough because the file is only 102 bytes long. The 4096 entries
    // claimed below would need a table of 49152 bytes.
    const uint32_t ifd0 = uint32_t(b[4] | b[5] << 8);
    b[ifd0] = 0x00, b[ifd0 + 1] = 0x10;  // 4096 entries
    EXPECT_FALSE(read(b).has_value());
  }
}

TEST_F(SonyRAWMetadataTest, NotATiffFile) {
  // A TIFF header takes 8 bytes, so this one ends within the IFD0 offset. The later cases have a
  // full header's length but the wrong signature or, in the last of them, 43 in place of 42.
  EXPECT_FALSE(read({'I', 'I', 42, 0, 8, 0, 0}).has_value());  // 7 bytes
  EXPECT_FALSE(read({}).has_value());
  EXPECT_FALSE(read({0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1}).has_value());
  EXPECT_FALSE(read({'I', 'I', 43, 0, 8, 0, 0, 0, 1, 0}).has_value());
  EXPECT_FALSE(SonyRAWMetadata::read((dir_ / "missing.arw").string()).has_value());
  EXPECT_FALSE(SonyRAWMetadata::read(dir_.string()).has_value());
  const std::string fifo = (dir_ / "fifo.arw").string();
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that just
  // opened the path would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(SonyRAWMetadata::read(fifo).has_value());  // returns at once, no writer needed
}

TEST_F(SonyRAWMetadataTest, TheFirstPlausibleSubIFDWins) {
  TiffBytes t(true);
  t.header();
  // The small image has a valid size but no lists. It comes first, so the search ends there and
  // the lists of the larger one behind it are not used.
  const uint32_t thumb = t.ifd({t.shortEntry(256, 160), t.shortEntry(257, 120)});
  const uint32_t raw = t.ifd({t.shortEntry(256, 6048), t.shortEntry(257, 4024), t.list(0x7032, iota(16, 0))});
  t.patch32(4, t.ifd({{330, LONG, 2, t.longs({thumb, raw}), {}}}));
  EXPECT_FALSE(read(t.bytes()).has_value());

  // Implausible SubIFDs (no size, zero offset, too large) are passed over.
  TiffBytes u(true);
  u.header();
  const uint32_t none = u.ifd({u.shortEntry(300, 1)});
  // This one has only 700,000 pixels, so its long side must rule it out. The next has shorter
  // sides but 3.6 billion pixels.
  const uint32_t wide = u.ifd({u.longEntry(256, 70000), u.longEntry(257, 10)});
  const uint32_t huge = u.ifd({u.longEntry(256, 60000), u.longEntry(257, 60000)});
  const uint32_t good = u.ifd({u.shortEntry(256, 6048), u.shortEntry(257, 4024), u.list(0x7032, iota(16, 3))});
  u.patch32(4, u.ifd({{330, LONG, 5, u.longs({0, none, wide, huge, good}), {}}}));
  const auto c = read(u.bytes());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->vignetting, ints(iota(16, 3)));

  // More than 16 SubIFD offsets is not a list to trust.
  TiffBytes v(true);
  v.header();
  const uint32_t raw17 = v.ifd({v.shortEntry(256, 6048), v.shortEntry(257, 4024), v.list(0x7032, iota(16, 3))});
  // All 17 offsets point to the same good SubIFD, so nothing but their number can cause the
  // refusal.
  v.patch32(4, v.ifd({{330, LONG, 17, v.longs(std::vector<uint32_t>(17, raw17)), {}}}));
  EXPECT_FALSE(read(v.bytes()).has_value());
}

// A file with a raw SubIFD and an SR2 private block enciphered with `key` at file offset 4096.
struct SR2File {
  bool little = true;
  std::vector<int> rawTags;                  // which of 0x7032/0x7035/0x7037 the raw SubIFD has
  std::vector<uint16_t> privateTags;         // which of 0x797D/0x7980/0x7982 the block has
  uint32_t key = 0x5EC7E7A1;
  std::optional<uint32_t> lengthOverride, offsetOverride;
  bool privateAsBytes = false;               // SR2Private as 4 BYTEs instead of a LONG
  uint32_t cipherKey() const { return key; }
};

Bytes makeSR2File(const SR2File& f) {
  constexpr uint32_t kBlockAt = 4096;
  // The block has no TIFF header: its IFD starts at its first byte, and the base makes the value
  // offsets count from the start of the file.
  TiffBytes block(f.little, kBlockAt);
  std::vector<Entry> priv;
  // The values start at the tag number, while those of the raw SubIFD below start at 7, so a test
  // can tell from the values which source a list came from.
  for (const uint16_t tag : f.privateTags) priv.push_back(block.list(tag, iota(tag == 0x7980 ? 32 : 16, tag)));
  block.ifd(priv);
  Bytes enciphered = block.bytes();
  // The cipher is its own inverse, so deciphering the plain block enciphers it.
  SonyRAWMetadata::decipherSR2(enciphered, f.key);

  TiffBytes t(f.little);
  t.header();
  std::vector<Entry> raw{t.longEntry(256, 6048), t.longEntry(257, 4024)};
  for (const int tag : f.rawTags) raw.push_back(t.list(uint16_t(tag), iota(tag == 0x7035 ? 32 : 16, 7)));
  const uint32_t rawAt = t.ifd(raw);
  const uint32_t length = f.lengthOverride.value_or(uint32_t(enciphered.size()));
  // Three entries lead to the block: 0x7200 holds its offset, 0x7201 its length and 0x7221 the
  // key. The overrides change only what is stated here; the block itself stays whole and at 4096.
  const uint32_t sub = t.ifd({t.longEntry(0x7200, f.offsetOverride.value_or(kBlockAt)), t.longEntry(0x7201, length),
                              t.longEntry(0x7221, f.key)});
  // Both forms hold the same four bytes in the file's byte order, so the reader has to take the
  // offset from either type.
  const Entry privEntry = f.privateAsBytes ? Entry{50740, BYTE, 4, t.u32(sub), {}} : t.longEntry(50740, sub);
  t.patch32(4, t.ifd({t.longEntry(330, rawAt), privEntry}));
  // Everything before the block must fit in its first 4096 bytes, or this would cut it off.
  t.padTo(kBlockAt);
  t.append(enciphered);
  return t.bytes();
}

TEST_F(SonyRAWMetadataTest, ThePrivateBlockReplacesAllListsWhenTheRawSubIFDLacksOne) {
  for (const bool little : {true, false}) {
    SR2File f;
    f.little = little;
    // The raw SubIFD lacks only 0x7035, but the two sources are not merged: its vignetting and
    // distortion lists are dropped although the block has none to put in their place.
    f.rawTags = {0x7032, 0x7037};
    f.privateTags = {0x7980};
    const auto c = read(makeSR2File(f));
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE(c->vignetting.has_value());
    EXPECT_FALSE(c->distortion.has_value());
    EXPECT_EQ(c->chromaticAberration, ints(iota(32, 0x7980)));
  }
  SR2File all;
  all.privateTags = {0x797D, 0x7980, 0x7982};
  all.privateAsBytes = true;
  const auto c = read(makeSR2File(all));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->vignetting, ints(iota(16, 0x797D)));
  EXPECT_EQ(c->chromaticAberration, ints(iota(32, 0x7980)));
  EXPECT_EQ(c->distortion, ints(iota(16, 0x7982)));
}

TEST_F(SonyRAWMetadataTest, ACompleteRawSubIFDIsNotReplaced) {
  SR2File f;
  f.rawTags = {0x7032, 0x7035, 0x7037};
  f.privateTags = {0x797D, 0x7980, 0x7982};
  const auto c = read(makeSR2File(f));
  ASSERT_TRUE(c.has_value());
  // The values start at 7 and not at 0x797D, so they come from the raw SubIFD although the block
  // offers a full set.
  EXPECT_EQ(c->vignetting, ints(iota(16, 7)));
}

TEST_F(SonyRAWMetadataTest, ABadPrivateBlockIsSkipped) {
  struct Case {
    const char* name;
    std::optional<uint32_t> length, offset;
    uint32_t key;
  };
  const Case cases[] = {{"length 5", 5u, {}, 0x5EC7E7A1},
                        {"length past the end", 100000u, {}, 0x5EC7E7A1},
                        {"offset past the end", {}, 0x7FFFFFFFu, 0x5EC7E7A1},
                        {"wrong key", {}, {}, 0}};
  for (const Case& k : cases) {
    SR2File f;
    f.rawTags = {0x7032, 0x7037};
    f.privateTags = {0x7980};
    f.lengthOverride = k.length;
    f.offsetOverride = k.offset;
    Bytes b = makeSR2File(f);
    if (k.key == 0) {  // decipher with another key than the one stored
      SR2File g = f;
      g.key = 0x11111111;
      Bytes other = makeSR2File(g);
      // Both files have the same layout, so the swap leaves everything as it was except that the
      // block is now enciphered with a key other than the stored one.
      std::copy(other.begin() + 4096, other.end(), b.begin() + 4096);
    }
    const auto c = read(b);
    ASSERT_TRUE(c.has_value()) << k.name;
    // When the block can't be used, the incomplete lists of the raw SubIFD are kept: the
    // replacement happens only with a block that could be read.
    EXPECT_EQ(c->vignetting, ints(iota(16, 7))) << k.name;
    EXPECT_FALSE(c->chromaticAberration.has_value()) << k.name;
  }
}

TEST_F(SonyRAWMetadataTest, EntriesOfThePrivateBlockPointingOutsideItAreAbsent) {
  constexpr uint32_t kBlockAt = 4096;
  TiffBytes block(true, kBlockAt);
  Entry before = block.list(0x797D, iota(16, 0));
  // Offset 8 exists in the file, so a check against the file's size alone would let it through;
  // values must lie within the block.
  before.valueOverride = 8;  // a file offset before the block
  Entry after = block.list(0x7982, iota(16, 0));
  after.valueOverride = kBlockAt + 40;  // runs past the block's end
  block.ifd({before, block.list(0x7980, iota(32, 1)), after});
  Bytes enciphered = block.bytes();
  SonyRAWMetadata::decipherSR2(enciphered, 77);

  TiffBytes t(true);
  t.header();
  const uint32_t sub = t.ifd({t.longEntry(0x7200, kBlockAt), t.longEntry(0x7201, uint32_t(enciphered.size())),
                              t.longEntry(0x7221, 77)});
  // IFD0 has no SubIFD entry here, so the block must be found without a raw SubIFD.
  t.patch32(4, t.ifd({t.longEntry(50740, sub)}));
  t.padTo(kBlockAt);
  t.append(enciphered);
  const auto c = read(t.bytes());
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->vignetting.has_value());
  EXPECT_FALSE(c->distortion.has_value());
  EXPECT_EQ(c->chromaticAberration, ints(iota(32, 1)));
}

TEST_F(SonyRAWMetadataTest, EveryTruncationAndEveryFlippedByteIsSafe) {
  SR2File f;
  f.rawTags = {0x7032, 0x7037};
  f.privateTags = {0x797D, 0x7980, 0x7982};
  const Bytes whole = makeSR2File(f);
  ASSERT_TRUE(read(whole).has_value());
  const std::string path = (dir_ / "cut.arw").string();
  // The headers and tables end at byte 202, within the part that is cut at every length. Zero
  // padding follows up to the block at 4096, so larger steps do there; one of them, 4189, still
  // cuts through the block.
  for (size_t n = 0; n < whole.size(); n += (n < 600 ? 1 : 97)) {
    write(Bytes(whole.begin(), whole.begin() + ptrdiff_t(n)), "cut.arw");
    (void)SonyRAWMetadata::read(path);
  }
  // Flip each header and table byte in turn to an extreme value.
  for (size_t i = 0; i < 600 && i < whole.size(); ++i)
    for (const uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x80)}) {
      Bytes b = whole;
      b[i] = v;
      write(b, "cut.arw");
      (void)SonyRAWMetadata::read(path);
    }
}

// Expected bytes computed once with an independent implementation of the published SR2 scheme.
TEST(SonyDecipherSR2, KnownAnswer) {
  Bytes block(0x66);
  std::iota(block.begin(), block.end(), uint8_t(0));
  SonyRAWMetadata::decipherSR2(block, 0x12345678);
  const Bytes want{
      0x14, 0xc4, 0xeb, 0xb8, 0xa6, 0x37, 0xda, 0x7a, 0x99, 0x30, 0x83, 0x45, 0xac, 0xff, 0xc6, 0xa0, 0x1b,
      0xe9, 0xd3, 0xf9, 0x11, 0x95, 0x3f, 0xb2, 0x2d, 0x9b, 0x8b, 0x52, 0x56, 0xf8, 0xdc, 0x0b, 0x5c, 0xd5,
      0x83, 0x65, 0xba, 0xee, 0xf1, 0x45, 0xba, 0xc5, 0x4a, 0x34, 0x84, 0x71, 0x04, 0xc2, 0xec, 0x00, 0xb0,
      0x81, 0x59, 0x1a, 0xcd, 0x29, 0xa5, 0x82, 0xff, 0x60, 0xb6, 0xda, 0x9d, 0xd9, 0xc3, 0x55, 0xcd, 0x90,
      0x8b, 0xd5, 0xf7, 0xb7, 0x75, 0x17, 0xdf, 0x5b, 0xc6, 0xa3, 0x6a, 0x62, 0x2c, 0xc5, 0x67, 0xd5, 0xde,
      0xa8, 0x7d, 0xed, 0xdb, 0xcc, 0x1b, 0x77, 0x5c, 0x7b, 0x41, 0x70, 0x9e, 0x63, 0x8b, 0x36, 0x64, 0x65};
  EXPECT_EQ(block, want);  // the last two bytes (not a whole word) are untouched

  // Past the 127-word ring the keystream keeps feeding itself.
  Bytes zeros(600, 0);
  // Zeros combined with the keystream leave the keystream itself, so these bytes can be compared
  // directly. The ring covers 127 words, or 508 bytes, and offset 512 is word 128, past its end.
  SonyRAWMetadata::decipherSR2(zeros, 0xDEADBEEF);
  EXPECT_EQ(Bytes(zeros.begin(), zeros.begin() + 8), (Bytes{0x85, 0x42, 0xf1, 0x2e, 0xdd, 0x5e, 0x86, 0x66}));
  EXPECT_EQ(Bytes(zeros.begin() + 512, zeros.begin() + 520), (Bytes{0x7d, 0xd8, 0xfb, 0x62, 0x79, 0x95, 0x9e, 0xc3}));
  EXPECT_EQ(Bytes(zeros.begin() + 596, zeros.end()), (Bytes{0xcc, 0x65, 0x74, 0xe8}));
}

TEST(SonyDecipherSR2, IsItsOwnInverseAndLeavesShortBlocks) {
  // The 41 bytes are ten whole words and one byte over, so the round trip also covers a tail that
  // is not a word.
  Bytes b(41);
  std::iota(b.begin(), b.end(), uint8_t(3));
  const Bytes original = b;
  SonyRAWMetadata::decipherSR2(b, 99);
  EXPECT_NE(b, original);
  SonyRAWMetadata::decipherSR2(b, 99);
  EXPECT_EQ(b, original);
  Bytes tiny{1, 2, 3};
  SonyRAWMetadata::decipherSR2(tiny, 99);
  EXPECT_EQ(tiny, (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace kv
