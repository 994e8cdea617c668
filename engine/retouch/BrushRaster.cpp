/*
 * Paints brush strokes into an 8-bit mask covering only the box they reach. Strokes are first
 * mapped to buffer coordinates with their radius, softness and flow, and the union of their boxes
 * sizes a float buffer. Each stroke is then stamped as closely spaced dabs into its own Coverage,
 * which must be flushed before its rows are read, and blended into the buffer in list order. Order
 * matters there, since an erasing stroke only lowers what earlier strokes left.
 */
#include "engine/retouch/BrushRaster.hpp"

#include <algorithm>
#include <cmath>

namespace kv {

namespace {

// Converts only after clamping, so an enormous brush never overflows an index.
long within(double v, long lo, long hi) { return v <= double(lo) ? lo : (v >= double(hi) ? hi : long(v)); }

struct Pt {
  double x, y;  // buffer column and row coordinate
};

struct Box {
  long c0, r0, c1, r1;  // half-open
  long width() const { return c1 - c0; }
  long height() const { return r1 - r0; }
  bool empty() const { return c1 <= c0 || r1 <= r0; }
};

// Pixels whose centres may lie within r of some point of the hull [lo, hi], cut to the picture.
Box boxAround(double x0, double y0, double x1, double y1, double r, long w, long h) {
  // Clamps while still in floating point, so the conversion to long stays in range.
  const auto cut = [](double v, long n) { return long(std::clamp(v, 0.0, double(n))); };
  return {cut(std::floor(x0 - r), w), cut(std::floor(y0 - r), h), cut(std::ceil(x1 + r) + 1, w),
          cut(std::ceil(y1 + r) + 1, h)};
}

// Parameter range [t0, t1] of P0 + (P1 - P0)·t that stays inside `b` (Liang–Barsky); false if none.
bool clipSegment(Pt p0, Pt p1, double xmin, double ymin, double xmax, double ymax, double& t0, double& t1) {
  t0 = 0, t1 = 1;
  const double dx = p1.x - p0.x, dy = p1.y - p0.y;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {p0.x - xmin, xmax - p0.x, p0.y - ymin, ymax - p0.y};
  for (int i = 0; i < 4; ++i) {
    // The segment runs parallel to this edge: it is either wholly outside or not limited by it.
    if (p[i] == 0) {
      if (q[i] < 0) return false;
      continue;
    }
    const double t = q[i] / p[i];
    // A negative p means entering, which raises t0; a positive one means leaving, which lowers t1.
    // From x = -10 to 30 with limits 0 and 20, t runs from 10 / 40 = 0.25 to 30 / 40 = 0.75.
    if (p[i] < 0) t0 = std::max(t0, t);
    else t1 = std::min(t1, t);
    if (t0 > t1) return false;
  }
  return true;
}

// Holds the coverage of one stroke over its box. Because overlapping dabs take the maximum, a
// stroke that crosses itself does not grow denser.
class Coverage {
 public:
  Coverage(Box b, double r, double r0) : b_(b), r_(r), r0_(r0), s_(size_t(b.width()) * size_t(b.height()), 0.0f) {}
  static constexpr long kBandRows = 8;

  // Dabs are gathered and stamped a few thousand at a time, the box's rows split across threads;
  // each pixel takes the largest value, so the order of stamping does not matter.
  void dab(double cx, double cy) {
    pending_.push_back({cx, cy});
    if (pending_.size() >= 4096) flush();
  }
  void flush() {
    if (pending_.empty()) return;
    // Rounded up so that a last, shorter band is included.
    const long bands = (b_.height() + kBandRows - 1) / kBandRows;
    // Estimates the pixel visits as one square of side 2r per dab, to decide whether threads are
    // worth starting.
    const double area = double(pending_.size()) * 4 * r_ * r_;
#pragma omp parallel for schedule(dynamic, 1) if (area > 262144 && bands > 1)
    // Each band owns its rows and every dab is cut to them, so no two threads write the same
    // pixel.
    for (long band = 0; band < bands; ++band) {
      const long r0 = b_.r0 + band * kBandRows, r1 = std::min(b_.r1, r0 + kBandRows);
      for (const Pt& d : pending_) stamp(d.x, d.y, r0, r1);
    }
    pending_.clear();
  }
  const Box& box() const { return b_; }
  const float* row(long r) const { return s_.data() + size_t(r - b_.r0) * size_t(b_.width()); }

