/*
 * Computes masks pixel by pixel and applies them. Each accessor builds its kernel once, in a
 * function-local static, from a factory that checks the arguments and returns null when they do
 * not fit, or else an op holding the parameters. The op's process then fills one horizontal span
 * at a time and changes no member. The radial and linear ops need only the pixel position, the
 * luminance and colour ops read the source, and the combine and overlay ops take finished masks as
 * input.
 */
#include "engine/retouch/MaskKernels.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine/platform/image/KernelCompiler.hpp"

namespace kv {

namespace {

using img::ColorKernelOp;
using img::ColorSpan;
using img::KernelArgs;

// The value goes into all three colour channels, and CombineOp and OverlayOp read back only the
// first.
inline void writeMask(float* o, float v) { o[0] = o[1] = o[2] = v, o[3] = 1; }

// Measures the distance from the centre in units of the ellipse's radii: the mask is 1 up to e0
// and 0 from the rim outwards.
class RadialOp final : public ColorKernelOp {
 public:
  RadialOp(img::Vec2 c, img::Vec2 r, img::Vec2 rot, float e0) : c_(c), r_(r), rot_(rot), e0_(e0) {}
  void process(const ColorSpan& s) const override {
    const float irx = 1 / r_.x, iry = 1 / r_.y, cs = rot_.x, sn = rot_.y, e0 = e0_;
    const float dy = float(s.y) - c_.y;
    for (long i = 0; i < s.count; ++i) {
      const float dx = float(s.x + double(i)) - c_.x;
      // Turning the offset into the ellipse's axes and dividing by the radii makes the rim a unit
      // circle. With radii 100 and 50 and no rotation, a pixel 80 to the right lies at 0.8; for e0
      // = 0.5 the mask there is about 0.35.
      const float x = (dx * cs + dy * sn) * irx, y = (-dx * sn + dy * cs) * iry;
      writeMask(s.out + 4 * i, 1 - smoothstep(e0, 1, std::sqrt(x * x + y * y)));
    }
  }

 private:
  img::Vec2 c_, r_, rot_;
  float e0_;
};

class LinearOp final : public ColorKernelOp {
 public:
  LinearOp(img::Vec2 a, img::Vec2 b) : a_(a), d_{b.x - a.x, b.y - a.y} {
    // Dividing by the squared length makes the projection 0 at the first point and 1 at the
    // second. The floor avoids a division by zero when the points coincide; the projection is then
    // 0 and the mask 1 everywhere.
    inv_ = 1 / std::max(d_.x * d_.x + d_.y * d_.y, 1e-6f);
  }
  void process(const ColorSpan& s) const override {
    const float py = float(s.y) - a_.y;
    for (long i = 0; i < s.count; ++i) {
      const float px = float(s.x + double(i)) - a_.x;
      writeMask(s.out + 4 * i, 1 - smoothstep(0, 1, (px * d_.x + py * d_.y) * inv_));
    }
  }

 private:
  img::Vec2 a_, d_;
  float inv_;
};

class LuminanceOp final : public ColorKernelOp {
 public:
  explicit LuminanceOp(img::Vec3 p) : p_(p) {}
  void process(const ColorSpan& s) const override {
    // A fade width of 0 would make both smoothstep edges equal, so a small minimum is kept.
    const float w = std::max(p_.z, 0.001f), lo = p_.x, hi = p_.y;
    const float* in = s.in[0];
    for (long i = 0; i < s.count; ++i) {
      const float* q = in + 4 * i;
      // Luminance of linear ProPhoto values, with negative results cut to 0, then turned into CIE
      // lightness divided by 100. A mid grey of 0.18 comes out near 0.495, so lo and hi are set on
      // a perceptual scale, not a linear one.
      const float Y = std::max(q[0] * 0.2880402f + q[1] * 0.7118741f + q[2] * 0.0000857f, 0.0f);
      const float f = Y > 0.008856f ? std::cbrt(Y) : 7.787f * Y + 16.0f / 116.0f;
      const float l = (116 * f - 16) / 100;
      // The fades lie outside the range. With lo 0.3, hi 0.7 and w 0.1, the mask is 1 from 0.3 to
      // 0.7 and reaches 0 at 0.2 and 0.8.
      writeMask(s.out + 4 * i, smoothstep(lo - w, lo, l) * (1 - smoothstep(hi, hi + w, l)));
    }
  }

