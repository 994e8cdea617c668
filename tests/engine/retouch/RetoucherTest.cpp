#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/protocol/PixelHelpers.hpp"
#include "engine/retouch/Retoucher.hpp"
#include "engine/retouch/StrokeGeometry.hpp"

using namespace kv;

// Tests that pin the thread count put back what the process started with.
static const int kThreadsBefore = omp_get_max_threads();

namespace {

// A working-space picture: gradient with grain, a bright speck of radius `speck` at (sx, sy) (top-left
// pixel coordinates), and a dark vertical bar at column 20 so that clones show where they copy from.
img::Image picture(int w, int h, double sx = -100, double sy = -100, double speck = 0) {
  auto b = *img::Bitmap::allocate(w, h, img::PixelFormat::RGBAf, linearProPhotoColorSpace());
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> grain(-0.01f, 0.01f);
  for (int y = 0; y < h; ++y) {
    float* p = b.rowAs<float>(y);
    for (int x = 0; x < w; ++x) {
      const float base = (x >= 20 && x < 24) ? 0.05f : 0.2f + 0.3f * float(x) / float(w);
      const bool inSpeck = std::hypot(x + 0.5 - sx, y + 0.5 - sy) <= speck;
      for (int c = 0; c < 3; ++c) p[4 * x + c] = inSpeck ? 0.95f : base * (1.0f - 0.2f * float(c)) + grain(rng);
      p[4 * x + 3] = 1;
    }
  }
  return img::Image::fromBitmap(b);
}

std::vector<float> pixels(const Retoucher& r, const img::Image& im) {
  return renderFloatRGBA(im, nullptr, im.extent(), *r.context());
}

HealStroke stroke(double x, double y, double size, std::optional<int64_t> mode = std::nullopt) {
  HealStroke s;
  s.size = size;
  s.points = {{x, y}};
  s.mode = mode;
  return s;
}

const float* at(const std::vector<float>& px, int w, int x, int y) { return px.data() + (size_t(y) * w + x) * 4; }

}  // namespace

TEST(StrokeGeometry, PointsRadiusAndBounds) {
  const img::Rect e{0, 0, 200, 100};
  HealStroke s = stroke(0.5, 0.25, 0.1);
  auto g = strokeGeometry(s, e);
  ASSERT_TRUE(g);
  EXPECT_DOUBLE_EQ(g->points[0].x, 100);
  EXPECT_DOUBLE_EQ(g->points[0].y, 75);  // y up
  EXPECT_DOUBLE_EQ(g->radius, 10);
  EXPECT_EQ(g->bounds, (img::Rect{90, 65, 20, 20}));

  s.points = {{0.5}, {0.1, 0.1, 7}, {}};
  g = strokeGeometry(s, e);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->points.size(), 1u);
  EXPECT_DOUBLE_EQ(g->points[0].x, 20);

  s.size = 0;
  EXPECT_DOUBLE_EQ(strokeGeometry(s, e)->radius, 0.75);
  s.points = {{0.5}, {}};
  EXPECT_FALSE(strokeGeometry(s, e));
  EXPECT_FALSE(strokeGeometry(stroke(0.5, 0.5, 0.1), img::Rect{0, 0, 2, 100}));
}

TEST(StrokeGeometry, CoverageDabsAndTheirRamp) {
  // One dab of radius 4, hardness 0.5, centred on a pixel centre.
  const auto c = rasterizeCoverage(12, 12, {{6.5, 6.5}}, 4, 0.5);
  ASSERT_TRUE(c);
  auto v = [&](int x, int y) { return int((*c)[size_t(y) * 12 + x]); };
  EXPECT_EQ(v(6, 6), 255);
  EXPECT_EQ(v(8, 6), 255);                                      // d = 2: inside the full part
  EXPECT_EQ(v(9, 6), int(std::round((4.0 - 3.0) / 2.0 * 255)));  // d = 3: on the ramp
  EXPECT_EQ(v(10, 6), 0);                                       // d = 4: the rim
  EXPECT_EQ(v(0, 0), 0);
  // A line of dabs is continuous, and points far outside the grid cost nothing.
  const auto line = rasterizeCoverage(40, 10, {{-1e9, 5}, {1e9, 5}}, 3, 0.6);
  ASSERT_TRUE(line);
  for (int x = 0; x < 40; ++x) EXPECT_EQ((*line)[size_t(5) * 40 + x], 255) << x;
  // A brush larger than the grid fills it.
  const auto big = rasterizeCoverage(30, 20, {{15, 10}, {16, 10}}, 1e6, 0.6);
  ASSERT_TRUE(big);
  for (uint8_t b : *big) EXPECT_EQ(b, 255);
  // Absurdly many dabs are refused rather than run.
  std::vector<StrokePoint> zigzag;
  for (int i = 0; i < 200000; ++i) zigzag.push_back({i % 2 ? 0.0 : 4000.0, 2000});
  EXPECT_FALSE(rasterizeCoverage(4000, 4000, zigzag, 1500, 0.6));
}

