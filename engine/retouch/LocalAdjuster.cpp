/*
 * Applies slider changes inside masks by building an image from the source bitmap and rendering it
 * once at the end. First the auxiliary images and scene statistics are measured from the
 * unadjusted source, one set for all masks and only for sliders in use. Then each active mask
 * becomes a pass with its own mask image, curve rows, shadow grid and uniforms, and the passes are
 * chained in list order. Wide blurs and statistics are rendered to memory while the chain is being
 * built, through the same context that makes the final bitmap. A measurement that fails leaves its
 * neutral value in place and does not stop the render.
 */
#include "engine/retouch/LocalAdjuster.hpp"

#include <algorithm>
#include <cmath>

#include "engine/platform/image/Filters.hpp"
#include "engine/protocol/PixelHelpers.hpp"
#include "engine/retouch/FieldBlur.hpp"
#include "engine/retouch/LocalAdjustKernel.hpp"
#include "engine/retouch/LocalAdjustNodes.hpp"
#include "engine/retouch/MaskKernels.hpp"

namespace kv {

namespace {

constexpr double kFieldSide = 512;  // wide blurs are worked at this long side at most
constexpr double kSampleSide = 256;

// An absent slider and one at zero count the same: neither asks for any work.
bool moves(const std::optional<double>& v) { return v && *v != 0; }

img::Image zeroImage(const img::Rect& e) { return img::Image::constant(0, 0, 0, 1).cropped(e); }

bool uniformsAreFinite(const LocalAdjustUniforms& u) {
  for (const img::Vec4& v : {u.p1, u.p2, u.p3, u.p4, u.p5, u.p6})
    if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z) || !std::isfinite(v.w)) return false;
  return true;
}

// Linear ProPhoto to linear sRGB, the space the dark channel is measured in.
float darkOf(const float* p) {
  // The coefficients of each row sum to 1, so a neutral pixel keeps its value: 0.5 in all three
  // channels gives 0.5. Saturated colours can go below zero, as ProPhoto (1, 0, 0) does with
  // -0.2288, and the minimum is returned unclamped.
  const float r = 2.0340763f * p[0] - 0.7273343f * p[1] - 0.3067417f * p[2];
  const float g = -0.2288135f * p[0] + 1.2317302f * p[1] - 0.0029169f * p[2];
  const float b = -0.0085698f * p[0] - 0.1532866f * p[1] + 1.1618565f * p[2];
  return std::min({r, g, b});
}

img::Image fieldImage(const std::vector<float>& px, int w, int h) {
  auto b = img::Bitmap::allocateUninitialized(w, h, img::PixelFormat::RGBAf, nullptr);
  if (!b) return {};
  // Copied row by row, since the bitmap's rows need not lie directly behind one another as those
  // of the field do.
  for (int r = 0; r < h; ++r) std::copy_n(px.data() + size_t(r) * w * 4, size_t(w) * 4, b->rowAs<float>(r));
  return img::Image::fromBitmap(*b);
}

// A field brought back to the full picture and cut to it. Blocks are counted from the top left,
// so a short last row of blocks sits at the bottom.
img::Image enlarged(const std::vector<float>& px, int w, int h, double k, const img::Rect& e) {
  img::Image out = fieldImage(px, w, h);
  if (out.isEmpty()) return {};
  // Clamping first repeats the edge pixels outward, so the Lanczos filter does not blend
  // transparent surroundings into the border.
  if (k < 1) out = img::filters::lanczosScale(out.clampedToExtent(), 1 / k, 1);
  // Image y runs upward while blocks are counted from the top, so the surplus of a partial last
  // block must hang below the picture. A height of 1025 in blocks of 3 gives 342 rows, or 1026
  // pixels; the shift is -1 and the crop removes the extra row.
  return out.translated(e.x, e.y + (std::floor(e.height) - double(h) / k)).cropped(e);
}

}  // namespace

// Results shared by all masks of one apply call. The light and threshold belong to d, and the
// median to cx; each group is set together or stays at its defaults.
struct LocalAdjuster::Auxiliary {
  img::Image b, t, d, cx;
  std::array<double, 3> light{0, 0, 0};
  double threshold = 0;
  double median = 0;  // z
};

