/*
 * Turns a camera profile and a camera neutral into the matrix, tables and curve of a colour
 * transform. CameraProfile::transform first finds the white point behind the neutral by repeatedly
 * inverting the colour matrix, then derives one weight from that white's temperature. The same
 * weight blends the matrices and the hue/saturation data, which keeps them consistent with each
 * other. Tone curve points pass through splineSlopes and then splineEvaluate; both rely on
 * strictly increasing x, which ToneCurve::make checks beforehand. The makeImage methods pack the
 * finished tables into float bitmaps and give an empty image when the sizes do not fit.
 */
#include "engine/decode/profiles/CameraProfileTransform.hpp"

#include <algorithm>
#include <cmath>

namespace kv {
namespace {

using color::Mat3;
using Vec3d = std::array<double, 3>;

// One isotemperature line: reciprocal temperature in mired (1e6 / kelvin), its point in CIE 1960
// u, v, and its slope t. The table must stay in ascending mired order, because the search
// interpolates between neighbours.
struct IsoLine { double mired, u, v, t; };
constexpr IsoLine kRobertson[31] = {
    {0, 0.18006, 0.26352, -0.24341},    {10, 0.18066, 0.26589, -0.25479},   {20, 0.18133, 0.26846, -0.26876},
    {30, 0.18208, 0.27119, -0.28539},   {40, 0.18293, 0.27407, -0.3047},    {50, 0.18388, 0.27709, -0.32675},
    {60, 0.18494, 0.28021, -0.35156},   {70, 0.18611, 0.28342, -0.37915},   {80, 0.1874, 0.28668, -0.40955},
    {90, 0.1888, 0.28997, -0.44278},    {100, 0.19032, 0.29326, -0.47888},  {125, 0.19462, 0.30141, -0.58204},
    {150, 0.19962, 0.30921, -0.70471},  {175, 0.20525, 0.31647, -0.84901},  {200, 0.21142, 0.32312, -1.0182},
    {225, 0.21807, 0.32909, -1.2168},   {250, 0.22511, 0.33439, -1.4512},   {275, 0.23247, 0.33904, -1.7298},
    {300, 0.2401, 0.34308, -2.0637},    {325, 0.24702, 0.34655, -2.4681},   {350, 0.25591, 0.34951, -2.9641},
    {375, 0.264, 0.352, -3.5814},       {400, 0.27218, 0.35407, -4.3633},   {425, 0.28039, 0.35577, -5.3762},
    {450, 0.28863, 0.35714, -6.7262},   {475, 0.29685, 0.35823, -8.5955},   {500, 0.30505, 0.35907, -11.324},
    {525, 0.3132, 0.35968, -15.628},    {550, 0.32129, 0.36011, -23.325},   {575, 0.32931, 0.36038, -40.77},
    {600, 0.33724, 0.36051, -116.45},
};

// Written row by row. The rows sum to about 0.9642, 1 and 0.8252, the XYZ of D50, so equal RGB
// stays neutral.
constexpr Mat3 kProPhotoToXYZ{0.7976749, 0.1351917, 0.0313534, 0.2880402, 0.7118741, 0.0000857, 0, 0, 0.82521};
constexpr Mat3 kBradford{0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};

// Divided by its largest component (NaN never counts as largest), which is held at 1e-9 or above.
Vec3d normalised(const Vec3d& v) {
  double m = -HUGE_VAL;
  for (double c : v)
    if (c > m) m = c;
  // The negated test also catches a maximum that never rose above -HUGE_VAL. An all-zero neutral
  // therefore gives zeros instead of a division by zero.
  if (!(m > 1e-9)) m = 1e-9;
  return {v[0] / m, v[1] / m, v[2] / m};
}

// XYZ scaled to Y = 1, so y must not be zero. D50 gives about 0.964, 1, 0.825.
Vec3d xyzOf(color::XY w) { return {w.x / w.y, 1.0, (1 - w.x - w.y) / w.y}; }

Mat3 diagonal(const Vec3d& d) { return {d[0], 0, 0, 0, d[1], 0, 0, 0, d[2]}; }

// The member for a weight of the first: w <= 0 the second, 0 < w < 1 a blend, otherwise the first.
Mat3 blended(const std::vector<Mat3>& m, double w) {
  // The vector must not be empty. A NaN weight fails w < 1 and so selects the first matrix.
  if (m.size() != 2 || !(w < 1)) return m.front();
  if (w <= 0) return m[1];
  Mat3 r;
  for (int i = 0; i < 9; ++i) r[i] = w * m[0][i] + (1 - w) * m[1][i];
  return r;
}

}  // namespace

// The result 0 makes illuminantWeight give up on blending and use the first calibration alone.
double illuminantTemperature(int64_t code) {
  switch (code) {
    case 1: case 4: case 9: case 18: case 20: return 5500;
    case 2: case 14: return 4150;
    case 3: case 17: return 2850;
    case 10: case 19: case 21: return 6500;
    case 11: case 22: return 7500;
    case 12: return 6400;
    case 13: return 5050;
    case 15: return 3525;
    case 16: return 2925;
    case 23: return 5000;
    case 24: return 3200;
    default: return 0;
  }
}

double correlatedColorTemperature(color::XY xy) {
  const double d = -xy.x + 6 * xy.y + 1.5;
  const double u = 2 * xy.x / d, v = 3 * xy.y / d;
  double prev = 0, dist = 0;
  int k = 1;
  for (; k <= 30; ++k) {
    const IsoLine& l = kRobertson[k];
    prev = dist;
    // Signed distance from the point to the line. The first value that is not positive means the
    // point lies between lines k - 1 and k.
    dist = ((v - l.v) - l.t * (u - l.u)) / std::sqrt(1 + l.t * l.t);
    if (dist <= 0 || k == 30) break;
  }
  double f = 0;
  // At k = 1 there is no earlier distance, so f stays 0 and the result is 10 mired, or 100000 K.
  // Beyond the last line the distance is set to 0, which gives 600 mired, about 1667 K.
  if (k != 1) {
    if (dist > 0) dist = 0;
    // The weight of the earlier line. With distances 0.003 and then -0.001, f is 0.25; between 200
    // and 225 mired that gives 218.75 mired, about 4571 K.
    f = -dist / (prev - dist);
  }
  return 1e6 / (f * kRobertson[k - 1].mired + (1 - f) * kRobertson[k].mired);
}

Mat3 bradfordAdaptation(color::XY a, color::XY b) {
  const Vec3d ca = color::apply(kBradford, xyzOf(a)), cb = color::apply(kBradford, xyzOf(b));
  Vec3d ratio;
  for (int i = 0; i < 3; ++i) {
    const double na = std::max(ca[i], 0.0), nb = std::max(cb[i], 0.0);
    // A cone response of zero or less in the source white cannot be divided by, so it takes the
    // upper limit.
    ratio[i] = na > 0 ? std::clamp(nb / na, 0.1, 10.0) : 10.0;
  }
  static const Mat3 inv = color::inverse(kBradford);
  return color::multiply(inv, color::multiply(diagonal(ratio), kBradford));
}

const Mat3& xyzToProPhoto() {
  static const Mat3 m = color::inverse(kProPhotoToXYZ);
  return m;
}

// The weight of the first calibration, from 0 to 1. Without two matrices and two known, different
// temperatures it is 1.
double CameraProfile::illuminantWeight(color::XY xy) const {
  if (colorMatrices.size() != 2 || illuminants.size() != 2) return 1;
  const double t1 = illuminantTemperature(illuminants[0]), t2 = illuminantTemperature(illuminants[1]);
  if (!(t1 > 0) || !(t2 > 0) || t1 == t2) return 1;
  const double t = correlatedColorTemperature(xy);
  const double lo = std::min(t1, t2), hi = std::max(t1, t2);
  double g;
  // Linear in reciprocal temperature, and clamped outside the two. For 2850 K and 6500 K, a white
  // of 5000 K gives about 0.23 for the 2850 K side.
  if (t <= lo) g = 1;
  else if (t >= hi) g = 0;
  else g = (1 / t - 1 / hi) / (1 / lo - 1 / hi);
  // g belongs to the cooler temperature, so it is flipped when the first illuminant is the hotter
  // one.
  return t1 < t2 ? g : 1 - g;
}

// The white depends on the blended matrix and the matrix on the white, so the two are iterated
// from D50 until x and y settle. With a single matrix the second pass repeats the first result and
// ends the loop.
color::XY CameraProfile::neutralToXY(const std::array<double, 3>& n) const {
  color::XY last = kD50White;
  for (int pass = 0; pass < 30; ++pass) {
    const Mat3 m = blended(colorMatrices, illuminantWeight(last));
    const Vec3d xyz = color::apply(color::inverse(m), n);
    const double s = xyz[0] + xyz[1] + xyz[2];
    // Also true for NaN, so an unusable neutral ends at D50.
    if (!(s > 0)) return kD50White;
    const color::XY next{xyz[0] / s, xyz[1] / s};
    if (std::fabs(next.x - last.x) + std::fabs(next.y - last.y) < 1e-7) return next;
    // After 30 passes without settling, the midpoint of the last two estimates is taken, which
    // suits values that swing between two points.
    if (pass == 29) return {(last.x + next.x) / 2, (last.y + next.y) / 2};
    last = next;
  }
  return last;
}

// Follows the same weight rules as blended. Both tables must have the same length, since the
// second is indexed by the size of the first.
std::optional<std::vector<float>> CameraProfile::blendedHueSat(double w) const {
  if (hueSatData.empty()) return std::nullopt;
  if (hueSatData.size() != 2 || !(w < 1)) return hueSatData.front();
  if (w <= 0) return hueSatData[1];
  const float a = float(w), b = float(1 - w);
  const std::vector<float>& d1 = hueSatData[0];
  const std::vector<float>& d2 = hueSatData[1];
  std::vector<float> out(d1.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = a * d1[i] + b * d2[i];
  return out;
}

CameraProfileTransform CameraProfile::transform(const std::array<double, 3>& neutral,
                                                const std::optional<std::array<double, 3>>& asShot) const {
  const Vec3d n = normalised(neutral);
  // Without an as-shot neutral, the input counts as balanced by the neutral itself.
  const Vec3d a = asShot ? normalised(*asShot) : n;
  const color::XY xy = neutralToXY(n);
  const double w = illuminantWeight(xy);

  Mat3 r;
  if (!forwardMatrices.empty()) {
    // Balanced by the neutral itself the ratios are exactly 1; dividing would turn a zero channel into NaN.
    const Vec3d ratio = asShot ? Vec3d{a[0] / n[0], a[1] / n[1], a[2] / n[2]} : Vec3d{1, 1, 1};
    r = color::multiply(blended(forwardMatrices, w), diagonal(ratio));
  } else {
    // Maps D50-based XYZ to camera colour: adapt D50 to the scene white first, then apply the
    // colour matrix.
    Mat3 p = color::multiply(blended(colorMatrices, w), bradfordAdaptation(kD50White, xy));
    const Vec3d q = color::apply(p, xyzOf(kD50White));
    // Scaled so that the largest camera channel of D50 white is 1, matching the scale of the
    // normalised neutrals.
    const double m = std::max({q[0], q[1], q[2]});
    if (m > 0)
      for (double& e : p) e /= m;
    // The diagonal undoes the white balance of the input before the inverse takes camera colour to
    // XYZ.
    r = color::multiply(color::inverse(p), diagonal(a));
  }

  CameraProfileTransform t;
  t.matrix = color::multiply(xyzToProPhoto(), r);
  if (hueSatDims)
    if (auto data = blendedHueSat(w)) {
      const auto& d = *hueSatDims;
      // With a single value division there is no value axis to index, so the sRGB flag is dropped.
      t.hueSat = CameraProfileTransform::HSVTable{d[0], d[1], d[2], std::move(*data), hueSatSRGB && d[2] > 1};
    }
  if (lookDims && lookData) {
    const auto& d = *lookDims;
    t.look = CameraProfileTransform::HSVTable{d[0], d[1], d[2], *lookData, lookSRGB && d[2] > 1};
  }
  if (toneCurve) t.curve = CameraProfileTransform::ToneCurve::make(*toneCurve);
  return t;
}

std::vector<double> splineSlopes(const std::vector<double>& x, const std::vector<double>& y) {
  const size_t n = x.size();
  std::vector<double> s(n, 0.0);
  if (n < 2) return s;
  auto h = [&](size_t j) { return x[j] - x[j - 1]; };
  auto d = [&](size_t j) { return (y[j] - y[j - 1]) / h(j); };
  s[0] = d(1);
  for (size_t j = 1; j + 1 < n; ++j) s[j] = (d(j) * h(j + 1) + d(j + 1) * h(j)) / (h(j) + h(j + 1));
  // This must precede the update of s[0]. With two points both slopes then come out as d(1), a
  // straight line.
  s[n - 1] = 2 * d(n - 1) - s[n - 2];
  s[0] = 2 * s[0] - s[1];
  if (n == 2) return s;

  std::vector<double> e(n, 0.0), f(n, 0.0), g(n, 0.0);
  // The end rows express zero second derivative: m0 + m1 / 2 = 1.5 * d(1), where m0 and m1 are the
  // first two slopes.
  f[0] = 0.5;
  e[n - 1] = 0.5;
  g[0] = 0.75 * (s[0] + s[1]);
  g[n - 1] = 0.75 * (s[n - 2] + s[n - 1]);
  for (size_t j = 1; j + 1 < n; ++j) {
    const double a = 2 * (x[j + 1] - x[j - 1]);
    e[j] = (x[j + 1] - x[j]) / a;
    f[j] = (x[j] - x[j - 1]) / a;
    g[j] = 1.5 * s[j];
  }
  // Forward elimination of the tridiagonal system; the loop after it substitutes back from the
  // last knot.
  for (size_t j = 1; j < n; ++j) {
    const double a = 1 - f[j - 1] * e[j];
    if (j != n - 1) f[j] /= a;
    g[j] = (g[j] - g[j - 1] * e[j]) / a;
  }
  for (size_t j = n - 1; j-- > 0;) g[j] -= f[j] * g[j + 1];
  return g;
}

double splineEvaluate(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& s,
                      double at) {
  const size_t n = x.size();
  if (at <= x[0]) return y[0];
  if (at >= x[n - 1]) return y[n - 1];
  // Finds the interval with x[j - 1] < at < x[j]. The ends were handled above, so j stays within 1
  // to n - 1.
  size_t lower = 1, upper = n - 1;
  while (upper > lower) {
    const size_t mid = (lower + upper) / 2;
    if (at == x[mid]) return y[mid];
    if (at > x[mid]) lower = mid + 1;
    else upper = mid;
  }
  const size_t j = upper;
  const double a = x[j] - x[j - 1], b = (at - x[j - 1]) / a, c = (x[j] - at) / a;
  // Cubic Hermite form, where b and c are the fractions of the interval from its left and right
  // ends. At b = 0 it gives y[j - 1], at c = 0 it gives y[j].
  return (y[j - 1] * (2 - c + b) + s[j - 1] * a * b) * c * c + (y[j] * (2 - b + c) - s[j] * a * c) * b * b;
}

std::optional<CameraProfileTransform::ToneCurve> CameraProfileTransform::ToneCurve::make(
    const std::vector<float>& points) {
  std::vector<double> x, y;
  // Points are x, y pairs; an odd value left at the end is ignored.
  for (size_t i = 0; i + 1 < points.size(); i += 2) {
    x.push_back(points[i]);
    y.push_back(points[i + 1]);
  }
  if (x.size() < 2) return std::nullopt;
  for (size_t i = 1; i < x.size(); ++i)
    if (!(x[i] > x[i - 1])) return std::nullopt;
  const std::vector<double> s = splineSlopes(x, y);
  ToneCurve c;
  c.table.resize(4096);
  for (int i = 0; i < 4096; ++i) c.table[size_t(i)] = float(splineEvaluate(x, y, s, double(i) / 4095.0));
  // Entries are 1 / 4095 apart, so this is the rise per unit of x at the top. A curve whose last
  // point lies below x = 0.9 is flat there and gives 0.
  c.slope = 4095.0 * double(c.table[4095] - c.table[4094]);
  return c;
}

img::Image CameraProfileTransform::HSVTable::makeImage() const {
  const int rows = hue * val;
  if (hue < 1 || sat < 1 || val < 1 || data.size() != size_t(3) * size_t(rows) * size_t(sat)) return {};
  auto bm = img::Bitmap::allocate(sat, rows, img::PixelFormat::RGBAf, nullptr);
  if (!bm) return {};
  // Image row r (from the bottom) is bitmap row rows - 1 - r (bitmaps are stored top first).
  for (int r = 0; r < rows; ++r) {
    float* px = bm->rowAs<float>(rows - 1 - r);
    const float* src = data.data() + size_t(r) * size_t(sat) * 3;
    for (int s = 0; s < sat; ++s) {
      px[4 * s] = src[3 * s];
      px[4 * s + 1] = src[3 * s + 1];
      px[4 * s + 2] = src[3 * s + 2];
      px[4 * s + 3] = 1;
    }
  }
  // Nearest sampling keeps table cells apart: the last hue row of one value division borders the
  // first row of the next, and filtering would mix them.
  return img::Image::fromBitmap(*bm).samplingNearest();
}

img::Image CameraProfileTransform::ToneCurve::makeImage() const {
  if (table.size() != 4096) return {};
  auto bm = img::Bitmap::allocate(4096, 1, img::PixelFormat::RGBAf, nullptr);
  if (!bm) return {};
  float* px = bm->rowAs<float>(0);
  for (size_t i = 0; i < 4096; ++i) {
    px[4 * i] = table[i];
    px[4 * i + 1] = px[4 * i + 2] = px[4 * i + 3] = 1;
  }
  return img::Image::fromBitmap(*bm).samplingNearest();
}

}  // namespace kv
