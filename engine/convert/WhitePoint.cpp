/*
 * Estimates the film's white density for a scan and derives the processing cast from it.
 * sampleRGB() yields linear samples, makeDensityField() turns them into densities and marks
 * near-grey candidates, and estimate() picks white from a marked dmax region, else from the
 * densest neutral cluster, else leaves the analysed value. The cast is computed last because it
 * depends on the final white. baseCheckForeign() uses the same sampling to judge whether a film
 * base fits the image.
 */
#include "engine/convert/WhitePoint.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/convert/ProcessingCast.hpp"
#include "engine/convert/RankSelection.hpp"
#include "engine/protocol/PixelHelpers.hpp"
#include "engine/protocol/RectMapping.hpp"

namespace kv::WhitePoint {

namespace {

float luma(const Float3& v) { return 0.2126f * v[0] + 0.7152f * v[1] + 0.0722f * v[2]; }
bool envPresent(const char* name) { return std::getenv(name) != nullptr; }

std::string triple(const Float3& v) {
  char b[96];
  std::snprintf(b, sizeof b, "%.3f/%.3f/%.3f", double(v[0]), double(v[1]), double(v[2]));
  return b;
}
std::string num(float v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", double(v));
  return b;
}
std::string centroidText(const std::array<float, 2>& c) {
  char b[48];
  std::snprintf(b, sizeof b, "%.2f,%.2f", double(c[0]), double(c[1]));
  return b;
}
void debugLine(const std::string& s) { std::fprintf(stderr, "%s\n", s.c_str()); }

// Enough valid samples for statistics: 256 below 2560 samples, else a tenth.
bool enough(long have, long count, long smallLimit, long small, long divisor) {
  // The two rules meet at the switch: 2560 / 10 and 12800 / 50 are both 256, so the demand does
  // not jump as the sample count grows.
  return count < smallLimit ? have >= small : have >= count / divisor;
}

// 1 − 0.97 in 64-bit floats (0.030000000000000027).
long topCount(long n) { return std::max<long>(long(double(n) * (1.0 - 0.97)), 64); }

// Writes a grey map showing how far each sample got: 64 valid, 128 candidate, 176 kept by the
// neighbour filter, 255 cluster member, 0 invalid. It does nothing unless the directory variable
// is set and the file opens.
void writeDebugMask(const DensityField& f, const std::vector<bool>& filtered, const std::vector<bool>& member) {
  const char* dir = std::getenv("KV_WHITE_DEBUG_DIR");
  if (!dir) return;
  static int counter = 0;  // process-wide numbering of the masks
  ++counter;
  const std::string path = std::string(dir) + "/white-mask-" + std::to_string(counter) + ".pgm";
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) return;
  std::fprintf(fp, "P5\n%d %d\n255\n", f.width, f.height);
  std::vector<unsigned char> bytes(size_t(f.count));
  for (long i = 0; i < f.count; ++i) {
    unsigned char v = 0;
    if (member[size_t(i)]) v = 255;
    else if (filtered[size_t(i)]) v = 176;
    else if (f.candidate[size_t(i)]) v = 128;
    else if (f.valid[size_t(i)]) v = 64;
    bytes[size_t(i)] = v;
  }
  std::fwrite(bytes.data(), 1, bytes.size(), fp);
  std::fclose(fp);
}

}  // namespace

const char* sourceName(Source s) {
  switch (s) {
    case Source::dmaxRegion: return "dmaxRegion";
    case Source::neutral: return "neutral";
    case Source::blend: return "blend";
    case Source::percentile: return "percentile";
  }
  return "percentile";
}

// Made once and kept. Its working space also decides whether a render handed in by the caller can
// stand in for a new one.
const img::Context& whitePointContext() {
  static const img::ContextPtr ctx = makeCIContext(linearProPhotoColorSpace(), img::PixelFormat::RGBAf);
  return *ctx;
}


// A photo rectangle wins and the border setting is then ignored. Otherwise the setting is a
// percentage cut from each side: 5 trims 5 percent, and the limit of 25 leaves at least half of
// each dimension.
img::Rect samplingRegion(const img::Rect& e, const std::optional<Rect>& photo, double borderBuffer) {
  if (photo) return mapNormalizedRect(e, *photo);
  const double t = borderBuffer > 0 ? std::clamp(borderBuffer / 100.0, 0.0, 0.25) : 0.0;
  return e.insetBy(t * e.width, t * e.height);
}

