// Per-pixel built-in filters, run fused like any colour kernel.
#include <algorithm>
#include <cmath>

#include "engine/platform/image/Filters.hpp"
#include "engine/platform/image/KernelNodes.hpp"

namespace kv::img::filters {

namespace {

// Adapts a callable to the kernel interface. process is const and calls f_ directly, so f_ must be
// callable as const and keeps no state between spans.
template <class F>
class LambdaOp final : public ColorKernelOp {
 public:
  explicit LambdaOp(F f) : f_(std::move(f)) {}
  void process(const ColorSpan& s) const override { f_(s); }

 private:
  F f_;
};

// Wraps f as a kernel node over the inputs. The order of inputs is the order in which f sees them
// as s.in[0], s.in[1] and so on.
template <class F>
Image perPixel(std::vector<NodePtr> inputs, const Rect& extent, F f) {
  return Image(std::make_shared<ColorKernelNode>(std::move(inputs),
                                                 std::make_shared<LambdaOp<F>>(std::move(f)), extent));
}

}  // namespace

// Each of r, g, b and a is the row of weights for one output channel. With r = (0, 1, 0, 0) and
// bias.x = 0.1, a green of 0.5 gives an output red of 0.6.
Image colorMatrix(const Image& in, Vec4 r, Vec4 g, Vec4 b, Vec4 a, Vec4 bias) {
  if (!in.node()) return {};
  return perPixel({in.node()}, in.extent(), [r, g, b, a, bias](const ColorSpan& s) {
    for (long i = 0; i < s.count; ++i) {
      const float* p = s.in[0] + 4 * i;
      // All four channels are read before the first write, because out may be the same memory as
      // in[0].
      const float x = p[0], y = p[1], z = p[2], w = p[3];
      float* o = s.out + 4 * i;
      o[0] = r.x * x + r.y * y + r.z * z + r.w * w + bias.x;
      o[1] = g.x * x + g.y * y + g.z * z + g.w * w + bias.y;
      o[2] = b.x * x + b.y * y + b.z * z + b.w * w + bias.z;
      o[3] = a.x * x + a.y * y + a.z * z + a.w * w + bias.w;
    }
  });
}

Image colorClamp(const Image& in, Vec4 lo, Vec4 hi) {
  if (!in.node()) return {};
  return perPixel({in.node()}, in.extent(), [lo, hi](const ColorSpan& s) {
    const float l[4] = {lo.x, lo.y, lo.z, lo.w}, h[4] = {hi.x, hi.y, hi.z, hi.w};
    // i & 3 picks the channel, as pixels are four floats. The upper bound is applied last, so hi
    // wins where lo is greater than hi.
    for (long i = 0; i < 4 * s.count; ++i) s.out[i] = std::min(std::max(s.in[0][i], l[i & 3]), h[i & 3]);
  });
}

Image gammaAdjust(const Image& in, float power) {
  if (!in.node()) return {};
  return perPixel({in.node()}, in.extent(), [power](const ColorSpan& s) {
    for (long i = 0; i < s.count; ++i)
      for (int c = 0; c < 3; ++c) {
        const float v = s.in[0][4 * i + c];
        // The power is taken of the magnitude and the sign put back, since pow of a negative base
        // with a fractional exponent is NaN: -0.25 with power 0.5 becomes -0.5.
        const float m = std::pow(std::fabs(v), power);
        s.out[4 * i + c] = v < 0 ? -m : m;
      }
    // Alpha is not changed, so it needs copying only when the kernel does not run in place.
    if (s.out != s.in[0])
      for (long i = 0; i < s.count; ++i) s.out[4 * i + 3] = s.in[0][4 * i + 3];
  });
}

// Looks colours up in an n × n × n table with trilinear interpolation. With a space given, the
// input is converted to it for the lookup and the result converted back. A table that is missing,
// too short or under two entries a side returns the input as it is.
Image colorCube(const Image& in, const CubeData& cube, const color::ColorSpacePtr& space) {
  if (!in.node()) return {};
  const int n = cube.dimension;
  if (n < 2 || !cube.values || cube.values->size() < size_t(n) * n * n * 4) return in;
  const Image source = space ? in.matchedFromWorkingSpace(space) : in;
  const auto values = cube.values;
  Image looked = perPixel({source.node()}, in.extent(), [values, n](const ColorSpan& s) {
    const float* t = values->data();
    const float top = float(n - 1);
    for (long i = 0; i < s.count; ++i) {
      const float* p = s.in[0] + 4 * i;
      float q[3];
      int i0[3];
      float f[3];
      for (int c = 0; c < 3; ++c) {
        // NaN would pass through the clamp and then be converted to int, which is undefined, so it
        // counts as 0.
        const float v = std::isnan(p[c]) ? 0.0f : p[c];
        q[c] = std::min(std::max(v, 0.0f), 1.0f) * top;
        // The cell's lower corner stops at n - 2 so that i0 + 1 is still in the table. For n = 3,
        // 0.75 gives q = 1.5, cell 1, fraction 0.5; 1.0 gives q = 2, cell 1, fraction 1, which is
        // the last entry.
        i0[c] = std::min(int(q[c]), n - 2);
        f[c] = q[c] - float(i0[c]);
      }
      float acc[3] = {0, 0, 0};
      for (int corner = 0; corner < 8; ++corner) {
        const int dr = corner & 1, dg = (corner >> 1) & 1, db = (corner >> 2) & 1;
        const float w = (dr ? f[0] : 1 - f[0]) * (dg ? f[1] : 1 - f[1]) * (db ? f[2] : 1 - f[2]);
        // Red varies fastest in the table, then green, then blue, with four floats per entry; the
        // fourth is not used.
        const float* e = t + (size_t((i0[2] + db) * n + (i0[1] + dg)) * n + size_t(i0[0] + dr)) * 4;
        acc[0] += w * e[0];
        acc[1] += w * e[1];
        acc[2] += w * e[2];
      }
      float* o = s.out + 4 * i;
      const float alpha = p[3];
      o[0] = acc[0], o[1] = acc[1], o[2] = acc[2], o[3] = alpha;
    }
  });
  return space ? looked.matchedToWorkingSpace(space) : looked;
}

// Time is not clamped: 0 gives input, 1 gives target, and values beyond extrapolate. From 0.2 to
// 0.6 at time 0.25 the result is 0.3. Over the joined extent, an image fades against transparent
// black where it does not reach.
Image dissolve(const Image& input, const Image& target, float time) {
  if (!input.node() || !target.node()) return {};
  return perPixel({input.node(), target.node()}, input.extent().unionWith(target.extent()),
                  [time](const ColorSpan& s) {
                    for (long i = 0; i < 4 * s.count; ++i) s.out[i] = s.in[0][i] + (s.in[1][i] - s.in[0][i]) * time;
                  });
}

// The mask does not widen the extent. Where it does not reach it reads as zero, which leaves the
// background.
Image blendWithMask(const Image& input, const Image& background, const Image& mask) {
  if (!input.node() || !background.node() || !mask.node()) return {};
  return perPixel({input.node(), background.node(), mask.node()}, input.extent().unionWith(background.extent()),
                  [](const ColorSpan& s) {
                    for (long i = 0; i < s.count; ++i) {
                      // The mask's green channel is the weight: at 0.25, an input of 1 over a
                      // background of 0.2 gives 0.4.
                      const float m = std::min(std::max(s.in[2][4 * i + 1], 0.0f), 1.0f);
                      for (int c = 0; c < 4; ++c) {
                        const float a = s.in[0][4 * i + c], b = s.in[1][4 * i + c];
                        s.out[4 * i + c] = b + (a - b) * m;
                      }
                    }
                  });
}

}  // namespace kv::img::filters
