/*
 * Finds the vignetting, distortion and chromatic aberration lists in a TIFF-structured RAW file.
 * read checks the header and goes from IFD 0 to the raw image's sub-IFD; if a list is lacking
 * there, it tries a private block that is located through tag 50740, deciphered in memory and
 * parsed as another IFD. Reader parses both sources with the byte order from the header, while
 * FileSource bounds reads by the file size and remembers I/O errors. Failures come back as an
 * empty optional.
 */
#include "engine/decode/lens/SonyRAWMetadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>

namespace kv::SonyRAWMetadata {
namespace {

constexpr uint32_t kMaxEntryBytes = 4u << 20;  // 4 MiB: far above any list, far below a hostile count
constexpr uint16_t kMaxIFDEntries = 4096;

enum class ByteOrder { little, big };

enum TIFFType : uint16_t {
  BYTE = 1, ASCII, SHORT, LONG, RATIONAL, SBYTE, UNDEFINED, SSHORT, SLONG, SRATIONAL, FLOAT, DOUBLE
};

uint32_t typeSize(uint16_t type) {
  static constexpr uint32_t kSizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  return type >= 1 && type <= 12 ? kSizes[type] : 0;
}

using IFD = std::map<uint16_t, TIFFEntry>;
using Bytes = std::vector<uint8_t>;

// Testing size first keeps size - 2 from wrapping, and comparing at with it avoids an overflow in
// at + 2.
std::optional<uint16_t> read16(const uint8_t* p, size_t size, size_t at, ByteOrder o) {
  if (size < 2 || at > size - 2) return std::nullopt;
  p += at;
  return o == ByteOrder::little ? uint16_t(p[0] | (p[1] << 8)) : uint16_t((p[0] << 8) | p[1]);
}

std::optional<uint32_t> read32(const uint8_t* p, size_t size, size_t at, ByteOrder o) {
  if (size < 4 || at > size - 4) return std::nullopt;
  p += at;
  if (o == ByteOrder::little)
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The file as a byte source. An I/O error poisons it: every later read fails and the whole read
// gives no result.
class FileSource {
 public:
  static std::optional<FileSource> open(const std::string& path) {
    // Non-blocking open and a regular-file check, so a FIFO or device named like a RAW file cannot hang us.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::nullopt;
    }
    // fdopen takes over the descriptor when it succeeds; when it fails, the descriptor still has
    // to be closed by hand.
    std::unique_ptr<std::FILE, FileCloser> f(::fdopen(fd, "rb"));
    if (!f) {
      ::close(fd);
      return std::nullopt;
    }
    if (fseeko(f.get(), 0, SEEK_END) != 0) return std::nullopt;
    const off_t size = ftello(f.get());
    if (size < 0) return std::nullopt;
    return FileSource(std::move(f), uint64_t(size));
  }

  uint64_t size() const { return size_; }
  bool failed() const { return failed_; }

  // A range outside the file is refused but leaves later reads working; a failed seek or a short
  // read sets failed_. Testing offset first keeps size_ - offset from wrapping.
  std::optional<Bytes> readExactly(uint64_t offset, int64_t n) {
    if (failed_ || n < 0 || offset > size_ || size_ - offset < uint64_t(n)) return std::nullopt;
    Bytes out(static_cast<size_t>(n));
    if (fseeko(file_.get(), off_t(offset), SEEK_SET) != 0 ||
        (n > 0 && std::fread(out.data(), 1, out.size(), file_.get()) != out.size())) {
      failed_ = true;
      return std::nullopt;
    }
    return out;
  }

 private:
  FileSource(std::unique_ptr<std::FILE, FileCloser> f, uint64_t size) : file_(std::move(f)), size_(size) {}
  std::unique_ptr<std::FILE, FileCloser> file_;
  uint64_t size_;
  bool failed_ = false;
};

// The deciphered private block, which starts at file offset `start`.
struct BlockSource {
  // Borrowed, so the bytes must outlive the BlockSource.
  const Bytes& data;
  // Offsets inside the block count from the start of the file: with start 1000, offset 1200 is
  // index 200.
  uint64_t start;
};

class Reader {
 public:
  Reader(FileSource& file, ByteOrder order) : file_(file), order_(order) {}
  FileSource& file() { return file_; }
  ByteOrder order() const { return order_; }