std::optional<Samples> sampleRGB(const img::Image& image, int width, int minRows, const img::Rect& rect,
                                 const RegionRender* given) {
  // Written as negated comparisons so that a NaN size is refused too.
  if (!(rect.width > 1) || !(rect.height > 1) || rect.isInfinite()) return std::nullopt;
  const int W = std::max(width, 8);
  const double rows = std::trunc(rect.height * W / rect.width);
  // Rows follow the region's shape, so 3000 × 2000 at width 320 gives 213. A 3000 × 300 strip
  // would give 32 and is stretched to minRows, 64 in the main analysis; the statistics need enough
  // samples more than true proportions.
  const int H = std::max(minRows, int(std::min(rows, 8192.0)));
  std::vector<float> rendered;
  const std::vector<float>* held = nullptr;
  // The analysis's own render is the same one when it was made in this context's working space.
  if (given && given->holds(image, rect, W, H, whitePointContext().workingColorSpace())) held = &given->rgba;
  if (!held) {
    const img::Image scaled = image.cropped(rect)
                                  .translated(-rect.x, -rect.y)
                                  .transformed(img::Affine::scale(W / rect.width, H / rect.height));
    rendered = renderFloatRGBA(scaled, linearProPhotoColorSpace(), {0, 0, double(W), double(H)}, whitePointContext());
  }
  const std::vector<float>& px = held ? *held : rendered;
  Samples s;
  s.width = W;
  s.height = H;
  // Zero marks an invalid sample. Finite ones are raised to at least 0.000001 below, so a test of
  // the first channel against 0 is enough everywhere else to tell them apart.
  s.rgb.assign(size_t(W) * H, Float3{0, 0, 0});
  bool any = false;
  for (size_t i = 0; i < s.rgb.size() && 4 * i + 2 < px.size(); ++i) {
    const float r = px[4 * i], g = px[4 * i + 1], b = px[4 * i + 2];
    if (std::isfinite(r) && std::isfinite(g) && std::isfinite(b)) {
      s.rgb[i] = {std::max(r, 0.000001f), std::max(g, 0.000001f), std::max(b, 0.000001f)};
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return s;
}

// Density is log10(base / value), so denser film gives larger numbers: base 0.5 over value 0.05 is
// 1.0. Tiny or NaN ratios become −6, which keeps the logarithm finite at the low end.
Float3 density(const Float3& v, const Float3& base) {
  Float3 d;
  for (int c = 0; c < 3; ++c) {
    const float ratio = base[c] / v[c];
    d[c] = ratio <= 0.000001f || std::isnan(ratio) ? -6.0f : std::log10(ratio);
  }
  return d;
}

namespace {

// density() from log10(max(ratio, 0.000001)) already taken: the same logarithm where it is used.
Float3 densityFromLogs(const Float3& v, const Float3& base, const Float3& logs) {
  Float3 d;
  for (int c = 0; c < 3; ++c) {
    const float ratio = base[c] / v[c];
    d[c] = ratio <= 0.000001f || std::isnan(ratio) ? -6.0f : logs[c];
  }
  return d;
}

}  // namespace

Float3 componentMax(const Float3& a, const Float3& b) {
  return {std::max(a[0], b[0]), std::max(a[1], b[1]), std::max(a[2], b[2])};
}

// Works in two passes, because the chroma of a sample is scaled by the frame's own density range,
// known only after all densities exist. Returns nothing if the grid is under 3 × 3 or too few
// samples are valid.
std::optional<DensityField> makeDensityField(const Samples& s, const Float3& base, const Float3& black,
                                             const std::vector<Float3>* logs) {
  if (s.width < 3 || s.height < 3) return std::nullopt;
  DensityField f;
  f.width = s.width;
  f.height = s.height;
  f.count = long(s.width) * s.height;
  const size_t n = size_t(f.count);
  f.densities.assign(n, Float3{0, 0, 0});
  f.valid.assign(n, false);
  // Invalid samples keep minus infinity as luma and infinity as chroma, so they fail threshold
  // tests even where the valid flag is not consulted.
  f.luma.assign(n, -INFINITY);
  f.chroma.assign(n, INFINITY);
  f.candidate.assign(n, false);
  std::vector<float> lumas;
  for (size_t i = 0; i < n && i < s.rgb.size(); ++i) {
    if (!(s.rgb[i][0] > 0)) continue;
    f.densities[i] = logs && i < logs->size() ? densityFromLogs(s.rgb[i], base, (*logs)[i]) : density(s.rgb[i], base);
    f.valid[i] = true;
    f.luma[i] = luma(f.densities[i]);
    lumas.push_back(f.luma[i]);
  }
  f.validCount = long(lumas.size());
  if (!enough(long(lumas.size()), f.count, 2560, 256, 10)) return std::nullopt;
  const float top = orderStatistic(lumas, 0.998);
  // The range runs from black to the 99.8th percentile. The floor of 0.15 stops a nearly flat
  // frame from having its noise blown up into colour.
  const float scale = std::max(top - luma(black), 0.15f);
  std::vector<float> chromas;
  for (size_t i = 0; i < n; ++i) {
    if (!f.valid[i]) continue;
    Float3 nn;
    for (int c = 0; c < 3; ++c) {
      const float v = (f.densities[i][c] - black[c]) / scale;
      nn[c] = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.5f);
    }
    const float m = luma(nn);
    // Chroma is the distance from grey after scaling. For 0.6/0.5/0.5 the luma is 0.521 and the
    // distance about 0.084, above the highest possible threshold, so that sample is not a
    // candidate.
    f.chroma[i] = std::sqrt((nn[0] - m) * (nn[0] - m) + (nn[1] - m) * (nn[1] - m) + (nn[2] - m) * (nn[2] - m));
    chromas.push_back(f.chroma[i]);
  }
  // The limit adapts to the frame, admitting around the 60 percent least coloured samples, but
  // never goes past 0.06 in a colourful frame or under 0.035 in a grey one.
  f.threshold = std::clamp(orderStatistic(chromas, 0.6), 0.035f, 0.06f);
  for (size_t i = 0; i < n; ++i)
    if (f.valid[i] && f.chroma[i] <= f.threshold) {
      f.candidate[i] = true;
      ++f.candidateCount;
    }
  return f;
}

// Keeps a set sample only if at least three of its eight neighbours are set, which removes
// isolated specks. Counting reads the input mask, not the output, so scan order has no effect.
// Border samples are always dropped, and setCount is reset even when the grid is too small.
std::vector<bool> neighbourFilter(const std::vector<bool>& mask, int W, int H, long& setCount) {
  std::vector<bool> out(mask.size(), false);
  setCount = 0;
  if (W < 3 || H < 3 || mask.size() < size_t(W) * H) return out;
  for (int y = 1; y < H - 1; ++y)
    for (int x = 1; x < W - 1; ++x) {
      const size_t i = size_t(y) * W + x;
      if (!mask[i]) continue;
      int around = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if ((dx || dy) && mask[size_t(y + dy) * W + size_t(x + dx)]) ++around;
      if (around >= 3) {
        out[i] = true;
        ++setCount;
      }
    }
  return out;
}

// Finds a robust maximum density: take the densest 3 percent, at least 64 samples, drop the
// scattered ones, then read the 98th percentile of the rest. For 68,160 valid samples the first
// cut keeps 2044, plus ties.
std::optional<float> densestLuma(const DensityField& f) {
  std::vector<float> lumas;
  for (long i = 0; i < f.count; ++i)
    if (f.valid[size_t(i)]) lumas.push_back(f.luma[size_t(i)]);
  if (!enough(long(lumas.size()), f.count, 2560, 256, 10)) return std::nullopt;
  const long n = long(lumas.size());
  const float limit = selectRank(lumas, size_t(std::max(n - topCount(n), 0L)));
  std::vector<bool> mask(size_t(f.count), false);
  for (long i = 0; i < f.count; ++i) mask[size_t(i)] = f.valid[size_t(i)] && f.luma[size_t(i)] >= limit;
  long kept = 0;
  const auto filtered = neighbourFilter(mask, f.width, f.height, kept);
  // With fewer than 64 survivors the dense samples are scattered noise rather than an area, so
  // callers use their own fallback.
  if (kept < 64) return std::nullopt;
  std::vector<float> top;
  for (long i = 0; i < f.count; ++i)
    if (filtered[size_t(i)]) top.push_back(f.luma[size_t(i)]);
  return orderStatistic(top, 0.98);
}

// Looks for the densest group of connected near-grey samples and reads white from it. Each stage
// can give up with nothing, in which case estimate() leaves the analysed white as it was.
std::optional<NeutralCluster> neutralCluster(const DensityField& f, const Float3& black) {
  if (!enough(f.candidateCount, f.count, 12800, 256, 50)) return std::nullopt;
  long d = 0;
  const auto filtered = neighbourFilter(f.candidate, f.width, f.height, d);
  // A fixed 128 samples for small grids, a five-hundredth for large ones; both agree at 64,000.
  if (f.count >= 64000 ? d < f.count / 500 : d < 128) return std::nullopt;
  std::vector<float> lumas;
  for (long i = 0; i < f.count; ++i)
    if (filtered[size_t(i)]) lumas.push_back(f.luma[size_t(i)]);
  const float limit = selectRank(lumas, size_t(std::max(d - topCount(d), 0L)));
  std::vector<float> rs, gs, bs, ls;
  double sumX = 0, sumY = 0;
  std::vector<bool> member(size_t(f.count), false);
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x) {
      const size_t i = size_t(y) * f.width + x;
      if (!filtered[i] || !(f.luma[i] >= limit)) continue;
      member[i] = true;
      rs.push_back(f.densities[i][0]);
      gs.push_back(f.densities[i][1]);
      bs.push_back(f.densities[i][2]);
      ls.push_back(f.luma[i]);
      sumX += x;
      sumY += y;
    }
  writeDebugMask(f, filtered, member);
  if (ls.size() < 64) return std::nullopt;
  const auto [l98, l50] = orderStatistics(ls, std::array{0.98, 0.5});
  // The same amount is added to all three medians, moving white up to the cluster's dense end
  // without changing its colour balance. Medians 1.0/0.9/0.8 with lumas 0.91 and 0.97 become
  // 1.06/0.96/0.86.
  const float lift = std::max(l98 - l50, 0.0f);
  const float r50 = orderStatistic(rs, 0.5), g50 = orderStatistic(gs, 0.5),
              b50 = orderStatistic(bs, 0.5);
  NeutralCluster c;
  c.white = componentMax({r50 + lift, g50 + lift, b50 + lift}, {black[0] + 0.15f, black[1] + 0.15f, black[2] + 0.15f});
  c.lumaP98 = l98;
  c.members = long(ls.size());
  c.centroid = {float(sumX / double(c.members) / f.width), float(sumY / double(c.members) / f.height)};
  return c;
}

