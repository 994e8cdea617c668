/*
 * Measures a slide on a small linear float render and builds the correction that maps its darkest
 * film to 0 and its white to 1. analyzeSlide() sorts the render's samples by region, settles the
 * light first, then finds white, base and a midtone lift in values divided by that light, so those
 * steps cannot be swapped. applySlideAnalysis() turns the stored numbers into a per-channel matrix
 * and, when a lift was found, an offset power curve of the same form the lift was solved for.
 */
#include "engine/convert/SlideAnalyzer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/convert/RankSelection.hpp"
#include "engine/platform/image/Filters.hpp"
#include "engine/protocol/PixelHelpers.hpp"
#include "engine/protocol/RectMapping.hpp"

namespace kv {

namespace {

using F3 = std::array<float, 3>;

double luma709(double r, double g, double b) { return 0.2126 * r + 0.7152 * g + 0.0722 * b; }

bool inside(const Rect& r, double u, double v) { return u >= r.x && u < r.x + r.w && v >= r.y && v < r.y + r.h; }

// percentileDouble() of the list as if sorted, by selection (the list is reordered).
double selectQuantile(std::vector<double>& v, double q) {
  // An empty list gives 0 rather than failing, and callers rely on it: a photo region without
  // samples ends up with the white floor of 0.15.
  if (v.empty()) return 0;
  return selectRanks(std::span<double>(v), std::array{percentileIndex(v.size(), q)})[0];
}

}  // namespace

const color::ColorSpacePtr& slideSamplingSpace() {
  static const color::ColorSpacePtr cs = [] {
    if (auto p3 = color::extendedLinearDisplayP3()) return p3;
    if (auto lin = color::linearSRGB()) return lin;
    return color::deviceRGB();
  }();
  return cs;
}

const img::Context& slideSamplingContext() {
  static const img::ContextPtr ctx = makeCIContext(slideSamplingSpace(), img::PixelFormat::RGBAf, false);
  return *ctx;
}

DownsampledPixels renderDownsampledPixels(const img::Image& image, int width) {
  DownsampledPixels out;
  const img::Rect e = image.extent();
  if (e.isEmpty() || e.isInfinite() || width <= 0) return out;
  const double W = e.width, H = e.height;
  // The height follows the image's proportions but stays within 8 to 8192 rows. A 6000 × 4005
  // image at width 480 gives 320.4, cut to 320, so scale is 320/4005 and aspect about 1.00125,
  // which makes the width land on exactly 480.
  const int height = int(std::clamp(std::trunc(width * H / std::max(W, 1.0)), 8.0, 8192.0));
  const double scale = height / H, aspect = (width / W) / (height / H);
  // Moving the extent's origin to 0,0 first makes the scaled image line up with the render
  // rectangle below, which also starts at 0,0.
  const img::Image scaled = img::filters::lanczosScale(image.translated(-e.x, -e.y), scale, aspect);
  out.width = width;
  out.height = height;
  out.rgba = renderFloatRGBA(scaled, slideSamplingSpace(), {0, 0, double(width), double(height)},
                             slideSamplingContext());
  return out;
}

// Each channel is ranked on its own, so the result need not be the colour of one real sample; a
// few dust specks or highlights barely move it.
Double3 channelMedians(const std::vector<F3>& samples) {
  Double3 m{};
  for (int c = 0; c < 3; ++c) {
    std::vector<double> v;
    v.reserve(samples.size());
    for (const auto& s : samples) v.push_back(s[c]);
    m[c] = selectQuantile(v, 0.5);
  }
  return m;
}

std::optional<Double3> sampleRegionMedian(const img::Image& image, const Rect& region) {
  const img::Rect r = mapNormalizedRect(image.extent(), region);
  // Nothing is returned for a region under two pixels a side, or when three or fewer finite
  // samples remain, so callers can fall back to another source.
  if (r.isEmpty() || r.width < 2 || r.height < 2) return std::nullopt;
  const auto px = renderDownsampledPixels(image.cropped(r), 64);
  std::vector<F3> samples;
  for (size_t i = 0; i + 3 < px.rgba.size(); i += 4)
    if (std::isfinite(px.rgba[i]) && std::isfinite(px.rgba[i + 1]) && std::isfinite(px.rgba[i + 2]))
      samples.push_back({px.rgba[i], px.rgba[i + 1], px.rgba[i + 2]});
  if (samples.size() <= 3) return std::nullopt;
  return channelMedians(samples);
}

SlideAnalysis analyzeSlide(const img::Image& image, const Rect& photo, const std::optional<Rect>& baseRegion,
                           const std::optional<Rect>& dmaxRegion, const std::optional<std::vector<double>>& givenLight,
                           const std::optional<std::string>& givenSource) {
  std::optional<std::vector<double>> light = givenLight;
  std::optional<std::string> lightSource = givenSource;
  bool manual = false;
  // A readable dmax region outranks the light passed in. If a channel's median is not above
  // 0.00001, the given light and its source stay in force.
  if (dmaxRegion)
    if (auto m = sampleRegionMedian(image, *dmaxRegion); m && std::min({(*m)[0], (*m)[1], (*m)[2]}) > 0.00001) {
      light = std::vector<double>{(*m)[0], (*m)[1], (*m)[2]};
      manual = true;
    }

  const auto px = renderDownsampledPixels(image, 480);
  // The middle 70 percent of the photo in each direction: a photo spanning 0 to 1 gives 0.15 to
  // 0.85. It keeps the frame's edges out of the darkest-tone search.
  const Rect innerRect{photo.x + 0.15 * photo.w, photo.y + 0.15 * photo.h, photo.w * 0.7, photo.h * 0.7};
  std::vector<F3> baseS, photoS, innerS, outsideS;
  for (int y = 0; y < px.height; ++y)
    for (int x = 0; x < px.width; ++x) {
      const float* p = px.rgba.data() + (size_t(y) * px.width + x) * 4;
      if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
      // Regions are tested at pixel centres in normalized coordinates, so the first of 480 columns
      // sits at about 0.00104.
      const double u = (x + 0.5) / px.width, v = (y + 0.5) / px.height;
      const F3 s{p[0], p[1], p[2]};
      // The base region is tested apart from the photo split, so one sample may count both as base
      // and as photo or outside.
      if (baseRegion && inside(*baseRegion, u, v)) baseS.push_back(s);
      if (inside(photo, u, v)) {
        photoS.push_back(s);
        if (inside(innerRect, u, v)) innerS.push_back(s);
      } else {
        outsideS.push_back(s);
      }
    }

  SlideAnalysis a;
  // A light is later a divisor in every channel, so a wrong count or a channel at or near zero
  // sends the code to measurement instead.
  const bool usable = light && light->size() == 3 && (*light)[0] > 0.00001 && (*light)[1] > 0.00001 &&
                      (*light)[2] > 0.00001;
  if (usable) {
    a.light = *light;
    a.lightSource = manual ? "manual" : lightSource.value_or("given");
    a.clipped = false;
  } else {
    std::vector<double> outL, photoL;
    for (const auto& s : outsideS) outL.push_back(luma709(s[0], s[1], s[2]));
    for (const auto& s : photoS) photoL.push_back(luma709(s[0], s[1], s[2]));
    // Selection reorders its list, while outL must stay index for index with outsideS for the loop
    // below, hence the copy. photoL is not paired with anything afterwards.
    std::vector<double> outSorted = outL;
    const double h = selectQuantile(outSorted, 0.98), p = selectQuantile(photoL, 0.999);
    std::vector<F3> bright;
    for (size_t i = 0; i < outsideS.size(); ++i)
      if (outL[i] >= h) bright.push_back(outsideS[i]);
    // Bare light is accepted only with at least 150 bright samples outside the photo whose level
    // beats 90 percent of the photo's near-maximum. With a photo level of 1.0, outside light at
    // 0.85 is refused and the light becomes 1,1,1.
    if (bright.size() > 149 && h > 0.9 * p) {
      const auto m = channelMedians(bright);
      a.light = {m[0], m[1], m[2]};
      a.lightSource = "holes";
      a.clipped = false;
      for (int c = 0; c < 3; ++c) {
        std::vector<double> v;
        for (const auto& s : bright) v.push_back(s[c]);
        const size_t n = v.size();
        const auto [top, high] = selectRanks(std::span<double>(v), std::array{std::min(size_t(double(n - 1) * 0.99), n - 1),
                                                                             std::min(size_t(double(n - 1) * 0.9), n - 1)});
        // A nearly flat top is taken as clipping, and one channel is enough. A 99th percentile of
        // 1.000 against a 90th of 0.997 differs by 0.3 percent and counts as clipped; 0.990 does
        // not.
        if ((top - high) / (top <= 0.000001 ? 0.000001 : top) < 0.005) a.clipped = true;
      }
    } else {
      a.light = {1, 1, 1};
      a.lightSource = "asShot";
      a.clipped = false;
    }
  }

  const double L[3] = {a.light[0], a.light[1], a.light[2]};
  const double YL = std::max(luma709(L[0], L[1], L[2]), 0.000001);
  const auto balanced = [&](const F3& s) {
    // The two divisions by YL and L/YL amount to dividing by the light, so the light itself
    // becomes 1,1,1. With light 0.8/0.5/0.4, a sample of 0.4/0.25/0.2 becomes 0.5 in all channels.
    return Double3{s[0] / (L[0] / YL) / YL, s[1] / (L[1] / YL) / YL, s[2] / (L[2] / YL) / YL};
  };
  // Unordered; read through selectQuantile.
  const auto balancedLumas = [&](const std::vector<F3>& v) {
    std::vector<double> out;
    out.reserve(v.size());
    for (const auto& s : v) {
      const auto b = balanced(s);
      out.push_back(luma709(b[0], b[1], b[2]));
    }
    return out;
  };
  auto photoB = balancedLumas(photoS);
  double W = std::max(selectQuantile(photoB, 0.997), 0.15);
  // With no measured light, the 1,1,1 stand in for it says nothing about how bright white may be,
  // so the 0.8 cap is skipped. Otherwise a frame level of 0.92 becomes 0.8 and is credited to the
  // light, while 0.6 stays.
  if (a.lightSource == "asShot") {
    a.whiteSource = "frame";
  } else if (W > 0.8) {
    W = 0.8;
    a.whiteSource = "light";
  } else {
    a.whiteSource = "frame";
  }

  Double3 base;
  if (baseS.size() >= 16) {
    // Medians of the balanced values, in 64-bit arithmetic.
    for (int c = 0; c < 3; ++c) {
      std::vector<double> v;
      for (const auto& s : baseS) v.push_back(balanced(s)[size_t(c)]);
      base[size_t(c)] = selectQuantile(v, 0.5);
    }
    a.baseSource = "edge";
  } else {
    // Without enough base samples the base is a neutral grey near the photo's 2nd percentile. For
    // W 0.8 and d 0.01 it is 0.004 + 0.01 = 0.014, under the cap of 0.08.
    auto darkest = balancedLumas(innerS.size() >= 100 ? innerS : photoS);
    const double d = selectQuantile(darkest, 0.02);
    const double b = std::min(0.1 * W, 0.005 * W + std::max(d, 0.0));
    base = {b, b, b};
    a.baseSource = "darkest";
  }
  // Since W is at least 0.15, this leaves at least 0.075 between base and white in each channel,
  // so the later stretch stays bounded.
  for (auto& b : base) b = std::min(b, 0.5 * W);

  if (std::getenv("KV_SLIDE_DEBUG")) {
    auto innerB = balancedLumas(innerS);
    std::sort(innerB.begin(), innerB.end());
    // percentileDouble() needs sorted input. Sorting photoB here does not change the median taken
    // below, because selection ignores the starting order.
    std::sort(photoB.begin(), photoB.end());
    const auto seven = [](const std::vector<double>& v) {
      std::string s;
      for (double q : {0.002, 0.01, 0.02, 0.05, 0.1, 0.5, 0.997}) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s%.5f", s.empty() ? "" : " ", percentileDouble(v, q));
        s += buf;
      }
      return s;
    };
    char tail[128];
    std::snprintf(tail, sizeof tail, " | white %.4f base %.5f src ", W, base[0]);
    std::fprintf(stderr, "slide-debug inner %s | photo %s%s%s\n", seven(innerB).c_str(), seven(photoB).c_str(), tail,
                 a.lightSource.c_str());
  }