TEST(Retoucher, NoStrokesGiveTheInputAndStoreNothing) {
  Retoucher r;
  const img::Image im = picture(64, 48);
  EXPECT_TRUE(r.apply(im, std::nullopt, 1, "interactive").sameObject(im));
  EXPECT_TRUE(r.apply(im, std::vector<HealStroke>{}, 1, "interactive").sameObject(im));
  EXPECT_FALSE(r.hasEntry(1, "interactive"));
}

TEST(Retoucher, HealsASpeckAndLeavesFarPixelsAlone) {
  const int w = 160, h = 120;
  for (std::optional<int64_t> mode : {std::optional<int64_t>(), std::optional<int64_t>(1), std::optional<int64_t>(2)}) {
    Retoucher r;
    const img::Image clean = picture(w, h);
    const img::Image specked = picture(w, h, 100, 60, 4);
    const auto healed = pixels(r, r.apply(specked, std::vector<HealStroke>{stroke(100.0 / w, 60.0 / h, 16.0 / w, mode)},
                                          1, "interactive"));
    const auto before = pixels(r, specked), want = pixels(r, clean);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double d = std::hypot(x + 0.5 - 100, y + 0.5 - 60);
        for (int c = 0; c < 4; ++c) {
          // The brush (radius 8) is fully on up to 4.8 pixels from its centre.
          if (d > 9) {
            EXPECT_EQ(at(healed, w, x, y)[c], at(before, w, x, y)[c]) << x << "," << y;
          } else if (d <= 4 && c < 3) {
            EXPECT_NEAR(at(healed, w, x, y)[c], at(want, w, x, y)[c], 0.05) << x << "," << y << " mode " << mode.value_or(-1);
          }
        }
      }
    EXPECT_TRUE(r.hasEntry(1, "interactive"));
  }
}

TEST(Retoucher, CloneCopiesFromItsOffsetAndRepeatsEdgesBeyondTheImage) {
  const int w = 160, h = 120;
  Retoucher r;
  const img::Image im = picture(w, h);
  const auto before = pixels(r, im);
  struct Case {
    const char* name;
    double dx;      // normalised source offset
    int sourceCol;  // the column the stroke centre copies, clamped to the image
  };
  for (const Case c : {Case{"inside", -60.0 / w, 21}, Case{"past the right edge", 100.0 / w, w - 1},
                       Case{"ten million pixels away", 1e7 / w, w - 1}, Case{"far to the left", -1e12, 0}}) {
    HealStroke s = stroke(81.0 / w, 60.0 / h, 6.0 / w, 3);
    s.source = std::vector<double>{c.dx, 0};
    const auto out = pixels(r, r.apply(im, std::vector<HealStroke>{s}, 2, "full"));
    for (int c2 = 0; c2 < 3; ++c2)
      EXPECT_NEAR(at(out, w, 81, 60)[c2], at(before, w, c.sourceCol, 60)[c2], 1e-5) << c.name;
    EXPECT_EQ(at(out, w, 90, 60)[0], at(before, w, 90, 60)[0]) << c.name;
  }
}

