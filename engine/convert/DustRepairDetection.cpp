/*
 * Marks isolated specks in an 8-bit picture in two passes over one byte map. The first pass runs
 * in parallel, writes a strength for each pixel that differs from its ring and counts such pixels
 * per tile. The second is serial: it flood-fills touching candidates into blobs, drops those that
 * are too large or lie in busy tiles, and remembers the rest. During grouping the map doubles as
 * working state, so it is cleared before the accepted specks are painted with their mean strength.
 * The order matters, because the tile counts must be complete before a blob is judged.
 */
#include "engine/convert/DustRepairDetection.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

namespace kv {
namespace {

// Limits in 8-bit levels, apart from kSurroundMin, which counts ring pixels out of 16, and the
// last two, which are map bytes. kRejected lies below kSpeckMin so that a rejected pixel cannot
// pass for a candidate.
constexpr int kAlphaMin = 250;
constexpr int kCrossMin = 36;
constexpr int kExcessMin = 48;
constexpr int kSurroundTolerance = 18;
constexpr int kSurroundMin = 13;
constexpr uint8_t kRejected = 1;
constexpr uint8_t kSpeckMin = 128;

// The border of the 5 × 5 square, in units of half the ring radius.
constexpr int kRing[16][2] = {{-2, -2}, {-1, -2}, {0, -2}, {1, -2}, {2, -2}, {-2, -1}, {2, -1}, {-2, 0},
                              {2, 0},   {-2, 1},  {2, 1},  {-2, 2}, {-1, 2}, {0, 2},  {1, 2},  {2, 2}};

// Sorts the caller's 16 bytes in place and returns the upper of the two middle values.
int median16(uint8_t* v) {
  std::sort(v, v + 16);
  return v[8];
}

struct Ring {
  long offset[16];  // byte offsets from the centre pixel
};

// Precomputes the ring as byte offsets for one row stride. A radius of 2 gives the border of the 5
// × 5 square itself, since kRing counts in halves of the radius. The offsets hold only for pixels
// at least radius away from the picture's edges.
Ring makeRing(int radius, size_t rowBytes) {
  Ring r{};
  for (int i = 0; i < 16; ++i) {
    const long dx = std::lround(kRing[i][0] * radius / 2.0), dy = std::lround(kRing[i][1] * radius / 2.0);
    r.offset[i] = dy * long(rowBytes) + dx * 4;
  }
  return r;
}

// The candidate byte of the pixel at p, or 0.
inline int candidateAt(const uint8_t* p, long dx, long dy, const Ring& ring) {
  if (p[3] < kAlphaMin) return 0;
  const uint8_t *l = p - dx, *r = p + dx, *b = p + dy, *t = p - dy;
  int cross = 0;
  for (int c = 0; c < 3; ++c) {
    // A cheap first test against the mean of four neighbours at ring distance. The largest
    // difference of the three channels counts, and its absolute value lets both dark and bright
    // specks through.
    const int avg = (l[c] + r[c] + b[c] + t[c]) / 4;
    cross = std::max(cross, std::abs(p[c] - avg));
  }
  if (cross < kCrossMin) return 0;
  uint8_t v[3][16];
  for (int i = 0; i < 16; ++i) {
    const uint8_t* q = p + ring.offset[i];
    // A ring that touches transparency is no usable surround, so the pixel is dropped.
    if (q[3] < kAlphaMin) return 0;
    v[0][i] = q[0];
    v[1][i] = q[1];
    v[2][i] = q[2];
  }
  int med[3];
  int excess = 0;
  for (int c = 0; c < 3; ++c) {
    // The median is taken on a copy because sorting would break the pairing of the three channels
    // per ring pixel, which the surround count below relies on.
    uint8_t sorted[16];
    std::copy(v[c], v[c] + 16, sorted);
    med[c] = median16(sorted);
    excess = std::max(excess, std::abs(p[c] - med[c]));
  }
  if (excess < kExcessMin) return 0;
  // At least 13 of the 16 ring pixels must lie within 18 levels of the median in all three
  // channels at once. An edge or a line running through the ring puts more than three pixels
  // outside and is refused.
  int surround = 0;
  for (int i = 0; i < 16; ++i)
    surround += std::abs(v[0][i] - med[0]) <= kSurroundTolerance && std::abs(v[1][i] - med[1]) <= kSurroundTolerance &&
                std::abs(v[2][i] - med[2]) <= kSurroundTolerance;
  if (surround < kSurroundMin) return 0;
  return dustCandidateByte(excess);
}

// One bit per pixel: index 70 is bit 6 of word 1.
struct Bits {
  std::vector<uint64_t> words;
  explicit Bits(size_t n) : words((n + 63) / 64, 0) {}
  bool test(size_t i) const { return (words[i >> 6] >> (i & 63)) & 1; }
  void set(size_t i) { words[i >> 6] |= uint64_t(1) << (i & 63); }
};

}  // namespace

DustDetection detectDust(const uint8_t* rgba, size_t rowBytes, int w, int h, const DustGeometry& g,
                         const DustScanWindow& win, uint8_t* map) {
  DustDetection out;
  const int R = g.ringRadius;
  // The window is narrowed again so that the ring of a scanned pixel stays inside the picture
  // whatever the caller passes.
  const int x0 = std::max(win.x0, R), x1 = std::min(win.x1, w - R);
  const int y0 = std::max(win.y0, R), y1 = std::min(win.y1, h - R);
  if (x1 <= x0 || y1 <= y0) return out;

  const int tilesX = (w + g.tileSize - 1) / g.tileSize, tilesY = (h + g.tileSize - 1) / g.tileSize;
  // Tiles span rows that different threads may scan, so their counters are atomic. Relaxed order
  // is enough, because they are read after the parallel loop has ended.
  std::vector<std::atomic<uint32_t>> tiles(size_t(tilesX) * size_t(tilesY));
  for (auto& t : tiles) t.store(0, std::memory_order_relaxed);
  const Ring ring = makeRing(R, rowBytes);
  const long dx = 4L * R, dy = long(rowBytes) * R;
  long candidates = 0;
  const bool parallel = long(x1 - x0) * long(y1 - y0) >= 65536;

  // Most pixels stop at the cross test (a dozen byte reads): 30–50 ms for 24 MP on 15 threads.
#pragma omp parallel for schedule(dynamic, 16) reduction(+ : candidates) if (parallel)
  for (int y = y0; y < y1; ++y) {
    const uint8_t* row = rgba + size_t(y) * rowBytes;
    uint8_t* m = map + size_t(y) * size_t(w);
    const size_t tileRow = size_t(y / g.tileSize) * size_t(tilesX);
    for (int x = x0; x < x1; ++x) {
      const int c = candidateAt(row + 4 * size_t(x), dx, dy, ring);
      if (!c) continue;
      // Rows belong to one thread each, so the map itself needs no locking.
      m[x] = uint8_t(c);
      ++candidates;
      tiles[tileRow + size_t(x / g.tileSize)].fetch_add(1, std::memory_order_relaxed);
    }
  }
  out.candidates = candidates;
  if (candidates == 0) return out;

  // Grouping runs in index order, so the first speck that reaches a blob decides for the whole blob.
  const size_t n = size_t(w) * size_t(h);
  Bits visited(n);
  struct Member { uint8_t value; size_t index; };
  std::vector<Member> list;
  list.reserve(size_t(g.memberLimit));
  struct Accepted { uint8_t value; size_t first, count; };
  std::vector<Accepted> accepted;
  std::vector<size_t> acceptedMembers;
  // A tile holding exactly tileLimit candidates still passes; with the default of 18, the
  // nineteenth makes it busy.
  auto busy = [&](size_t idx) {
    const size_t tx = (idx % size_t(w)) / size_t(g.tileSize), ty = (idx / size_t(w)) / size_t(g.tileSize);
    return tiles[ty * size_t(tilesX) + tx].load(std::memory_order_relaxed) > uint32_t(g.tileLimit);
  };

  const size_t firstRow = size_t(y0) * size_t(w), lastRow = size_t(y1) * size_t(w);
  for (size_t start = firstRow; start < lastRow; ++start) {
    if (map[start] < kSpeckMin || visited.test(start)) continue;
    list.clear();
    list.push_back({map[start], start});
    visited.set(start);
    // Members are zeroed as they join the list, so a visited neighbour that reads 0 is no reason
    // to reject, while one that reads kRejected is.
    map[start] = 0;
    bool rejected = false;
    for (size_t i = 0; i < list.size() && !rejected; ++i) {
      const long px = long(list[i].index % size_t(w)), py = long(list[i].index / size_t(w));
      for (int ny = -1; ny <= 1 && !rejected; ++ny)
        for (int nx = -1; nx <= 1; ++nx) {
          if (!nx && !ny) continue;
          const long qx = px + nx, qy = py + ny;
          if (qx < 0 || qy < 0 || qx >= w || qy >= h) continue;
          const size_t q = size_t(qy) * size_t(w) + size_t(qx);
          if (visited.test(q)) {
            if (map[q] == kRejected) rejected = true;
          } else if (map[q] >= kSpeckMin) {
            visited.set(q);
            // With the default limit of 16, a seventeenth pixel rejects the blob. It is marked
            // here because it is not in the list that gets marked below.
            if (list.size() >= size_t(g.memberLimit)) {
              map[q] = kRejected;
              rejected = true;
              break;
            }
            list.push_back({map[q], q});
            map[q] = 0;
          }
        }
    }
    if (rejected) {
      // The marks spread the verdict: pixels of an oversized blob that were not reached yet start
      // a later fill, touch a marked pixel and are rejected too. Without them the remains could
      // pass as small specks.
      for (const Member& mem : list) map[mem.index] = kRejected;
      continue;
    }
    long minX = w, maxX = -1, minY = h, maxY = -1, sum = 0;
    bool calm = true;
    for (const Member& mem : list) {
      const long mx = long(mem.index % size_t(w)), my = long(mem.index / size_t(w));
      minX = std::min(minX, mx), maxX = std::max(maxX, mx), minY = std::min(minY, my), maxY = std::max(maxY, my);
      sum += mem.value;
      calm = calm && !busy(mem.index);
    }
    // Blobs dropped here need no mark. The fill has already taken in their whole extent, and their
    // visited bits stop them from starting again.
    if (!calm || maxX - minX + 1 > g.boxLimit || maxY - minY + 1 > g.boxLimit) continue;
    // The whole speck gets one value, the mean of its members: 166 and 200 give 183.
    const long value = std::clamp(sum / long(list.size()), long(kSpeckMin), 255L);
    // Members of the accepted specks sit end to end in one list, and each record keeps its start
    // and length there.
    accepted.push_back({uint8_t(value), acceptedMembers.size(), list.size()});
    for (const Member& mem : list) acceptedMembers.push_back(mem.index);
  }

  // The map now holds only 0 and 1 (rejected) bytes in the scanned rows: clear it, then paint.
  for (size_t i = firstRow; i < lastRow; ++i) map[i] = 0;
  long pixels = 0;
  for (const Accepted& a : accepted)
    for (size_t j = a.first; j < a.first + a.count; ++j) {
      map[acceptedMembers[j]] = a.value;
      ++pixels;
    }
  out.specks = int(accepted.size());
  out.pixels = pixels;
  return out;
}

}  // namespace kv