Estimate estimate(const FilmBase& fb, const img::Image& image, const std::optional<Rect>& photoRegion,
                  const std::optional<Rect>& dmaxRegion, double borderBuffer, const RegionRender* given) {
  // The early exits return the caller's film base untouched and no neutral share, since nothing
  // has been measured yet.
  Estimate unchanged{fb, Source::percentile, std::nullopt};
  if (fb.detectedIllumination != ScanIllumination::standard) return unchanged;
  if (envPresent("KV_WHITE_OFF")) return unchanged;
  const Float3 base{fb.red, fb.green, fb.blue};
  const Float3 black{fb.blackDensityRed, fb.blackDensityGreen, fb.blackDensityBlue};
  const Float3 analysed{fb.whiteDensityRed, fb.whiteDensityGreen, fb.whiteDensityBlue};
  if (!(std::min({base[0], base[1], base[2]}) > 0.000001f)) return unchanged;
  const img::Rect extent = image.extent();
  const auto samples = sampleRGB(image, 320, 64, samplingRegion(extent, photoRegion, borderBuffer), given);
  if (!samples) return unchanged;
  // Ready-made logarithms are used only if they belong to the same region, size and working space
  // as the samples, because they are matched by index. Otherwise null makes density() compute
  // them.
  const std::vector<Float3>* logs =
      given && given->logs.size() == samples->rgb.size() && given->holds(image, samplingRegion(extent, photoRegion, borderBuffer),
                                                                          samples->width, samples->height,
                                                                          whitePointContext().workingColorSpace())
          ? given->logsOver(base)
          : nullptr;
  const auto field = makeDensityField(*samples, base, black, logs);
  if (!field) return unchanged;
  // The share of valid samples that are near grey. It is returned even when the percentile white
  // stands, and later goes to the cast estimate.
  const float f = float(field->candidateCount) / float(std::max(field->validCount, 1L));
  Estimate result{fb, Source::percentile, f};
  const float blackLuma = luma(black);
  const bool debug = envPresent("KV_WHITE_DEBUG");
  const std::string counts =
      " candidates=" + std::to_string(field->candidateCount) + "/" + std::to_string(field->count) +
      " threshold=" + num(field->threshold);

  Float3 white{};
  Source source = Source::percentile;
  long members = 0;
  std::array<float, 2> centroid{-1, -1};
  float gap = 0, mix = 0;
  bool haveWhite = false;

  if (dmaxRegion) {
    const auto box = sampleRGB(image, 192, 8, mapNormalizedRect(extent, *dmaxRegion));
    if (box) {
      std::vector<float> ch[3];
      for (const auto& s : box->rgb)
        if (s[0] > 0)
          for (int c = 0; c < 3; ++c) ch[c].push_back(s[c]);
      if (!ch[0].empty()) {
        const long n = long(ch[0].size());
        Float3 median;
        for (int c = 0; c < 3; ++c) median[c] = orderStatistic(ch[c], 0.5);
        const Float3 boxD = density(median, base);
        const float boxLuma = luma(boxD);
        // A region less than 0.075 denser than black cannot describe white, so it is ignored and
        // the neutral cluster is tried instead.
        if (blackLuma + 0.075f > boxLuma) {
          if (debug)
            debugLine("[white] box-ignored members=" + std::to_string(n) + " box=" + triple(boxD) +
                      " black=" + triple(black));
        } else {
          const float top = densestLuma(*field).value_or(boxLuma);
          gap = std::max(top - boxLuma, 0.0f);
          // The correction fades in with the gap: none up to 0.15, half at 0.275, full from 0.40.
          // Small differences between the region and the densest area therefore leave the region's
          // value alone.
          mix = std::clamp((gap - 0.15f) * 4.0f, 0.0f, 1.0f);
          const float scale = gap * mix / std::max(boxLuma - blackLuma, 0.075f) + 1.0f;
          // White moves along the line from black through the region, so the region's colour
          // relation is kept. With black luma 0.2, region 1.2 and densest 1.475, the scale is
          // 0.275 × 0.5 / 1.0 + 1 = 1.1375.
          for (int c = 0; c < 3; ++c) white[c] = black[c] + (boxD[c] - black[c]) * scale;
          source = Source::dmaxRegion;
          members = n;
          haveWhite = true;
        }
      }
    }
  }

  if (!haveWhite) {
    const auto c = neutralCluster(*field, black);
    if (!c) {
      if (debug)
        debugLine("[white] percentile members=0" + counts + " black=" + triple(black) + " morvetch=" + triple(analysed));
      return result;
    }
    // If no dense area is found, the cluster's own level stands in, which makes the gap 0 and
    // keeps the cluster's white unblended.
    const float top = densestLuma(*field).value_or(c->lumaP98);
    gap = std::max(top - c->lumaP98, 0.0f);
    mix = std::clamp((gap - 0.15f) * 4.0f, 0.0f, 1.0f);
    const bool lift = envPresent("KV_WHITE_LIFT") && c->lumaP98 - blackLuma >= 0.25f;
    // At a gap of 0.40 or more the greys lie too far below the densest film to stand for white, so
    // the analysed white is kept. The lift variable overrides this, provided the cluster is at
    // least 0.25 above black.
    if (mix >= 1.0f && !lift) {
      if (debug)
        debugLine("[white] percentile members=" + std::to_string(c->members) + counts + " gap=" + num(gap) +
                  " black=" + triple(black) + " morvetch=" + triple(analysed) + " neutral=" + triple(c->white) +
                  " centroid=" + centroidText(c->centroid));
      return result;
    }
    if (mix >= 1.0f) {
      for (int k = 0; k < 3; ++k) white[k] = c->white[k] + gap;
      source = Source::blend;
    } else {
      // The farther the cluster is from the densest area, the more the analysed white counts: a
      // gap of 0.20 gives it 20 percent and the cluster 80.
      for (int k = 0; k < 3; ++k) white[k] = mix * analysed[k] + (1 - mix) * c->white[k];
      source = mix > 0 ? Source::blend : Source::neutral;
    }
    members = c->members;
    centroid = c->centroid;
  }

  // Each channel ends at least 0.15 above its black, whichever path chose it, so later divisions
  // by the density range have room.
  white = componentMax(white, {black[0] + 0.15f, black[1] + 0.15f, black[2] + 0.15f});
  FilmBase& out = result.filmBase;
  out.whiteDensity = std::max(luma(white), fb.blackDensity + 0.15f);
  out.whiteDensityRed = white[0];
  out.whiteDensityGreen = white[1];
  out.whiteDensityBlue = white[2];
  // These fields change only for an accepted dmax region; a cluster or blended white leaves them
  // as analysed.
  if (source == Source::dmaxRegion) {
    out.frontierWhiteDensityRed = white[0];
    out.frontierWhiteDensityGreen = white[1];
    out.frontierWhiteDensityBlue = white[2];
  }
  // Invalid samples are squeezed out here. The logarithms must be squeezed by the same test, so
  // both lists keep matching indices.
  std::vector<Float3> valid, validLogs;
  valid.reserve(size_t(field->validCount));
  if (logs) validLogs.reserve(size_t(field->validCount));
  for (long i = 0; i < field->count; ++i)
    if (field->valid[size_t(i)]) {
      valid.push_back(samples->rgb[size_t(i)]);
      if (logs) validLogs.push_back((*logs)[size_t(i)]);
    }
  const auto cast = ProcessingCast::estimate(valid, base, black, white, f, logs ? &validLogs : nullptr);
  const auto& pc = cast.correction;
  out.processingMidtoneRed = pc.inputMidtone[0];
  out.processingMidtoneGreen = pc.inputMidtone[1];
  out.processingMidtoneBlue = pc.inputMidtone[2];
  out.processingShadowRed = pc.shadows[0];
  out.processingShadowGreen = pc.shadows[1];
  out.processingShadowBlue = pc.shadows[2];
  out.processingMidRed = pc.midtones[0];
  out.processingMidGreen = pc.midtones[1];
  out.processingMidBlue = pc.midtones[2];
  out.processingHighlightRed = pc.highlights[0];
  out.processingHighlightGreen = pc.highlights[1];
  out.processingHighlightBlue = pc.highlights[2];
  // Set only once a new white was stored, so a result that returned earlier still says percentile.
  result.source = source;
  if (debug) {
    std::string bins, scores;
    for (size_t i = 0; i < cast.accepted.size(); ++i) bins += (i ? "," : "") + std::to_string(cast.accepted[i]);
    for (size_t i = 0; i < cast.binScores.size(); ++i)
      scores += (i ? "," : "") + (cast.binScores[i] ? num(*cast.binScores[i]) : std::string("-"));
    debugLine(std::string("[white] ") + sourceName(source) + " members=" + std::to_string(members) + counts +
              " gap=" + num(gap) + " mix=" + num(mix) + " black=" + triple(black) + " morvetch=" + triple(analysed) +
              " white=" + triple(white) + " centroid=" + centroidText(centroid) + " full=" + num(cast.fullWeight) +
              " bins=" + bins + " scores=" + scores + " midtone=" + triple(pc.inputMidtone) + " was=" +
              triple({fb.processingMidtoneRed, fb.processingMidtoneGreen, fb.processingMidtoneBlue}));
  }
  return result;
}

