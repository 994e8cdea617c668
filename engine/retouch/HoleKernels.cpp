/*
 * Supplies the per-pixel kernels of the hole whitening: a score of brightness over the film base,
 * two ways to restrict that score, and the mix towards white. Pixels are four floats each; the
 * score and the restricted score are written as grey with alpha 1, and the mix reads its amount
 * from the first channel. Each accessor compiles its kernel on first use and keeps it in a static,
 * and the factory inside checks the arguments before an op is made, so the ops themselves check
 * nothing.
 */
#include "engine/retouch/HoleKernels.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine/platform/image/KernelCompiler.hpp"

namespace kv {

namespace {

inline float clamp01(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

inline void grey(float* o, float v) { o[0] = o[1] = o[2] = v, o[3] = 1; }

// Divides each channel by the base and judges by the middle ratio, so one extreme channel cannot
// decide alone: ratios 0.9, 1.3 and 2.0 score as 1.3.
class HoleScoreOp final : public img::ColorKernelOp {
 public:
  // Stores reciprocals so that each pixel costs multiplications only; the components must be above
  // 0, which the factory ensures.
  HoleScoreOp(img::Vec3 base, float t0) : inv_{1 / base.x, 1 / base.y, 1 / base.z}, t0_(t0) {}
  void process(const img::ColorSpan& s) const override {
    const float* in = s.in[0];
    for (long i = 0; i < s.count; ++i) {
      const float* p = in + 4 * i;
      const float r = std::max(p[0], 0.0f) * inv_[0], g = std::max(p[1], 0.0f) * inv_[1],
                  b = std::max(p[2], 0.0f) * inv_[2];
      const float median = r + g + b - std::min({r, g, b}) - std::max({r, g, b});
      // A smooth step 0.18 wide: with t0 = 1.05, a median of 1.05 scores 0, 1.14 scores 0.5 and
      // 1.23 or more scores 1.
      const float t = clamp01((median - t0_) / 0.18f);
      grey(s.out + 4 * i, t * t * (3 - 2 * t));
    }
  }

 private:
  float inv_[3];
  float t0_;
};

// Keeps the score outside the photo rectangle and zeroes it inside. `photo` holds left, bottom,
// right and top as fractions of the extent; `geom` holds the extent's x, y, width and height.
class HoleSeedOp final : public img::ColorKernelOp {
 public:
  HoleSeedOp(img::Vec4 photo, img::Vec4 geom) : photo_(photo), geom_(geom) {}
  void process(const img::ColorSpan& s) const override {
    // A span lies on one row, so the vertical test is made once. Left and bottom edges belong to
    // the photo, right and top edges do not.
    const float py = float((s.y - geom_.y) / geom_.w);
    const bool rowOutside = py < photo_.y || py >= photo_.w;
    for (long i = 0; i < s.count; ++i) {
      const float px = float((s.x + double(i) - geom_.x) / geom_.z);
      const bool outside = rowOutside || px < photo_.x || px >= photo_.z;
      grey(s.out + 4 * i, outside ? s.in[0][4 * i] : 0.0f);
    }
  }

 private:
  img::Vec4 photo_, geom_;
};

// Multiplies the score by the mask, so a softened mask edge lowers the score gradually instead of
// cutting it.
class HoleGateOp final : public img::ColorKernelOp {
 public:
  void process(const img::ColorSpan& s) const override {
    for (long i = 0; i < s.count; ++i) grey(s.out + 4 * i, s.in[0][4 * i] * clamp01(s.in[1][4 * i]));
  }
};

// Amount 0 leaves the colour, 1 gives white, and 0.5 turns 0.2 into 0.6. Alpha comes from the
// first image, and colours are not clamped.
class HoleMixOp final : public img::ColorKernelOp {
 public:
  void process(const img::ColorSpan& s) const override {
    for (long i = 0; i < s.count; ++i) {
      const float* p = s.in[0] + 4 * i;
      const float a = clamp01(s.in[1][4 * i]);
      float* o = s.out + 4 * i;
      o[0] = p[0] * (1 - a) + a, o[1] = p[1] * (1 - a) + a, o[2] = p[2] * (1 - a) + a, o[3] = p[3];
    }
  }
};

// The size is tested first so that neither index is read from a shorter list.
bool twoImages(const img::KernelArgs& a) { return a.size() == 2 && img::argImage(a, 0) && img::argImage(a, 1); }

}  // namespace

const std::optional<img::ColorKernel>& holeScoreKernel() {
  static const std::optional<img::ColorKernel> kernel = img::compileColorKernel(
      "holeScore", [](const img::KernelArgs& a) -> std::shared_ptr<const img::ColorKernelOp> {
        if (a.size() != 3 || !img::argImage(a, 0)) return nullptr;
        const auto base = img::argVec3(a, 1);
        const auto t0 = img::argFloat(a, 2);
        // The negated comparison refuses NaN along with zero and negative bases, which would spoil
        // the reciprocals.
        if (!base || !t0 || !(base->x > 0 && base->y > 0 && base->z > 0) || !std::isfinite(*t0)) return nullptr;
        return std::make_shared<HoleScoreOp>(*base, *t0);
      });
  return kernel;
}

const std::optional<img::ColorKernel>& holeSeedKernel() {
  static const std::optional<img::ColorKernel> kernel = img::compileColorKernel(
      "holeSeed", [](const img::KernelArgs& a) -> std::shared_ptr<const img::ColorKernelOp> {
        if (a.size() != 3 || !img::argImage(a, 0)) return nullptr;
        const auto photo = img::argVec4(a, 1), geom = img::argVec4(a, 2);
        // Width and height are divisors in the op, so both must be above 0.
        if (!photo || !geom || !(geom->z > 0) || !(geom->w > 0)) return nullptr;
        return std::make_shared<HoleSeedOp>(*photo, *geom);
      });
  return kernel;
}

// Argument order matters: the score comes first and the mask second, as only the second is clamped
// to 0..1.
const std::optional<img::ColorKernel>& holeGateKernel() {
  static const std::optional<img::ColorKernel> kernel = img::compileColorKernel(
      "holeGate", [](const img::KernelArgs& a) -> std::shared_ptr<const img::ColorKernelOp> {
        return twoImages(a) ? std::make_shared<HoleGateOp>() : nullptr;
      });
  return kernel;
}

// Takes the picture first and the mask second; swapped, the mask would be whitened by the
// picture's red channel.
const std::optional<img::ColorKernel>& holeMixKernel() {
  static const std::optional<img::ColorKernel> kernel = img::compileColorKernel(
      "holeMix", [](const img::KernelArgs& a) -> std::shared_ptr<const img::ColorKernelOp> {
        return twoImages(a) ? std::make_shared<HoleMixOp>() : nullptr;
      });
  return kernel;
}

}  // namespace kv