  // Reads the entry count first, then the whole table at once: 10 entries make 2 + 120 + 4 = 126
  // bytes. The last 4 bytes, the link to the next IFD, must be present but are not followed.
  std::optional<IFD> readIFD(uint64_t offset) {
    const auto head = file_.readExactly(offset, 2);
    if (!head) return std::nullopt;
    const auto count = read16(head->data(), head->size(), 0, order_);
    if (!count || *count == 0 || *count > kMaxIFDEntries) return std::nullopt;
    const auto all = file_.readExactly(offset, 2 + 12 * int64_t(*count) + 4);
    if (!all) return std::nullopt;
    return parseIFD(all->data(), all->size(), *count);
  }

  std::optional<IFD> readIFD(const BlockSource& block, uint64_t offset) {
    const Bytes& d = block.data;
    if (offset < block.start || offset - block.start > d.size()) return std::nullopt;
    const size_t at = size_t(offset - block.start);
    const auto count = read16(d.data(), d.size(), at, order_);
    if (!count || *count == 0 || *count > kMaxIFDEntries) return std::nullopt;
    const size_t length = 2 + 12 * size_t(*count) + 4;
    if (length > d.size() - at) return std::nullopt;
    return parseIFD(d.data() + at, length, *count);
  }

  // block: the source the entry came from; null for the file.
  std::optional<Bytes> entryBytes(const TIFFEntry& e, const BlockSource* block) {
    const uint32_t unit = typeSize(e.type);
    if (unit == 0) return std::nullopt;
    // Computed in 64 bits, since a 32-bit count times a unit of up to 8 can exceed 32 bits.
    const uint64_t size = uint64_t(e.count) * unit;
    if (size < 1 || size > kMaxEntryBytes) return std::nullopt;
    // Up to 4 bytes sit in the entry itself; beyond that the field holds an offset. A list of 17
    // shorts takes 34 bytes, so it is stored elsewhere.
    if (size <= 4) return Bytes(e.valueField.begin(), e.valueField.begin() + size);
    const uint64_t offset = *read32(e.valueField.data(), 4, 0, order_);
    if (!block) return file_.readExactly(offset, int64_t(size));
    if (offset < block->start) return std::nullopt;
    const uint64_t at = offset - block->start;
    if (at > block->data.size() || size > block->data.size() - at) return std::nullopt;
    return Bytes(block->data.begin() + ptrdiff_t(at), block->data.begin() + ptrdiff_t(at + size));
  }

  // Signed types come back as their unsigned bit pattern: an SSHORT of -1 gives 65535.
  std::optional<uint32_t> scalar(const TIFFEntry& e, const BlockSource* block) {
    const auto bytes = entryBytes(e, block);
    if (!bytes || bytes->empty()) return std::nullopt;
    const uint8_t* p = bytes->data();
    const size_t n = bytes->size();
    switch (e.type) {
      case BYTE:
        // sr2Corrections uses this tag as a file offset stored in four bytes; the general BYTE
        // case would return just the first of them.
        if (e.tag == 50740 && e.count == 4) return read32(p, n, 0, order_);
        return p[0];
      case SBYTE:
        return p[0];
      case SHORT:
      case SSHORT:
        return read16(p, n, 0, order_);
      case LONG:
      case SLONG:
        return read32(p, n, 0, order_);
      case UNDEFINED:
        if (e.count >= 4 && n >= 4) return read32(p, n, 0, order_);
        return p[0];
      default:
        return std::nullopt;
    }
  }

  std::optional<std::vector<uint32_t>> integers(const TIFFEntry& e, uint32_t maximum) {
    if (e.count < 1 || e.count > maximum || (e.type != SHORT && e.type != LONG)) return std::nullopt;
    const auto bytes = entryBytes(e, nullptr);
    if (!bytes) return std::nullopt;
    std::vector<uint32_t> out;
    out.reserve(e.count);
    for (uint32_t i = 0; i < e.count; ++i) {
      const auto v = e.type == SHORT ? std::optional<uint32_t>(read16(bytes->data(), bytes->size(), 2 * size_t(i), order_))
                                     : read32(bytes->data(), bytes->size(), 4 * size_t(i), order_);
      if (!v) return std::nullopt;
      out.push_back(*v);
    }
    return out;
  }

