/*
 * Opens images from paths or memory and answers for their properties, pixels and thumbnails. The
 * ways of opening meet in fromData, which sets the type from the leading bytes and asks exiv2 only
 * when those are unknown. Properties join the codec's pixel facts with metadata, and image 0's are
 * parsed once and shared by copies of the source. Thumbnails start from a stored preview or a
 * decode, then are shrunk and finally turned.
 */
#include "engine/platform/imageio/ImageReader.hpp"

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <mutex>
#include <cmath>

#include "engine/platform/imageio/BitmapOps.hpp"
#include "engine/platform/imageio/Codec.hpp"
#include "engine/platform/imageio/Metadata.hpp"
#include "engine/platform/imageio/QuickOrientation.hpp"

namespace kv::imageio {
namespace {

// An exception counts as not knowing the bytes, so damaged input cannot throw out of fromData.
bool exiv2Knows(const FileData& d) {
  detail::initExiv2();
  try {
    return Exiv2::ImageFactory::getType(d.data(), long(d.size())) != Exiv2::ImageType::none;
  } catch (...) {
    return false;
  }
}

// JPEG and PNG hold a single image here, so an index other than 0 fails before their codec is
// asked. A source of type none fails as well, which leaves parseProperties with metadata alone.
bool codecInfo(ImageType t, const FileData& d, int index, detail::CodecInfo& info) {
  switch (t) {
    case ImageType::jpeg: return index == 0 && detail::jpegInfo(d.data(), d.size(), info);
    case ImageType::png: return index == 0 && detail::pngInfo(d.data(), d.size(), info);
    case ImageType::tiff: return detail::tiffInfo(d.data(), d.size(), index, info);
    case ImageType::none: break;
  }
  return false;
}

// Longer side brought to at most `max` (rounded up to a whole number), keeping the aspect.
void fitWithin(int w, int h, double max, int& ow, int& oh) {
  ow = w;
  oh = h;
  // Written as a negation so that NaN fails too; such a limit, one below 1 or an infinite one
  // leaves the size as it is.
  if (!(max >= 1) || !std::isfinite(max)) return;
  // The cap at 1e9 keeps the conversion to int in range.
  const int limit = int(std::min(std::ceil(max), 1e9));
  if (std::max(w, h) <= limit) return;
  // 6000 x 4000 with max 1000.5 gives limit 1001 and a height of 667. The short side stays at
  // least 1: 5000 x 2 at 100 would otherwise round to no rows.
  const double s = double(limit) / std::max(w, h);
  if (w >= h) {
    ow = limit;
    oh = std::max(1, int(std::lround(h * s)));
  } else {
    oh = limit;
    ow = std::max(1, int(std::lround(w * s)));
  }
}

}  // namespace

// Held through a shared pointer because a once_flag can be neither copied nor moved, while sources
// are passed about by value.
struct ImageSource::FirstProperties {
  std::once_flag once;
  std::optional<ImageProperties> value;
};

ImageSource::ImageSource(std::shared_ptr<const FileData> d, ImageType t)
    : data_(std::move(d)), type_(t), first_(std::make_shared<FirstProperties>()) {}

std::optional<ImageSource> ImageSource::open(const std::string& path) {
  return fromData(FileData::read(path));
}

std::optional<ImageSource> ImageSource::openForProperties(const std::string& path) {
  // Nothing comes back for small files or those not laid out as TIFF, so these are read whole by
  // open.
  if (auto structure = FileData::readStructure(path)) return fromData(std::move(structure));
  return open(path);
}

std::optional<ImageSource> ImageSource::fromData(std::shared_ptr<const FileData> data) {
  if (!data || data->size() == 0) return std::nullopt;
  ImageType t = sniffType(data->data(), data->size());
  if (t == ImageType::none && !exiv2Knows(*data)) return std::nullopt;
  return ImageSource(std::move(data), t);
}

std::optional<ImageSource> ImageSource::fromMemory(const uint8_t* data, size_t size) {
  return fromData(FileData::copy(data, size));
}

int ImageSource::count() const {
  if (type_ == ImageType::tiff) return detail::tiffCount(data_->data(), data_->size());
  return 1;
}

std::optional<ImageProperties> ImageSource::properties(int index) const {
  if (index != 0) return parseProperties(index);
  // Threads asking together wait for one parse. An empty result is kept like any other, so a file
  // without properties is not parsed again.
  std::call_once(first_->once, [&] { first_->value = parseProperties(0); });
  return first_->value;
}

std::optional<ImageProperties> ImageSource::parseProperties(int index) const {
  ImageProperties p;
  detail::CodecInfo info;
  const bool pixels = codecInfo(type_, *data_, index, info);
  // A first directory libtiff refuses (a camera RAW's own layout) still has its tags: exiv2
  // reads the same ones below, as for the files it alone understands.
  if (!pixels && index != 0) return std::nullopt;
  if (pixels) {
    p.pixelWidth = info.width;
    p.pixelHeight = info.height;
    p.depth = info.bits();
    p.isFloat = info.isFloat();
    p.hasAlpha = info.channels == 2 || info.channels == 4;
    p.colorModel = info.channels <= 2 ? ColorModel::gray : ColorModel::rgb;
    if (!info.icc.empty()) p.profileName = detail::iccDescription(info.icc);
    p.dpiWidth = info.dpiX;
    p.dpiHeight = info.dpiY;
    if (info.orientation) p.orientation = *info.orientation;
  }
  if (index == 0) {
    detail::readMetadata(data_->data(), data_->size(), p);
    if (!pixels) {
      if (!p.exif && !p.tiff && !p.orientation) return std::nullopt;
      // No codec gave a size, so the one recorded in EXIF stands in; both sides must be present
      // and not zero.
      if (p.exif && p.exif->pixelXDimension && p.exif->pixelYDimension) {
        p.pixelWidth = *p.exif->pixelXDimension;
        p.pixelHeight = *p.exif->pixelYDimension;
      }
    }
    // Used only when the codec reported no resolution. A missing unit counts as 2, inches; 3 is
    // centimetres, so 118.11 becomes about 300 dpi. Other units give no factor, and the fields
    // stay empty.
    if (!p.dpiWidth && p.tiff && p.tiff->xResolution && p.tiff->yResolution) {
      int unit = p.tiff->resolutionUnit.value_or(2);
      double k = unit == 3 ? 2.54 : unit == 2 ? 1.0 : 0.0;
      if (k > 0) {
        p.dpiWidth = *p.tiff->xResolution * k;
        p.dpiHeight = *p.tiff->yResolution * k;
      }
    }
  }
  return p;
}

std::optional<img::Bitmap> ImageSource::decode(int index) const {
  switch (type_) {
    case ImageType::jpeg:
      if (index != 0) return std::nullopt;
      return detail::jpegDecode(data_->data(), data_->size(), 1);
    case ImageType::png:
      if (index != 0) return std::nullopt;
      return detail::pngDecode(data_->data(), data_->size());
    case ImageType::tiff: return detail::tiffDecode(data_->data(), data_->size(), index);
    case ImageType::none: break;
  }
  return std::nullopt;
}

std::optional<img::Bitmap> ImageSource::thumbnail(int index, const ThumbnailOptions& o,
                                                   std::optional<img::Bitmap>* fullScale) const {
  std::optional<img::Bitmap> b;
  // Set when b is the full-size decode, the only kind that may be handed back through fullScale.
  bool whole = false;
  detail::DecodeReduction reduce;
  // A stored preview that fails to decode leaves b empty, and is then treated like a missing one.
  if (!o.createFromImageAlways && index == 0) {
    if (auto stored = detail::exifThumbnail(data_->data(), data_->size()))
      b = detail::jpegDecode(stored->data(), stored->size(), 1);
  }
  if (!b && (o.createFromImageAlways || o.createFromImageIfAbsent)) {
    if (type_ == ImageType::jpeg && index == 0 && o.maxPixelSize) {
      // libjpeg's reduced decode does most of the shrinking for free.
      detail::CodecInfo info;
      if (!detail::jpegInfo(data_->data(), data_->size(), info)) return std::nullopt;
      int tw, th;
      fitWithin(info.width, info.height, *o.maxPixelSize, tw, th);
      int denom = 1;
      // Takes the strongest reduction that still covers the target, so the later step only has to
      // shrink. For 6000 x 4000 to 1000 x 667, 8 gives 750 x 500, too small; 4 gives 1500 x 1000
      // and is chosen.
      for (int d : {8, 4, 2})
        if ((info.width + d - 1) / d >= tw && (info.height + d - 1) / d >= th) {
          denom = d;
          break;
        }
      // The decoder shrinks its rows as it writes them where it can.
      const int ow = (info.width + denom - 1) / denom, oh = (info.height + denom - 1) / denom;
      fitWithin(ow, oh, *o.maxPixelSize, reduce.width, reduce.height);
      b = detail::jpegDecode(data_->data(), data_->size(), denom, detail::JpegDecodeWay::any,
                             reduce.width != ow || reduce.height != oh ? &reduce : nullptr);
      whole = denom == 1;
    } else {
      detail::CodecInfo info;
      if (type_ == ImageType::tiff && o.maxPixelSize && detail::tiffInfo(data_->data(), data_->size(), index, info)) {
        fitWithin(info.width, info.height, *o.maxPixelSize, reduce.width, reduce.height);
        b = detail::tiffDecode(data_->data(), data_->size(), index, false,
                               reduce.width != info.width || reduce.height != info.height ? &reduce : nullptr);
      } else {
        b = decode(index);
      }
      whole = true;
    }
  }
  if (!b) return std::nullopt;
  // Has to come before the shrinking and turning below, which replace b.
  if (fullScale && whole) *fullScale = *b;  // shares the pixels
  if (o.maxPixelSize) {
    int tw, th;
    fitWithin(b->width, b->height, *o.maxPixelSize, tw, th);
    // The decoder's own shrunken copy is taken only if it has exactly the wanted size; otherwise b
    // is scaled here. The target is worked out from b because a stored preview has its own
    // dimensions.
    if (reduce.result && reduce.result->width == tw && reduce.result->height == th) {
      b = std::move(reduce.result);
    } else if (tw != b->width || th != b->height) {
      b = downscaleBitmap(*b, tw, th);
      if (!b) return std::nullopt;
    }
  }
  if (o.applyOrientation) {
    auto p = properties(0);
    // Orientation 1 is already upright and values outside 1 to 8 are ignored. Turning last keeps
    // the size limit valid, since swapping the sides does not change the longer one.
    if (p && p->orientation && *p->orientation >= 2 && *p->orientation <= 8) b = orientBitmap(*b, int(*p->orientation));
  }
  return b;
}

std::optional<img::Bitmap> decodeJPEG(const uint8_t* data, size_t size) {
  // The check also turns away null data, for which sniffType returns none.
  if (sniffType(data, size) != ImageType::jpeg) return std::nullopt;
  return detail::jpegDecode(data, size, 1);
}

std::optional<ImageProperties> readProperties(const std::string& path) {
  auto s = ImageSource::open(path);
  if (!s) return std::nullopt;
  return s->properties(0);
}

std::optional<int64_t> readOrientation(const std::string& path) {
  const detail::QuickOrientation quick = detail::quickOrientation(path);
  // A known answer is final; otherwise the whole file is read and its properties parsed.
  if (quick.known) return quick.orientation;
  auto p = readProperties(path);
  if (!p) return std::nullopt;
  return p->orientation;
}

}  // namespace kv::imageio
