/*
 * Runs the dust repair over spans of destination pixels and registers it as a kernel with checked
 * arguments. Unmasked pixels take a short copying path, the others go through repairDustPixel with
 * four samples at the patch distance. The region of interest has to cover those samples, so both
 * must use the same distance.
 */
#include "engine/convert/DustRepairKernel.hpp"

#include <cmath>
#include <cstring>
#include <memory>

#include "engine/platform/image/KernelCompiler.hpp"

namespace kv {
namespace {

class RepairDustOp final : public img::GeneralKernelOp {
 public:
  RepairDustOp(float distance, float amount) : d_(distance), amount_(amount) {}

  void process(const img::GeneralSpan& s) const override {
    const img::Sampler& src = s.samplers[0];
    const img::Sampler& mask = s.samplers[1];
    const float d = d_, amount = amount_;
    for (long i = 0; i < s.count; ++i) {
      const double x = s.x + double(i), y = s.y;
      const float* m = mask.pixel(long(std::floor(x)), long(std::floor(y)));
      float* o = s.out + 4 * i;
      // Nearly every pixel is unmasked; those are a copy of the source pixel.
      if (m && m[0] * amount <= 0.0001f) {
        // The threshold matches the one in repairDustPixel, so both paths agree on which pixels
        // stay as they are. The copy moves four floats, alpha included.
        const float* p = src.pixel(long(std::floor(x)), long(std::floor(y)));
        if (p) {
          std::memcpy(o, p, 16);
          continue;
        }
      }
      const img::Vec4 c = src.sample(x, y);
      // Where the mask gives no direct pixel, its coverage is sampled instead.
      const float mv = m ? m[0] : mask.sample(x, y).x;
      const img::Vec4 r = repairDustPixel(c, mv, amount, src.sample(x - d, y), src.sample(x + d, y),
                                          src.sample(x, y - d), src.sample(x, y + d));
      o[0] = r.x;
      o[1] = r.y;
      o[2] = r.z;
      o[3] = r.w;
    }
  }

 private:
  float d_, amount_;
};

}  // namespace

const std::optional<img::GeneralKernel>& repairDustKernel() {
  static const std::optional<img::GeneralKernel> kernel = img::compileGeneralKernel(
      "repairDust", [](const img::KernelArgs& a) -> std::shared_ptr<const img::GeneralKernelOp> {
        // A wrong count, a missing image or a number that is not finite yields no operation.
        if (a.size() != 4 || !img::argImage(a, 0) || !img::argImage(a, 1)) return nullptr;
        const auto d = img::argFloat(a, 2), amount = img::argFloat(a, 3);
        if (!d || !amount || !std::isfinite(*d) || !std::isfinite(*amount)) return nullptr;
        return std::make_shared<RepairDustOp>(*d, *amount);
      });
  return kernel;
}

img::RegionOfInterest repairDustRegionOfInterest(float patchDistance, img::Rect sourceExtent) {
  const double d = patchDistance;
  return [d, sourceExtent](int index, const img::Rect& dest) {
    // A negative inset grows the rectangle: with d = 9, columns 100 to 200 need source columns 91
    // to 209.
    if (index == 0) return dest.insetBy(-d, -d).intersection(sourceExtent);
    return dest;
  };
}

}  // namespace kv
