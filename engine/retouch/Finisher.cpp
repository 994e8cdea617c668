#include "engine/retouch/Finisher.hpp"

#include <algorithm>
#include <cmath>

#include "engine/platform/image/Half.hpp"
#include "engine/platform/image/Resample16.hpp"
#include "engine/platform/imageio/BitmapOps.hpp"
#include "engine/platform/imageio/ImageReader.hpp"
#include "engine/protocol/EngineError.hpp"
#include "engine/protocol/PixelHelpers.hpp"

namespace kv::Finisher {
namespace {

std::string sizeText(int64_t w, int64_t h) { return std::to_string(w) + "\u00D7" + std::to_string(h); }

inline uint16_t unit16(float v) {
  return uint16_t(std::clamp(std::isnan(v) ? 0.0f : v, 0.0f, 1.0f) * 65535.0f + 0.5f);
}

// Any bitmap as RGBA16 in its own colour space (sRGB when it has none); floats clamped to 0..1, grey
// spread to R = G = B. An RGBA16 input comes back as it is, without a copy.
std::optional<img::Bitmap> toRGBA16(const img::Bitmap& b) {
  if (b.isEmpty()) return std::nullopt;
  color::ColorSpacePtr space = b.colorSpace ? b.colorSpace : color::srgb();
  if (b.format == img::PixelFormat::RGBA16) {
    img::Bitmap same = b;
    same.colorSpace = space;
    return same;
  }
  auto out = img::Bitmap::allocateUninitialized(b.width, b.height, img::PixelFormat::RGBA16, space);
  if (!out) return std::nullopt;
  const int n = img::channelCount(b.format);
  const img::PixelFormat f = b.format;
  // One loop per sample type, so that the per-pixel work is a load, a scale and a store.
  auto convertRows = [&](auto sample) {
#pragma omp parallel for schedule(static) if (int64_t(b.width) * b.height > 65536)
    for (int y = 0; y < b.height; ++y) {
      uint16_t* d = out->rowAs<uint16_t>(y);
      const uint8_t* row = b.row(y);
      if (n == 4) {
        for (int i = 0; i < 4 * b.width; ++i) d[i] = sample(row, i);
      } else {
        for (int x = 0; x < b.width; ++x) {
          d[4 * x] = d[4 * x + 1] = d[4 * x + 2] = sample(row, x);
          d[4 * x + 3] = 65535;
        }
      }
    }
  };
  if (f == img::PixelFormat::RGBA8 || f == img::PixelFormat::R8)
    convertRows([](const uint8_t* r, int i) { return uint16_t(r[i] * 257); });
  else if (f == img::PixelFormat::R16)
    convertRows([](const uint8_t* r, int i) { return reinterpret_cast<const uint16_t*>(r)[i]; });
  else if (f == img::PixelFormat::RGBAh || f == img::PixelFormat::Rh)
    convertRows([](const uint8_t* r, int i) { return unit16(img::halfToFloat(reinterpret_cast<const uint16_t*>(r)[i])); });
  else
    convertRows([](const uint8_t* r, int i) { return unit16(reinterpret_cast<const float*>(r)[i]); });
  return out;
}

// 16 → 8 bits a channel, rounded, in the same colour space.
std::optional<img::Bitmap> toRGBA8(const img::Bitmap& b) {
  auto out = img::Bitmap::allocateUninitialized(b.width, b.height, img::PixelFormat::RGBA8, b.colorSpace);
  if (!out) return std::nullopt;
#pragma omp parallel for schedule(static) if (int64_t(b.width) * b.height > 65536)
  for (int y = 0; y < b.height; ++y) {
    const uint16_t* s = b.rowAs<uint16_t>(y);
    uint8_t* d = out->row(y);
    for (int i = 0; i < 4 * b.width; ++i) d[i] = uint8_t((uint32_t(s[i]) * 255 + 32767) / 65535);
  }
  return out;
}

// A step's result replaces the image when it gives one that the pipeline can carry on with.
void replaceWith(img::Bitmap& image, const std::optional<img::Bitmap>& result) {
  if (!result || result->width != image.width || result->height != image.height) return;
  img::Bitmap r = *result;
  if (!r.colorSpace) r.colorSpace = image.colorSpace;
  if (auto converted = toRGBA16(r)) image = *converted;
}

// The first image of the file, upright, as RGBA16; the file's mapping is let go on return.
img::Bitmap readSource(const std::string& source) {
  auto src = imageio::ImageSource::open(source);
  std::optional<img::Bitmap> decoded;
  if (src && src->count() >= 1) decoded = src->decode(0);
  if (!decoded) throw EngineError("cannot reopen " + source);
  // The source's own metadata is not carried over, so its orientation goes into the pixels.
  if (auto props = src->properties(0);
      props && props->orientation && *props->orientation >= 2 && *props->orientation <= 8) {
    decoded = imageio::orientBitmap(*decoded, int(*props->orientation));
    if (!decoded) throw EngineError("cannot reopen " + source);
  }
  std::optional<img::Bitmap> image = toRGBA16(*decoded);
  if (!image) throw EngineError("cannot reopen " + source);
  return std::move(*image);
}

}  // namespace

Result finish(const std::string& source, const std::string& destination, const FinishParams& f,
              const std::optional<Local>& local, const std::optional<HoleJob>& holes, bool mono, double quality) {
  img::Bitmap image = readSource(source);
  if (local && local->adjuster) {
    const MaskGeometry g{local->srcW, local->srcH, local->angle, local->crop, double(image.width), double(image.height)};
    replaceWith(image, local->adjuster->apply(image, local->masks, g, std::nullopt, true));
  }
  if (holes) replaceWith(image, HoleJob::apply(image, *holes, true));
  if (mono) {
    auto grey = monochromeImage(image);
    if (!grey) throw EngineError("黑白轉換做不出來");
    replaceWith(image, grey);
  }

  const int64_t W = image.width, H = image.height;
  double factor = 1;
  if (f.longEdge && *f.longEdge > 0) factor = *f.longEdge / double(std::max(W, H));
  else if (f.megapixels && *f.megapixels > 0) factor = std::sqrt(*f.megapixels * 1000000.0 / (double(W) * double(H)));
  int64_t w = W, h = H;
  if (factor < 1) {
    w = int64_t(std::floor(factor * double(W)));
    h = int64_t(std::floor(factor * double(H)));
  }
  if (w < 1 || h < 1) throw EngineError("cannot allocate " + sizeText(w, h));
  if (factor < 1) {
    auto target = img::Bitmap::allocateUninitialized(int(w), int(h), img::PixelFormat::RGBA16, image.colorSpace);
    if (!target) throw EngineError("cannot allocate " + sizeText(w, h));
    const int code = img::scaleRGBA16(image, *target);
    if (code == -2) throw EngineError("cannot allocate " + sizeText(W, H));
    if (code != 0) throw EngineError("resize failed (" + std::to_string(code) + ")");
    image = std::move(*target);
  }
  if (f.sharpen) sharpen(image, *f.sharpen, f.sharpenAmount);
  if (f.watermark) drawWatermark(image, *f.watermark, int(w), int(h));
  // JPEG holds 8 bits whatever is asked: reducing once here, the same way the encoder would, spares
  // each encode of the size search its own reduction (a fifth of the search's time at 24 MP).
  const bool jpeg = imageio::typeForPath(destination) == imageio::ImageType::jpeg;
  if ((f.bitDepth && *f.bitDepth == 8) || jpeg) {
    if (auto eight = toRGBA8(image)) image = std::move(*eight);
  }
  return write(image, destination, f, w, h, quality);
}

}  // namespace kv::Finisher