  // The first value states how many follow: 17 values starting with 16 yield the 16 after it, and
  // a mismatch yields nothing. Hence the limit of 513, one for the count and up to 512 values.
  std::optional<std::vector<int32_t>> correctionList(const IFD& ifd, uint16_t tag, const BlockSource* block) {
    const auto it = ifd.find(tag);
    if (it == ifd.end()) return std::nullopt;
    const TIFFEntry& e = it->second;
    if ((e.type != SHORT && e.type != SSHORT) || e.count < 2 || e.count > 513) return std::nullopt;
    const auto bytes = entryBytes(e, block);
    if (!bytes || bytes->size() != 2 * size_t(e.count)) return std::nullopt;
    std::vector<int32_t> values;
    values.reserve(e.count);
    for (uint32_t i = 0; i < e.count; ++i) {
      // The size check above guarantees that this read succeeds. 0xFFF0 becomes -16 as SSHORT but
      // 65520 as SHORT.
      const uint16_t raw = *read16(bytes->data(), bytes->size(), 2 * size_t(i), order_);
      values.push_back(e.type == SSHORT ? int32_t(int16_t(raw)) : int32_t(raw));
    }
    if (values[0] < 1 || values[0] > 512 || uint32_t(values[0]) != e.count - 1) return std::nullopt;
    values.erase(values.begin());
    return values;
  }

 private:
  // Both callers pass exactly 2 + 12 * count + 4 bytes, which is why the reads below can be
  // dereferenced unchecked.
  std::optional<IFD> parseIFD(const uint8_t* p, size_t size, uint16_t count) const {
    IFD ifd;
    for (size_t i = 0; i < count; ++i) {
      const size_t at = 2 + 12 * i;
      TIFFEntry e;
      e.tag = *read16(p, size, at, order_);
      e.type = *read16(p, size, at + 2, order_);
      e.count = *read32(p, size, at + 4, order_);
      for (int k = 0; k < 4; ++k) e.valueField[k] = p[at + 8 + k];
      // A repeated tag leaves no way to tell which entry is meant.
      if (!ifd.emplace(e.tag, e).second) return std::nullopt;
    }
    return ifd;
  }

