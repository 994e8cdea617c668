/*
 * Synthetic negatives are built here as linear float bitmaps, film base divided by ten to the
 * power of a density, and handed to the analysis, which has to recover the densities that were
 * painted in. Most checks go through analyzeNegative with some mix of photo, base and Dmax
 * regions; others call the Dmax estimate, the film profile match, the cast zones or the neutrality
 * test directly. Bitmaps and render context share one linear colour space, so a value read back
 * can be compared with the formula that wrote it. Regions given to analyzeNegative are fractions
 * of the frame, those given to estimateDmax are pixels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "engine/convert/NegativeAnalysis.hpp"
#include "engine/convert/RGBBacklightV2Analysis.hpp"
#include "engine/platform/image/Filters.hpp"
#include "engine/protocol/PipelineError.hpp"
#include "engine/protocol/PixelHelpers.hpp"

using namespace kv;

namespace {

// Linear channel values at density 0. The three differ, so a result put in the wrong channel fails
// the comparisons.
const Float3 kBase{0.75f, 0.45f, 0.25f};

// A negative: unexposed base in the left tenth, then a neutral wedge of densities 0.2 … 1.7 and,
// when asked, a dense block of `block` density in the lower right corner.
img::Image chart(int w, int h, std::optional<float> block = std::nullopt) {
  auto b = img::Bitmap::allocate(w, h, img::PixelFormat::RGBAf, linearProPhotoColorSpace());
  for (int row = 0; row < h; ++row) {
    float* p = b->rowAs<float>(row);
    for (int x = 0; x < w; ++x) {
      // With w = 800 the base ends at x = 80, where the wedge starts at 0.2; x = 440 gives 0.2 +
      // 1.5 · 360 / 720 = 0.95 and the last column about 1.698, just short of 1.7.
      float d = x < w / 10 ? 0.0f : 0.2f + 1.5f * float(x - w / 10) / float(w - w / 10);
      // At 800×500 the block covers x > 600 and row > 375 and replaces the wedge there.
      if (block && x > w * 3 / 4 && row > h * 3 / 4) d = *block;
      for (int c = 0; c < 3; ++c) p[4 * x + c] = kBase[c] / std::pow(10.0f, d);
      p[4 * x + 3] = 1;
    }
  }
  return img::Image::fromBitmap(*b);
}

// w×h opaque pixels of colour(x, row), rows top first.
template <class Colour>
img::Image filled(int w, int h, Colour colour) {
  auto b = img::Bitmap::allocate(w, h, img::PixelFormat::RGBAf, linearProPhotoColorSpace());
  for (int row = 0; row < h; ++row) {
    float* p = b->rowAs<float>(row);
    for (int x = 0; x < w; ++x) {
      const Float3 v = colour(x, row);
      p[4 * x] = v[0], p[4 * x + 1] = v[1], p[4 * x + 2] = v[2], p[4 * x + 3] = 1;
    }
  }
  return img::Image::fromBitmap(*b);
}

const img::Context& ctx() {
  // Built on the first call and kept for the rest of the run, so the tests share one context.
  static auto c = makeCIContext(linearProPhotoColorSpace());
  return *c;
}

}  // namespace

TEST(NegativeAnalysis, FilmBaseRegionGivesTheBaseAndTheWedgeItsDensities) {
  // The base region spans x = 8 to 48 of 800 pixels, well inside the 80 pixel base strip, so its
  // average holds no wedge pixels and the tolerance on the base can be as tight as 1e-4.
  const auto fb = analyzeNegative(ctx(), chart(800, 500), std::nullopt, Rect{0.01, 0.1, 0.05, 0.8}, std::nullopt,
                                  ScanIllumination::automatic, std::nullopt, 0);
  EXPECT_NEAR(fb.red, kBase[0], 1e-4);
  EXPECT_NEAR(fb.blue, kBase[2], 1e-4);
  EXPECT_EQ(fb.detectedIllumination, ScanIllumination::standard);
  EXPECT_FALSE(fb.rgbBacklightV2Version);
  EXPECT_NEAR(fb.blackDensityRed, 0.0f, 0.01f);  // the base strip is the thinnest 2 %
  EXPECT_NEAR(fb.whiteDensityGreen, 1.7f, 0.05f);
  for (float b : {fb.blackDensityRed, fb.blackDensityGreen, fb.blackDensityBlue}) EXPECT_GE(b, -0.1f);
  // Black and white must stay at least 0.3 apart, for the channels as for the overall pair.
  EXPECT_GE(fb.whiteDensityRed, fb.blackDensityRed + 0.3f);
  EXPECT_GE(fb.whiteDensity, fb.blackDensity + 0.3f);
}

TEST(NegativeAnalysis, WithoutHintsTheBaseIsTheThinnestPercentile) {
  // The base strip is a tenth of the frame, so a small thinnest percentile falls within it and
  // gives the same colour as a marked region would.
  const auto fb = analyzeNegative(ctx(), chart(800, 500), std::nullopt, std::nullopt, std::nullopt,
                                  ScanIllumination::automatic, std::nullopt, 0);
  EXPECT_NEAR(fb.red, kBase[0], 1e-3);
  EXPECT_NEAR(fb.green, kBase[1], 1e-3);
}

TEST(NegativeAnalysis, OverrideGivesOnlyItsColour) {
  FilmBase o;
  o.red = 0.7f, o.green = 0.4f, o.blue = 0.2f;
  // A density that the chart cannot produce. The wedge ends near 1.7, so a result below 3 shows
  // that the whites were measured and not copied from the override.
  o.whiteDensityRed = 9;
  const auto fb = analyzeNegative(ctx(), chart(800, 500), std::nullopt, std::nullopt, std::nullopt,
                                  ScanIllumination::standard, o, 0);
  EXPECT_EQ(fb.red, 0.7f);
  EXPECT_LT(fb.whiteDensityRed, 3.0f);
}

TEST(NegativeAnalysis, DmaxRegionMovesTheWhite) {
  const Rect box{0.8, 0.8, 0.15, 0.15};
  const Rect base{0.01, 0.1, 0.05, 0.8};
  // The box covers x = 640 to 760 and rows 400 to 475, wholly inside the dense block, so the white
  // must read the block's 2.2 and not the wedge's 1.7.
  const auto denser = analyzeNegative(ctx(), chart(800, 500, 2.2f), std::nullopt, base, box,
                                      ScanIllumination::standard, std::nullopt, 0);
  EXPECT_NEAR(denser.whiteDensityRed, 2.2f, 0.02f);
  // A thinner box than the percentile white pushes the white out by 0.6 of the gap.
  const auto plain = analyzeNegative(ctx(), chart(800, 500), std::nullopt, base, std::nullopt,
                                     ScanIllumination::standard, std::nullopt, 0);
  // This box covers x = 320 to 360, where the wedge has densities of about 0.70 to 0.78. Taking
  // them as the white would land nearly a whole unit below the plain result and break the bound of
  // 0.5.
  const auto thinner = analyzeNegative(ctx(), chart(800, 500), std::nullopt, base, Rect{0.4, 0.4, 0.05, 0.05},
                                       ScanIllumination::standard, std::nullopt, 0);
  EXPECT_GT(thinner.whiteDensityRed, plain.whiteDensityRed - 0.5f);
}

TEST(NegativeAnalysis, TinyRegionsCannotRender) {
  // A width of 0.0005 is 0.4 pixel at 800 across, too little to measure. The second call places
  // the photo region wholly outside the frame. Both must throw and not return default values.
  EXPECT_THROW(analyzeNegative(ctx(), chart(800, 500), std::nullopt, Rect{0.5, 0.5, 0.0005, 0.5}, std::nullopt,
                               ScanIllumination::standard, std::nullopt, 0),
               PipelineError);
  EXPECT_THROW(analyzeNegative(ctx(), chart(800, 500), Rect{2, 2, 0.1, 0.1}, std::nullopt, std::nullopt,
                               ScanIllumination::standard, std::nullopt, 0),
               PipelineError);
}

TEST(NegativeAnalysis, FilmProfiles) {
  struct Case { Float3 base; FilmProfile want; };
  // The last two rows are the fallbacks: a base that fits no profile, and an all-zero base, which
  // has no channel ratios to compare.
  const Case cases[] = {{{0.6f, 0.3f, 0.1f}, FilmProfile::vision3},
                        {{0.3f, 0.16f, 0.1f}, FilmProfile::ektar100},
                        {{0.2f, 0.2f, 0.25f}, FilmProfile::phoenixII},
                        {{0.5f, 0.4f, 0.3f}, FilmProfile::generic},
                        {{0, 0, 0}, FilmProfile::generic}};
  for (const auto& c : cases) EXPECT_EQ(detectFilmProfile(c.base), c.want);
}

TEST(NegativeAnalysis, FewToneBinsGiveNeutralProcessing) {
  // A hundred samples equal to the base all have density 0, so they fill a single tone bin.
  // Neutral is 0.5 for the midtone zone but 0 for the shadow zone.
  std::vector<Float3> s(100, kBase);
  const auto z = processingCastZones(s, kBase, {0, 0, 0}, {1.5f, 1.5f, 1.5f});
  EXPECT_EQ(z.midtone, (Float3{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(z.shadow, (Float3{0, 0, 0}));
}

TEST(NegativeAnalysis, NarrowBandPathWithoutBaseUsesUnitBase) {
  // Three separate narrow bands: each channel spread over its own range.
  auto b = img::Bitmap::allocate(400, 300, img::PixelFormat::RGBAf, linearProPhotoColorSpace());
  // A fixed seed makes the picture the same on each run.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0, 1);
  for (int row = 0; row < 300; ++row) {
    float* p = b->rowAs<float>(row);
    for (int x = 0; x < 400; ++x) {
      // One random t drives the three channels together. Red runs from 0.05 to 0.55, green from
      // 0.03 to 0.33 and blue from 0.02 to 0.22, so each spans a factor of 11 at its own level.
      const float t = u(rng);
      p[4 * x] = 0.05f + 0.5f * t;
      p[4 * x + 1] = 0.03f + 0.3f * t;
      p[4 * x + 2] = 0.02f + 0.2f * t;
      p[4 * x + 3] = 1;
    }
  }
  const auto fb = analyzeNegative(ctx(), img::Image::fromBitmap(*b), std::nullopt, std::nullopt, std::nullopt,
                                  ScanIllumination::rgbBacklight, std::nullopt, 0);
  EXPECT_EQ(fb.red, 1.0f);
  EXPECT_EQ(fb.blue, 1.0f);
  EXPECT_EQ(fb.detectedIllumination, ScanIllumination::rgbBacklight);
  EXPECT_EQ(fb.rgbBacklightV2Version, 8);
  // The bounds are optionals and are dereferenced on the next line, so the test has to stop here
  // if either is absent.
  ASSERT_TRUE(fb.rgbBacklightV2LowerRed && fb.rgbBacklightV2UpperRed);
  EXPECT_LT(*fb.rgbBacklightV2LowerRed, *fb.rgbBacklightV2UpperRed);
  EXPECT_TRUE(fb.rgbSceneColorAnalysis.has_value());
  EXPECT_EQ(fb.whiteDensity, 1.8f);
}

TEST(NegativeAnalysis, DmaxCountsOnlyThePixelsInsideTheRegion) {
  // Fractional region edges must not let the transparent pixels just outside read as density 0.
  const img::Image neg = chart(800, 500, 2.0f);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int i = 0; i < 40; ++i) {
    // The largest region ends at x = 400 + 350 = 750 and y = 220 + 230 = 450, so it stays inside
    // the 800×500 frame. Its left edge is at 100 or more, where the wedge has reached about 0.24,
    // clear of the base strip.
    const double x = 100 + 300 * u(rng), y = 20 + 200 * u(rng);
    const img::Rect r{x, y, 150 + 200 * u(rng), 80 + 150 * u(rng)};
    const DmaxEstimate e = estimateDmax(ctx(), neg, r, kBase);
    for (int c = 0; c < 3; ++c) {
      ASSERT_TRUE(e.valid[c]) << "region " << i << " channel " << c;
      // The thinnest density the region holds: the wedge at its left edge (or the block).
      EXPECT_GT(e.density[c], 0.15f) << "region " << i;
      // The densest thing in the chart is the block at 2.0, which sets the upper bound.
      EXPECT_LT(e.density[c], 2.05f) << "region " << i;
    }
  }
}

TEST(NegativeAnalysis, DmaxOfAStraightenedFrameIsTheMinimumOfItsRenderedOpening) {
  // A rotated source samples by tile; the measure must read the values a render in strips of about a
  // megapixel gives, over more than one strip.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(0.3f, 1.9f);
  // The callback ignores its position and draws new densities per pixel, so neighbours differ
  // strongly and a sample taken at a slightly different place changes the minimum.
  const img::Image frame = filled(600, 4200, [&](int, int) {
    Float3 v;
    for (int c = 0; c < 3; ++c) v[c] = kBase[c] / std::pow(10.0f, d(rng));
    return v;
  });
  const img::Image turned = frame.transformed(img::Affine::rotation(0.013));
  const img::Rect r{120.3, 40.6, 330.2, 4100.7};  // inside the turned frame
  const DmaxEstimate e = estimateDmax(ctx(), turned, r, kBase);

  const img::Image crop = turned.cropped(r);
  // The shorter side is 330.2, and 330.2 / 256 = 1.29 is cut to a radius of 1.
  const int radius = int(std::clamp(std::min(r.width, r.height) / 256.0, 1.0, 16.0));
  // The maximum replaces a pixel by its brightest neighbour, so a lone dark speck cannot set the
  // densest reading. Cropping before the filter keeps pixels outside the region from entering it,
  // and cropping again removes what the filter adds around the edge.
  const img::Image opened = img::filters::morphologyMaximum(crop, radius).cropped(r);
  const img::IRect px = img::coveringPixels(r);
  // At about 331 pixels across this gives strips of 3167 rows, so a region some 4100 rows tall
  // takes two. The assertion below keeps the test from passing on one strip.
  const long strip = (1L << 20) / px.width;
  ASSERT_LT(strip, px.height);
  Float3 m{INFINITY, INFINITY, INFINITY};
  for (long y = px.y; y < px.y + px.height; y += strip) {
    const long h = std::min(strip, px.y + px.height - y);
    std::vector<float> buf(size_t(px.width * h) * 4);
    ASSERT_TRUE(ctx().render(opened, {double(px.x), double(y), double(px.width), double(h)}, img::PixelFormat::RGBAf,
                             nullptr, buf.data(), size_t(px.width) * 16));
    // Pixels with zero alpha lie outside the picture and would otherwise count as black, the
    // densest value possible.
    for (size_t i = 0; i < buf.size(); i += 4)
      if (buf[i + 3] > 0)
        for (int c = 0; c < 3; ++c) m[c] = std::min(m[c], buf[i + size_t(c)]);
  }
  for (int c = 0; c < 3; ++c) {
    ASSERT_TRUE(e.valid[c]);
    // Compared exactly, because both sides should read identical floats. The floor of 0.000001
    // under the minimum keeps the division finite, and the one under the ratio keeps the logarithm
    // finite.
    EXPECT_EQ(e.density[c], std::log10(std::max(kBase[c] / std::max(m[c], 0.000001f), 0.000001f))) << c;
  }
}

TEST(NegativeAnalysis, BlackAndWhiteFilmWithANeutralBaseIsMeasured) {
  // Grey base under white light: the base alone looks like a narrow-band light's, the picture does not.
  const Float3 grey{0.5f, 0.5f, 0.5f};
  const auto make = [&](bool colour) {
    auto b = img::Bitmap::allocate(800, 500, img::PixelFormat::RGBAf, linearProPhotoColorSpace());
    for (int row = 0; row < 500; ++row) {
      float* p = b->rowAs<float>(row);
      for (int x = 0; x < 800; ++x) {
        const float d = x < 80 ? 0.0f : 0.2f + 1.2f * float(x - 80) / 720.0f;
        for (int c = 0; c < 3; ++c) {
          // A colour picture: the channels' densities part by up to 0.5 across the rows.
          const float tint = colour ? 0.5f * float(row % 50) / 50.0f * float(c - 1) : 0.0f;
          // Red and blue move by up to 0.49 in opposite directions while green stays put. The
          // floor at 0 stops a thin part of the wedge, such as 0.2 − 0.49, from becoming brighter
          // than the base.
          p[4 * x + c] = grey[c] / std::pow(10.0f, std::max(d + (x < 80 ? 0.0f : tint), 0.0f));
        }
        p[4 * x + 3] = 1;
      }
    }
    return img::Image::fromBitmap(*b);
  };
  // The photo region starts at x = 120 and so leaves out the base strip. Inside it the wedge runs
  // from about 0.27 to 1.33, which is why the black must exceed 0.15 and the white lies near 1.4.
  const Rect baseStrip{0.01, 0.1, 0.05, 0.8}, photo{0.15, 0.1, 0.8, 0.8};
  const auto mono = analyzeNegative(ctx(), make(false), photo, baseStrip, std::nullopt, ScanIllumination::automatic,
                                    std::nullopt, 0);
  EXPECT_EQ(mono.detectedIllumination, ScanIllumination::standard);
  EXPECT_FALSE(mono.rgbBacklightV2Version);
  EXPECT_NEAR(mono.whiteDensityGreen, 1.4f, 0.1f) << "whites measured, not left at their default";
  EXPECT_GT(mono.blackDensityGreen, 0.15f);
  const auto colour = analyzeNegative(ctx(), make(true), photo, baseStrip, std::nullopt, ScanIllumination::automatic,
                                      std::nullopt, 0);
  // The base is the same grey as before, so the colour in the picture alone turns the decision.
  EXPECT_EQ(colour.detectedIllumination, ScanIllumination::rgbBacklight);
}

TEST(NegativeAnalysis, NeutralPictureTellsSilverFromDyes) {
  const Float3 base{0.5f, 0.5f, 0.5f};
  std::vector<Float3> silver, dyes, thin;
  for (int i = 0; i < 200; ++i) {
    const float t = std::pow(10.0f, -(0.2f + 1.2f * float(i) / 200.0f));
    silver.push_back({base[0] * t * 1.01f, base[1] * t, base[2] * t * 0.99f});
    // Factors of 1.6 and 0.7 set red and blue about 0.36 apart in density, against less than 0.01
    // for the silver samples.
    dyes.push_back({base[0] * t * 1.6f, base[1] * t, base[2] * t * 0.7f});
    thin.push_back(base);  // no density anywhere: nothing to judge by
  }
  EXPECT_TRUE(isNeutralPicture(silver, base));
  EXPECT_FALSE(isNeutralPicture(dyes, base));
  // These samples are perfectly grey, yet the answer must be false: without density they are no
  // evidence for silver.
  EXPECT_FALSE(isNeutralPicture(thin, base));
}