  const double m = selectQuantile(photoB, 0.5);
  const double Yb = luma709(base[0], base[1], base[2]);
  const double t = (m - Yb) / std::max(W - Yb, 0.02);
  double lift = 1;
  // Only a photo whose median falls between 0.001 and 0.18 of the range is lifted; brighter,
  // almost black or NaN medians keep an exponent of 1.
  if (!(t <= 0.001 || t >= 0.18 || std::isnan(t))) {
    const double x = t + 0.03;
    const auto f = [x](double q) { return (std::pow(x, q) - std::pow(0.03, q)) / (std::pow(1.03, q) - std::pow(0.03, q)); };
    if (f(0.4) <= 0.18) {
      lift = 0.4;
    } else {
      // f(q) falls as q rises, so bisection keeps f above 0.18 at lo and narrows 0.6 to about 4e-8
      // in 24 steps. A median t of 0.1 gives about 0.64; t of 0.05 reaches only 0.154 at 0.4, so
      // it takes 0.4 outright.
      double lo = 0.4, hi = 1.0;
      for (int i = 0; i < 24; ++i) {
        const double q = (lo + hi) / 2;
        (f(q) > 0.18 ? lo : hi) = q;
      }
      lift = lo;
    }
  }
  a.base = {base[0], base[1], base[2]};
  a.white = W;
  a.lift = lift;
  return a;
}