 private:
  // The dab's rows within [rowA, rowB).
  void stamp(double cx, double cy, long rowA, long rowB) {
    // The lower limit avoids a division by zero for a hard brush, where r0 equals r.
    const double r2 = r_ * r_, soft = std::max(r_ - r0_, 0.001);
    const long ra = within(std::floor(cy - r_), rowA, rowB), rb = within(std::ceil(cy + r_) + 1, rowA, rowB);
    for (long row = ra; row < rb; ++row) {
      const double dy = row + 0.5 - cy, rest = r2 - dy * dy;
      if (rest < 0) continue;
      const double half = std::sqrt(rest);
      // Solves for the columns whose centres, at col + 0.5, lie within the chord of this row.
      const long ca = within(std::ceil(cx - half - 0.5), b_.c0, b_.c1);
      const long cb = within(std::floor(cx + half - 0.5) + 1, b_.c0, b_.c1);
      float* line = s_.data() + size_t(row - b_.r0) * size_t(b_.width());
      for (long col = ca; col < cb; ++col) {
        const double dx = col + 0.5 - cx, d2 = dx * dx + dy * dy;
        if (d2 > r2) continue;
        const double d = std::sqrt(d2);
        // Full inside r0, then falling linearly to 0 at r: with r = 10 and r0 = 5, a distance of
        // 7.5 gives 0.5.
        const float v = d <= r0_ ? 1.0f : float((r_ - d) / soft);
        float& c = line[col - b_.c0];
        c = std::max(c, v);
      }
    }
  }