// The working space has to stay linear ProPhoto, because darkOf converts sampled values with
// coefficients fixed for that space.
LocalAdjuster::LocalAdjuster()
    : context_(makeCIContext(linearProPhotoColorSpace(), img::PixelFormat::RGBAh, false)) {}

std::vector<LocalMask> LocalAdjuster::activeMasks(const std::optional<std::vector<LocalMask>>& masks) {
  std::vector<LocalMask> out;
  if (!masks) return out;
  for (const auto& m : *masks)
    if (m.isActive()) out.push_back(m);
  return out;
}


// Width and height must be set before the call; the pixels are replaced, and an empty result means
// failure.
bool LocalAdjuster::renderField(const img::Image& image, Field& f) const {
  f.px = renderFloatRGBA(image, nullptr, {0, 0, double(f.w), double(f.h)}, *context_);
  return !f.px.empty();
}

std::optional<LocalAdjuster::Field> LocalAdjuster::reducedField(const img::Image& in, const img::Rect& e) const {
  // Block means over n × n pixels, n the whole factor that brings the long side to 512 or less:
  // the picture is made once, band by band (n rows each, in parallel), never held whole. At 24 MP
  // this costs about one pass over the picture, several times less than a Lanczos reduction.
  const long W = long(e.width), H = long(e.height);
  if (W < 1 || H < 1) return std::nullopt;
  // For 6000 × 4000, 6000 / 512 = 11.72 gives n = 12 and a field of 500 × 334. The small
  // subtraction keeps rounding noise from pushing an exact multiple up to the next factor.
  const long n = std::max(1L, long(std::ceil(double(std::max(W, H)) / kFieldSide - 1e-9)));
  Field f;
  f.k = 1.0 / double(n);
  // Rounded up, so that leftover pixels at the right and bottom get a block of their own.
  f.w = int((W + n - 1) / n), f.h = int((H + n - 1) / n);
  f.px.assign(size_t(f.w) * size_t(f.h) * 4, 0.0f);
  bool ok = true;
#pragma omp parallel for schedule(dynamic, 1) reduction(&& : ok)
  for (int j = 0; j < f.h; ++j) {
    // In the 4000-row example the last band starts at row 3996 and has only 4 rows.
    const long r0 = long(j) * n, rows = std::min(n, H - r0);
    std::vector<float> band(size_t(W) * size_t(rows) * 4);
    // Bands count from the top and image y from the bottom, hence the subtraction from H. The
    // render call stands left of the && so that it runs even after an earlier band has failed. The
    // row size is in bytes: 4 floats of 4 bytes per pixel.
    ok = context_->render(in, {e.x, e.y + double(H - r0 - rows), double(W), double(rows)}, img::PixelFormat::RGBAf,
                          nullptr, band.data(), size_t(W) * 16) && ok;
    float* out = f.px.data() + size_t(j) * size_t(f.w) * 4;
    for (int i = 0; i < f.w; ++i) {
      const long c0 = long(i) * n, cols = std::min(n, W - c0);
      double acc[4] = {0, 0, 0, 0};
      for (long r = 0; r < rows; ++r) {
        const float* p = band.data() + (size_t(r) * size_t(W) + size_t(c0)) * 4;
        for (long c = 0; c < cols; ++c)
          for (int k = 0; k < 4; ++k) acc[k] += p[4 * c + k];
      }
      // Divides by the pixels really summed, so partial edge blocks are true means and do not come
      // out darker.
      const double inv = 1.0 / double(rows * cols);
      for (int k = 0; k < 4; ++k) out[4 * i + k] = float(acc[k] * inv);
    }
  }
  if (!ok) return std::nullopt;
  return f;
}

// Takes the field by value because the blur overwrites it, while the caller uses the same reduced
// log-luminance for two different blurs. Sigma is in full-size pixels and is scaled here: 96
// pixels at a reduction of 1/12 become 8 field pixels.
std::optional<img::Image> LocalAdjuster::smoothField(Field f, double sigma, const img::Rect& e) const {
  blurFieldClamped(f.px, f.w, f.h, sigma * f.k);
  const img::Image out = enlarged(f.px, f.w, f.h, f.k, e);
  if (out.isEmpty()) return std::nullopt;
  return out;
}