 private:
  img::Vec3 p_;
};

inline float signedCbrt(float v) { return std::cbrt(v); }  // cbrt keeps the sign

// Selects pixels close to any of up to five samples, which are given as OKLab lightness, a and b
// in x, y and z.
class ColorOp final : public ColorKernelOp {
 public:
  ColorOp(const img::Vec4* q, float tol) : tol_(tol) {
    // Slots with w below 0.5 are padding and are left out here; otherwise their zeros would count
    // as a black sample.
    for (int i = 0; i < 5; ++i)
      if (q[i].w >= 0.5f) q_[n_++] = q[i];
  }
  void process(const ColorSpan& s) const override {
    const float* in = s.in[0];
    for (long i = 0; i < s.count; ++i) {
      const float* p = in + 4 * i;
      // Linear ProPhoto to linear sRGB, then OKLab.
      const float r = std::max(2.0340763f * p[0] - 0.7273343f * p[1] - 0.3067417f * p[2], 0.0f);
      const float g = std::max(-0.2288135f * p[0] + 1.2317302f * p[1] - 0.0029169f * p[2], 0.0f);
      const float b = std::max(-0.0085698f * p[0] - 0.1532866f * p[1] + 1.1618565f * p[2], 0.0f);
      const float l_ = signedCbrt(0.4122214708f * r + 0.5363325363f * g + 0.0514459929f * b);
      const float m_ = signedCbrt(0.2119034982f * r + 0.6806995451f * g + 0.1073969566f * b);
      const float s_ = signedCbrt(0.0883024619f * r + 0.2817188376f * g + 0.6299787005f * b);
      const float L = 0.2104542553f * l_ + 0.7936177850f * m_ - 0.0040720468f * s_;
      const float A = 1.9779984951f * l_ - 2.4285922050f * m_ + 0.4505937099f * s_;
      const float B = 0.0259040371f * l_ + 0.7827717662f * m_ - 0.8086757660f * s_;
      // The starting distance is far beyond any tolerance in use, so with no samples the mask
      // stays 0.
      float d = 1e6f;
      for (int k = 0; k < n_; ++k) {
        const float dl = L - q_[k].x, da = A - q_[k].y, db = B - q_[k].z;
        // The nearest sample decides. Lightness counts half as much as a and b: a difference of
        // 0.1 in L adds the same as 0.05 in a, so shades of one hue are matched more loosely.
        d = std::min(d, std::sqrt(da * da + db * db + 0.25f * dl * dl));
      }
      // With tolerance 0.12 the mask is 1 up to distance 0.06 and 0 from 0.12.
      writeMask(s.out + 4 * i, 1 - smoothstep(tol_ / 2, tol_, d));
    }
  }

 private:
  img::Vec4 q_[5] = {};
  int n_ = 0;
  float tol_;
};

class CombineOp final : public ColorKernelOp {
 public:
  // The two settings arrive packed in a vector: the op code set by combinedMask in x, and
  // inversion as a number above 0.5 in y.
  explicit CombineOp(img::Vec2 p) : op_(p.x), invert_(p.y > 0.5f) {}
  void process(const ColorSpan& s) const override {
    const float *a = s.in[0], *c = s.in[1];
    for (long i = 0; i < s.count; ++i) {
      writeMask(s.out + 4 * i, combineMaskValue(a[4 * i], c[4 * i], op_, invert_));
    }
  }

