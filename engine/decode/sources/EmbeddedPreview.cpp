#include "engine/decode/sources/EmbeddedPreview.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "engine/decode/sources/EmbeddedPreviewBytes.hpp"
#include "engine/platform/imageio/ImageReader.hpp"

namespace kv {
namespace embedded {
namespace {

constexpr uint16_t kTagSubIFDs = 330, kTagJpegOffset = 513, kTagJpegLength = 514;

class DirectoryWalk {
 public:
  explicit DirectoryWalk(const ByteView& v) : v_(v) {}

  void walk(uint64_t offset, int depth) {
    if (depth > kMaxDepth || visited_.count(offset) || int(visited_.size()) >= kMaxDirectories) return;
    const auto count = v_.u16(offset);
    if (!count) return;
    visited_.insert(offset);
    const uint32_t n = std::min<uint32_t>(*count, kMaxEntries);
    const uint64_t next = offset + 2 + 12 * uint64_t(n);
    if (!v_.has(next, 4)) return;  // a table running past the end: nothing of it is used

    std::vector<uint32_t> children;
    std::optional<uint32_t> jpegOffset, jpegLength;
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t e = offset + 2 + 12 * uint64_t(i);
      const auto tag = v_.u16(e), type = v_.u16(e + 2);
      const auto cnt = v_.u32(e + 4);
      if (!tag || !type || !cnt) continue;
      if (*tag != kTagSubIFDs && *tag != kTagJpegOffset && *tag != kTagJpegLength) continue;
      const std::vector<uint32_t> values = readValues(e, *type, *cnt);
      if (*tag == kTagSubIFDs) {
        children.insert(children.end(), values.begin(), values.end());
      } else {
        std::optional<uint32_t> first;
        if (!values.empty()) first = values.front();
        (*tag == kTagJpegOffset ? jpegOffset : jpegLength) = first;
      }
    }
    if (jpegOffset && jpegLength && *jpegLength > 4 && uint64_t(*jpegOffset) + *jpegLength <= v_.size())
      candidates.push_back({*jpegOffset, *jpegLength});
    for (uint32_t child : children) walk(child, depth + 1);
    if (const auto nextIFD = v_.u32(next); nextIFD && *nextIFD != 0) walk(*nextIFD, depth + 1);
  }

  std::vector<JpegSpan> candidates;

 private:
  // SHORT and LONG values, 1 to 256 of them, in the entry or at the offset it holds; a value that
  // cannot be read is left out.
  std::vector<uint32_t> readValues(uint64_t entry, uint16_t type, uint32_t count) const {
    std::vector<uint32_t> out;
    if ((type != 3 && type != 4) || count < 1 || count > 256) return out;
    const uint64_t size = type == 3 ? 2 : 4;
    uint64_t at = entry + 8;
    if (count * size > 4) {
      const auto pointer = v_.u32(entry + 8);
      if (!pointer) return out;
      at = *pointer;
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (type == 3) {
        if (const auto s = v_.u16(at + 2 * uint64_t(i))) out.push_back(*s);
      } else if (const auto l = v_.u32(at + 4 * uint64_t(i))) {
        out.push_back(*l);
      }
    }
    return out;
  }

