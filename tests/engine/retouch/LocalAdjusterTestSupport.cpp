/*
 * Renders a mask image over a w by h rectangle at the origin and keeps the red float of each RGBA
 * pixel as its value.
 */
#include "LocalAdjusterTestSupport.hpp"

#include "engine/protocol/PixelHelpers.hpp"

namespace kvtest {

std::vector<float> maskValues(const kv::img::Image& image, int w, int h) {
  kv::img::Context ctx({kv::linearProPhotoColorSpace(), std::nullopt, std::nullopt});
  const auto rgba = kv::renderFloatRGBA(image, nullptr, {0, 0, double(w), double(h)}, ctx);
  std::vector<float> out(size_t(w) * h);
  for (size_t i = 0; i < out.size(); ++i) out[i] = rgba[4 * i];
  return out;
}

}  // namespace kvtest