TEST(Retoucher, CacheContinuesOnlyFromTheSameBaseAndPrefix) {
  const int w = 160, h = 120;
  const img::Image im = picture(w, h, 40, 30, 3);
  const std::vector<HealStroke> one{stroke(40.0 / w, 30.0 / h, 10.0 / w)};
  std::vector<HealStroke> two = one;
  two.push_back(stroke(120.0 / w, 90.0 / h, 10.0 / w, 1));
  Retoucher r;
  const img::Image first = r.apply(im, one, 3, "interactive");
  EXPECT_TRUE(r.apply(im, one, 3, "interactive").sameObject(first));
  const auto grown = pixels(r, r.apply(im, two, 3, "interactive"));
  Retoucher fresh;
  EXPECT_EQ(grown, pixels(fresh, fresh.apply(im, two, 3, "interactive")));
  // Another image object with the same pixels is worked afresh.
  const img::Image same = picture(w, h, 40, 30, 3);
  EXPECT_FALSE(r.apply(same, one, 3, "interactive").sameObject(first));
  // `auto` is part of the key, so flipping it recomputes, with the same pixels.
  std::vector<HealStroke> flagged = one;
  flagged[0].autoFlag = true;
  EXPECT_NE(Retoucher::strokeKey(flagged[0]), Retoucher::strokeKey(one[0]));
  const img::Image again = r.apply(im, flagged, 3, "interactive");
  EXPECT_FALSE(again.sameObject(first));
  EXPECT_EQ(pixels(r, again), pixels(r, first));
  r.invalidate(3);
  EXPECT_FALSE(r.hasEntry(3, "interactive"));
}

TEST(Retoucher, BatchesKeepReadersApartFromEarlierWriters) {
  const img::Rect e{0, 0, 2000, 1000};
  const HealStroke a = stroke(0.1, 0.5, 0.01), b = stroke(0.9, 0.5, 0.01), near = stroke(0.11, 0.5, 0.01);
  HealStroke none;  // no points: no plan
  none.size = 0.01;
  struct Case {
    const char* name;
    std::vector<HealStroke> list;
    size_t first, want;
  };
  const Case cases[] = {{"far apart share", {a, b}, 0, 2},
                        {"overlap splits", {a, near, b}, 0, 1},
                        {"no plan ends the batch", {a, none, b}, 0, 1},
                        {"no plan first runs alone", {none, a, b}, 0, 1},
                        {"from the middle", {a, near, b}, 1, 2}};
  for (const Case& c : cases) EXPECT_EQ(Retoucher::batchEnd(c.list, c.first, e), c.want) << c.name;
  HealStroke sourced = stroke(0.5, 0.5, 0.01, 2);
  EXPECT_FALSE(Retoucher::plan(sourced, e));  // no source yet
  sourced.source = std::vector<double>{0.6, 0};
  EXPECT_FALSE(Retoucher::plan(sourced, e));  // source outside the image
  sourced.source = std::vector<double>{0.1, 0};
  const auto p = Retoucher::plan(sourced, e);
  ASSERT_TRUE(p);
  EXPECT_GT(p->read.maxX(), p->write.maxX() + 150);
}

TEST(Retoucher, JobModesFlipAndScale) {
  Retoucher r;
  const img::Image im = picture(160, 120, 80, 60, 3);
  HealStroke s = stroke(0.5, 0.5, 0.05);
  s.flip = true;
  EXPECT_EQ(r.makeJob(im, s)->mode, 0x10);
  s.mode = 1;
  EXPECT_EQ(r.makeJob(im, s)->mode, 1);
  s.mode = 3;  // no source: searched; the chart has matching places
  const auto j = r.makeJob(im, s);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->mode, 3);
  EXPECT_FALSE(j->from.empty());
  EXPECT_EQ(j->seed, 1u * 7919u + 50000u);
}