 private:
  float op_;
  bool invert_;
};

class OverlayOp final : public ColorKernelOp {
 public:
  explicit OverlayOp(img::Vec4 col) : col_(col) {}
  void process(const ColorSpan& s) const override {
    const float *src = s.in[0], *m = s.in[1];
    for (long i = 0; i < s.count; ++i) {
      // The overlay colour's w is its strength: a mask of 0.5 and w of 0.6 move the pixel 30% of
      // the way to the colour. The pixel's own alpha is kept.
      const float a = std::clamp(m[4 * i], 0.0f, 1.0f) * col_.w;
      const float* p = src + 4 * i;
      float* o = s.out + 4 * i;
      const float alpha = p[3];
      o[0] = p[0] + (col_.x - p[0]) * a;
      o[1] = p[1] + (col_.y - p[1]) * a;
      o[2] = p[2] + (col_.z - p[2]) * a;
      o[3] = alpha;
    }
  }

 private:
  img::Vec4 col_;
};

bool finite(img::Vec2 v) { return std::isfinite(v.x) && std::isfinite(v.y); }

}  // namespace

const std::optional<img::ColorKernel>& maskRadialKernel() {
  static const auto k = img::compileColorKernel("maskRadial", [](const KernelArgs& a) -> std::shared_ptr<const ColorKernelOp> {
    const auto c = img::argVec2(a, 0), r = img::argVec2(a, 1), rot = img::argVec2(a, 2);
    const auto e0 = img::argFloat(a, 3);
    // The radii must be above zero because process divides by them.
    if (a.size() != 4 || !c || !r || !rot || !e0 || !finite(*c) || !finite(*r) || !(r->x > 0) || !(r->y > 0)) return nullptr;
    return std::make_shared<RadialOp>(*c, *r, *rot, *e0);
  });
  return k;
}

const std::optional<img::ColorKernel>& maskLinearKernel() {
  static const auto k = img::compileColorKernel("maskLinear", [](const KernelArgs& a) -> std::shared_ptr<const ColorKernelOp> {
    const auto p = img::argVec2(a, 0), q = img::argVec2(a, 1);
    if (a.size() != 2 || !p || !q || !finite(*p) || !finite(*q)) return nullptr;
    return std::make_shared<LinearOp>(*p, *q);
  });
  return k;
}

const std::optional<img::ColorKernel>& maskLuminanceKernel() {
  static const auto k = img::compileColorKernel("maskLuminance", [](const KernelArgs& a) -> std::shared_ptr<const ColorKernelOp> {
    const auto p = img::argVec3(a, 1);
    if (a.size() != 2 || !img::argImage(a, 0) || !p) return nullptr;
    return std::make_shared<LuminanceOp>(*p);
  });
  return k;
}

const std::optional<img::ColorKernel>& maskColorKernel() {
  static const auto k = img::compileColorKernel("maskColor", [](const KernelArgs& a) -> std::shared_ptr<const ColorKernelOp> {
    // The count is fixed at seven, so callers must pad unused sample slots as colour() does; a
    // shorter list gives no op.
    if (a.size() != 7 || !img::argImage(a, 0)) return nullptr;
    img::Vec4 q[5];
    for (int i = 0; i < 5; ++i) {
      const auto v = img::argVec4(a, size_t(1 + i));
      if (!v) return nullptr;
      q[i] = *v;
    }
    const auto tol = img::argFloat(a, 6);
    if (!tol) return nullptr;
    return std::make_shared<ColorOp>(q, *tol);
  });
  return k;
}

const std::optional<img::ColorKernel>& maskCombineKernel() {
  static const auto k = img::compileColorKernel("maskCombine", [](const KernelArgs& a) -> std::shared_ptr<const ColorKernelOp> {
    const auto p = img::argVec2(a, 2);
    if (a.size() != 3 || !img::argImage(a, 0) || !img::argImage(a, 1) || !p) return nullptr;
    return std::make_shared<CombineOp>(*p);
  });
  return k;
}

const std::optional<img::ColorKernel>& maskOverlayKernel() {
  static const auto k = img::compileColorKernel("maskOverlay", [](const KernelArgs& a) -> std::shared_ptr<const ColorKernelOp> {
    const auto col = img::argVec4(a, 2);
    if (a.size() != 3 || !img::argImage(a, 0) || !img::argImage(a, 1) || !col) return nullptr;
    return std::make_shared<OverlayOp>(*col);
  });
  return k;
}

}  // namespace kv
