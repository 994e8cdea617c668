// Multi-scale PatchMatch fill: a pyramid of the log image, a nearest-neighbour field of 11 × 11 source
// patches refined coarse to fine by propagation and random search, and a confidence-weighted vote of the
// overlapping patches into the hole. Per-pixel tables cover only the hole grown by two patch radii; the
// level image and its valid-source map cover the whole level.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "engine/retouch/InpaintBuffers.hpp"
#include "engine/retouch/InpaintSteps.hpp"
#include "engine/retouch/ParallelLoop.hpp"

namespace kv::inpaint {

namespace {

constexpr int kR = 5;  // patch radius: 11 × 11 patches
constexpr float kInf = std::numeric_limits<float>::infinity();

// T_v(dx, dy): transpose (bit 2), then mirror x (bit 0) and y (bit 1).
inline void variantOffset(int v, int dx, int dy, int& ox, int& oy) {
  // The swap must come before the mirroring: variant 5 turns (1, 2) into (2, 1) and then (−2, 1).
  // The pixel step in distanceOnce relies on this order.
  if (v & 4) std::swap(dx, dy);
  ox = (v & 1) ? -dx : dx;
  oy = (v & 2) ? -dy : dy;
}

// The match of each target pixel: source centre (x, y) and variant v. Target offset (dx, dy)
// corresponds to source pixel (x, y) + T_v(dx, dy).
struct Field {
  std::vector<int32_t> x, y;
  std::vector<uint8_t> v;
};

// One pyramid level. img and mask point into own and ownMask, or at the caller's buffers on the
// finest level. Moving a Level keeps these pointers right because vectors hand over their storage;
// a copy would still point into the source object.
struct Level {
  int w = 0, h = 0, S = 0;
  std::vector<float> own;  // the level image unless it is the caller's
  float* img = nullptr;
  std::vector<uint8_t> ownMask;
  const uint8_t* mask = nullptr;
  Box hole;  // bounds of the mask
  Box box;   // hole grown by 2 · kR: every target pixel any patch cost reads
  std::vector<uint8_t> valid;     // whole level
  std::vector<int32_t> centres;   // valid centres, raster order
  std::vector<uint8_t> touch;     // box-indexed
  std::vector<float> weight1;     // box-indexed patch weight with hole factor 1
  std::vector<float> weight0;     // with hole factor 0 (coarsest level only)
  std::vector<float> conf;        // box-indexed confidence
  Field field;                    // box-indexed
  std::vector<float> cost;        // box-indexed
  bool hasField = false;

