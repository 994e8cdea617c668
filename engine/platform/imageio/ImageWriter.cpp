#include "engine/platform/imageio/ImageWriter.hpp"

#include <algorithm>
#include <cmath>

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

}  // namespace kv::imageio