TEST(Retoucher, WideRegionsAreWorkedScaledAndCompositedAtFullSize) {
  // A stroke across a 5000-pixel-wide strip: its region is worked at 4096 / 5000.
  const int w = 5000, h = 80;
  Retoucher r;
  const img::Image im = picture(w, h);
  HealStroke s;
  s.size = 4.0 / w;
  s.mode = 1;  // the block fill keeps the case quick
  s.points = {{0.0, 0.5}, {1.0, 0.5}};
  const auto job = r.makeJob(im, s);
  ASSERT_TRUE(job);
  EXPECT_NEAR(job->scale, 4096.0 / 5000.0, 1e-9);
  EXPECT_LE(job->w, 4096);
  const img::Image out = r.apply(im, std::vector<HealStroke>{s}, 4, "full");
  EXPECT_EQ(out.extent(), im.extent());
  const auto a = pixels(r, im), b = pixels(r, out);
  EXPECT_EQ(at(b, w, 2500, 5)[0], at(a, w, 2500, 5)[0]);  // far from the stroke
  EXPECT_NEAR(at(b, w, 2500, 40)[0], at(a, w, 2500, 40)[0], 0.05);
}

TEST(Retoucher, RendersAreTheSameWhateverTheThreadCount) {
  // Three strokes far apart run as concurrent jobs of one batch, then an overlapping one alone.
  const int w = 400, h = 300;
  const img::Image im = picture(w, h, 60, 50, 5);
  std::vector<HealStroke> list{stroke(60.0 / w, 50.0 / h, 16.0 / w), stroke(340.0 / w, 250.0 / h, 20.0 / w, 1),
                               stroke(330.0 / w, 60.0 / h, 10.0 / w, 2), stroke(70.0 / w, 55.0 / h, 12.0 / w)};
  list[0].flip = true;
  list[2].source = std::vector<double>{-0.1, 0.02};
  ASSERT_EQ(Retoucher::batchEnd(list, 0, im.extent()), 3u);
  std::vector<std::vector<float>> results;
  for (int threads : {1, 4, 8}) {
    omp_set_num_threads(threads);
    Retoucher r;
    results.push_back(pixels(r, r.apply(im, list, 1, "full")));
  }
  omp_set_num_threads(kThreadsBefore);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

namespace {

// Left half grey-green, right half red, with a checker texture.
img::Image halves(int w, int h) {
  auto b = *img::Bitmap::allocate(w, h, img::PixelFormat::RGBAf, linearProPhotoColorSpace());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float* p = b.rowAs<float>(y) + 4 * x;
      const float t = ((x / 4 + y / 4) % 2) ? 1.1f : 0.9f;
      p[0] = (x < w / 2 ? 0.2f : 0.7f) * t;
      p[1] = (x < w / 2 ? 0.4f : 0.1f) * t;
      p[2] = 0.1f * t;
      p[3] = 1;
    }
  return img::Image::fromBitmap(b);
}

}  // namespace

TEST(Retoucher, HealSourceStaysInTheSameColourAndAvoids) {
  struct Case {
    const char* name;
    int w, h;
    double x, radius, ring;  // stroke centre and brush radius in pixels, the ring the search compares
  };
  const Case cases[] = {{"small search", 300, 200, 60, 5, 4},
                        // a region over 2048 pixels wide: searched downscaled, answered in image units
                        {"wide search", 3000, 500, 700, 150, 16}};
  for (const Case& c : cases) {
    const img::Image im = halves(c.w, c.h);
    Retoucher r;
    const auto g = Retoucher::geometry(stroke(c.x / c.w, 0.5, 2 * c.radius / c.w), im.extent());
    ASSERT_TRUE(g);
    const auto found = r.findHealSource(im, *g, std::nullopt);
    ASSERT_TRUE(found) << c.name;
    // The moved stroke and its ring stay left of the seam, and the stroke clears its own place.
    EXPECT_LT(c.x + found->x + c.radius + c.ring, c.w / 2.0) << c.name;
    EXPECT_GE(c.x + found->x - c.radius, 0) << c.name;
    EXPECT_GE(std::hypot(found->x, found->y), c.radius) << c.name;
    // Told to avoid it, the search keeps a brush radius away (less the search grid's rounding).
    const auto other = r.findHealSource(im, *g, *found);
    ASSERT_TRUE(other) << c.name;
    EXPECT_GE(std::hypot(other->x - found->x, other->y - found->y), c.radius - 1.5) << c.name;
  }
}