  const ByteView& v_;
  std::unordered_set<uint64_t> visited_;
};

const uint8_t* findStart(const uint8_t* from, const uint8_t* end) {
  while (end - from >= 3) {
    const void* hit = std::memchr(from, 0xFF, size_t(end - from - 2));
    if (!hit) return nullptr;
    const uint8_t* p = static_cast<const uint8_t*>(hit);
    if (p[1] == 0xD8 && p[2] == 0xFF) return p;
    from = p + 1;
  }
  return nullptr;
}

const uint8_t* findEnd(const uint8_t* from, const uint8_t* end) {
  while (end - from >= 2) {
    const void* hit = std::memchr(from, 0xFF, size_t(end - from - 1));
    if (!hit) return nullptr;
    const uint8_t* p = static_cast<const uint8_t*>(hit);
    if (p[1] == 0xD9) return p;
    from = p + 1;
  }
  return nullptr;
}

}  // namespace

std::vector<JpegSpan> directoryJpegCandidates(const uint8_t* data, size_t size) {
  if (size < 16) return {};
  const bool little = data[0] == 'I' && data[1] == 'I', big = data[0] == 'M' && data[1] == 'M';
  if (!little && !big) return {};
  const ByteView v(data, size, big);
  if (v.u16(2) != 42) return {};
  DirectoryWalk w(v);
  w.walk(*v.u32(4), 0);
  return std::move(w.candidates);
}

std::vector<JpegSpan> scannedJpegCandidates(const uint8_t* data, size_t size) {
  std::vector<JpegSpan> out;
  const uint8_t* end = data + size;
  // The first end marker after a start serves every later start before it, so each byte is
  // searched once even in a file made of start patterns.
  const uint8_t* knownEnd = nullptr;
  for (const uint8_t* s = findStart(data, end); s; s = findStart(s + 3, end)) {
    if (!knownEnd || knownEnd < s + 3) knownEnd = findEnd(s + 3, end);
    if (!knownEnd) break;
    const uint64_t length = uint64_t(knownEnd + 2 - s);
    if (length <= kMaxScanSpan) out.push_back({uint64_t(s - data), length});
  }
  return out;
}

std::optional<img::Bitmap> largestJpeg(const imageio::FileData& file, uint64_t areaToBeat) {
  const uint8_t* data = file.data();
  const size_t size = file.size();
  if (!data || size < 16) return std::nullopt;
  std::optional<img::Bitmap> best;
  uint64_t bestArea = areaToBeat;
  // Whether the candidate went to the decoder, and whether it decoded.
  struct Tried {
    bool handed = false, decoded = false;
  };
  const auto consider = [&](const JpegSpan& c, bool affordable) -> Tried {
    const uint8_t* p = data + c.offset;
    if (c.length <= 4 || p[0] != 0xFF || p[1] != 0xD8) return {};
    // The frame header tells the decoded size: only a candidate that could win is decoded.
    const auto frame = jpegFrameSize(p, size_t(c.length));
    if (!frame || frame->area() <= bestArea || !affordable) return {};
    auto b = imageio::decodeJPEG(p, size_t(c.length));
    if (!b || b->isEmpty()) return {true, false};
    const uint64_t area = uint64_t(b->width) * uint64_t(b->height);
    if (area > bestArea) {
      bestArea = area;
      best = std::move(b);
    }
    return {true, true};
  };
  for (const JpegSpan& c : directoryJpegCandidates(data, size)) consider(c, true);
  // Nested starts share one end marker, so their spans overlap: decoding each would read the same
  // bytes again and again (2,000 nested starts in a few hundred KB took minutes). Starts inside a
  // span that decoded are its own parts (its thumbnails), and the bytes the decoder is given a
  // second time stay within a multiple of the file's size; spans beyond the overlap always go.
  uint64_t rereadBudget = 2 * uint64_t(size) + (uint64_t(1) << 20);
  uint64_t decodedEnd = 0, handedEnd = 0;
  for (const JpegSpan& c : scannedJpegCandidates(data, size)) {
    if (c.offset < decodedEnd) continue;
    const uint64_t end = c.offset + c.length;
    const uint64_t again = handedEnd > c.offset ? std::min(end, handedEnd) - c.offset : 0;
    const Tried t = consider(c, again <= rereadBudget);
    if (t.handed) {
      rereadBudget -= again;
      handedEnd = std::max(handedEnd, end);
    }
    if (t.decoded) decodedEnd = end;
  }
  return best;
}

}  // namespace embedded

std::optional<img::Bitmap> largestEmbeddedJPEG(const std::string& path) {
  const auto file = imageio::FileData::read(path);
  if (!file) return std::nullopt;
  return embedded::largestJpeg(*file);
}

std::optional<img::Bitmap> largestEmbeddedPreviewBitmap(const std::string& path) {
  const auto file = imageio::FileData::read(path);
  if (!file) return std::nullopt;
  std::optional<img::Bitmap> best;
  uint64_t bestArea = 0;
  if (auto source = imageio::ImageSource::fromData(file)) {
    imageio::ThumbnailOptions options;
    options.createFromImageAlways = false;
    options.createFromImageIfAbsent = false;
    options.applyOrientation = false;
    options.maxPixelSize = 16384;
    const auto area = [](const std::optional<img::Bitmap>& b) {
      return b && !b->isEmpty() ? uint64_t(b->width) * uint64_t(b->height) : 0;
    };
    const auto offer = [&](std::optional<img::Bitmap> b) {
      const uint64_t a = area(b);
      if (a > bestArea) {
        bestArea = a;
        best = std::move(b);
      }
    };
    offer(source->thumbnail(0, options));
    const int count = source->count();
    for (int i = 1; i < count; ++i) {
      offer(source->thumbnail(i, options));
      offer(source->decode(i));
    }
    if (!best) {
      auto full = source->decode(0);
      if (full && !full->isEmpty()) best = std::move(full);  // counted with area 0
    }
  }
  if (auto jpeg = embedded::largestJpeg(*file, bestArea)) return jpeg;
  return best;
}

std::optional<img::Image> largestEmbeddedPreview(const std::string& path) {
  auto b = largestEmbeddedPreviewBitmap(path);
  if (!b) return std::nullopt;
  return img::Image::fromBitmap(*b);
}

}  // namespace kv