// Tells whether a base colour is implausible for this image, by comparing it with the thinnest
// film found. Too few samples or unusable numbers answer false, so doubt never condemns a base.
bool baseCheckForeign(const img::Image& image, const std::optional<Rect>& photoRegion, const Float3& base,
                      double borderBuffer, const RegionRender* given) {
  for (float v : base)
    if (!std::isfinite(v)) return false;
  if (!(std::min({base[0], base[1], base[2]}) > 0.000001f)) return false;
  const auto samples = sampleRGB(image, 320, 64, samplingRegion(image.extent(), photoRegion, borderBuffer), given);
  if (!samples) return false;
  std::vector<float> ch[3];
  for (const auto& s : samples->rgb)
    if (s[0] > 0)
      for (int c = 0; c < 3; ++c) ch[c].push_back(s[c]);
  if (ch[0].size() < 256) return false;
  Float3 thin;
  // The 99.5th percentile of the linear values is the brightest and so thinnest film, while
  // skipping a few outliers.
  for (int c = 0; c < 3; ++c) thin[c] = orderStatistic(ch[c], 0.995);
  if (!(std::min({thin[0], thin[1], thin[2]}) > 0.000001f)) return false;
  Float3 ratio;
  for (int c = 0; c < 3; ++c) ratio[c] = std::log2(base[c] / thin[c]);
  const float hi = std::max({ratio[0], ratio[1], ratio[2]}), lo = std::min({ratio[0], ratio[1], ratio[2]});
  // Both tests count in stops. Base 0.8/0.4/0.2 over thin 0.2/0.2/0.15 gives 2, 1 and 0.42, a
  // spread of 1.58, so it is foreign. A base two stops brighter in all channels has no spread and
  // passes as a mere exposure difference.
  const bool foreign = hi >= 1.5f && hi - lo >= 1.0f;
  if (envPresent("KV_WHITE_DEBUG"))
    debugLine(std::string("[white] base-check foreign=") + (foreign ? "true" : "false") + " base=" + triple(base) +
              " thin=" + triple(thin) + " ratioLog2=" + triple(ratio));
  return foreign;
}

}  // namespace kv::WhitePoint