  FileSource& file_;
  ByteOrder order_;
};

const TIFFEntry* find(const IFD& ifd, uint16_t tag) {
  const auto it = ifd.find(tag);
  return it == ifd.end() ? nullptr : &it->second;
}

// Takes the first sub-IFD listed in tag 330 whose width (256) and height (257) are plausible; zero
// offsets and unreadable IFDs are passed over.
std::optional<IFD> rawSubIFD(Reader& r, const IFD& ifd0) {
  const TIFFEntry* sub = find(ifd0, 330);
  if (!sub) return std::nullopt;
  const auto offsets = r.integers(*sub, 16);
  if (!offsets) return std::nullopt;
  for (const uint32_t offset : *offsets) {
    if (offset == 0) continue;
    const auto ifd = r.readIFD(offset);
    if (!ifd) continue;
    const TIFFEntry* we = find(*ifd, 256);
    const TIFFEntry* he = find(*ifd, 257);
    const uint32_t w = we ? r.scalar(*we, nullptr).value_or(0) : 0;
    const uint32_t h = he ? r.scalar(*he, nullptr).value_or(0) : 0;
    // Dividing avoids overflow in w * h, and h >= 1 is tested before the division. A height of
    // 10000 allows widths up to 50000.
    if (w >= 1 && w <= 65535 && h >= 1 && h <= 65535 && w <= 500000000u / h) return ifd;
  }
  return std::nullopt;
}

// Tag 50740 gives the offset of an IFD whose entries 0x7200, 0x7201 and 0x7221 hold the block's
// offset, length and key.
std::optional<Corrections> sr2Corrections(Reader& r, const IFD& ifd0) {
  const TIFFEntry* priv = find(ifd0, 50740);
  const auto p = priv ? r.scalar(*priv, nullptr) : std::nullopt;
  if (!p || *p == 0) return std::nullopt;
  const auto sub = r.readIFD(*p);
  if (!sub) return std::nullopt;
  const TIFFEntry* oe = find(*sub, 0x7200);
  const TIFFEntry* le = find(*sub, 0x7201);
  const TIFFEntry* ke = find(*sub, 0x7221);
  if (!oe || !le || !ke) return std::nullopt;
  const auto o = r.scalar(*oe, nullptr), l = r.scalar(*le, nullptr), k = r.scalar(*ke, nullptr);
  if (!o || !l || !k) return std::nullopt;
  const uint64_t fileSize = r.file().size();
  if (*o > fileSize || *l < 6 || *l > kMaxEntryBytes || fileSize - *o < *l) return std::nullopt;
  auto block = r.file().readExactly(*o, *l);
  if (!block) return std::nullopt;
  // Has to run before readIFD, which parses these same bytes.
  decipherSR2(*block, *k);

  // source refers to block, so block has to live until the lists have been copied out.
  const BlockSource source{*block, *o};
  const auto ifd = r.readIFD(source, *o);
  if (!ifd) return std::nullopt;
  Corrections c;
  c.vignetting = r.correctionList(*ifd, 0x797D, &source);
  c.chromaticAberration = r.correctionList(*ifd, 0x7980, &source);
  c.distortion = r.correctionList(*ifd, 0x7982, &source);
  if (!c.vignetting && !c.chromaticAberration && !c.distortion) return std::nullopt;
  return c;
}

}  // namespace

// XORs the block in place with a key stream, so a second run with the same key restores it. The
// pad is a 128-word ring seeded from the key, and the arithmetic relies on unsigned wrapping at 32
// bits. Trailing bytes that do not fill a word are left alone: of 10 bytes, 8 are processed.
void decipherSR2(std::span<uint8_t> block, uint32_t key) {
  uint32_t pad[128];
  for (int p = 0; p < 4; ++p) pad[p] = key = key * 48828125u + 1u;
  // Has to precede the loop, which already reads pad[3] for p = 4.
  pad[3] = pad[3] << 1 | (pad[0] ^ pad[2]) >> 31;
  for (int p = 4; p < 127; ++p) pad[p] = (pad[p - 4] ^ pad[p - 2]) << 1 | (pad[p - 3] ^ pad[p - 1]) >> 31;
  const size_t words = block.size() / 4;
  // pad[127] is still unset here. The first round fills it from pad[0] and pad[64], and the next
  // overwrites pad[0] from pad[1] and pad[65].
  uint32_t p = 127;
  for (size_t i = 0; i < words; ++i, ++p) {
    const uint32_t k = pad[p & 127] = pad[(p + 1) & 127] ^ pad[(p + 65) & 127];
    uint8_t* w = block.data() + 4 * i;
    w[0] ^= uint8_t(k >> 24);
    w[1] ^= uint8_t(k >> 16);
    w[2] ^= uint8_t(k >> 8);
    w[3] ^= uint8_t(k);
  }
}

std::optional<Corrections> read(const std::string& path) {
  auto file = FileSource::open(path);
  if (!file) return std::nullopt;
  const auto head = file->readExactly(0, 8);
  if (!head) return std::nullopt;
  ByteOrder order;
  if ((*head)[0] == 'I' && (*head)[1] == 'I') order = ByteOrder::little;
  else if ((*head)[0] == 'M' && (*head)[1] == 'M') order = ByteOrder::big;
  else return std::nullopt;
  if (*read16(head->data(), 8, 2, order) != 42) return std::nullopt;
  const uint32_t ifd0Offset = *read32(head->data(), 8, 4, order);
  if (ifd0Offset < 8) return std::nullopt;

  Reader r(*file, order);
  const auto ifd0 = r.readIFD(ifd0Offset);
  if (!ifd0) return std::nullopt;

  Corrections c;
  const auto raw = rawSubIFD(r, *ifd0);
  if (raw) {
    c.vignetting = r.correctionList(*raw, 0x7032, nullptr);
    c.chromaticAberration = r.correctionList(*raw, 0x7035, nullptr);
    c.distortion = r.correctionList(*raw, 0x7037, nullptr);
  }
  // One missing list is enough to try the private block. If that yields a result, it replaces all
  // three lists, including those already found; if not, the ones found are kept.
  if (!raw || !c.vignetting || !c.chromaticAberration || !c.distortion) {
    if (auto sr2 = sr2Corrections(r, *ifd0)) c = std::move(*sr2);
  }
  // An I/O error at an earlier point, even in the fallback, discards lists that were already read.
  if (file->failed()) return std::nullopt;
  if (!c.vignetting && !c.chromaticAberration && !c.distortion) return std::nullopt;
  return c;
}

}  // namespace kv::SonyRAWMetadata
