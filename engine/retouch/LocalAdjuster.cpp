#include "engine/retouch/LocalAdjuster.hpp"

#include <algorithm>
#include <cmath>

#include "engine/platform/image/Filters.hpp"
#include "engine/protocol/PixelHelpers.hpp"
#include "engine/retouch/LocalAdjustKernel.hpp"
#include "engine/retouch/MaskKernels.hpp"

namespace kv {

namespace {

constexpr double kFieldSide = 512;  // wide blurs are worked at this long side at most
constexpr double kSampleSide = 256;

bool moves(const std::optional<double>& v) { return v && *v != 0; }

img::Image zeroImage(const img::Rect& e) { return img::Image::constant(0, 0, 0, 1).cropped(e); }

// Linear ProPhoto to linear sRGB, the space the dark channel is measured in.
float darkOf(const float* p) {
  const float r = 2.0340763f * p[0] - 0.7273343f * p[1] - 0.3067417f * p[2];
  const float g = -0.2288135f * p[0] + 1.2317302f * p[1] - 0.0029169f * p[2];
  const float b = -0.0085698f * p[0] - 0.1532866f * p[1] + 1.1618565f * p[2];
  return std::min({r, g, b});
}

}  // namespace

struct LocalAdjuster::Auxiliary {
  img::Image b, t, d, cx;
  std::array<double, 3> light{0, 0, 0};
  double threshold = 0;
  double median = 0;  // z
};

LocalAdjuster::LocalAdjuster()
    : context_(makeCIContext(linearProPhotoColorSpace(), img::PixelFormat::RGBAh, false)) {}

std::vector<LocalMask> LocalAdjuster::activeMasks(const std::optional<std::vector<LocalMask>>& masks) {
  std::vector<LocalMask> out;
  if (!masks) return out;
  for (const auto& m : *masks)
    if (m.isActive()) out.push_back(m);
  return out;
}

std::optional<img::Image> LocalAdjuster::materialize(const img::Image& image, const img::Rect& rect) const {
  auto b = context_->createBitmap(image, rect, img::PixelFormat::RGBAf, nullptr);
  if (!b) return std::nullopt;
  b->colorSpace = nullptr;  // working-space values, read back as they are
  return img::Image::fromBitmap(*b).translated(rect.x, rect.y);
}

std::optional<img::Image> LocalAdjuster::smoothField(const img::Image& in, double sigma, const img::Rect& e) const {
  const double S = std::max(e.width, e.height);
  const double k = std::min(kFieldSide / S, 1.0);
  img::Image x = in.clampedToExtent();
  if (k < 1) x = img::filters::lanczosScale(x, k, 1);
  x = img::filters::gaussianBlur(x, sigma * k);
  const img::Rect small = img::Rect{e.x * k, e.y * k, e.width * k, e.height * k}.integral();
  auto made = materialize(x, small);
  if (!made) return std::nullopt;
  img::Image out = *made;
  if (k < 1) out = img::filters::lanczosScale(out.clampedToExtent(), 1 / k, 1);
  return out.cropped(e);
}

std::optional<img::Image> LocalAdjuster::guidedDarkChannel(const img::Image& src, const img::Rect& e) const {
  const auto &dark = darkChannelKernel(), &ab = guidedABKernel(), &apply = guidedApplyKernel();
  if (!dark || !ab || !apply) return std::nullopt;
  const double S = std::max(e.width, e.height);
  const double k = std::min(kFieldSide / S, 1.0), sigma = 0.02 * S * k;
  const auto d = dark->apply(e, {src});
  if (!d) return std::nullopt;
  // The guided filter's two box means run on the reduced picture; only the last step is at full size.
  img::Image x = d->clampedToExtent();
  if (k < 1) x = img::filters::lanczosScale(x, k, 1);
  const img::Rect small = img::Rect{e.x * k, e.y * k, e.width * k, e.height * k}.integral();
  const auto reduced = materialize(x, small);
  if (!reduced) return std::nullopt;
  const auto coeff = ab->apply(small, {img::filters::gaussianBlur(reduced->clampedToExtent(), sigma).cropped(small)});
  if (!coeff) return std::nullopt;
  const auto smoothed = materialize(img::filters::gaussianBlur(coeff->clampedToExtent(), sigma), small);
  if (!smoothed) return std::nullopt;
  img::Image up = *smoothed;
  if (k < 1) up = img::filters::lanczosScale(up.clampedToExtent(), 1 / k, 1);
  return apply->apply(e, {src, up.cropped(e)});
}

std::optional<LocalAdjuster::Sample> LocalAdjuster::sampleSmall(const img::Image& image, const img::Rect& e) const {
  const double k = std::min(kSampleSide / std::max(e.width, e.height), 1.0);
  const img::Image scaled = image.samplingNearest().transformed(img::Affine::scale(k, k));
  const img::Rect r = scaled.extent().integral();
  if (!(r.width > 0) || !(r.height > 0) || r.isInfinite()) return std::nullopt;
  Sample s;
  s.pixels = renderFloatRGBA(scaled, nullptr, r, *context_);
  s.width = int(r.width), s.height = int(r.height);
  if (s.pixels.empty()) return std::nullopt;
  return s;
}

LocalAdjuster::Atmosphere LocalAdjuster::atmosphericLight(const img::Image& src, const img::Rect& e) const {
  const auto s = sampleSmall(src, e);
  if (!s) return {};
  const size_t n = size_t(s->width) * size_t(s->height);
  std::vector<float> dark(n);
  for (size_t i = 0; i < n; ++i) dark[i] = darkOf(s->pixels.data() + 4 * i);
  std::vector<float> sorted = dark;
  std::sort(sorted.begin(), sorted.end());
  const double T = std::max(double(sorted[std::min(n - 1, size_t(std::floor(0.995 * double(n))))]), 0.05);
  double sum[3] = {0, 0, 0};
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!(dark[i] >= T)) continue;
    const float* p = s->pixels.data() + 4 * i;
    for (int c = 0; c < 3; ++c) sum[c] += std::max(p[c], 0.0f);
    ++count;
  }
  if (count == 0) return {{T, T, T}, T};
  return {{sum[0] / double(count), sum[1] / double(count), sum[2] / double(count)}, T};
}

