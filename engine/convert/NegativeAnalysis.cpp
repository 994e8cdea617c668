/*
 * Measures a scanned negative and derives the film base, density ranges, tone zones and film
 * profile that describe it. analyzeNegative settles the base and the kind of light first, then
 * takes either the narrow-band path, which works from signal endpoints, or the standard path,
 * which works from densities, the logarithm of base over sample. The standard path feeds one set
 * of densities to its percentiles, the frontier ranges and the cast zones, so the logarithms are
 * taken once. Rendering goes through tiles that are reduced or copied as they are made, with each
 * thread writing to its own places.
 */
#include "engine/convert/NegativeAnalysis.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/convert/AnalysisTiles.hpp"
#include "engine/convert/ProcessingCast.hpp"
#include "engine/convert/RankSelection.hpp"
#include "engine/convert/RGBBacklightV2Analyzer.hpp"
#include "engine/convert/SceneColorAnalysis.hpp"
#include "engine/convert/WhitePoint.hpp"
#include "engine/platform/image/Filters.hpp"
#include "engine/protocol/PipelineError.hpp"
#include "engine/protocol/PixelHelpers.hpp"
#include "engine/protocol/RectMapping.hpp"

namespace kv {

namespace {

// Smallest signal and ratio fed to a logarithm; it bounds a density at -6 from below.
constexpr float kFloor = 0.000001f;
constexpr double kMaxRows = 8192;  // tall regions would otherwise ask for gigabytes

float luma(const Float3& v) { return 0.2126f * v[0] + 0.7152f * v[1] + 0.0722f * v[2]; }

// A sample at a tenth of the base has density 1, one equal to the base has 0, and one brighter
// than the base comes out negative. Samples have to be above zero, which the callers' flooring
// provides in the standard path.
Float3 densitiesOf(const Float3& s, const Float3& base) {
  Float3 d;
  for (int c = 0; c < 3; ++c) d[c] = std::log10(std::max(base[c] / s[c], kFloor));
  return d;
}

// densitiesOf for every sample; the logarithms are most of an analysis's arithmetic, so they are
// taken once and spread over the cores for a full region.
std::vector<Float3> densitiesOver(const std::vector<Float3>& samples, const Float3& base) {
  std::vector<Float3> d(samples.size());
  // The loop goes parallel from 32768 samples on, the point at which threadsFor first asks for two
  // threads.
  const long n = long(samples.size());
#pragma omp parallel for schedule(static) num_threads(threadsFor(n, 16384)) if (n >= 32768)
  for (long i = 0; i < n; ++i) d[size_t(i)] = densitiesOf(samples[size_t(i)], base);
  return d;
}

// Crop to the rectangle, move it to the origin and scale to wo × ho.
img::Image regionScaled(const img::Image& image, const img::Rect& r, int wo, int ho) {
  // The move to the origin comes before the scaling; the other way round, the offset would be
  // scaled as well and the region would miss 0.
  return image.cropped(r).translated(-r.x, -r.y).transformed(img::Affine::scale(wo / r.width, ho / r.height));
}

// The same rendered in the working space, RGBA rows top first.
std::vector<float> renderRegion(const img::Context& ctx, const img::Image& image, const img::Rect& r, int wo, int ho) {
  const img::Image scaled = regionScaled(image, r, wo, ho);
  std::vector<float> out(size_t(wo) * size_t(ho) * 4);
  // Tile rows run bottom first and the output top first, so rows are flipped while copying: with
  // ho = 100, row 64 from the bottom lands in row 35. A row is copied as 16 bytes per pixel.
  visitTiles(ctx, scaled, renderTiles(scaled, {0, 0, wo, ho}), [&](size_t, const img::IRect& area, const float* px) {
    for (long y = 0; y < area.height; ++y)
      std::memcpy(out.data() + (size_t(ho - 1 - (area.y + y)) * size_t(wo) + size_t(area.x)) * 4,
                  px + size_t(y) * size_t(area.width) * 4, size_t(area.width) * 16);
  });
  return out;
}

// Keeps the region's proportions at width wo: 3000 × 2000 at 320 gives 213 rows. The cap is
// applied while the value is still a double, so a very tall region cannot overflow the int.
int rowsFor(const img::Rect& r, int wo, int minRows) {
  return std::max(int(std::min(std::trunc(r.height * wo / r.width), kMaxRows)), minRows);
}

img::Rect analysisRegion(const img::Rect& e, const std::optional<Rect>& photo, double borderBuffer) {
  return WhitePoint::samplingRegion(e, photo, borderBuffer);
}

// The smallest of each colour channel over n RGBA pixels whose alpha is above 0. A NaN never wins a
// comparison, so it is passed over as fmin would. A pixel is one 4-lane vector.
Float3 transparentSkippingMinimum(const float* p, size_t n) {
  typedef float Pixel __attribute__((vector_size(16)));
  // Infinity is the neutral start of a minimum. It also stands in for transparent pixels, so they
  // cannot win, and an area without a usable pixel returns infinity.
  const Pixel none{INFINITY, INFINITY, INFINITY, INFINITY};
  Pixel m = none;
  for (size_t i = 0; i < n; ++i) {
    Pixel v;
    std::memcpy(&v, p + 4 * i, 16);
    // The alpha is spread over four lanes so that one comparison keeps or replaces the whole
    // pixel. The next comparison works lane by lane, which gives each channel its own minimum.
    const Pixel alpha{v[3], v[3], v[3], v[3]};
    v = alpha > 0 ? v : none;
    m = v < m ? v : m;
  }
  return {m[0], m[1], m[2]};
}

// The smallest value per channel over the pixels of r. Each tile is reduced as it is made, in one
// parallel pass, so no strip of the full frame sits in memory; the tiles are those of renders of r
// in strips of about a megapixel. Pixels that r only grazes render transparent and are not part of it.
std::optional<Float3> areaMinimum(const img::Context& ctx, const img::Image& image, const img::Rect& r) {
  const img::IRect px = img::coveringPixels(r);
  if (px.isEmpty()) return std::nullopt;
  // A region 6000 pixels wide is cut into strips of 174 rows; one wider than a megapixel still
  // gets strips of one row.
  const long strip = std::max<long>(1, (1L << 20) / std::max<long>(px.width, 1));
  // Only tiles that meet this rectangle are rendered. The others would hold transparent pixels,
  // which the minimum skips anyway.
  const img::IRect inside = image.node() ? img::pixelsInside(image.extent(), px) : img::IRect{};
  std::vector<img::IRect> tiles;
  for (long y = px.y; y < px.y + px.height; y += strip) {
    const long h = std::min(strip, px.y + px.height - y);
    // What a render of the strip refuses.
    if (double(px.width) * double(h) > double(img::kMaxPixels) || std::labs(px.x) > 1000000000L ||
        std::labs(y) > 1000000000L)
      return std::nullopt;
    if (inside.isEmpty()) continue;  // transparent everywhere
    for (const img::IRect& t : renderTiles(image, {px.x, y, px.width, h}))
      if (!t.intersection(inside).isEmpty()) tiles.push_back(t);
  }
  // One slot per tile lets the threads work without a lock, and the slots are merged afterwards.
  // With no tiles at all the result stays infinite, which estimateDmax treats as no measurement.
  std::vector<Float3> least(tiles.size(), Float3{INFINITY, INFINITY, INFINITY});
  visitTiles(ctx, image, tiles, [&](size_t t, const img::IRect& area, const float* p) {
    least[t] = transparentSkippingMinimum(p, size_t(area.width) * size_t(area.height));
  });
  Float3 m{INFINITY, INFINITY, INFINITY};
  for (const Float3& t : least)
    for (int c = 0; c < 3; ++c) m[c] = t[c] < m[c] ? t[c] : m[c];
  return m;
}

}  // namespace

bool isNeutralPicture(const std::vector<Float3>& samples, const Float3& base) {
  // Densities above the base differ between channels by little more than noise on silver film;
  // a colour negative's picture, balanced by a narrow-band light, spreads far wider.
  std::vector<float> spread;
  spread.reserve(samples.size());
  for (const Float3& s : samples) {
    const Float3 d = densitiesOf(s, base);
    const float mean = (d[0] + d[1] + d[2]) / 3;
    // Pixels close to the base say little about colour, so only those with a mean density of at
    // least 0.15 count.
    if (!std::isfinite(mean) || mean < 0.15f) continue;
    spread.push_back(std::max({d[0], d[1], d[2]}) - std::min({d[0], d[1], d[2]}));
  }
  if (spread.size() < 64) return false;
  // The 90th percentile of the spread decides, so up to a tenth of the pixels may be coloured
  // without changing the verdict. Of 1000 values, the one with index 900 is compared with 0.06.
  const size_t k = spread.size() * 9 / 10;
  std::nth_element(spread.begin(), spread.begin() + long(k), spread.end());
  return spread[k] < 0.06f;
}

Float3 tonalZoneWeights(float y) { return ProcessingCast::toneWeights(y); }

std::vector<Float3> sampleRegionPixels(const img::Context& ctx, const img::Image& image, int width,
                                       const img::Rect& rect) {
  // The rectangle is shrunk to the whole pixels inside it, so partly covered borders do not mix
  // in: 10.3 to 20.7 becomes 11 to 20. A region less than 2 pixels wide or high after that is an
  // error.
  const double x0 = std::ceil(rect.minX()), y0 = std::ceil(rect.minY());
  const double x1 = std::floor(rect.maxX()), y1 = std::floor(rect.maxY());
  const img::Rect snapped =
      img::Rect{x0, y0, std::max(x1 - x0, 0.0), std::max(y1 - y0, 0.0)}.intersection(image.extent());
  if (snapped.isEmpty() || snapped.width < 2 || snapped.height < 2 || snapped.isInfinite())
    throw PipelineError::cannotRender();
  const int wo = std::max(width, 16);
  const int ho = rowsFor(snapped, wo, 16);
  const auto buf = renderRegion(ctx, image, snapped, wo, ho);
  const auto rgb = RGBBacklightV2Analyzer::collectSamples(buf);
  return {rgb.begin(), rgb.end()};
}

RegionChannels sampleRegionChannels(const img::Context& ctx, const img::Image& image, int width, const img::Rect& rect) {
  // Written as negated comparisons so that a NaN size is refused as well.
  if (!(rect.width > 1) || !(rect.height > 1) || rect.isInfinite()) throw PipelineError::cannotRender();
  const int wo = std::max(width, 8);
  const int ho = rowsFor(rect, wo, 8);
  const img::Image scaled = regionScaled(image, rect, wo, ho);
  // Straight from the tiles into the channel planes, each tile in parallel, rows top first.
  RegionChannels out;
  out.stride = size_t(wo) * size_t(ho);
  // The three channels lie one after another in a single block, stride values apart. The memory
  // starts uninitialised and is filled by the tiles.
  out.values.reset(new float[3 * out.stride]);
  const auto tiles = renderTiles(scaled, {0, 0, wo, ho});
  std::vector<size_t> unusable(tiles.size(), 0);
  float* planes = out.values.get();
  const size_t stride = out.stride;
  visitTiles(ctx, scaled, tiles, [&](size_t t, const img::IRect& area, const float* px) {
    size_t bad = 0;
    for (long y = 0; y < area.height; ++y) {
      const float* p = px + size_t(y) * size_t(area.width) * 4;
      // Index of the tile row's first pixel in a plane, counted from the top row.
      const size_t at = size_t(ho - 1 - (area.y + y)) * size_t(wo) + size_t(area.x);
      float *r = planes + at, *g = r + stride, *b = g + stride;
      for (long x = 0; x < area.width; ++x, p += 4) {
        const bool finite = std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
        bad += !finite;
        // A pixel that is not finite is marked by a NaN in red and left out below.
        r[x] = finite ? std::max(p[0], kFloor) : NAN;
        g[x] = std::max(p[1], kFloor);
        b[x] = std::max(p[2], kFloor);
      }
    }
    unusable[t] = bad;
  });
  size_t n = out.stride;
  // Closes the gaps in place, and only when a tile reported a bad pixel. The write position n
  // never passes the read position i, so nothing is overwritten before it is read. With five
  // pixels and the third one bad, 3 moves to 2, 4 moves to 3 and the count is 4. The distance
  // between channels stays stride, not count.
  if (std::any_of(unusable.begin(), unusable.end(), [](size_t v) { return v > 0; })) {
    n = 0;
    for (size_t i = 0; i < out.stride; ++i) {
      if (std::isnan(planes[i])) continue;
      for (size_t c = 0; c < 3; ++c) planes[c * stride + n] = planes[c * stride + i];
      ++n;
    }
  }
  out.count = n;
  if (n == 0) throw PipelineError::cannotRender();
  return out;
}

Float3 channelPercentiles(const RegionChannels& ch, double q) {
  Float3 v;
  // Each channel is a pass of its own over the samples; a big region takes three threads.
  const int threads = std::min(3, omp_get_max_threads());
#pragma omp parallel for num_threads(threads) if (ch.count >= 100000)
  for (int c = 0; c < 3; ++c) v[c] = orderStatistic(ch.channel(c), q);
  return v;
}

// Estimates the highest density in the region from its darkest signal. A local maximum first
// swallows dark spots smaller than its window, so that a speck of dirt does not pass for dense
// film, and the minimum over what remains gives the density. When no finite minimum comes out, the
// default estimate is returned.
DmaxEstimate estimateDmax(const img::Context& ctx, const img::Image& image, const img::Rect& r, const Float3& base) {
  if (!(r.width > 1) || !(r.height > 1) || r.isInfinite()) throw PipelineError::cannotRender();
  const img::Image crop = image.cropped(r);
  // The radius follows the shorter side: 2560 pixels give 10, sides up to 256 give 1 and from 4096
  // on it stays at 16.
  const int radius = int(std::clamp(std::min(r.width, r.height) / 256.0, 1.0, 16.0));
  img::Image opened = img::filters::morphologyMaximum(crop, radius);
  if (opened.isEmpty()) opened = crop;
  // Cut back to the region, so that an extent changed by the filter does not matter.
  opened = opened.cropped(r);
  DmaxEstimate e;
  const auto v = areaMinimum(ctx, opened, r);
  if (!v || !std::isfinite((*v)[0]) || !std::isfinite((*v)[1]) || !std::isfinite((*v)[2])) return e;
  for (int c = 0; c < 3; ++c) {
    e.density[c] = std::log10(std::max(base[c] / std::max((*v)[c], kFloor), kFloor));
    // A signal this close to zero gives a density set by the floor rather than by the film. For a
    // base of 0.8 the signal must exceed 0.000008.
    e.valid[c] = (*v)[c] > std::max(base[c] * 0.00001f, 0.000002f);
  }
  return e;
}

namespace {

// frontierDensityRanges over the samples' densities.
DensityRanges frontierRanges(const std::vector<Float3>& dens, const Float3& b, const Float3& w) {
  if (dens.empty()) return {b, w};
  Float3 span;
  // The least span of 0.3 keeps a flat picture from being divided by nearly nothing.
  for (int c = 0; c < 3; ++c) span[c] = std::max(w[c] - b[c], 0.3f);
  std::vector<float> distance(dens.size());
  for (size_t i = 0; i < dens.size(); ++i) {
    Float3 n;
    for (int c = 0; c < 3; ++c) n[c] = std::clamp((dens[i][c] - b[c]) / span[c], 0.0f, 1.0f);
    const float L = luma(n);
    // Distance of the normalised colour from grey of the same luma; 0 means neutral.
    distance[i] = std::sqrt((n[0] - L) * (n[0] - L) + (n[1] - L) * (n[1] - L) + (n[2] - L) * (n[2] - L));
  }
  // Ranked on a copy, because distance must stay index for index with dens below.
  std::vector<float> unordered = distance;
  // Aims to keep the most neutral 60 percent. The clamp lets a nearly grey picture keep more than
  // that and a strongly coloured one less.
  const float threshold = std::clamp(orderStatistic(unordered, 0.6), 0.035f, 0.16f);
  std::array<std::vector<float>, 3> kept;
  for (auto& v : kept) v.reserve(dens.size());
  for (size_t i = 0; i < dens.size(); ++i)
    if (distance[i] <= threshold)
      for (int c = 0; c < 3; ++c) kept[size_t(c)].push_back(dens[i][c]);
  const size_t count = dens.size();
  // A twelfth of the samples must survive, and at least 256; the two rules meet at 3072. With
  // fewer, the ranges passed in are returned unchanged.
  const size_t needed = count < 3072 ? 256 : count / 12;
  if (kept[0].size() < needed) return {b, w};
  const float k = 1.0f - 0.72f;  // 0.27999997 in 32-bit floats
  DensityRanges r;
  for (int c = 0; c < 3; ++c) {
    const auto [low, high] = orderStatistics(kept[size_t(c)], std::array{0.02, 0.985});
    const float p2 = std::max(low, -0.1f), p985 = high;
    // Moves the given ends 72 percent of the way towards the neutral pixels' percentiles: b = 0.1
    // and p2 = 0.2 give 0.172. White stays at least 0.3 above black.
    r.black[c] = k * b[c] + 0.72f * p2;
    r.white[c] = std::max(k * w[c] + 0.72f * p985, r.black[c] + 0.3f);
  }
  return r;
}

}  // namespace

// For callers that hold samples rather than densities; analyzeNegative has the densities already
// and calls frontierRanges directly.
DensityRanges frontierDensityRanges(const std::vector<Float3>& samples, const Float3& base, const Float3& b,
                                    const Float3& w) {
  return frontierRanges(densitiesOver(samples, base), b, w);
}

// Compares channel ratios of the base, so overall brightness drops out. The order matters: a base
// passing the vision3 test, such as 0.9, 0.45, 0.2 with ratios 4.5 and 2.25, would pass the
// ektar100 test too, so the stricter one comes first.
FilmProfile detectFilmProfile(const Float3& base) {
  const float R = std::max(base[0], kFloor), G = std::max(base[1], kFloor), B = std::max(base[2], kFloor);
  if (B / R > 1.05f && B / G > 1.18f) return FilmProfile::phoenixII;
  if (R / B > 4.0f && G / B > 2.0f) return FilmProfile::vision3;
  if (G / B > 1.45f && R / B > 2.7f) return FilmProfile::ektar100;
  return FilmProfile::generic;
}

namespace {

// processingCastZones over the samples' densities.
CastZones castZones(const std::vector<Float3>& dens, const Float3& b, const Float3& W) {
  struct Entry { Float3 n; float score; int bin; };
  // Each sample on its own across the cores (the logarithms), then into the bins in sample order.
  std::vector<Entry> all(dens.size());
  const long count = long(dens.size());
#pragma omp parallel for schedule(static) num_threads(threadsFor(count, 16384)) if (count >= 32768)
  for (long i = 0; i < count; ++i) {
    const Float3& d = dens[size_t(i)];
    Entry& e = all[size_t(i)];
    // The limits keep the values above zero for the logarithms that follow, here and in the fit of
    // gamma.
    for (int c = 0; c < 3; ++c) e.n[c] = std::clamp((d[c] - b[c]) / std::max(W[c] - b[c], 0.3f), 0.015f, 0.985f);
    const float L = luma(e.n);
    // -1 marks a sample too dark or too bright to judge; its score is not set and it enters no
    // bin.
    e.bin = -1;
    if (!(L > 0.06f && L < 0.94f)) continue;
    e.score = 0;
    // Sum of the channels' distances from luma in stops: 0 for grey, and 1 more for a channel at
    // twice or half the luma.
    for (int c = 0; c < 3; ++c) e.score += std::fabs(std::log2(e.n[c] / L));
    e.bin = std::min(int(L * 10.0f), 9);
  }
  std::vector<Entry> bins[10];
  for (const Entry& e : all)
    if (e.bin >= 0) bins[e.bin].push_back(e);
  std::vector<Float3> m;
  std::vector<float> lb;
  for (auto& e : bins) {
    if (e.size() < 12) continue;
    std::vector<float> scores(e.size());
    for (size_t i = 0; i < e.size(); ++i) scores[i] = e[i].score;
    // The most neutral quarter of a tone bin stands for it, but at least 6 samples: a bin of 12
    // uses 6, one of 100 uses 25. Bins with fewer than 12 samples are left out.
    const auto best = lowestScores(scores, std::max<size_t>(size_t(double(e.size()) * 0.25), 6));
    Float3 med;
    std::vector<float> v(best.size());
    for (int c = 0; c < 3; ++c) {
      for (size_t i = 0; i < best.size(); ++i) v[i] = e[best[i]].n[c];
      med[c] = orderStatistic(v, 0.5);
    }
    m.push_back(med);
    lb.push_back(luma(med));
  }
  CastZones z;
  // Four tone levels are needed for the fits below; otherwise the default zones are returned.
  if (m.size() < 4) return z;
  const float lnFloor = std::log(0.015f);
  Float3 gamma;
  for (int c = 0; c < 3; ++c) {
    // Least-squares slope through the origin of log luma against log channel, so that the channel
    // raised to gamma follows the luma of the near-grey medians.
    float sxy = 0, sxx = 0;
    for (size_t i = 0; i < m.size(); ++i) {
      const float x = m[i][c] <= 0.015f ? lnFloor : std::log(m[i][c]);
      const float y = std::log(std::max(lb[i], 0.015f));
      sxy += x * y;
      sxx += x * x;
    }
    gamma[c] = sxx > 0.01f ? std::clamp(sxy / sxx, 0.61f, 2.11f) : 1.0f;
    // The input that gamma maps to one half: a gamma of 1 gives 0.5, a gamma of 2 gives 0.707.
    z.midtone[c] = std::clamp(std::exp2(-1.0f / gamma[c]), 0.32f, 0.72f);
  }
  // Normal equations for what gamma leaves over: each channel's offset from luma, in stops, is
  // fitted as a weighted sum of shadow, mid and highlight. The 0.08 on the diagonal pulls the
  // answer towards 0 and steadies it when a zone has little data.
  double M[3][3] = {{0.08, 0, 0}, {0, 0.08, 0}, {0, 0, 0.08}}, rhs[3][3] = {};
  for (const auto& mc : m) {
    Float3 g;
    for (int c = 0; c < 3; ++c) g[c] = std::pow(mc[c], gamma[c]);
    const float u = luma(g);
    const Float3 w = tonalZoneWeights(u);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) M[i][j] += double(w[i]) * w[j];
    for (int c = 0; c < 3; ++c) {
      const float l = std::log2(std::max(g[c] / u, kFloor));
      for (int i = 0; i < 3; ++i) rhs[c][i] += double(w[i]) * l;
    }
  }
  const double det = M[0][0] * (M[1][1] * M[2][2] - M[1][2] * M[2][1]) - M[0][1] * (M[1][0] * M[2][2] - M[1][2] * M[2][0]) +
                     M[0][2] * (M[1][0] * M[2][1] - M[1][1] * M[2][0]);
  // The midtones are already set at this point and are kept, while the three zones stay at their
  // defaults.
  if (std::fabs(det) <= 0.000001) return z;
  // Cramer's rule on the 3×3 normal equations.
  Float3* out[3] = {&z.shadow, &z.mid, &z.highlight};
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 3; ++i) {
      // The matrix with column i replaced by the right-hand side. The quotient is negated below
      // because the zones hold the correction, not the cast: a channel that is too strong gets a
      // negative value.
      double A[3][3];
      for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) A[r][k] = k == i ? rhs[c][r] : M[r][k];
      const double di = A[0][0] * (A[1][1] * A[2][2] - A[1][2] * A[2][1]) - A[0][1] * (A[1][0] * A[2][2] - A[1][2] * A[2][0]) +
                        A[0][2] * (A[1][0] * A[2][1] - A[1][1] * A[2][0]);
      (*out[i])[c] = float(-(di / det));
    }
  // Subtracting the luma leaves a pure colour shift, as the luma weights add up to 1. A vector of
  // 0.1, 0, 0 becomes 0.079, -0.021, -0.021. The limit is applied afterwards.
  for (auto* v : out) {
    const float l = luma(*v);
    for (auto& x : *v) x = std::clamp(x - l, -0.35f, 0.35f);
  }
  return z;
}

}  // namespace

