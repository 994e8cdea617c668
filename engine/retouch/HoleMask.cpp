// The connected-region fill of film-hole whitening.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/platform/image/Filters.hpp"
#include "engine/retouch/HoleJob.hpp"
#include "engine/retouch/HoleKernels.hpp"

namespace kv {

namespace {

constexpr double kGridSide = 1024;  // the fill's grid, long side at most
constexpr uint8_t kSeed = 128;      // about half of the score's step
constexpr uint8_t kGrow = 64;       // about a quarter

std::vector<uint8_t> renderBytes(const img::Image& image, const img::Rect& g) {
  std::vector<uint8_t> bytes(size_t(g.width) * size_t(g.height) * 4, 0);
  if (!HoleJob::context()->render(image, g, img::PixelFormat::RGBA8, nullptr, bytes.data(), size_t(g.width) * 4))
    return {};
  return bytes;
}

// Seeds, then breadth first through candidates; rows top first, four neighbours only.
std::vector<uint8_t> fill(const std::vector<uint8_t>& score, const std::vector<uint8_t>& seed, long W, long H) {
  std::vector<uint8_t> mask(size_t(W) * size_t(H), 0);
  std::vector<uint32_t> work;
  work.reserve(mask.size() / 8);
  for (size_t i = 0; i < mask.size(); ++i)
    if (seed[4 * i] >= kSeed) {
      mask[i] = 255;
      work.push_back(uint32_t(i));
    }
  const auto visit = [&](size_t j) {
    if (mask[j] == 0 && score[4 * j] >= kGrow) {
      mask[j] = 255;
      work.push_back(uint32_t(j));
    }
  };
  for (size_t head = 0; head < work.size(); ++head) {
    const size_t i = work[head];
    const long x = long(i % size_t(W)), y = long(i / size_t(W));
    if (x > 0) visit(i - 1);
    if (x < W - 1) visit(i + 1);
    if (y > 0) visit(i - size_t(W));
    if (y < H - 1) visit(i + size_t(W));
  }
  return mask;
}

}  // namespace

std::optional<img::Image> HoleJob::holeMask(const img::Image& score, img::Vec4 photo, const img::Rect& extent) {
  const auto& seedKernel = holeSeedKernel();
  if (!seedKernel || extent.isEmpty() || extent.isInfinite()) return std::nullopt;
  const double s = std::min(kGridSide / std::max(extent.width, extent.height), 1.0);
  const img::Image scaled = score.transformed(img::Affine::scale(s, s));
  const img::Rect G = scaled.extent().integral();
  const long W = long(G.width), H = long(G.height);
  if (W < 3 || H < 3) return std::nullopt;
  const auto seed = seedKernel->apply(G, {scaled, photo, img::Vec4{float(G.x), float(G.y), float(G.width), float(G.height)}});
  if (!seed) return std::nullopt;
  const std::vector<uint8_t> scoreBytes = renderBytes(scaled, G), seedBytes = renderBytes(*seed, G);
  if (scoreBytes.empty() || seedBytes.empty()) return std::nullopt;
  const std::vector<uint8_t> mask = fill(scoreBytes, seedBytes, W, H);

  auto bitmap = img::Bitmap::allocateUninitialized(int(W), int(H), img::PixelFormat::R8, nullptr);
  if (!bitmap) return std::nullopt;
  for (long y = 0; y < H; ++y) std::copy_n(mask.data() + size_t(y) * size_t(W), size_t(W), bitmap->row(int(y)));
  // Softened by one pixel of the grid on the grid itself (12 times fewer pixels than after the
  // scale at 24 MP), then scaled back over the score image.
  const img::Image soft = img::filters::gaussianBlur(img::Image::fromBitmap(*bitmap).clampedToExtent(), 1.0);
  return soft.transformed(img::Affine::translation(G.x, G.y).then(img::Affine::scale(1 / s, 1 / s))).cropped(extent);
}

}  // namespace kv