// Blurs (l, l²), turns the means into coefficients, blurs those, and applies them to the full-size
// source. Edges therefore come from the source, not from the enlarged field. Where the local
// variance of l is far below 0.3 the result follows the blurred mean; at 0.3 the coefficient a is
// 0.5, and far above it the pixel's own value dominates.
std::optional<img::Image> LocalAdjuster::guidedDarkChannel(const img::Image& src, const img::Rect& e) const {
  const auto &dark = darkChannelKernel(), &ab = guidedABKernel(), &apply = guidedApplyKernel();
  if (!dark || !ab || !apply) return std::nullopt;
  const auto d = dark->apply(e, {src});
  if (!d) return std::nullopt;
  // The guided filter's two means run on the reduced picture; only the last step is at full size.
  auto f = reducedField(*d, e);
  if (!f) return std::nullopt;
  const double sigma = 0.02 * std::max(e.width, e.height) * f->k;
  blurFieldClamped(f->px, f->w, f->h, sigma);
  const img::Rect small{0, 0, double(f->w), double(f->h)};
  const auto coeff = ab->apply(small, {fieldImage(f->px, f->w, f->h)});
  // The coefficients overwrite the means in the same field, which are no longer needed; its size
  // and reduction stay valid for the enlargement.
  if (!coeff || !renderField(*coeff, *f)) return std::nullopt;
  blurFieldClamped(f->px, f->w, f->h, sigma);
  const img::Image up = enlarged(f->px, f->w, f->h, f->k, e);
  if (up.isEmpty()) return std::nullopt;
  return apply->apply(e, {src, up});
}

std::optional<LocalAdjuster::Sample> LocalAdjuster::sampleSmall(const img::Image& image, const img::Rect& e) const {
  // Capped at 1, so small pictures are sampled pixel for pixel and not enlarged.
  const double k = std::min(kSampleSide / std::max(e.width, e.height), 1.0);
  const img::Rect r = img::Rect{e.x * k, e.y * k, e.width * k, e.height * k}.integral();
  // Rejects empty and unbounded extents before memory is reserved for them.
  if (!(r.width > 0) || !(r.height > 0) || r.isInfinite() || r.width * r.height > 1e6) return std::nullopt;
  Sample s;
  s.width = int(r.width), s.height = int(r.height);
  s.pixels.assign(size_t(s.width) * size_t(s.height) * 4, 0.0f);
  // Nearest-neighbour picks: only the source rows that are picked are made (a 24 MP picture gives
  // about 170 rows instead of all 4000), each row in one piece on its own thread.
  std::vector<long> cols(size_t(s.width));
  // Takes the source pixel under the centre of each sample. For a width of 6000 the scale is
  // 0.04267, so sample 0 reads column 11 and sample 255 column 5988.
  for (int i = 0; i < s.width; ++i) cols[size_t(i)] = long(std::floor((r.x + i + 0.5) / k));
  const long c0 = cols.front(), c1 = cols.back() + 1;
  bool ok = true;
#pragma omp parallel for schedule(dynamic, 4) reduction(&& : ok)
  for (int j = 0; j < s.height; ++j) {
    // Sample rows run from the top and image y from the bottom, so j is taken off the upper edge.
    const double sy = std::floor((r.maxY() - j - 0.5) / k);
    std::vector<float> row(size_t(c1 - c0) * 4);
    ok = context_->render(image, {double(c0), sy, double(c1 - c0), 1}, img::PixelFormat::RGBAf, nullptr, row.data(),
                          row.size() * 4) && ok;
    float* out = s.pixels.data() + size_t(j) * size_t(s.width) * 4;
    for (int i = 0; i < s.width; ++i) std::copy_n(row.data() + size_t(cols[size_t(i)] - c0) * 4, 4, out + 4 * i);
  }
  if (!ok) return std::nullopt;
  return s;
}

