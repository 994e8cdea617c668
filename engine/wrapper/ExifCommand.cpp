/*
 * Reads exposure time, aperture and ISO from a picture's EXIF data and combines them into one
 * relative exposure; missing data leaves fields empty.
 */
#include "engine/platform/imageio/ImageReader.hpp"
#include "engine/wrapper/Engine.hpp"

namespace kv {

ExifResult Engine::exif(const ExifParams& p) {
  ExifResult r;
  const auto props = imageio::readProperties(p.path);
  if (!props || !props->exif) return r;
  const auto& e = *props->exif;
  r.exposureTime = e.exposureTime;
  r.fNumber = e.fNumber;
  if (!e.isoSpeedRatings.empty()) r.iso = e.isoSpeedRatings.front();
  if (r.exposureTime && *r.exposureTime > 0) {
    const double iso = r.iso && *r.iso > 0 ? *r.iso : 100.0;
    const double f = r.fNumber && *r.fNumber > 0 ? *r.fNumber : 1.0;
    // ISO 200, 1/50 s and f/2 give 200 · 0.02 / 4 = 1.
    r.exposure = iso * *r.exposureTime / (f * f);
  }
  return r;
}

}  // namespace kv
