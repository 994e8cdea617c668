/*
 * Evens out a scan by multiplying it with its gain map. The kernel is compiled once and handed to
 * the application step, which lays the small map over the image's extent and runs the kernel
 * there. A missing kernel, an unusable extent or an empty result all end in the same EngineError,
 * so a caller never gets an uncorrected image back unnoticed.
 */
#include <cmath>
#include <memory>

#include "engine/decode/flatfield/FlatField.hpp"
#include "engine/platform/image/KernelCompiler.hpp"
#include "engine/protocol/EngineError.hpp"

namespace kv::FlatField {
namespace {

// (s.rgb · g.rgb, s.a); `out` may alias the image row, so each pixel is read whole first.
class FlatFieldOp final : public img::ColorKernelOp {
 public:
  void process(const img::ColorSpan& span) const override {
    const float* s = span.in[0];
    const float* g = span.in[1];
    float* out = span.out;
    for (long i = 0; i < span.count; ++i) {
      const float r = s[4 * i] * g[4 * i], gr = s[4 * i + 1] * g[4 * i + 1], b = s[4 * i + 2] * g[4 * i + 2];
      const float a = s[4 * i + 3];
      out[4 * i] = r;
      out[4 * i + 1] = gr;
      out[4 * i + 2] = b;
      out[4 * i + 3] = a;
    }
  }
};

}  // namespace

std::optional<img::ColorKernel> compileKernel() {
  return img::compileColorKernel("kvFlatField", [](const img::KernelArgs& a) -> std::shared_ptr<const img::ColorKernelOp> {
    // process reads both inputs without a check, so any argument list other than exactly two
    // images, scan first and map second, is refused here.
    if (a.size() != 2 || !img::argImage(a, 0) || !img::argImage(a, 1)) return nullptr;
    return std::make_shared<FlatFieldOp>();
  });
}

img::Image applyWithKernel(const std::optional<img::ColorKernel>& kernel, const img::Image& gainImage,
                           const img::Image& image) {
  if (!kernel) throw EngineError(kApplyFailed);
  const img::Rect e = image.extent(), g = gainImage.extent();
  if (image.isEmpty() || gainImage.isEmpty() || e.isInfinite() || g.isInfinite()) throw EngineError(kApplyFailed);
  const double sx = e.width / g.width, sy = e.height / g.height;
  if (!std::isfinite(sx) || !std::isfinite(sy) || !(sx > 0) || !(sy > 0)) throw EngineError(kApplyFailed);

  // Scaling works about the origin, so the map is moved there first and onto the image last.
  // Clamping comes before scaling so that linear sampling at the border repeats edge gains instead
  // of mixing in transparent black. A 96 x 64 map over 6000 x 4000 pixels is scaled by 62.5 both
  // ways.
  const img::Image stretched = gainImage.samplingLinear()
                                   .translated(-g.x, -g.y)
                                   .clampedToExtent()
                                   .transformed(img::Affine::scale(sx, sy))
                                   .translated(e.x, e.y);
  auto out = kernel->apply(e, {image, stretched});
  if (!out || out->isEmpty()) throw EngineError(kApplyFailed);
  return *out;
}

img::Image apply(const img::Image& gainImage, const img::Image& image) {
  static const std::optional<img::ColorKernel> kernel = compileKernel();
  return applyWithKernel(kernel, gainImage, image);
}

}  // namespace kv::FlatField