std::optional<double> LocalAdjuster::sceneMedian(const img::Image& L, const img::Rect& e) const {
  const auto s = sampleSmall(L, e);
  if (!s) return std::nullopt;
  const size_t n = size_t(s->width) * size_t(s->height);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = s->pixels[4 * i];
  std::nth_element(v.begin(), v.begin() + long(n / 2), v.end());
  return double(v[n / 2]) - 2.473931188332412;
}

LocalAdjuster::Auxiliary LocalAdjuster::auxiliaryImages(const img::Image& src, const img::Rect& e,
                                                        const std::vector<LocalMask>& active) const {
  Auxiliary aux{zeroImage(e), zeroImage(e), zeroImage(e), zeroImage(e)};
  bool clarity = false, fine = false, dehaze = false, shadows = false;
  for (const auto& m : active) {
    clarity = clarity || moves(m.adjust.clarity);
    fine = fine || moves(m.adjust.texture) || moves(m.adjust.sharpness);
    dehaze = dehaze || (m.adjust.dehaze && *m.adjust.dehaze > 0);
    shadows = shadows || moves(m.adjust.shadows);
  }
  const double S = std::max(e.width, e.height);
  const auto& logLum = logLumKernel();
  const auto L = logLum ? logLum->apply(e, {src}) : std::nullopt;
  if (L && clarity)
    if (auto b = smoothField(*L, 0.016 * S, e)) aux.b = *b;
  if (L && fine) aux.t = img::filters::gaussianBlur(L->clampedToExtent(), std::max(0.0018 * S, 0.6)).cropped(e);
  if (dehaze)
    if (auto d = guidedDarkChannel(src, e)) {
      aux.d = *d;
      const Atmosphere a = atmosphericLight(src, e);
      aux.light = a.light;
      aux.threshold = a.threshold;
    }
  if (L && shadows)
    if (const auto m = sceneMedian(*L, e))
      if (auto cx = smoothField(*L, 0.08 * S, e)) {
        aux.cx = *cx;
        aux.median = std::clamp(*m + 2.1246, -3.0, 3.0) - 2.1246;
      }
  return aux;
}