  Box b_;
  double r_, r0_;
  std::vector<float> s_;
  std::vector<Pt> pending_;
};

}  // namespace

std::optional<BrushRaster> rasterizeBrush(const std::vector<MaskBrushStroke>& strokes, const MaskGeometry& g,
                                          double wd, double hd) {
  const double wt = std::trunc(wd), ht = std::trunc(hd);
  // The negated tests also reject NaN, and the area limit rejects infinite sizes before the
  // conversion to long.
  if (!(wt >= 1) || !(ht >= 1) || wt * ht > 4.0e9 || strokes.empty()) return std::nullopt;
  const long w = long(wt), h = long(ht);
  const double f = g.lengthScale();

  struct Prepared {
    std::vector<Pt> points;
    double r, r0, q;
    bool erase;
    Box box;
  };
  std::vector<Prepared> prepared;
  // Starts inside out, so the first non-empty box replaces it whole, and it still reads as empty
  // if no stroke lands.
  Box all{w, h, 0, 0};
  for (const auto& s : strokes) {
    Prepared p;
    for (const auto& pt : s.points) {
      if (pt.size() < 2) continue;
      const MaskPoint m = g.mapPoint(pt[0], pt[1]);
      if (!std::isfinite(m.x) || !std::isfinite(m.y)) continue;
      // The mapped y grows upwards while rows count from the top, hence the flip.
      p.points.push_back({m.x, double(h) - m.y});
    }
    if (p.points.empty()) continue;
    // A pixel centre is at most 0.707 from any position, so a radius of 0.75 lets even the
    // thinnest brush hit one. A size of 0.02 with srcW 4000 and f 0.5 gives a radius of 20.
    p.r = std::max(s.size * g.srcW * f * 0.5, 0.75);
    if (!std::isfinite(p.r)) continue;
    // A percentage: 0 gives a hard edge with r0 = r, 100 a fall-off from the centre. The clamp
    // passes NaN through, so NaN is replaced afterwards by the default, here and for the flow.
    const double feather = s.feather ? std::clamp(*s.feather / 100, 0.0, 1.0) : 0.5;
    p.r0 = p.r * (1 - (std::isnan(feather) ? 0.5 : feather));
    p.q = s.flow ? std::clamp(*s.flow / 100, 0.01, 1.0) : 1.0;
    if (std::isnan(p.q)) p.q = 1.0;
    p.erase = s.erase.value_or(false);
    double x0 = p.points[0].x, x1 = x0, y0 = p.points[0].y, y1 = y0;
    for (const Pt& q : p.points) x0 = std::min(x0, q.x), x1 = std::max(x1, q.x), y0 = std::min(y0, q.y), y1 = std::max(y1, q.y);
    p.box = boxAround(x0, y0, x1, y1, p.r, w, h);
    if (!p.box.empty()) {
      all = {std::min(all.c0, p.box.c0), std::min(all.r0, p.box.r0), std::max(all.c1, p.box.c1), std::max(all.r1, p.box.r1)};
    }
    prepared.push_back(std::move(p));
  }

  BrushRaster out;
  out.width = int(w), out.height = int(h);
  if (all.empty()) return out;
  out.col0 = int(all.c0), out.row0 = int(all.r0), out.boxW = int(all.width()), out.boxH = int(all.height());
  std::vector<float> F(size_t(all.width()) * size_t(all.height()), 0.0f);

  for (const Prepared& p : prepared) {
    if (p.box.empty()) continue;  // wholly outside the picture: paints nothing, erases nothing
    Coverage cov(p.box, p.r, p.r0);
    // Dabs further than r outside the picture touch no pixel; only the in-reach part of each
    // segment is stepped, at the same positions as along the whole segment.
    const double xmin = -p.r - 1, ymin = -p.r - 1, xmax = double(w) + p.r + 1, ymax = double(h) + p.r + 1;
    const auto inReach = [&](Pt q) { return q.x >= xmin && q.x <= xmax && q.y >= ymin && q.y <= ymax; };
    if (inReach(p.points[0])) cov.dab(p.points[0].x, p.points[0].y);
    // A quarter of the radius, but at least half a pixel. With r = 20 the step is 5, and a segment
    // of length 12 gets three dabs 4 apart.
    const double step = std::max(0.25 * p.r, 0.5);
    for (size_t i = 1; i < p.points.size(); ++i) {
      const Pt a = p.points[i - 1], b = p.points[i];
      const double len = std::hypot(b.x - a.x, b.y - a.y);
      const double m = std::max(std::ceil(len / step), 1.0);
      if (!(m <= 1e15)) continue;  // beyond exact whole-number steps; no picture is that wide
      double t0, t1;
      if (!clipSegment(a, b, xmin, ymin, xmax, ymax, t0, t1)) continue;
      // Turns the clipped range into whole step numbers. Step 0 is left out because the previous
      // segment, or the single dab above, has already stamped that point.
      const double k0 = std::max(1.0, std::ceil(t0 * m)), k1 = std::min(m, std::floor(t1 * m));
      for (double k = k0; k <= k1; k += 1) {
        const double t = k / m;
        cov.dab(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t);
      }
    }
    // Stamps the dabs still waiting below the batch limit; without it the rows read next would
    // lack them.
    cov.flush();
    const Box& cb = cov.box();
    const float q = float(p.q);
    const bool erase = p.erase;
#pragma omp parallel for schedule(static) if (cb.width() * cb.height() > 65536)
    for (long r = cb.r0; r < cb.r1; ++r) {
      const float* s = cov.row(r);
      float* d = F.data() + size_t(r - all.r0) * size_t(all.width()) + size_t(cb.c0 - all.c0);
      for (long c = 0; c < cb.width(); ++c) {
        const float a = q * s[c];
        if (!(a > 0)) continue;
        // Strokes build up where dabs do not: two strokes of 0.5 give 0.5 and then 0.75, and
        // erasing with 0.5 leaves 0.375.
        d[c] = erase ? d[c] * (1 - a) : d[c] + a * (1 - d[c]);
      }
    }
  }

  out.bytes.resize(F.size());
  const long count = long(F.size());
#pragma omp parallel for schedule(static) if (count > 65536)
  for (long i = 0; i < count; ++i) out.bytes[size_t(i)] = uint8_t(std::round(std::clamp(F[size_t(i)] * 255.0f, 0.0f, 255.0f)));
  return out;
}

}  // namespace kv