// Averages the colour of the pixels with the highest dark values. If sampling fails, the defaults
// of Atmosphere are returned: light and threshold 1.
LocalAdjuster::Atmosphere LocalAdjuster::atmosphericLight(const img::Image& src, const img::Rect& e) const {
  const auto s = sampleSmall(src, e);
  if (!s) return {};
  const size_t n = size_t(s->width) * size_t(s->height);
  std::vector<float> dark(n);
  for (size_t i = 0; i < n; ++i) dark[i] = darkOf(s->pixels.data() + 4 * i);
  // Sorted as a copy, because the loop below still needs the dark values in pixel order.
  std::vector<float> sorted = dark;
  std::sort(sorted.begin(), sorted.end());
  // The threshold is the 99.5th percentile, but at least 0.05. A sample of 256 × 171 has 43776
  // values, so index 43557 is taken and 219 values remain from there up.
  const double T = std::max(double(sorted[std::min(n - 1, size_t(std::floor(0.995 * double(n))))]), 0.05);
  double sum[3] = {0, 0, 0};
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!(dark[i] >= T)) continue;
    const float* p = s->pixels.data() + 4 * i;
    for (int c = 0; c < 3; ++c) sum[c] += std::max(p[c], 0.0f);
    ++count;
  }
  // Happens when the 0.05 floor lies above every dark value. If the highest is 0.02, no pixel
  // qualifies and the light becomes a neutral 0.05.
  if (count == 0) return {{T, T, T}, T};
  return {{sum[0] / double(count), sum[1] / double(count), sum[2] / double(count)}, T};
}

std::optional<double> LocalAdjuster::sceneMedian(const img::Image& L, const img::Rect& e) const {
  const auto s = sampleSmall(L, e);
  if (!s) return std::nullopt;
  const size_t n = size_t(s->width) * size_t(s->height);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = s->pixels[4 * i];
  // Only the middle element has to be in place, so a full sort is not needed. For an even count
  // this picks the upper of the two middle values.
  std::nth_element(v.begin(), v.begin() + long(n / 2), v.end());
  // The constant equals log2(1/0.18), which turns the log-luminance relative to 0.18 into plain
  // log2(Y). A median luminance of 0.18 is stored as 0 and returned as about -2.474.
  return double(v[n / 2]) - 2.473931188332412;
}

LocalAdjuster::Auxiliary LocalAdjuster::auxiliaryImages(const img::Image& src, const img::Rect& e,
                                                        const std::vector<LocalMask>& active) const {
  // Zero images are the fallback: a slider that is not used, or a step that fails, leaves its
  // image at zero.
  Auxiliary aux{zeroImage(e), zeroImage(e), zeroImage(e), zeroImage(e)};
  bool clarity = false, fine = false, dehaze = false, shadows = false;
  for (const auto& m : active) {
    clarity = clarity || moves(m.adjust.clarity);
    fine = fine || moves(m.adjust.texture) || moves(m.adjust.sharpness);
    // Only positive dehaze reads the dark channel; for negative values it is not built.
    dehaze = dehaze || (m.adjust.dehaze && *m.adjust.dehaze > 0);
    shadows = shadows || moves(m.adjust.shadows);
  }
  // Blur widths are fractions of the long side, so the effect keeps its proportions at any picture
  // size.
  const double S = std::max(e.width, e.height);
  const auto& logLum = logLumKernel();
  const auto L = logLum ? logLum->apply(e, {src}) : std::nullopt;
  // The clarity base and the surroundings share one reduced copy of the log-luminance.
  const auto reducedL = L && (clarity || shadows) ? reducedField(*L, e) : std::nullopt;
  if (reducedL && clarity)
    if (auto b = smoothField(*reducedL, 0.016 * S, e)) aux.b = *b;
  // Narrow enough to run at full size: 10.8 pixels for a long side of 6000. The minimum of 0.6
  // takes over below a long side of about 333.
  if (L && fine) aux.t = img::filters::gaussianBlur(L->clampedToExtent(), std::max(0.0018 * S, 0.6)).cropped(e);
  if (dehaze)
    if (auto d = guidedDarkChannel(src, e)) {
      // The light is measured only once the dark channel exists, so the two are used together or
      // not at all.
      aux.d = *d;
      const Atmosphere a = atmosphericLight(src, e);
      aux.light = a.light;
      aux.threshold = a.threshold;
    }
  if (reducedL && shadows)
    if (const auto m = sceneMedian(*L, e))
      if (auto cx = smoothField(*reducedL, 0.08 * S, e)) {
        aux.cx = *cx;
        // Keeps the stored median between -5.1246 and 0.8754, so very dark or very bright scenes
        // do not push it further.
        aux.median = std::clamp(*m + 2.1246, -3.0, 3.0) - 2.1246;
      }
  return aux;
}

