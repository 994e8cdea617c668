/*
 * Encodes bitmaps to memory or to files, and row sources to files. Settings are derived first,
 * then an encoder writes into a ByteSink, and a file is committed only after both encoder and sink
 * report success. Row sources go to JPEG and TIFF in bands where they can; otherwise they are
 * gathered into one bitmap and take the ordinary path. makeStrips produces strips of rows in
 * parallel for a callback.
 */
#include "engine/platform/imageio/ImageWriter.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "engine/platform/imageio/AtomicFile.hpp"
#include "engine/platform/imageio/Codec.hpp"
#include "engine/platform/imageio/Metadata.hpp"

namespace kv::imageio {
namespace {

detail::EncodeSettings settingsFor(const img::Bitmap& b, ImageType type, const WriteProperties& p) {
  detail::EncodeSettings s;
  double q = p.quality.value_or(1.0);
  // Clamping would let NaN through, so a quality that is not finite becomes 1.0 first.
  s.quality = std::isfinite(q) ? std::clamp(q, 0.0, 1.0) : 1.0;
  if (b.colorSpace) {
    std::vector<uint8_t> icc = b.colorSpace->iccData();
    // The profile is embedded only if it suits the channels written: one for grey, three for
    // colour.
    if (detail::iccFits(icc, detail::isGreyBitmap(b) ? 1 : 3)) s.icc = std::move(icc);
  }
  auto usable = [](const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0; };
  // Resolution is set as a pair; one unusable value drops both.
  if (usable(p.dpiWidth) && usable(p.dpiHeight)) {
    s.dpiX = p.dpiWidth;
    s.dpiY = p.dpiHeight;
  }
  // TIFF takes the tags directly, while the other formats carry them inside an EXIF block.
  if (type == ImageType::tiff) {
    s.tiff = p.tiff;
  } else if (p.tiff) {
    s.exif = detail::encodeExif(*p.tiff);
  }
  if (p.iptc) s.iptc = detail::encodeIptc(*p.iptc);
  return s;
}

bool encodeTo(const img::Bitmap& b, ImageType type, const detail::EncodeSettings& s, detail::ByteSink& sink) {
  if (b.isEmpty()) return false;
  switch (type) {
    case ImageType::jpeg: return detail::jpegEncode(b, s, sink);
    case ImageType::png: return detail::pngEncode(b, s, sink);
    case ImageType::tiff: return detail::tiffEncode(b, s, sink);
    case ImageType::none: break;
  }
  return false;
}

}  // namespace

namespace detail {

// A bitmap without pixels, so that settingsFor can serve a row source before any row exists.
img::Bitmap sourceHeader(const RowSource& source) {
  img::Bitmap b;
  b.width = source.width;
  b.height = source.height;
  b.format = source.format;
  b.rowBytes = size_t(std::max(source.width, 0)) * img::bytesPerPixel(source.format);
  b.colorSpace = source.colorSpace;
  return b;
}

// The size is checked before allocating. The memory starts uninitialized, so the fill call for row
// 0 must write the whole picture.
std::optional<img::Bitmap> wholeBitmap(const RowSource& source) {
  if (!source.fill || !pixelCountAcceptable(source.width, source.height)) return std::nullopt;
  auto b = img::Bitmap::allocateUninitialized(source.width, source.height, source.format, source.colorSpace);
  if (!b || !source.fill(0, *b)) return std::nullopt;
  return b;
}

std::shared_ptr<uint8_t[]> mappedBuffer(size_t bytes) {
  uint8_t* p = bytes ? img::mapPages(bytes) : nullptr;
  if (!p) return nullptr;
  // The deleter keeps the byte count because unmapping needs it.
  return std::shared_ptr<uint8_t[]>(p, [bytes](uint8_t* q) { img::unmapPages(q, bytes); });
}

bool makeStrips(const RowSource& source, int stripRows,
                const std::function<bool(int strip, const img::Bitmap& band)>& whole) {
  if (!source.fill || stripRows <= 0 || source.height <= 0) return false;
  const int strips = (source.height + stripRows - 1) / stripRows;
  // About eight pieces a core: the last ones to finish are small.
  const int want = (8 * std::max(1, omp_get_max_threads()) + strips - 1) / strips;
  const int pieceRows = std::max(1, (stripRows + std::clamp(want, 1, stripRows) - 1) / std::clamp(want, 1, stripRows));
  const int pieces = (stripRows + pieceRows - 1) / pieceRows;
  const size_t rowBytes = size_t(source.width) * img::bytesPerPixel(source.format);
  struct Strip {
    std::shared_ptr<uint8_t[]> data;
    std::atomic<int> left{0};
  };
  std::vector<Strip> made(static_cast<size_t>(strips));
  // Counts every piece, even those past the end of a short last strip. In that example the last
  // strip has 232 rows, so its piece 15 has nothing to fill but must still be counted down.
  for (Strip& m : made) m.left = pieces;
  // A strip's storage goes back to `spare` when it is done: as many buffers as strips in the making.
  std::mutex allocation;
  std::vector<std::shared_ptr<uint8_t[]>> spare;
  std::atomic<bool> failed{false};
  const auto rowsOf = [&](int strip) { return std::min(stripRows, source.height - strip * stripRows); };
  const auto view = [&](int strip, int from, int rows) {
    img::Bitmap b;
    b.width = source.width;
    b.height = rows;
    b.format = source.format;
    b.rowBytes = rowBytes;
    b.colorSpace = source.colorSpace;
    // Shares ownership of the strip's buffer while pointing at a row inside it, so the memory
    // stays mapped as long as a view exists.
    b.data = std::shared_ptr<uint8_t[]>(made[size_t(strip)].data, made[size_t(strip)].data.get() + size_t(from) * rowBytes);
    return b;
  };
  const long units = long(strips) * pieces;
#pragma omp parallel for schedule(dynamic, 1)
  for (long u = 0; u < units; ++u) {
    // An OpenMP loop cannot be left early, so the remaining units are passed over after a failure.
    if (failed) continue;
    const int strip = int(u / pieces), from = int(u % pieces) * pieceRows;
    const int rows = std::min(pieceRows, rowsOf(strip) - from);
    Strip& m = made[size_t(strip)];
    if (rows > 0) {
      {
        // Pieces of one strip may start on several threads; under the lock the first provides the
        // buffer and the others find it. Buffers have full strip size, so a spare one fits any
        // strip.
        std::lock_guard<std::mutex> lock(allocation);
        if (!m.data && !spare.empty()) {
          m.data = std::move(spare.back());
          spare.pop_back();
        } else if (!m.data) {
          m.data = mappedBuffer(size_t(stripRows) * rowBytes);
        }
      }
      img::Bitmap piece;
      if (m.data) piece = view(strip, from, rows);
      // Called from several threads at once for different rows, so the source's fill must allow
      // that.
      if (!m.data || !source.fill(strip * stripRows + from, piece)) {
        failed = true;
        continue;
      }
    }
    // fetch_sub returns the old value, so exactly one thread sees 1, after the strip's other
    // pieces are done. Units skipped by a failure do not count down, so an incomplete strip never
    // reaches the callback.
    if (m.left.fetch_sub(1) != 1) continue;
    // Strips arrive in the order they finish, possibly several at once. The callback must be done
    // with the rows when it returns, as the buffer is then reused.
    if (!whole(strip, view(strip, 0, rowsOf(strip)))) failed = true;
    std::lock_guard<std::mutex> lock(allocation);
    spare.push_back(std::move(m.data));
  }
  return !failed;
}

}  // namespace detail

std::optional<std::vector<uint8_t>> encodeImage(const img::Bitmap& b, ImageType type, const WriteProperties& p) {
  if (type == ImageType::none) return std::nullopt;
  std::vector<uint8_t> out;
  detail::ByteSink sink(&out);
  if (!encodeTo(b, type, settingsFor(b, type, p), sink) || sink.failed()) return std::nullopt;
  out.resize(size_t(sink.size()));
  return out;
}

WriteResult writeImage(const std::string& path, const img::Bitmap& b, ImageType type, const WriteProperties& p) {
  if (type == ImageType::none) return {WriteStatus::unsupportedType, {}};
  // Encode settings first: a bitmap that cannot be encoded never creates a work file.
  detail::EncodeSettings s = settingsFor(b, type, p);
  std::string error;
  auto file = AtomicFile::create(path, &error);
  if (!file) return {WriteStatus::cannotCreate, error};
  detail::ByteSink sink(file->fd());
  // The sink's state tells a failed write from a picture the encoder refused.
  if (!encodeTo(b, type, s, sink)) return {sink.failed() ? WriteStatus::writeFailed : WriteStatus::encodeFailed, {}};
  if (sink.failed()) return {WriteStatus::writeFailed, {}};
  if (!file->commit(&error)) return {WriteStatus::writeFailed, error};
  return {};
}

WriteResult writeImage(const std::string& path, const RowSource& source, ImageType type, const WriteProperties& p) {
  if (type == ImageType::none) return {WriteStatus::unsupportedType, {}};
  if (!source.fill || !detail::pixelCountAcceptable(source.width, source.height)) return {WriteStatus::encodeFailed, {}};
  // PNG looks at every pixel's alpha before its header, so it takes the whole picture.
  const bool inBands = !source.wholeBands && (type == ImageType::jpeg || type == ImageType::tiff);
  if (inBands) {
    const detail::EncodeSettings s = settingsFor(detail::sourceHeader(source), type, p);
    std::string error;
    auto file = AtomicFile::create(path, &error);
    if (!file) return {WriteStatus::cannotCreate, error};
    detail::ByteSink sink(file->fd());
    if (type == ImageType::jpeg) {
      if (!detail::jpegEncode(source, s, sink))
        return {sink.failed() ? WriteStatus::writeFailed : WriteStatus::encodeFailed, {}};
    } else {
      const detail::StreamResult r = detail::tiffEncodeOpaque(source, s, sink);
      if (r == detail::StreamResult::failed)
        return {sink.failed() ? WriteStatus::writeFailed : WriteStatus::encodeFailed, {}};
      // A picture with transparent pixels keeps its alpha: written again from the whole bitmap (the
      // work file goes with `file`).
      if (r == detail::StreamResult::translucent) file.reset();
    }
    // Empty after a translucent result, which then falls through to the whole-bitmap path below.
    if (file) {
      if (sink.failed()) return {WriteStatus::writeFailed, {}};
      if (!file->commit(&error)) return {WriteStatus::writeFailed, error};
      return {};
    }
  }
  const auto whole = detail::wholeBitmap(source);
  if (!whole) return {WriteStatus::encodeFailed, {}};
  // This overload creates its own work file and derives the settings again from the real bitmap.
  return writeImage(path, *whole, type, p);
}

}  // namespace kv::imageio