img::Image applySlideAnalysis(const img::Image& image, const SlideAnalysis& a, double strength) {
  if (a.light.size() != 3 || a.base.size() != 3) return image;
  const double s = strength <= 0 ? 0 : std::min(strength, 2.0);
  float scale[3], bias[3];
  for (int c = 0; c < 3; ++c) {
    const double d = std::max(a.white - a.base[size_t(c)], 0.02);
    // At strength 1 this is (value / light − base) / d; at 0 it is the identity. With light 0.5,
    // white 0.8 and base 0.05, scale is 2.667 and bias −0.067, so an input of 0.4 becomes 1.
    scale[c] = float(s * (1.0 / (a.light[size_t(c)] * d) - 1.0) + 1.0);
    bias[c] = float(-s * a.base[size_t(c)] / d);
  }
  img::Image out = img::filters::colorMatrix(image, {scale[0], 0, 0, 0}, {0, scale[1], 0, 0}, {0, 0, scale[2], 0},
                                             {0, 0, 0, 1}, {bias[0], bias[1], bias[2], 0});
  const double p = s * (a.lift - 1) + 1;
  if (p < 0.999) {
    // Negative values must go before the power step, which has no real result for them.
    out = img::filters::colorClamp(out, {0, 0, 0, 0}, {64, 64, 64, 1});
    out = img::filters::colorMatrix(out, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {0.03f, 0.03f, 0.03f, 0});
    out = img::filters::gammaAdjust(out, float(p));
    // The gain and offset undo the 0.03 shift at both ends, so 0 stays 0 and 1 stays 1 while the
    // tones between move.
    const double k = 1.0 / (std::pow(1.03, p) - std::pow(0.03, p)), b = -std::pow(0.03, p) * k;
    out = img::filters::colorMatrix(out, {float(k), 0, 0, 0}, {0, float(k), 0, 0}, {0, 0, float(k), 0}, {0, 0, 0, 1},
                                    {float(b), float(b), float(b), 0});
  }
  return out;
}

}  // namespace kv