// Takes the logarithms itself, for callers that have samples but no densities.
CastZones processingCastZones(const std::vector<Float3>& samples, const Float3& base, const Float3& b, const Float3& W) {
  return castZones(densitiesOver(samples, base), b, W);
}

// The base comes from the override, else from the median of the marked film-base area, else, in
// the standard path, from the brightest part of the picture. A caller passing keep gets the render
// and its densities back and can hand them in again, which saves rendering the same region twice.
FilmBase analyzeNegative(const img::Context& ctx, const img::Image& image, const std::optional<Rect>& photoRegion,
                         const std::optional<Rect>& filmBaseRegion, const std::optional<Rect>& dmaxRegion,
                         ScanIllumination illumination, const std::optional<FilmBase>& override_, double borderBuffer,
                         RegionRender* keep) {
  const img::Rect extent = image.extent();
  const img::Rect region = analysisRegion(extent, photoRegion, borderBuffer);
  std::optional<Float3> base;
  if (override_) {
    base = Float3{override_->red, override_->green, override_->blue};
  } else if (filmBaseRegion) {
    base = channelPercentiles(sampleRegionChannels(ctx, image, 128, mapNormalizedRect(extent, *filmBaseRegion)), 0.5);
  }
  // Remembered before illumination is overwritten, because the check on neutral pictures below may
  // overrule a detected light but not one the caller chose.
  const bool automatic = illumination == ScanIllumination::automatic;
  if (automatic)
    illumination = base ? RGBBacklightV2Analyzer::detectIllumination(*base) : ScanIllumination::standard;

  FilmBase fb;
  std::vector<Float3> narrowBandSamples;
  if (illumination == ScanIllumination::rgbBacklight) {
    narrowBandSamples = sampleRegionPixels(ctx, image, 1600, region);
    // A neutral base is also what black-and-white film shows under white light; its picture is
    // neutral too, and it is measured like any film rather than by the narrow-band endpoints.
    if (automatic && base && isNeutralPicture(narrowBandSamples, *base)) illumination = ScanIllumination::standard;
  }
  if (illumination == ScanIllumination::rgbBacklight) {
    const auto& samples = narrowBandSamples;
    std::vector<RGBBacklightV2Analyzer::RGB> rgb(samples.begin(), samples.end());
    const auto v2 = RGBBacklightV2Analyzer::analyze(rgb, {1, 1, 1});
    const Float3 b = base.value_or(Float3{1, 1, 1});
    // Thins the samples to somewhat over 32000 for the scene analysis: 1,705,600 samples give a
    // step of 53 and 32,181 values.
    const size_t k = samples.size() < 32000 ? 1 : samples.size() / 32000;
    std::vector<Float3> positive;
    for (size_t i = 0; i < samples.size(); i += k) {
      Float3 p;
      for (int c = 0; c < 3; ++c)
        p[c] = RGBBacklightV2Analyzer::invert(samples[i][c], v2.lowerSignal[size_t(c)], v2.upperSignal[size_t(c)]);
      positive.push_back(p);
    }
    fb.rgbSceneColorAnalysis = SceneColorAnalysis::analyze(positive);
    fb.red = b[0], fb.green = b[1], fb.blue = b[2];
    fb.detectedProfile = FilmProfile::generic;
    fb.detectedIllumination = ScanIllumination::rgbBacklight;
    fb.rgbBacklightV2Version = 8;
    fb.rgbBacklightV2LowerRed = v2.lowerSignal[0];
    fb.rgbBacklightV2LowerGreen = v2.lowerSignal[1];
    fb.rgbBacklightV2LowerBlue = v2.lowerSignal[2];
    fb.rgbBacklightV2UpperRed = v2.upperSignal[0];
    fb.rgbBacklightV2UpperGreen = v2.upperSignal[1];
    fb.rgbBacklightV2UpperBlue = v2.upperSignal[2];
    return fb;  // densities keep their defaults: blacks 0, whites 1.8, neutral processing
  }

  // Standard path.
  if (region.isEmpty() || region.isInfinite()) throw PipelineError::cannotRender();
  const int wo = 320;
  const int ho = rowsFor(region, wo, 64);
  RegionRender made;
  RegionRender& render = keep ? *keep : made;
  // A render handed in is reused only if it was made from the same image, region, size and colour
  // space. Otherwise it is reset first, so that no old base or densities remain beside new pixels.
  if (!render.holds(image, region, wo, ho, ctx.workingColorSpace())) {
    render = RegionRender{};
    render.image = image, render.working = ctx.workingColorSpace(), render.region = region;
    render.width = wo, render.height = ho;
    render.rgba = renderRegion(ctx, image, region, wo, ho);
  }
  const std::vector<float>& buf = render.rgba;
  std::array<std::vector<float>, 3> ch;
  std::vector<Float3> samples;
  for (auto& v : ch) v.reserve(buf.size() / 4);
  samples.reserve(buf.size() / 4);
  for (size_t i = 0; i + 3 < buf.size(); i += 4) {
    // Pixels that are not finite are skipped in ch and samples alike, so both stay in the same
    // order.
    if (!std::isfinite(buf[i]) || !std::isfinite(buf[i + 1]) || !std::isfinite(buf[i + 2])) continue;
    Float3 s;
    for (int c = 0; c < 3; ++c) ch[size_t(c)].push_back(s[c] = std::max(buf[i + size_t(c)], kFloor));
    samples.push_back(s);
  }
  if (ch[0].empty()) throw PipelineError::cannotRender();
  // Clear film lets the most light through, so the base is taken near each channel's maximum. The
  // 99.5th percentile leaves out the few brightest pixels.
  if (!base) base = Float3{orderStatistic(ch[0], 0.995), orderStatistic(ch[1], 0.995), orderStatistic(ch[2], 0.995)};
  const Float3 B = *base;

  const std::vector<Float3> dens = densitiesOver(samples, B);
  if (keep) {
    render.base = B;
    // The kept densities have one entry per pixel of the render, while dens skips the bad ones. So
    // k advances under the same test as the sample loop above, and skipped pixels keep 0.
    render.logs.assign(buf.size() / 4, Float3{0, 0, 0});
    for (size_t i = 0, k = 0; i + 3 < buf.size(); i += 4)
      if (std::isfinite(buf[i]) && std::isfinite(buf[i + 1]) && std::isfinite(buf[i + 2])) render.logs[i / 4] = dens[k++];
  }
  std::array<std::vector<float>, 3> dl;
  std::vector<float> lumaList;
  for (auto& v : dl) v.reserve(samples.size());
  lumaList.reserve(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const Float3& s = samples[i];
    const Float3& d = dens[i];
    // A sample at the floor holds no measured density and would pull the upper percentiles up, so
    // it is left out here. It does stay in dens, which the frontier and zone fits use.
    for (int c = 0; c < 3; ++c)
      if (s[c] > kFloor) dl[size_t(c)].push_back(d[c]);
    if (s[0] > kFloor && s[1] > kFloor && s[2] > kFloor) lumaList.push_back(luma(d));
  }
  if (lumaList.empty() || dl[0].empty() || dl[1].empty() || dl[2].empty()) throw PipelineError::cannotRender();

  const float lumaBlack = std::max(orderStatistic(lumaList, 0.02), -0.1f);
  Float3 b, w;
  for (int c = 0; c < 3; ++c) {
    // The 2nd and 99.8th percentiles of density become black and white, at least 0.3 apart.
    const auto [low, high] = orderStatistics(dl[size_t(c)], std::array{0.02, 0.998});
    b[c] = std::max(low, -0.1f);
    w[c] = std::max(high, b[c] + 0.3f);
  }
  const DensityRanges frontier = frontierRanges(dens, b, w);

  Float3 X;
  if (dmaxRegion) {
    const Float3 median = channelPercentiles(sampleRegionChannels(ctx, image, 192, mapNormalizedRect(extent, *dmaxRegion)), 0.5);
    for (int c = 0; c < 3; ++c) {
      const float m = median[c];
      const float ratio = B[c] / m;
      // A ratio at or below the floor falls back to the least white, 0.3 above black.
      X[c] = std::max(ratio > kFloor ? std::log10(ratio) : -INFINITY, b[c] + 0.3f);
    }
  } else {
    const DmaxEstimate e = estimateDmax(ctx, image, region, B);
    Float3 diff;
    // How far the darkest area's density goes beyond the 99.8th percentile, per channel.
    for (int c = 0; c < 3; ++c) diff[c] = e.density[c] - w[c];
    const float mn = std::min({diff[0], diff[1], diff[2]}), mx = std::max({diff[0], diff[1], diff[2]});
    const bool allValid = e.valid[0] && e.valid[1] && e.valid[2];
    for (int c = 0; c < 3; ++c) {
      // The estimate is trusted when no channel exceeds w by more than 0.06, or when all exceed it
      // by over 0.08 and by similar amounts. Differences of 0.2, 0.25 and 0.25 pass; 0.02, 0.3 and
      // 0.1 do not, since one channel alone would shift the colour. In that case the mean of w and
      // the estimate is used, with the frontier white replacing a channel that is not valid.
      if (allValid && (mx <= 0.06f || (mn > 0.08f && mx - mn < 0.3f)))
        X[c] = std::max(w[c], e.density[c]);
      else
        X[c] = (w[c] + (e.valid[size_t(c)] ? e.density[c] : frontier.white[c])) / 2.0f;
    }
  }
  Float3 Wf;
  // The white never falls below w. When X is lower, 0.6 of the gap is added on top instead: w =
  // 1.6 and X = 1.4 give 1.72.
  for (int c = 0; c < 3; ++c) Wf[c] = std::max({X[c], w[c] + 0.6f * std::max(w[c] - X[c], 0.0f), b[c] + 0.3f});
  const float lumaWhite = std::max(luma(Wf), lumaBlack + 0.3f);
  // The zones are fitted against the final white, so this has to follow the choice of Wf.
  const CastZones zones = castZones(dens, b, Wf);

  fb.red = B[0], fb.green = B[1], fb.blue = B[2];
  fb.blackDensity = lumaBlack;
  fb.whiteDensity = lumaWhite;
  fb.blackDensityRed = b[0], fb.blackDensityGreen = b[1], fb.blackDensityBlue = b[2];
  fb.whiteDensityRed = Wf[0], fb.whiteDensityGreen = Wf[1], fb.whiteDensityBlue = Wf[2];
  fb.frontierBlackDensityRed = frontier.black[0];
  fb.frontierBlackDensityGreen = frontier.black[1];
  fb.frontierBlackDensityBlue = frontier.black[2];
  fb.frontierWhiteDensityRed = frontier.white[0];
  fb.frontierWhiteDensityGreen = frontier.white[1];
  fb.frontierWhiteDensityBlue = frontier.white[2];
  fb.processingMidtoneRed = zones.midtone[0];
  fb.processingMidtoneGreen = zones.midtone[1];
  fb.processingMidtoneBlue = zones.midtone[2];
  fb.processingShadowRed = zones.shadow[0], fb.processingShadowGreen = zones.shadow[1], fb.processingShadowBlue = zones.shadow[2];
  fb.processingMidRed = zones.mid[0], fb.processingMidGreen = zones.mid[1], fb.processingMidBlue = zones.mid[2];
  fb.processingHighlightRed = zones.highlight[0], fb.processingHighlightGreen = zones.highlight[1],
  fb.processingHighlightBlue = zones.highlight[2];
  fb.detectedProfile = detectFilmProfile(B);
  fb.detectedIllumination = ScanIllumination::standard;
  return fb;
}

}  // namespace kv
