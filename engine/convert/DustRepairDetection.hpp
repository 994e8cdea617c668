// Finding dust specks in an 8-bit RGBA rendering (rows top first, sRGB levels): candidate pixels
// that stand out from a calm, uniform ring, grouped into small isolated specks, written as mask
// values into a byte map of the same size. The sizes are those of a detection rendering at most
// 4096 pixels on its long side (ring of the 5 × 5 square, boxes of 5 × 5, tiles of 64 × 64).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv {

struct DustGeometry {
  int ringRadius = 2;   // cross and ring distance
  int boxLimit = 5;     // largest speck box side
  int memberLimit = 16; // largest speck
  int tileSize = 64;
  int tileLimit = 18;   // a tile with more candidates is too busy
};

// Scanned pixels, rows top first, half-open.
struct DustScanWindow {
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  bool isEmpty() const { return x1 <= x0 || y1 <= y0; }
};

struct DustDetection {
  long candidates = 0;  // candidate pixels
  int specks = 0;       // accepted specks
  long pixels = 0;      // mask pixels set
};

// Candidate strength of an excess e in 48 … 255: 166 … 255.
inline int dustCandidateByte(int excess) {
  const int s = (89 * excess - 4272) / 207;
  return 166 + (s < 89 ? s : 89);
}

// `map` holds w·h zero bytes; on return the accepted specks carry their mask value 128 … 255 and
// every other byte is 0.
DustDetection detectDust(const uint8_t* rgba, size_t rowBytes, int w, int h, const DustGeometry& g,
                         const DustScanWindow& window, uint8_t* map);

}  // namespace kv