  // Only meaningful for pixels inside box; touches() checks that first.
  size_t bi(int x, int y) const { return size_t(y - box.y0) * size_t(box.width()) + size_t(x - box.x0); }
  bool inBox(int x, int y) const { return x >= box.x0 && x < box.x1 && y >= box.y0 && y < box.y1; }
  bool touches(int x, int y) const { return inBox(x, y) && touch[bi(x, y)]; }
};

// Hole size: the largest 3-4 chamfer distance to a known pixel, outside the image counting as known.
int holeSize(const Level& L) {
  const Box cb = L.hole.grown(1, L.w, L.h);
  int g = 0;
  try {
    const auto d = chamferDistance(L.mask, L.w, L.h, cb, true);
    for (int32_t v : d) g = std::max(g, v);
    // A straight chamfer step costs 3, so 2g/3 rounded up is about the hole's width at its
    // thickest: g = 15 gives 10. A long thin hole therefore counts as small and needs fewer
    // levels.
    return std::min(std::max(L.hole.width(), L.hole.height()), std::max((2 * g + 2) / 3, 1));
  } catch (const std::bad_alloc&) {
    // Without memory for the distances, the hole's longer side serves as an upper bound.
    return std::min(std::max(L.hole.width(), L.hole.height()), std::max(L.w, L.h));
  }
}

// Halves a level. A coarse pixel is masked if any of its fine pixels is, so no coarse source pixel
// stems partly from the hole. Its colour still averages the known ones, and 0 remains when there
// are none.
void buildCoarser(const Level& f, Level& c) {
  c.w = (f.w + 1) / 2;
  c.h = (f.h + 1) / 2;
  c.own.assign(size_t(c.w) * c.h * 3, 0.0f);
  c.ownMask.assign(size_t(c.w) * c.h, 0);
  c.img = c.own.data();
  c.mask = c.ownMask.data();
  parallelFor(c.h, 4.0 * c.w * 3, [&](long cyl) {
    const int cy = int(cyl);
    for (int cx = 0; cx < c.w; ++cx) {
      float s[3] = {0, 0, 0};
      int k = 0;
      bool masked = false;
      for (int y = 2 * cy; y < std::min(2 * cy + 2, f.h); ++y)
        for (int x = 2 * cx; x < std::min(2 * cx + 2, f.w); ++x) {
          const size_t i = size_t(y) * f.w + x;
          if (f.mask[i]) {
            masked = true;
          } else {
            for (int ch = 0; ch < 3; ++ch) s[ch] += f.img[3 * i + ch];
            ++k;
          }
        }
      const size_t o = size_t(cy) * c.w + cx;
      c.ownMask[o] = masked;
      if (k > 0)
        for (int ch = 0; ch < 3; ++ch) c.own[3 * o + ch] = s[ch] / float(k);
    }
  });
}

// Valid centres, the touch flags, confidences and patch weights of a level.
void prepare(Level& L, bool coarsest) {
  // Patches covering a hole pixel have centres up to 5 pixels away and reach 5 further, hence two
  // radii.
  L.box = L.hole.grown(2 * kR, L.w, L.h);
  const int bw = L.box.width(), bh = L.box.height();
  {
    const MaskIntegral integral(L.mask, L.w, L.h);
    L.valid.assign(size_t(L.w) * L.h, 0);
    std::vector<int32_t> rowCount(size_t(L.h), 0);
    parallelFor(L.h, 4.0 * L.w, [&](long yl) {
      const int y = int(yl);
      if (y < kR || y >= L.h - kR) return;
      uint8_t* v = L.valid.data() + size_t(y) * L.w;
      int32_t n = 0;
      // A valid centre has its whole patch inside the image and free of hole pixels. Offsets stay
      // within ±5 under every variant, so source reads need no further bounds checks.
      for (int x = kR; x < L.w - kR; ++x)
        if (integral.count(x - kR, y - kR, x + kR + 1, y + kR + 1) == 0) v[x] = 1, ++n;
      rowCount[size_t(y)] = n;
    });
    size_t total = 0;
    std::vector<size_t> start(size_t(L.h));
    // Running sums give each row its own slot range, so rows can be written in parallel and still
    // end in raster order: counts 3, 0, 2 start at 0, 3, 3.
    for (int y = 0; y < L.h; ++y) start[size_t(y)] = total, total += size_t(rowCount[size_t(y)]);
    L.centres.resize(total);
    parallelFor(L.h, double(L.w), [&](long yl) {
      const int y = int(yl);
      size_t k = start[size_t(y)];
      const uint8_t* v = L.valid.data() + size_t(y) * L.w;
      for (int x = 0; x < L.w; ++x)
        if (v[x]) L.centres[k++] = y * L.w + x;
    });
    // Marks the pixels whose patch overlaps the hole; only these get a match, a cost and a vote.
    L.touch.assign(size_t(bw) * bh, 0);
    for (int y = L.box.y0; y < L.box.y1; ++y)
      for (int x = L.box.x0; x < L.box.x1; ++x)
        L.touch[L.bi(x, y)] = integral.count(x - kR, y - kR, x + kR + 1, y + kR + 1) > 0;
  }
  const auto d = chamferDistance(L.mask, L.w, L.h, L.box, false);
  L.conf.assign(size_t(bw) * bh, 1.0f);
  L.weight1.assign(size_t(bw) * bh, 1.0f);
  if (coarsest) L.weight0.assign(size_t(bw) * bh, 1.0f);
  for (int y = L.box.y0; y < L.box.y1; ++y)
    for (int x = L.box.x0; x < L.box.x1; ++x) {
      if (!L.mask[size_t(y) * L.w + x]) continue;
      const size_t b = L.bi(x, y);
      const int32_t dist = d[b];
      // Confidence drops by a factor of 1.3 per pixel into the hole: chamfer distance 6, two
      // pixels deep, gives about 0.59. Known pixels keep 1.
      L.conf[b] = dist >= kFar ? 0.0f : std::pow(1.3f, -float(dist) / 3.0f);
      L.weight1[b] = L.conf[b];
      // The first coarse iteration compares known pixels only, because the hole then holds nothing
      // but the smooth membrane fill.
      if (coarsest) L.weight0[b] = 0.0f;
    }
}

// Weighted mean squared difference of the target patch at (tx, ty) and the source patch at (sx, sy)
// under variant v; +∞ as soon as the running sum passes theta · 363. Hot: about 60 % of a fill.
float distanceOnce(const Level& L, const float* weight, int tx, int ty, int sx, int sy, int v, float theta) {
  // 363 is 121 pixels × 3 channels. Weights are at most 1, so a sum above theta · 363 means the
  // mean is above theta as well, and stopping early cannot drop a better match.
  const float limit = theta * 363.0f;
  const int w = L.w;
  // Target columns outside the image are left out of both the sum and the weight; the same goes
  // for rows below.
  const int i0 = std::max(-kR, -tx), i1 = std::min(kR, w - 1 - tx);
  const bool transposed = (v & 4) != 0;
  // Distance in floats between source pixels as the target moves one to the right. Transposed,
  // that is a step of one row whose sign comes from the y mirror; otherwise one pixel with the x
  // mirror.
  const long step = transposed ? ((v & 2) ? -3L * w : 3L * w) : ((v & 1) ? -3L : 3L);
  float sum = 0, wsum = 0;
  for (int j = -kR; j <= kR; ++j) {
    const int y = ty + j;
    if (y < 0 || y >= L.h) continue;
    int ox, oy;
    variantOffset(v, i0, j, ox, oy);
    const float* t = L.img + (size_t(y) * w + size_t(tx + i0)) * 3;
    const float* s = L.img + (long(sy + oy) * w + long(sx + ox)) * 3;
    const float* wt = weight + L.bi(tx + i0, y);
    float rs = 0, rw = 0;
    const int n = i1 - i0 + 1;
    if (step == 3) {
      // Unmirrored source rows are contiguous like the target's: the common case, and it vectorises.
      for (int i = 0; i < n; ++i) {
        const float d0 = t[3 * i] - s[3 * i], d1 = t[3 * i + 1] - s[3 * i + 1], d2 = t[3 * i + 2] - s[3 * i + 2];
        rs += wt[i] * (d0 * d0 + d1 * d1 + d2 * d2);
        rw += wt[i];
      }
    } else {
      for (int i = 0; i < n; ++i) {
        const float d0 = t[3 * i] - s[0], d1 = t[3 * i + 1] - s[1], d2 = t[3 * i + 2] - s[2];
        rs += wt[i] * (d0 * d0 + d1 * d1 + d2 * d2);
        rw += wt[i];
        s += step;
      }
    }
    sum += rs;
    wsum += rw;
    // Tested once per row, which keeps the inner loops free of branches.
    if (sum > limit) return kInf;
  }
  // −1 tells the caller that no pixel had any weight, which differs from a perfect match of 0.
  return wsum > 0 ? sum / (3.0f * wsum) : -1.0f;
}

// A patch lying wholly in the hole has no weight under weight0, so it is compared again with
// weight1 rather than left without a cost.
float patchDistance(const Level& L, bool holeFactorZero, int tx, int ty, int sx, int sy, int v, float theta) {
  float d = distanceOnce(L, holeFactorZero ? L.weight0.data() : L.weight1.data(), tx, ty, sx, sy, v, theta);
  if (d < 0 && holeFactorZero) d = distanceOnce(L, L.weight1.data(), tx, ty, sx, sy, v, theta);
  return d < 0 ? kInf : d;
}

// Field entries of every pixel touching the hole: the coarser level's match moved up, or a random
// valid centre from the level stream (draws consumed in raster order, only where needed).
void initField(Level& L, const Level* coarser, int levelIndex, uint64_t seed, int variants) {
  // Works in two passes: the first moves matches up and counts the draws each row needs, the
  // second makes them. Needs at least one valid centre, which inpaint checks beforehand.
  const int bw = L.box.width(), bh = L.box.height();
  L.field.x.assign(size_t(bw) * bh, 0);
  L.field.y.assign(size_t(bw) * bh, 0);
  L.field.v.assign(size_t(bw) * bh, 0);
  L.cost.assign(size_t(bw) * bh, kInf);
  std::vector<uint8_t> needs(size_t(bw) * bh, 0);
  std::vector<uint64_t> rowDraws(size_t(bh), 0);
  const int drawsEach = variants == 8 ? 2 : 1;
  parallelFor(bh, 4.0 * bw, [&](long r) {
    const int y = L.box.y0 + int(r);
    uint64_t n = 0;
    for (int x = L.box.x0; x < L.box.x1; ++x) {
      const size_t b = L.bi(x, y);
      if (!L.touch[b]) continue;
      bool done = false;
      if (coarser && coarser->hasField && x / 2 < coarser->w && y / 2 < coarser->h) {
        // Pixels outside the coarser box, or without a match there, give source (0, 0). Doubled,
        // it stays below the patch radius, so the validity test refuses it and a random centre is
        // drawn.
        int px = 0, py = 0, pv = 0;
        if (coarser->inBox(x / 2, y / 2)) {
          const size_t cb = coarser->bi(x / 2, y / 2);
          px = coarser->field.x[cb], py = coarser->field.y[cb], pv = coarser->field.v[cb];
        }
        int ox, oy;
        // The remainder goes through the variant too: x = 7 has coarse pixel 3 and remainder 1, so
        // a match at 20 becomes 41, or 39 when mirrored in x.
        variantOffset(pv, x % 2, y % 2, ox, oy);
        const int qx = 2 * px + ox, qy = 2 * py + oy;
        if (qx >= 0 && qx < L.w && qy >= 0 && qy < L.h && L.valid[size_t(qy) * L.w + qx]) {
          L.field.x[b] = qx, L.field.y[b] = qy, L.field.v[b] = uint8_t(pv);
          done = true;
        }
      }
      if (!done) needs[b] = 1, n += uint64_t(drawsEach);
    }
    rowDraws[size_t(r)] = n;
  });
  // Each row starts at its own position in the random stream, so the result doesn't depend on the
  // number of threads.
  std::vector<uint64_t> first(static_cast<size_t>(bh), 0);
  uint64_t total = 0;
  for (int r = 0; r < bh; ++r) first[size_t(r)] = total, total += rowDraws[size_t(r)];
  const uint64_t start = seed ^ kGolden ^ (uint64_t(levelIndex) << 20);
  const uint64_t count = L.centres.size();
  parallelFor(bh, 2.0 * bw, [&](long r) {
    uint64_t k = first[size_t(r)];
    const int y = L.box.y0 + int(r);
    for (int x = L.box.x0; x < L.box.x1; ++x) {
      const size_t b = L.bi(x, y);
      if (!needs[b]) continue;
      const int32_t c = L.centres[splitMixAt(start, k++) % count];
      L.field.x[b] = c % L.w, L.field.y[b] = c / L.w;
      L.field.v[b] = variants == 8 ? uint8_t(splitMixAt(start, k++) % 8) : 0;
    }
  });
  L.hasField = true;
}

// Must run again after every vote, since new hole colours make the stored costs stale. An infinite
// theta turns off the early stop, so full costs are stored.
void computeCosts(Level& L, bool factorZero) {
  parallelFor(L.box.height(), double(L.box.width()) * 121 * 4, [&](long r) {
    const int y = L.box.y0 + int(r);
    for (int x = L.box.x0; x < L.box.x1; ++x) {
      const size_t b = L.bi(x, y);
      L.cost[b] = L.touch[b] ? patchDistance(L, factorZero, x, y, L.field.x[b], L.field.y[b], L.field.v[b], kInf)
                             : kInf;
    }
  });
}

// Settings shared by the bands of one pass: radius is where the random search starts, forward the
// scan direction, and factorZero must match the weights used in computeCosts, as costs are
// compared.
struct PassSetup {
  int pass, radius, variants;
  bool forward, factorZero;
  uint64_t bandSeed;
};

// Improves the matches of one band of 32 rows. It writes only its own rows and reads rows beyond
// them from the snapshot, so bands can run at once with the same result in any order.
void runBand(Level& L, const Field& snap, const PassSetup& ps, int band, int offset) {
  // With offset 16, band 0 covers rows 0 to 15 and band 1 rows 16 to 47.
  const int r0 = std::max(32 * band - offset, 0), r1 = std::min(32 * band - offset + 32, L.h);
  const int y0 = std::max(r0, L.box.y0), y1 = std::min(r1, L.box.y1);
  if (y0 >= y1) return;
  // Each band has its own generator, so its draws don't depend on which thread runs it.
  SplitMix64 rng{ps.bandSeed ^ (uint64_t(band) << 52) ^ kGolden};
  const int s = ps.forward ? 1 : -1;
  const int yStart = ps.forward ? y0 : y1 - 1, yEnd = ps.forward ? y1 : y0 - 1;
  const int xStart = ps.forward ? L.box.x0 : L.box.x1 - 1, xEnd = ps.forward ? L.box.x1 : L.box.x0 - 1;
  for (int y = yStart; y != yEnd; y += s)
    for (int x = xStart; x != xEnd; x += s) {
      const size_t b = L.bi(x, y);
      if (!L.touch[b]) continue;
      int cx = L.field.x[b], cy = L.field.y[b], cv = L.field.v[b];
      float c = L.cost[b];
      // The best cost so far serves as the early-stop limit. Only a strictly smaller cost replaces
      // the match, so ties keep the current one.
      auto tryCandidate = [&](int px, int py, int pv) {
        if (px < 0 || px >= L.w || py < 0 || py >= L.h || !L.valid[size_t(py) * L.w + px]) return;
        if (px == cx && py == cy && pv == cv) return;
        const float d = patchDistance(L, ps.factorZero, x, y, px, py, pv, c);
        if (d < c) cx = px, cy = py, cv = pv, c = d;
      };
      // The neighbour at x − s was visited just before, so good matches travel along the scan. Its
      // match moves by T_v(s, 0): going forward, (40, 30) proposes (41, 30), or (39, 30) when
      // mirrored in x.
      if (L.touches(x - s, y)) {
        const size_t n = L.bi(x - s, y);
        const int nv = L.field.v[n];
        int ox, oy;
        variantOffset(nv, s, 0, ox, oy);
        tryCandidate(L.field.x[n] + ox, L.field.y[n] + oy, nv);
      }
      const int yn = y - s;
      if (yn >= 0 && yn < L.h && L.touches(x, yn)) {
        const size_t n = L.bi(x, yn);
        // Inside the band the row above (below when scanning backwards) is already updated; across
        // the edge another thread may be writing it, so the snapshot is read.
        const Field& f = (yn >= r0 && yn < r1) ? L.field : snap;
        const int nv = f.v[n];
        int ox, oy;
        variantOffset(nv, 0, s, ox, oy);
        tryCandidate(f.x[n] + ox, f.y[n] + oy, nv);
      }
      // Searches around the current best with a shrinking radius: 44, 22, 11, 5, 2, 1. An accepted
      // candidate becomes the centre of the next, smaller search.
      for (int r = ps.radius; r >= 1; r /= 2) {
        const uint64_t span = uint64_t(2 * r + 1);
        const int dx = int(rng.next() % span), dy = int(rng.next() % span);
        int pv = cv;
        // About one proposal in four draws a new orientation; the others keep that of the best
        // match.
        if (ps.variants == 8 && (rng.next() & 3) == 0) pv = int(rng.next() % 8);
        tryCandidate(cx - r + dx, cy - r + dy, pv);
      }
      L.field.x[b] = cx, L.field.y[b] = cy, L.field.v[b] = uint8_t(cv);
      L.cost[b] = c;
    }
}

// The snapshot must be taken before the bands start. Odd passes shift the bands by half their
// height, so rows at an edge in one pass lie inside a band in the next.
void runPass(Level& L, Field& snap, const PassSetup& ps) {
  snap.x = L.field.x;
  snap.y = L.field.y;
  snap.v = L.field.v;
  const int offset = (ps.pass & 1) ? 16 : 0;
  // Rounds up to include a partial last band: height 40 with offset 16 gives 2.
  const int bands = (L.h + offset + 31) / 32;
  // Only bands that reach the hole's box do any work or take any draws.
  const int firstBand = (L.box.y0 + offset) / 32, lastBand = std::min(bands - 1, (L.box.y1 - 1 + offset) / 32);
  const double proposals = 3 + std::log2(double(ps.radius) + 1);
  parallelFor(lastBand - firstBand + 1, 32.0 * L.box.width() * proposals * 121 * 6,
              [&](long k) { runBand(L, snap, ps, firstBand + int(k), offset); });
}

// Confidence-weighted vote of every overlapping patch into each masked pixel.
void vote(Level& L, std::vector<float>& scratchCosts, std::vector<float>& weights, std::vector<float>& values) {
  // The 75th percentile of the costs sets the scale of the votes, so they adapt to how well this
  // image matches. A cost at that percentile weighs exp(−0.5), about 0.61; the floor of 1e-6
  // avoids dividing by zero when the matches are exact.
  scratchCosts.clear();
  for (size_t b = 0; b < L.cost.size(); ++b)
    if (L.touch[b] && std::isfinite(L.cost[b])) scratchCosts.push_back(L.cost[b]);
  float p75 = 1.0f;
  if (!scratchCosts.empty()) {
    const size_t n = scratchCosts.size();
    const size_t k = std::min(3 * n / 4, n - 1);
    std::nth_element(scratchCosts.begin(), scratchCosts.begin() + long(k), scratchCosts.end());
    p75 = std::max(scratchCosts[k], 1e-6f);
  }
  const float inv = 1.0f / (2.0f * p75);
  // −1 marks pixels without a vote. The floor of 1e-8 keeps poor matches voting, so a hole pixel
  // covered only by them still gets a colour.
  weights.assign(L.cost.size(), -1.0f);
  for (size_t b = 0; b < L.cost.size(); ++b)
    if (L.touch[b] && std::isfinite(L.cost[b])) weights[b] = std::max(L.conf[b] * std::exp(-L.cost[b] * inv), 1e-8f);
  const int hw = L.hole.width();
  values.assign(size_t(hw) * L.hole.height() * 3, 0.0f);
  std::vector<uint8_t> set(size_t(hw) * L.hole.height(), 0);
  // About 121 neighbours × 3 channels per hole pixel; rows in parallel.
  parallelFor(L.hole.height(), double(L.hole.width()) * 121 * 4, [&](long r) {
    const int y = L.hole.y0 + int(r);
    for (int x = L.hole.x0; x < L.hole.x1; ++x) {
      if (!L.mask[size_t(y) * L.w + x]) continue;
      float acc[3] = {0, 0, 0}, wsum = 0;
      for (int j = -kR; j <= kR; ++j) {
        const int qy = y + j;
        if (qy < 0 || qy >= L.h) continue;
        for (int i = -kR; i <= kR; ++i) {
          const int qx = x + i;
          if (qx < 0 || qx >= L.w) continue;
          const size_t q = L.bi(qx, qy);
          const float wq = weights[q];
          if (wq < 0) continue;
          int ox, oy;
          // Seen from centre q the wanted pixel lies at (−i, −j), so that offset goes through q's
          // variant to find the colour it proposes.
          variantOffset(L.field.v[q], -i, -j, ox, oy);
          const float* v = L.img + (size_t(L.field.y[q] + oy) * L.w + size_t(L.field.x[q] + ox)) * 3;
          acc[0] += wq * v[0];
          acc[1] += wq * v[1];
          acc[2] += wq * v[2];
          wsum += wq;
        }
      }
      if (wsum > 0) {
        const size_t o = size_t(r) * hw + size_t(x - L.hole.x0);
        for (int c = 0; c < 3; ++c) values[3 * o + c] = acc[c] / wsum;
        set[o] = 1;
      }
    }
  });
  // Pixels that received no vote keep the colour they had.
  for (int y = L.hole.y0; y < L.hole.y1; ++y)
    for (int x = L.hole.x0; x < L.hole.x1; ++x) {
      const size_t o = size_t(y - L.hole.y0) * hw + size_t(x - L.hole.x0);
      if (set[o]) std::copy(&values[3 * o], &values[3 * o] + 3, L.img + (size_t(y) * L.w + x) * 3);
    }
}

// Returns 1 when done, also for an empty mask, 0 when the finest level has no valid source patch,
// and −1 when the membrane fill runs out of memory. After 0 the hole holds only the starting
// colours.
int inpaint(float* image, const uint8_t* mask, int width, int height, uint64_t seed, int variants) {
  std::vector<Level> levels(1);
  Level& base = levels[0];
  base.w = width, base.h = height, base.img = image, base.mask = mask;
  if (!maskBounds(mask, width, height, base.hole)) return 1;
  base.S = holeSize(base);
  // Halves until the hole is at most 22 across, twice the patch width, or a side is 65 or less:
  // size 100 gives levels of 100, 50, 25 and 13. Adding a level may move the vector's storage, so
  // base must not be used after this.
  while (levels.back().S > 22 && levels.back().w > 65 && levels.back().h > 65 && levels.size() < 24) {
    Level next;
    buildCoarser(levels.back(), next);
    next.S = (levels.back().S + 1) / 2;
    if (!maskBounds(next.mask, next.w, next.h, next.hole)) break;
    levels.push_back(std::move(next));
  }
  const int count = int(levels.size());
  Field snap;
  std::vector<float> scratchCosts, weights, values;
  for (int li = count - 1; li >= 0; --li) {
    Level& L = levels[size_t(li)];
    const bool coarsest = li == count - 1;
    if (coarsest) {
      // The coarsest hole starts from a smooth fill, so later comparisons have colours to work
      // with.
      if (membraneFallback(L.img, L.mask, L.w, L.h) != 0) return -1;
    } else {
      const Level& C = levels[size_t(li) + 1];
      for (int y = L.hole.y0; y < L.hole.y1; ++y)
        for (int x = L.hole.x0; x < L.hole.x1; ++x) {
          if (!L.mask[size_t(y) * L.w + x]) continue;
          // A masked pixel's coarse pixel is masked too, so this copies the colour found for the
          // hole there, as blocks of up to 2 × 2.
          const int cx = std::min(x / 2, C.w - 1), cy = std::min(y / 2, C.h - 1);
          std::copy(C.img + (size_t(cy) * C.w + cx) * 3, C.img + (size_t(cy) * C.w + cx) * 3 + 3,
                    L.img + (size_t(y) * L.w + x) * 3);
        }
    }
    prepare(L, coarsest);
    // No whole patch fits beside the hole here. The starting colours still pass to the finer
    // level, which then begins from random matches because hasField stays false.
    if (L.centres.empty()) {
      if (li == 0) return 0;
      continue;
    }
    initField(L, coarsest ? nullptr : &levels[size_t(li) + 1], li, seed, variants);
    // The coarser level is spent once its values and matches moved up.
    if (!coarsest) levels[size_t(li) + 1] = Level{};
    // Large holes on finer levels get one pass with a small radius, trusting the matches moved up,
    // because cost grows with area. Otherwise the count halves per level down to 2: 8, 4, 2, 2.
    const bool big = !coarsest && L.S > 96;
    const int iterations = coarsest ? 8 : big ? 1 : std::max(8 >> (count - 1 - li), 2);
    const int full = std::max(L.w, L.h);
    for (int k = 0; k < iterations; ++k) {
      const bool factorZero = coarsest && k == 0;
      computeCosts(L, factorZero);
      // The first iteration of a level searches the whole image; later ones stay within 44 pixels
      // of the current best.
      const int radius = big ? 2 : (coarsest || k == 0) ? full : std::min(full, 44);
      const uint64_t iterSeed = seed + 1000ull * uint64_t(li) + uint64_t(k);
      const int passes = big ? 1 : 2;
      for (int q = 0; q < passes; ++q) {
        // For paired passes the parity of p equals q, so a forward scan on unshifted bands is
        // followed by a backward scan on shifted ones.
        const int p = big ? k : 2 * k + q;
        const PassSetup ps{p, radius, variants, big ? (k % 2 == 0) : q == 0, factorZero,
                           iterSeed ^ (uint64_t(p) << 40)};
        runPass(L, snap, ps);
      }
      // Alternates with the search: matches give colours, and these colours enter the costs of the
      // next iteration.
      vote(L, scratchCosts, weights, values);
    }
  }
  Level& L0 = levels[0];
  if (!L0.hasField) return 0;
  // The last word is a direct copy of each hole pixel's own best match.
  for (int y = L0.hole.y0; y < L0.hole.y1; ++y)
    for (int x = L0.hole.x0; x < L0.hole.x1; ++x) {
      if (!L0.mask[size_t(y) * width + x]) continue;
      const size_t b = L0.bi(x, y);
      if (!L0.touch[b] || !std::isfinite(L0.cost[b])) continue;
      // The source is a valid centre and thus a known pixel, so no copy reads a pixel written by
      // another and the order doesn't matter.
      const float* src = image + (size_t(L0.field.y[b]) * width + size_t(L0.field.x[b])) * 3;
      std::copy(src, src + 3, image + (size_t(y) * width + x) * 3);
    }
  return 1;
}

}  // namespace

// A variants value other than 8 means unrotated, unmirrored patches only. After −1 the hole may
// hold intermediate colours, while known pixels are unchanged.
int patchMatchInpaint(float* image, const uint8_t* mask, int width, int height, uint64_t seed, int variants) {
  try {
    return inpaint(image, mask, width, height, seed, variants == 8 ? 8 : 1);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

}  // namespace kv::inpaint
