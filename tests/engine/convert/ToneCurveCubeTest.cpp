/*
 * Checks the tone curve lookup cube against direct evaluation of the curve, then the cache that
 * shares cubes, then the renderer that applies them to an image. The expected values come from
 * normalizedPoints followed by evaluate, the same pair of calls in the cube tests and the render
 * test. The cache tests each use a local ToneCurveCubeCache, so their counts do not depend on one
 * another; the apply tests go through the process-wide shared cache and look only at particular
 * keys in it.
 */
#include "engine/convert/ToneCurveCube.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "engine/platform/image/Bitmap.hpp"
#include "engine/protocol/PixelHelpers.hpp"

namespace kv {
namespace {

// The tests divide by a literal 31, so they hold only while this is 32: index 31 then stands for
// the input 1.0.
constexpr int N = ToneCurveRenderer::kCubeDimension;

// Bends the curve at its midpoint and keeps both ends fixed. A different y gives a different cache
// key; 0.5 would give the straight line.
ToneCurveSettings bent(double y, bool master, bool red) {
  ToneCurveSettings c;
  const std::vector<ToneCurvePoint> bend = {{0, 0}, {0.5, y}, {1, 1}};
  if (master) c.rgb = bend;
  if (red) c.red = bend;
  return c;
}

// Red varies fastest and an entry is four floats: (1, 2, 0) starts at float (1 + 64) * 4 = 260.
// The pointer is into `cube`, which must outlive it.
const float* entry(const std::vector<float>& cube, int r, int g, int b) {
  return cube.data() + size_t(r + N * g + N * N * b) * 4;
}

TEST(ToneCurveCube, RedCurveLeavesGreenAndBlueAlone) {
  const ToneCurveSettings c = bent(0.7, false, true);
  const auto n = ToneCurveSettings::normalizedPoints(c.red);
  const std::vector<float> cube = ToneCurveRenderer::buildCube(c);
  ASSERT_EQ(cube.size(), size_t(N) * N * N * 4);
  for (int b = 0; b < N; b += 5)
    for (int g = 0; g < N; g += 3)
      for (int r = 0; r < N; r += 2) {
        const float* e = entry(cube, r, g, b);
        // Exact equality, so the cube must hold the double result narrowed to float. The channels
        // without a bend get a small tolerance.
        EXPECT_EQ(e[0], float(ToneCurveSettings::evaluate(n, r / 31.0)));
        EXPECT_NEAR(e[1], g / 31.0, 1e-6);
        EXPECT_NEAR(e[2], b / 31.0, 1e-6);
        EXPECT_EQ(e[3], 1.0f);
      }
  // 15 / 31 is about 0.48, so a value above 0.6 proves the bend is there even if evaluate did
  // nothing on both sides above.
  EXPECT_GT(entry(cube, 15, 0, 0)[0], 0.6f);
}

TEST(ToneCurveCube, MasterThenChannelBendTwiceInRed) {
  const ToneCurveSettings c = bent(0.7, true, true);
  const auto n = ToneCurveSettings::normalizedPoints(c.rgb);
  const std::vector<float> cube = ToneCurveRenderer::buildCube(c);
  for (int j = 0; j < N; ++j) {
    const double once = ToneCurveSettings::evaluate(n, j / 31.0);
    // Red passes the master curve and then its own, here the same bend, so the output of the first
    // is the input of the second. Green has the master alone.
    EXPECT_EQ(entry(cube, j, 0, 0)[0], float(ToneCurveSettings::evaluate(n, once))) << j;
    EXPECT_EQ(entry(cube, 0, j, 0)[1], float(once)) << j;
  }
}

TEST(ToneCurveCubeCache, SameCurveGivesTheSameCube) {
  ToneCurveCubeCache cache;
  const ToneCurveSettings c = bent(0.61, true, false);
  const ToneCube first = ToneCurveRenderer::cubeData(c, cache);
  // A ToneCube compares as a pointer: equality means the same cube was handed back, not an equal
  // one built again.
  EXPECT_EQ(ToneCurveRenderer::cubeData(bent(0.61, true, false), cache), first);
  EXPECT_EQ(cache.size(), 1u);
  // One bit of difference in one y is another curve.
  ToneCurveSettings near = c;
  near.rgb[1].y = std::nextafter(near.rgb[1].y, 1.0);
  // `first` still owns its cube, so a new one cannot land at the same address and look equal by
  // accident.
  EXPECT_NE(ToneCurveRenderer::cubeData(near, cache), first);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(ToneCurveCubeCache, EvictsTheOldestInsertedEvenAfterAHit) {
  ToneCurveCubeCache cache;
  std::vector<ToneCube> cubes;
  // Fills the cache to its four places. 0.6 + 0.01 * 0 is exactly 0.6, so the lookups below with a
  // plain 0.6 find this key.
  for (int i = 0; i < 4; ++i) cubes.push_back(ToneCurveRenderer::cubeData(bent(0.6 + 0.01 * i, true, false), cache));
  EXPECT_EQ(ToneCurveRenderer::cubeData(bent(0.6, true, false), cache), cubes[0]);  // a hit
  ToneCurveRenderer::cubeData(bent(0.9, true, false), cache);
  EXPECT_EQ(cache.size(), 4u);
  // Eviction goes by insertion: the hit did not save 0.60. By last use, 0.61 would have gone
  // instead. `find` does not build on a miss, so it can show the gap.
  EXPECT_EQ(cache.find(bent(0.6, true, false)), nullptr);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(cache.find(bent(0.6 + 0.01 * i, true, false)), cubes[i]) << i;
}

TEST(ToneCurveCubeCache, ReinsertingAKeyKeepsOneEntry) {
  ToneCurveCubeCache cache;
  const ToneCurveSettings c = bent(0.3, false, true);
  cache.insert(c, std::make_shared<const std::vector<float>>(4, 0.0f));
  auto second = std::make_shared<const std::vector<float>>(4, 1.0f);
  cache.insert(c, second);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find(c), second);
}

TEST(ToneCurveCubeCache, StaysWholeUnderConcurrentCallers) {
  ToneCurveCubeCache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 200; ++i) {
        // Six curves compete for four places, so the threads keep evicting and rebuilding cubes
        // while others still hold them.
        const ToneCurveSettings c = bent(0.55 + 0.01 * ((i + t) % 6), true, false);
        const ToneCube cube = ToneCurveRenderer::cubeData(c, cache);
        ASSERT_EQ(cube->size(), size_t(N) * N * N * 4);
        ASSERT_EQ((*cube)[4 * 31], float(ToneCurveSettings::evaluate(c.rgb, 1.0)));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.size(), ToneCurveCubeCache::kCapacity);
}

img::Image ramp() {
  auto b = *img::Bitmap::allocate(N, 1, img::PixelFormat::RGBAf, nullptr);
  float* p = b.rowAs<float>(0);
  // Each grey step sits on a cube node, so interpolation adds no error of its own. Alpha 0.5 would
  // expose colour scaled by alpha.
  for (int i = 0; i < N; ++i) p[4 * i] = p[4 * i + 1] = p[4 * i + 2] = i / 31.0f, p[4 * i + 3] = 0.5f;
  return img::Image::fromBitmap(b).translated(3, 7);
}

TEST(ToneCurveRendererApply, NoCurveOrIdentityIsTheVeryInput) {
  const img::Image in = ramp();
  EXPECT_TRUE(ToneCurveRenderer::apply(in, std::nullopt).sameObject(in));
  ToneCurveSettings identity;
  // A midpoint off by 1e-10 still counts as identity, and must return before a cube is built or
  // cached.
  identity.green = {{0, 0}, {0.5, 0.5000000001}, {1, 1}};
  EXPECT_TRUE(ToneCurveRenderer::apply(in, identity).sameObject(in));
  EXPECT_EQ(ToneCurveCubeCache::shared().find(identity), nullptr);
}

TEST(ToneCurveRendererApply, AppliesTheCurveInTheWorkingSpace) {
  const img::Image in = ramp();
  const ToneCurveSettings c = bent(0.75, true, false);
  const img::Image out = ToneCurveRenderer::apply(in, c);
  ASSERT_FALSE(out.sameObject(in));
  EXPECT_EQ(out.extent(), in.extent());
  EXPECT_EQ(ToneCurveRenderer::cubeData(c), ToneCurveRenderer::cubeData(c));
  const auto ctx = makeCIContext(linearProPhotoColorSpace());
  const std::vector<float> px = renderFloatRGBA(out, nullptr, out.extent(), *ctx);
  const auto n = ToneCurveSettings::normalizedPoints(c.rgb);
  for (int i = 0; i < N; ++i) {
    const double want = ToneCurveSettings::evaluate(n, i / 31.0);
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(px[4 * i + ch], want, 2e-5) << i;
    EXPECT_FLOAT_EQ(px[4 * i + 3], 0.5f);
  }
}

}  // namespace
}  // namespace kv
