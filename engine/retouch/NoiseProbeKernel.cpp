/*
 * Samples an image and its pre-blurred copy on a coarse grid and turns the logs of those samples
 * into four raw measures of noise per output pixel. The factory checks the arguments and builds an
 * immutable operator, whose process call handles a tile row by row. Each output pixel depends only
 * on its own position and the two samplers, so the tiling doesn't change the result.
 */
#include <cmath>
#include <memory>

#include "engine/platform/image/TileKernel.hpp"
#include "engine/retouch/NoiseKernelMath.hpp"
#include "engine/retouch/NoiseKernels.hpp"

namespace kv {

namespace {

using noise::logv;

struct Logs {
  float r, g, b;
};

inline Logs logsAt(const img::Sampler& s, double x, double y) {
  const img::Vec4 p = s.sample(x, y);
  return {logv(p.x), logv(p.y), logv(p.z)};
}
inline float levelOf(const Logs& d) { return (d.r + d.g + d.b) * (1.0f / 3.0f); }

// Measured on a few patches only: plain scalar code.
class NoiseProbeOp final : public img::TileKernelOp {
 public:
  NoiseProbeOp(float lumaDist, float chromaDist, float step) : ld_(lumaDist), cd_(chromaDist), step_(step) {}

  void process(const img::TileSpan& s) const override {
    for (long r = 0; r < s.area.height; ++r) row(s, r);
  }

 private:
  void row(const img::TileSpan& s, long r) const {
    const img::Sampler& src = s.samplers[0];
    const img::Sampler& nb = s.samplers[1];
    const double ld = ld_, q = cd_, step = step_;
    // Picks the centre of one source pixel per output row: with step 4, rows 0 and 1 read at 2.5
    // and 6.5.
    const double y = std::floor((double(s.area.y + r) + 0.5) * step) + 0.5;
    for (long i = 0; i < s.area.width; ++i) {
      const double x = std::floor((double(s.area.x + i) + 0.5) * step) + 0.5;
      // Cells of side ld form a checkerboard that alternates horizontal and vertical pairs, so
      // both directions are measured. The floor-based parity also works for negative cells: −1
      // gives 1, hence vertical.
      const double cell = std::floor(x / ld) + std::floor(y / ld);
      const bool horizontal = cell - 2.0 * std::floor(cell / 2.0) < 0.5;
      const double dx = horizontal ? ld : 0, dy = horizontal ? 0 : ld;
      const float b0 = levelOf(logsAt(nb, x, y)), b1 = levelOf(logsAt(nb, x + dx, y + dy));
      const Logs p = logsAt(src, x, y);
      const Logs le = logsAt(src, x - q, y), ri = logsAt(src, x + q, y);
      const Logs dn = logsAt(src, x, y - q), up = logsAt(src, x, y + q);
      // 4p − the four neighbours, as differences so a flat image gives exactly 0.
      const float lr = (p.r - le.r) + (p.r - ri.r) + (p.r - dn.r) + (p.r - up.r);
      const float lg = (p.g - le.g) + (p.g - ri.g) + (p.g - dn.g) + (p.g - up.g);
      const float lb = (p.b - le.b) + (p.b - ri.b) + (p.b - dn.b) + (p.b - up.b);
      // Subtracting the mean leaves the colour part; an equal change in all three logs gives 0.
      const float ly = (lr + lg + lb) * (1.0f / 3.0f);
      const float kr = lr - ly, kg = lg - ly, kb = lb - ly;
      float* o = s.out + size_t(r) * s.stride + 4 * i;
      o[0] = b1 - b0;
      o[1] = (b0 + b1) * 0.5f;
      o[2] = levelOf(p) - b0;
      o[3] = std::sqrt(kr * kr + kg * kg + kb * kb);
    }
  }

  float ld_, cd_, step_;
};

}  // namespace

// The static is built on the first call and shared afterwards. The negated comparisons also refuse
// NaN; ld must be positive because cell positions are divided by it.
const std::optional<img::TileKernel>& noiseProbeKernel() {
  static const std::optional<img::TileKernel> kernel = img::compileTileKernel(
      "noiseProbe", [](const img::KernelArgs& a) -> std::shared_ptr<const img::TileKernelOp> {
        if (a.size() != 5 || !img::argImage(a, 0) || !img::argImage(a, 1)) return nullptr;
        const auto ld = img::argFloat(a, 2), cd = img::argFloat(a, 3), step = img::argFloat(a, 4);
        if (!ld || !cd || !step || !(*ld > 0) || !std::isfinite(*ld) || !std::isfinite(*cd) || !(*step >= 1) ||
            !std::isfinite(*step))
          return nullptr;
        return std::make_shared<NoiseProbeOp>(*ld, *cd, *step);
      });
  return kernel;
}

}  // namespace kv
