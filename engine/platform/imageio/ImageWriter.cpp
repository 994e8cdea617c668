#include "engine/platform/imageio/ImageWriter.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "engine/platform/imageio/AtomicFile.hpp"
#include "engine/platform/imageio/Codec.hpp"
#include "engine/platform/imageio/Metadata.hpp"

namespace kv::imageio {
namespace {

detail::EncodeSettings settingsFor(const img::Bitmap& b, ImageType type, const WriteProperties& p) {
  detail::EncodeSettings s;
  double q = p.quality.value_or(1.0);
  s.quality = std::isfinite(q) ? std::clamp(q, 0.0, 1.0) : 1.0;
  if (b.colorSpace) {
    std::vector<uint8_t> icc = b.colorSpace->iccData();
    if (detail::iccFits(icc, detail::isGreyBitmap(b) ? 1 : 3)) s.icc = std::move(icc);
  }
  auto usable = [](const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0; };
  if (usable(p.dpiWidth) && usable(p.dpiHeight)) {
    s.dpiX = p.dpiWidth;
    s.dpiY = p.dpiHeight;
  }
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

img::Bitmap sourceHeader(const RowSource& source) {
  img::Bitmap b;
  b.width = source.width;
  b.height = source.height;
  b.format = source.format;
  b.rowBytes = size_t(std::max(source.width, 0)) * img::bytesPerPixel(source.format);
  b.colorSpace = source.colorSpace;
  return b;
}

std::optional<img::Bitmap> wholeBitmap(const RowSource& source) {
  if (!source.fill || !pixelCountAcceptable(source.width, source.height)) return std::nullopt;
  auto b = img::Bitmap::allocateUninitialized(source.width, source.height, source.format, source.colorSpace);
  if (!b || !source.fill(0, *b)) return std::nullopt;
  return b;
}

bool fillBand(const RowSource& source, int first, int count, SourceBand& band) {
  if (!source.fill || count <= 0 || first < 0 || first + count > source.height) return false;
  const size_t rowBytes = size_t(source.width) * img::bytesPerPixel(source.format);
  const size_t bytes = rowBytes * size_t(count);
  if (band.capacity < bytes) {
    band.rows.data.reset(new (std::nothrow) uint8_t[bytes]);
    band.capacity = band.rows.data ? bytes : 0;
    if (!band.rows.data) return false;
  }
  band.rows.width = source.width;
  band.rows.height = count;
  band.rows.format = source.format;
  band.rows.rowBytes = rowBytes;
  band.rows.colorSpace = source.colorSpace;
  return source.fill(first, band.rows);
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
    if (file) {
      if (sink.failed()) return {WriteStatus::writeFailed, {}};
      if (!file->commit(&error)) return {WriteStatus::writeFailed, error};
      return {};
    }
  }
  const auto whole = detail::wholeBitmap(source);
  if (!whole) return {WriteStatus::encodeFailed, {}};
  return writeImage(path, *whole, type, p);
}

}  // namespace kv::imageio