std::optional<img::Bitmap> LocalAdjuster::apply(const img::Bitmap& image, const std::vector<LocalMask>& masks,
                                                const MaskGeometry& geometry, std::optional<int64_t> overlay,
                                                bool sixteenBit) {
  const std::vector<LocalMask> active = activeMasks(masks);
  const bool showsOverlay = overlay && *overlay >= 0 && *overlay < static_cast<int64_t>(masks.size());
  if (!showsOverlay && active.empty()) return std::nullopt;
  if (image.isEmpty()) return std::nullopt;
  const color::ColorSpacePtr outSpace = image.colorSpace ? image.colorSpace : color::srgb();
  img::Bitmap tagged = image;
  tagged.colorSpace = outSpace;
  const img::Image src = img::Image::fromBitmap(tagged);
  const img::Rect E = src.extent();

  img::Image current = src;
  if (!active.empty()) {
    const Auxiliary aux = auxiliaryImages(src, E, active);
    const auto& kernel = localAdjustLRKernel();
    const img::Image noLut = zeroImage({0, 0, 260, 1}), noGrid = zeroImage({0, 0, 4, 1});
    for (const auto& m : active) {
      if (!kernel) break;
      const img::Image mask = combinedMask(m.components, src, geometry, E);
      const LocalAdjust& a = m.adjust;
      const auto table = curveTable(a);
      const img::Image lut = table.image ? *table.image : noLut;
      const auto grid = shadowGrid(a.shadows.value_or(0));
      const img::Image sg = grid ? shadowGridImage(*grid) : noGrid;
      if (sg.isEmpty() || lut.isEmpty()) continue;
      const double dehaze = a.dehaze.value_or(0), sat = a.saturation.value_or(0);
      const img::Vec4 p1{float(std::clamp(m.amount.value_or(1), 0.0, 2.0)),
                         float(textureTable(a.texture.value_or(0)) / 100),
                         float(sharpnessTable(a.sharpness.value_or(0)) / 100), float(a.clarity.value_or(0) / 200)};
      const img::Vec4 p2{float(dehaze / 100), float(dehazeSaturationTable(-0.5)), 0, 0};
      const img::Vec4 p3{float(sat / 100), float(saturationTable(0.5)), float(saturationTable(1)), 0};
      const img::Vec4 p4{0.3f, 60, dehaze > 0 ? float(dehazeStrengthTable(dehaze / 100)) : 0.0f, 0.2f};
      const img::Vec4 p5{float(aux.light[0]), float(aux.light[1]), float(aux.light[2]), float(aux.threshold)};
      const img::Vec4 p6{float(aux.median), -11, 4.2f, grid ? 64.0f : 0.0f};
      const auto next = kernel->apply(E, localAdjustLRROI(lut.extent(), sg.extent()),
                                      {current, mask, aux.b, aux.t, lut, aux.d, sg, aux.cx, float(table.rows), p1, p2,
                                       p3, p4, p5, p6});
      if (next) current = *next;
    }
  }
  if (showsOverlay) {
    const img::Image om = overlayMask(masks[size_t(*overlay)], src, geometry, E);
    if (const auto& k = maskOverlayKernel())
      if (auto tinted = k->apply(E, {current, om, img::Vec4{0.5693f, 0.2279f, 0.1375f, 0.55f}})) current = *tinted;
  }
  return context_->createBitmap(current, E, sixteenBit ? img::PixelFormat::RGBA16 : img::PixelFormat::RGBA8, outSpace);
}

}  // namespace kv
