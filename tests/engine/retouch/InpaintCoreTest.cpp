/*
 * Runs inpaintMasked on small synthetic float pictures and compares the result with a copy taken
 * beforehand, with the source or with another run. A test builds a Picture, marks a hole in a
 * coverage map of one byte per pixel, often paints a bright speck there, then calls run, which
 * edits the picture in place. The copy to compare with must therefore be taken before the call.
 * Grain and fill both take explicit seeds, so a failing case can be repeated.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/retouch/InpaintCore.hpp"

using namespace kv;

// Tests that pin the thread count put back what the process started with.
static const int kThreadsBefore = omp_get_max_threads();

namespace {

// Float RGBA with a smooth gradient, fine grain and alpha 0.5, so any change to alpha shows.
struct Picture {
  int w, h;
  std::vector<float> px;
  Picture(int width, int height, uint32_t seed = 1) : w(width), h(height), px(size_t(width) * height * 4) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> grain(-0.01f, 0.01f);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        float* p = at(x, y);
        // Red runs from about 0.2 at the top left to just under 0.6 at the bottom right, and green
        // and blue are lower, so a speck at 0.95 stands well clear of the gradient wherever it is
        // painted.
        const float base = 0.2f + 0.3f * float(x) / float(w) + 0.1f * float(y) / float(h);
        p[0] = base + grain(rng);
        p[1] = 0.8f * base + grain(rng);
        p[2] = 0.6f * base + grain(rng);
        p[3] = 0.5f;
      }
  }
  float* at(int x, int y) { return px.data() + (size_t(y) * w + x) * 4; }
  const float* at(int x, int y) const { return px.data() + (size_t(y) * w + x) * 4; }
};

// A disc of full coverage with a one-pixel soft rim.
std::vector<uint8_t> disc(int w, int h, double cx, double cy, double r) {
  std::vector<uint8_t> m(size_t(w) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      // Distances are taken from pixel centres. With r = 6, a pixel at distance 5.0 gets 255, one
      // at 5.5 gets 128 and one at 6.1 stays 0, so tests can treat 255 as the solid core and 128
      // as the rim.
      if (d <= r) m[size_t(y) * w + x] = d <= r - 1 ? 255 : 128;
    }
  return m;
}

// Paints the solid core alone; rim pixels and alpha keep their clean values. The rim therefore
// still holds good colours although the mask covers it in part.
void paintSpeck(Picture& p, const std::vector<uint8_t>& mask) {
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x)
      if (mask[size_t(y) * p.w + x] == 255) p.at(x, y)[0] = p.at(x, y)[1] = p.at(x, y)[2] = 0.95f;
}

// Edits p in place. Both strides are counted in floats, four per pixel, so a source must have the
// same size as the picture. A null source is handed on as a null pointer, which is how tests ask
// for a mode without one.
int32_t run(Picture& p, const std::vector<float>* source, const std::vector<uint8_t>& cov, int32_t mode,
            float opacity = 1, uint64_t seed = 7) {
  return inpaintMasked(p.px.data(), size_t(p.w) * 4, source ? source->data() : nullptr, size_t(p.w) * 4, cov.data(),
                       p.w, p.h, mode, opacity, 20, seed);
}

}  // namespace

TEST(InpaintMasked, EmptyCoverageChangesNothing) {
  for (int32_t mode : {0, 1, 2, 3, 0x10}) {
    Picture p(40, 30);
    const Picture before = p;
    const std::vector<uint8_t> none(size_t(p.w) * p.h, 0);
    EXPECT_EQ(run(p, &before.px, none, mode), 0);
    EXPECT_EQ(p.px, before.px) << "mode " << mode;
  }
}

TEST(InpaintMasked, EveryFillRemovesASpeckAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    int32_t mode;
    bool withSource;
  };
  const Case cases[] = {{"patch match", 0, false}, {"patch match with variants", 0x10, false},
                        {"block fill", 1, false},  {"heal from source", 2, true},
                        {"unknown mode fills", 7, false}};
  for (const Case& c : cases) {
    Picture p(96, 80);
    const Picture clean = p;
    const auto cov = disc(p.w, p.h, 48, 40, 6);
    paintSpeck(p, cov);
    const Picture speckled = p;
    // The source is the clean picture a little brighter: healing must bring it back to the surroundings.
    std::vector<float> source = clean.px;
    // At the centre of the hole red is about 0.4, so the source holds about 0.52 there. A plain
    // copy would miss by 0.12, four times the error allowed below; the heal has to take the tone
    // from the surroundings.
    for (size_t i = 0; i < source.size(); ++i)
      if (i % 4 != 3) source[i] *= 1.3f;
    ASSERT_EQ(run(p, c.withSource ? &source : nullptr, cov, c.mode), 0) << c.name;
    double err = 0;
    int n = 0;
    for (int y = 0; y < p.h; ++y)
      for (int x = 0; x < p.w; ++x) {
        const size_t i = size_t(y) * p.w + x;
        for (int ch = 0; ch < 4; ++ch) {
          // Rim pixels with coverage 128 enter neither branch in their colour channels, since a
          // partial blend may land between old and filled values. Uncovered pixels and alpha must
          // match exactly, not within a tolerance.
          if (cov[i] == 0 || ch == 3) {
            EXPECT_EQ(p.at(x, y)[ch], speckled.at(x, y)[ch]) << c.name << " at " << x << "," << y;
          } else if (cov[i] == 255) {
            err += std::fabs(p.at(x, y)[ch] - clean.at(x, y)[ch]);
            ++n;
          }
        }
      }
    // The speck stood 0.5 above its surroundings; the grain alone is ±0.01.
    EXPECT_LT(err / n, 0.03) << c.name;
  }
}

TEST(InpaintMasked, CopyGivesTheSourceUnderFullCoverageAndStopsAtItsEdge) {
  Picture p(32, 24);
  const Picture before = p;
  std::vector<float> source(p.px.size(), 0.25f);
  source[(size_t(5) * p.w + 5) * 4] = 0;  // below 1e-6
  std::vector<uint8_t> cov(size_t(p.w) * p.h, 0);
  for (int y = 4; y < 12; ++y)
    for (int x = 4; x < 12; ++x) cov[size_t(y) * p.w + x] = 255;
  ASSERT_EQ(run(p, &source, cov, 3), 0);
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      const bool in = cov[size_t(y) * p.w + x] != 0;
      for (int ch = 0; ch < 3; ++ch) {
        if (!in) {
          EXPECT_EQ(p.at(x, y)[ch], before.at(x, y)[ch]);
          continue;
        }
        // A copied value is held at 1e-6 or above, so the zero in the source comes back as 1e-6.
        const float want = (x == 5 && y == 5 && ch == 0) ? 1e-6f : 0.25f;
        // The blend p + (v − p) · 1 keeps float precision of p, not of v.
        EXPECT_NEAR(p.at(x, y)[ch], want, 1e-7f + want * 1e-5f);
      }
      EXPECT_EQ(p.at(x, y)[3], 0.5f);
    }
}

TEST(InpaintMasked, SourceModesWithoutSourceFillLikePatchMatch) {
  Picture reference(64, 48);
  const auto cov = disc(reference.w, reference.h, 30, 20, 5);
  paintSpeck(reference, cov);
  Picture a = reference;
  // The default seed is the same for all four runs, which is what makes an exact comparison of the
  // fills possible.
  ASSERT_EQ(run(a, nullptr, cov, 0), 0);
  for (int32_t mode : {2, 3, 7}) {
    Picture b = reference;
    ASSERT_EQ(run(b, nullptr, cov, mode), 0);
    EXPECT_EQ(a.px, b.px) << "mode " << mode;
  }
}

TEST(InpaintMasked, HolesWithoutAnyUsableSourceFallBackToTheMembrane) {
  // Mode 0 with a hole over nearly all of a small picture; mode 1 on a picture too small for a block.
  struct Case {
    int w, h, mode;
  };
  for (const Case c : {Case{20, 20, 0}, Case{9, 9, 1}}) {
    Picture p(c.w, c.h);
    std::vector<uint8_t> cov(size_t(c.w) * c.h, 255);
    for (int x = 0; x < 4 * c.w; ++x) cov[x] = 0;  // the top four rows are known
    float lo = 1, hi = 0;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < c.w; ++x) lo = std::min(lo, p.at(x, y)[0]), hi = std::max(hi, p.at(x, y)[0]);
    ASSERT_EQ(run(p, nullptr, cov, c.mode), 0);
    // A membrane from the known rows never leaves their range.
    for (int y = 4; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        EXPECT_GE(p.at(x, y)[0], lo - 1e-4f) << x << "," << y << " mode " << c.mode;
        EXPECT_LE(p.at(x, y)[0], hi + 1e-4f) << x << "," << y << " mode " << c.mode;
      }
  }
}

TEST(InpaintMasked, NothingKnownLeavesThePixels) {
  // With every pixel covered there is nothing to fill from; the pixels stay rather than turn white.
  for (int32_t mode : {0, 1}) {
    Picture p(24, 20);
    const Picture before = p;
    const std::vector<uint8_t> cov(size_t(p.w) * p.h, 255);
    ASSERT_EQ(run(p, nullptr, cov, mode), 0);
    for (size_t i = 0; i < p.px.size(); ++i) EXPECT_NEAR(p.px[i], before.px[i], 1e-6) << "mode " << mode;
  }
}

TEST(InpaintMasked, SameInputsGiveTheSameBitsWhateverTheThreadCount) {
  for (int32_t mode : {0, 0x10, 1}) {
    Picture base(200, 150, 3);
    const auto cov = disc(base.w, base.h, 90, 70, 30);
    paintSpeck(base, cov);
    std::vector<std::vector<float>> results;
    for (int threads : {1, 3, 8}) {
      omp_set_num_threads(threads);
      Picture p = base;
      ASSERT_EQ(run(p, nullptr, cov, mode, 1, 99), 0);
      results.push_back(p.px);
    }
    omp_set_num_threads(kThreadsBefore);
    EXPECT_EQ(results[0], results[1]) << "mode " << mode;
    EXPECT_EQ(results[0], results[2]) << "mode " << mode;
  }
}

TEST(InpaintMasked, NegativeResultsBecomeZero) {
  Picture p(16, 16);
  std::vector<float> source(p.px.size(), 0.0f);
  std::vector<uint8_t> cov(size_t(p.w) * p.h, 0);
  cov[size_t(8) * p.w + 8] = 128;
  p.at(8, 8)[0] = -0.5f;
  ASSERT_EQ(run(p, &source, cov, 3), 0);
  // Coverage 128 moves the pixel about half way from -0.5 to the source, to roughly -0.25, which
  // is still negative. The result must then be exactly 0.
  EXPECT_EQ(p.at(8, 8)[0], 0.0f);
}

TEST(InpaintMasked, OpacityScalesTheChange) {
  Picture p(16, 16);
  const Picture before = p;
  std::vector<float> source(p.px.size(), 0.9f);
  std::vector<uint8_t> cov(size_t(p.w) * p.h, 255);
  ASSERT_EQ(run(p, &source, cov, 3, 0.25f), 0);
  // With full coverage the opacity alone sets the blend: a pixel at 0.2 would go a quarter of the
  // way to 0.9 and end at 0.375.
  EXPECT_NEAR(p.at(3, 3)[1], before.at(3, 3)[1] + (0.9f - before.at(3, 3)[1]) * 0.25f, 1e-5);
}
