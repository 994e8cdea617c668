/*
 * Converts the values LibRaw reports into the fields of a RawBridgeInfo, without touching a file
 * or a processor. The order of calls matters: width and height must be set before fillCrop tests
 * the crop against them, and fillPattern must succeed before fillBlack, which sizes its grid from
 * cfaWidth. The colour callback serves both the pattern and the black levels.
 */
#include "engine/decode/camraw/LibRawBridgeFill.hpp"

#include <algorithm>
#include <numeric>

namespace kv::rawbridge {

namespace {

// The pattern values that follow the four per-colour values and the pattern's size.
constexpr int kPatternStart = 6;
// LibRaw's cblack array has 4104 values; less the 6 leading ones, 4098 remain for the pattern.
constexpr int kPatternCapacity = 4098;

}  // namespace

const char* fillPattern(unsigned filters, int colors, bool fujiRotated, const ColorAt& colorAt,
                        RawBridgeInfo& info) {
  if (filters == 0 || colors != 3) return "not a three-color mosaic RAW";
  if (fujiRotated) return "rotated Fujifilm SuperCCD RAW is not supported";
  int size = 2;
  if (filters == 9) {
    size = 6;
  } else if (filters < 1000) {
    return "unsupported color filter layout";
  } else {
    // A Bayer description may repeat every 8 rows (LibRaw's 32-bit filter word); we only write 2 × 2.
    for (int r = 2; r < 8; ++r)
      for (int c = 0; c < 2; ++c)
        if (colorAt(r, c) != colorAt(r % 2, c)) return "unsupported color filter layout";
  }
  info.cfaWidth = info.cfaHeight = size;
  for (int r = 0; r < size; ++r)
    for (int c = 0; c < size; ++c) {
      const int colour = colorAt(r, c);
      // The second green, 3, is stored as 1, so the record knows only three colours.
      info.cfa[r * size + c] = static_cast<uint8_t>(colour == 3 ? 1 : colour);
    }
  return nullptr;
}

void fillBlack(unsigned black, const unsigned* cblack, const ColorAt& colorAt, RawBridgeInfo& info) {
  const int size = std::max(1, info.cfaWidth);
  const long m = std::max<unsigned>(cblack[4], 1);
  const long u = std::max<unsigned>(cblack[5], 1);
  // The grid must repeat with both the colour pattern and the black pattern, hence the least
  // common multiple: 2 with 3 gives 6 and fits, 6 with 4 gives 12 and falls through to the mean.
  const long rows = std::lcm<long>(size, m);
  const long columns = std::lcm<long>(size, u);
  const auto base = [&](int i, int k) {
    return static_cast<double>(black) + static_cast<double>(cblack[colorAt(i, k) & 3]);
  };
  if (rows <= 6 && columns <= 6 && m * u <= kPatternCapacity) {
    info.blackHeight = static_cast<int32_t>(rows);
    info.blackWidth = static_cast<int32_t>(columns);
    for (int i = 0; i < rows; ++i)
      for (int k = 0; k < columns; ++k)
        info.black[i * columns + k] =
            static_cast<float>(cblack[kPatternStart + (k % u) + (i % m) * u] + base(i, k));
    return;
  }
  // When the joint grid is too large, the pattern shrinks to its mean, but the per-colour levels
  // are kept. A pattern beyond the array's capacity is not read and counts as 0.
  double mean = 0;
  if (m * u <= kPatternCapacity) {
    for (long j = 0; j < m * u; ++j) mean += cblack[kPatternStart + j];
    mean /= static_cast<double>(m * u);
  }
  info.blackHeight = info.blackWidth = size;
  for (int i = 0; i < size; ++i)
    for (int k = 0; k < size; ++k) info.black[i * size + k] = static_cast<float>(mean + base(i, k));
}

void fillNeutral(const float camMul[4], const float preMul[4], RawBridgeInfo& info) {
  const bool camera = camMul[0] > 0 && camMul[1] > 0 && camMul[2] > 0;
  const float* mul = camera ? camMul : preMul;
  double n[3] = {1, 1, 1};
  // The neutral is the inverse of the multipliers: 2, 1, 1.5 give 0.5, 1, 0.667. Testing for
  // values above 0 also keeps the division finite.
  if (mul[0] > 0 && mul[1] > 0 && mul[2] > 0)
    for (int c = 0; c < 3; ++c) n[c] = 1.0 / mul[c];
  const double largest = std::max({n[0], n[1], n[2]});
  for (int c = 0; c < 3; ++c) info.neutral[c] = static_cast<float>(n[c] / largest);
}

void fillCrop(int left, int top, int width, int height, int leftMargin, int topMargin, RawBridgeInfo& info) {
  if (width == 0 || height == 0 || left == 65535 || top == 65535) return;
  // A crop starting inside the margins is dropped, not clipped. With left 100 and leftMargin 60,
  // cropX becomes 40. Each early return leaves the crop fields untouched, which means none in a
  // cleared record.
  if (left < leftMargin || top < topMargin) return;
  if (left + width - leftMargin > info.width || top + height - topMargin > info.height) return;
  info.cropX = left - leftMargin;
  info.cropY = top - topMargin;
  info.cropWidth = width;
  info.cropHeight = height;
}

}  // namespace kv::rawbridge