TEST(Retoucher, LongChainsOfOverlappingStrokesKeepEveryPixel) {
  // Forty overlapping strokes each run alone; their composites are merged as they stack up. The result
  // must equal working the strokes one by one on rendered pixels.
  const int w = 120, h = 90;
  std::vector<HealStroke> list;
  for (int i = 0; i < 40; ++i) list.push_back(stroke((40.0 + i) / w, (30.0 + (i % 7)) / h, 8.0 / w, 1));
  Retoucher r;
  const img::Image im = picture(w, h, 50, 32, 3);
  const auto together = pixels(r, r.apply(im, list, 1, "full"));
  img::Image step = im;
  for (const auto& s : list) {
    auto b = *img::Bitmap::allocate(w, h, img::PixelFormat::RGBAf, nullptr);
    const auto px = pixels(r, r.apply(step, std::vector<HealStroke>{s}, 2, "full"));
    std::copy(px.begin(), px.end(), b.rowAs<float>(0));
    step = img::Image::fromBitmap(b);
  }
  EXPECT_EQ(together, pixels(r, step));
}

TEST(Retoucher, HealedPixelsKeepTheirColourInContextsOfAnotherSpace) {
  // An sRGB picture of one colour, cloned onto itself, rendered by a context working in linear sRGB
  // (as the slide pipeline works in its own space): the clone must look like its surroundings.
  const int w = 64, h = 48;
  auto b = *img::Bitmap::allocate(w, h, img::PixelFormat::RGBA8, color::srgb());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = b.row(y) + 4 * x;
      p[0] = 200, p[1] = 60, p[2] = 30, p[3] = 255;
    }
  const img::Image im = img::Image::fromBitmap(b);
  HealStroke s = stroke(0.5, 0.5, 0.2, 3);
  s.source = std::vector<double>{0.25, 0};
  Retoucher r;
  const img::Image out = r.apply(im, std::vector<HealStroke>{s}, 1, "full");
  const img::Context other(img::ContextOptions{color::linearSRGB(), std::nullopt, std::nullopt});
  const auto px = renderFloatRGBA(out, nullptr, out.extent(), other);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(at(px, w, 32, 24)[c], at(px, w, 2, 2)[c], 1e-4) << c;
}

TEST(Retoucher, AbsurdStrokesFinishWithoutRunningAway) {
  // Each stroke either heals something bounded by the image or does nothing; none may hang or crash.
  const int w = 96, h = 64;
  const img::Image im = picture(w, h, 40, 30, 3);
  struct Case {
    const char* name;
    HealStroke stroke;
  };
  auto make = [](double size, std::vector<std::vector<double>> points, std::optional<int64_t> mode = std::nullopt) {
    HealStroke s;
    s.size = size;
    s.points = std::move(points);
    s.mode = mode;
    return s;
  };
  HealStroke farSource = make(0.1, {{0.4, 0.5}}, 3);
  farSource.source = std::vector<double>{1e308, -1e308};
  HealStroke wild = make(0.1, {{0.4, 0.5}});
  wild.hardness = -7;
  wild.opacity = 42;
  const Case cases[] = {
      {"huge brush", make(1e300, {{0.5, 0.5}})},
      {"negative brush", make(-1e300, {{0.5, 0.5}})},
      {"points far away", make(0.05, {{1e308, -1e308}, {-1e308, 1e308}, {0.4, 0.4}})},
      {"a line through the image from far away", make(0.02, {{-1e12, 0.5}, {1e12, 0.5}})},
      {"mode beyond 32 bits", make(0.1, {{0.4, 0.5}}, int64_t(1) << 40)},
      {"negative mode", make(0.1, {{0.4, 0.5}}, -5)},
      {"source beyond any number", farSource},
      {"hardness and opacity out of range", wild},
  };
  for (const Case& c : cases) {
    Retoucher r;
    img::Image out;
    ASSERT_NO_THROW(out = r.apply(im, std::vector<HealStroke>{c.stroke}, 1, "full")) << c.name;
    EXPECT_EQ(out.extent(), im.extent()) << c.name;
    for (float v : pixels(r, out)) ASSERT_TRUE(std::isfinite(v) && v >= 0) << c.name;
  }
}