std::optional<img::Bitmap> LocalAdjuster::apply(const img::Bitmap& image, const std::vector<LocalMask>& masks,
                                                const MaskGeometry& geometry, std::optional<int64_t> overlay,
                                                bool sixteenBit) {
  const std::vector<LocalMask> active = activeMasks(masks);
  // The index refers to the full list, not to the active masks, so an inactive mask can be shown
  // too. A negative or too large index shows nothing.
  const bool showsOverlay = overlay && *overlay >= 0 && *overlay < static_cast<int64_t>(masks.size());
  if (!showsOverlay && active.empty()) return std::nullopt;
  if (image.isEmpty()) return std::nullopt;
  // An untagged bitmap is read as sRGB, and the result is written in the same space as the input.
  const color::ColorSpacePtr outSpace = image.colorSpace ? image.colorSpace : color::srgb();
  img::Bitmap tagged = image;
  tagged.colorSpace = outSpace;
  const img::Image src = img::Image::fromBitmap(tagged);
  const img::Rect E = src.extent();

  img::Image current = src;
  // Without the kernel the adjustments are skipped, but the overlay and the output bitmap are
  // still made.
  if (!active.empty() && localAdjustLRKernel()) {
    const Auxiliary aux = auxiliaryImages(src, E, active);
    std::vector<LocalAdjustPass> passes;
    for (const auto& m : active) {
      const LocalAdjust& a = m.adjust;
      LocalAdjustPass pass;
      // Built from the unadjusted source, so what a mask selects does not shift with the masks
      // applied before it.
      pass.mask = combinedMask(m.components, src, geometry, E);
      pass.lut = curveRows(a);
      const auto grid = shadowGrid(a.shadows.value_or(0));
      if (grid) pass.grid = shadowGridPixels(*grid);
      const double dehaze = a.dehaze.value_or(0), sat = a.saturation.value_or(0);
      LocalAdjustUniforms& u = pass.u;
      // A row is 260 pixels of 4 floats, so 2080 floats make 2 rows.
      u.rows = int(pass.lut.size() / (4 * 260));
      u.p1 = {float(std::clamp(m.amount.value_or(1), 0.0, 2.0)), float(textureTable(a.texture.value_or(0)) / 100),
              float(sharpnessTable(a.sharpness.value_or(0)) / 100), float(a.clarity.value_or(0) / 200)};
      u.p2 = {float(dehaze / 100), float(dehazeSaturationTable(-0.5)), 0, 0};
      u.p3 = {float(sat / 100), float(saturationTable(0.5)), float(saturationTable(1)), 0};
      u.p4 = {0.3f, 60, dehaze > 0 ? float(dehazeStrengthTable(dehaze / 100)) : 0.0f, 0.2f};
      u.p5 = {float(aux.light[0]), float(aux.light[1]), float(aux.light[2]), float(aux.threshold)};
      // The last component tells the kernel the grid's side length and must be 0 when the pass has
      // no grid.
      u.p6 = {float(aux.median), -11, 4.2f, grid ? 64.0f : 0.0f};
      // Slider values far beyond any scale overflow the tables; such a mask is skipped.
      if (!uniformsAreFinite(u)) continue;
      // These conditions mirror the ones in auxiliaryImages. If they drift apart, a pass reads a
      // zero image or misses one that was made.
      pass.b = moves(a.clarity);
      pass.t = moves(a.texture) || moves(a.sharpness);
      pass.d = dehaze > 0;
      pass.cx = moves(a.shadows);
      passes.push_back(std::move(pass));
    }
    current = localAdjustPasses(src, {aux.b, aux.t, aux.d, aux.cx}, std::move(passes), E);
  }
  if (showsOverlay) {
    // Drawn last, over the adjusted picture, so later adjustments cannot alter the tint.
    const img::Image om = overlayMask(masks[size_t(*overlay)], src, geometry, E);
    if (const auto& k = maskOverlayKernel())
      if (auto tinted = k->apply(E, {current, om, img::Vec4{0.5693f, 0.2279f, 0.1375f, 0.55f}})) current = *tinted;
  }
  return context_->createBitmap(current, E, sixteenBit ? img::PixelFormat::RGBA16 : img::PixelFormat::RGBA8, outSpace);
}

}  // namespace kv
