/*
 * Checks the denoiser on synthetic scans whose levels, edge and grain are known in advance, so
 * that results can be held against numbers instead of stored images. `makeScan` draws a scan,
 * `Denoiser::apply` or `estimateModel` works on it, `pixels` renders images to interleaved floats,
 * and `patch` and `edgePosition` measure those. Further tests cover the store of noise models by
 * its count, and the curve fitting and median on plain lists. The death tests at the end run in
 * processes of their own, because they make kernels fail for the whole process.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>

#include "engine/platform/image/KernelCompiler.hpp"
#include "engine/protocol/EngineError.hpp"
#include "engine/protocol/PixelHelpers.hpp"
#include "engine/retouch/Denoiser.hpp"

namespace kv {
namespace {

// A scanned negative in the working space: a dark left half and a light right half (one
// vertical edge at x = w / 2), each pixel's three channels scaled by log-normal grain.
struct Scan {
  int w, h;
  float levelLeft, levelRight;  // linear values of the red channel
  float grain;                  // σ of each channel's log
  unsigned seed = 7;
};

img::Bitmap makeScan(const Scan& s) {
  auto b = img::Bitmap::allocate(s.w, s.h, img::PixelFormat::RGBAf, linearProPhotoColorSpace());
  // A fixed seed makes equal `Scan`s give equal pixels; tests that need different images change
  // only the seed.
  std::mt19937 rng(s.seed);
  std::normal_distribution<float> g(0, 1);
  for (int y = 0; y < s.h; ++y) {
    float* p = b->rowAs<float>(y);
    for (int x = 0; x < s.w; ++x) {
      // The step lies between columns w / 2 − 1 and w / 2, which is position w / 2 when pixel
      // centres are at x + 0.5.
      const float v = x < s.w / 2 ? s.levelLeft : s.levelRight;
      const float rgb[3] = {v, v * 0.6f, v * 0.35f};
      // Each channel draws its own factor, so the grain has a part common to all three channels
      // and a part that shifts colour. The exponential also keeps every value above 0, which the
      // tests that take logs rely on.
      for (int c = 0; c < 3; ++c) p[4 * x + c] = rgb[c] * std::exp(s.grain * g(rng));
      p[4 * x + 3] = 1;
    }
  }
  return *b;
}

// Renders the whole extent in the denoiser's own context. The result is row by row with four
// floats a pixel, the layout that `patch` and `edgePosition` index with the scan's width.
std::vector<float> pixels(const img::Image& im, const Denoiser& d) {
  const img::Rect e = im.extent();
  return renderFloatRGBA(im, nullptr, e, *d.context());
}

struct Stats {
  double mean[3] = {0, 0, 0}, sd[3] = {0, 0, 0};
};

// Mean and standard deviation per channel over columns [x0, x1) of every row.
Stats patch(const std::vector<float>& v, int w, int h, int x0, int x1) {
  Stats s;
  double sq[3] = {0, 0, 0};
  long n = 0;
  for (int y = 0; y < h; ++y)
    for (int x = x0; x < x1; ++x, ++n)
      for (int c = 0; c < 3; ++c) {
        const double a = v[(size_t(y) * w + x) * 4 + c];
        s.mean[c] += a, sq[c] += a * a;
      }
  for (int c = 0; c < 3; ++c) {
    s.mean[c] /= double(n);
    // For a nearly constant patch, rounding can push the difference slightly below 0, and its root
    // would be NaN; hence the floor at 0.
    s.sd[c] = std::sqrt(std::max(sq[c] / double(n) - s.mean[c] * s.mean[c], 0.0));
  }
  return s;
}

// Where the column means of the red channel cross halfway between the two sides, by linear
// interpolation between columns.
double edgePosition(const std::vector<float>& v, int w, int h, int x0, int x1) {
  std::vector<double> col(size_t(w), 0);
  for (int y = 0; y < h; ++y)
    for (int x = x0; x < x1; ++x) col[size_t(x)] += v[(size_t(y) * w + x) * 4] / h;
  // The two outermost columns stand for the two sides, so [x0, x1) must reach past the edge's blur
  // on both ends.
  const double mid = (col[size_t(x0)] + col[size_t(x1 - 1)]) / 2;
  for (int x = x0; x + 1 < x1; ++x)
    if ((col[size_t(x)] - mid) * (col[size_t(x + 1)] - mid) <= 0)
      return x + 0.5 + (mid - col[size_t(x)]) / (col[size_t(x + 1)] - col[size_t(x)]);
  return -1;
}

NoiseParams full() {
  NoiseParams p;
  p.luminance = 100;
  p.color = 100;
  return p;
}

struct ReduceCase {
  const char* name;
  Scan scan;
};

TEST(Denoiser, FullStrengthRemovesAThirdOfTheGrainAndKeepsEdgesAndLevels) {
  const ReduceCase cases[] = {
      {"one sample a pixel", {360, 240, 0.08f, 0.30f, 0.06f}},
      // 4320 pixels wide: the kernels step 1.8 pixels on a pre-blurred copy and take the edge branch.
      {"long scan with the edge branch", {4320, 96, 0.08f, 0.30f, 0.06f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const img::Image im = img::Image::fromBitmap(makeScan(c.scan));
    Denoiser d;
    const img::Image out = d.apply(im, full(), 1, std::nullopt);
    EXPECT_EQ(out.extent(), im.extent());
    const auto before = pixels(im, d), after = pixels(out, d);
    const int w = c.scan.w, h = c.scan.h, half = w / 2;
    // Both windows stay 20 columns off the borders and 40 off the edge, so the deviation holds
    // grain and not the step itself. For w = 360 they are [20, 140) and [220, 340).
    for (const auto& [x0, x1] : {std::pair{20, half - 40}, std::pair{half + 40, w - 20}}) {
      const Stats a = patch(before, w, h, x0, x1), b = patch(after, w, h, x0, x1);
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_LT(b.sd[ch], a.sd[ch] * 2 / 3) << "channel " << ch << " columns " << x0;
        EXPECT_NEAR(b.mean[ch], a.mean[ch], a.mean[ch] * 0.02) << "channel " << ch << " columns " << x0;
      }
    }
    // Measured on the input too, since grain alone shifts the crossing a little; the pass may then
    // move it by half a pixel at most.
    const double e0 = edgePosition(before, w, h, half - 30, half + 30);
    const double e1 = edgePosition(after, w, h, half - 30, half + 30);
    EXPECT_NEAR(e1, e0, 0.5);
    // The edge is not smeared: one pixel beside it, the level is still that of its own side.
    const Stats left = patch(after, w, h, half - 2, half - 1), right = patch(after, w, h, half + 1, half + 2);
    // The bounds are 0.108 and 0.24, on either side of the 0.19 a fully blurred edge would
    // approach.
    EXPECT_LT(left.mean[0], 0.08 * 1.35);
    EXPECT_GT(right.mean[0], 0.30 * 0.8);
  }
}

TEST(Denoiser, EachPassMovesOnlyItsOwnPart) {
  const img::Image im = img::Image::fromBitmap(makeScan({200, 120, 0.1f, 0.25f, 0.05f}));
  Denoiser d;
  // `lumaOnly` leaves `color` unset, which asks for nothing, as the next test shows for default
  // parameters.
  NoiseParams lumaOnly, chromaOnly;
  lumaOnly.luminance = 100;
  chromaOnly.luminance = 0;
  chromaOnly.color = 40;
  const auto in = pixels(im, d);
  const auto l = pixels(d.apply(im, lumaOnly, 1, std::nullopt), d);
  const auto k = pixels(d.apply(im, chromaOnly, 1, std::nullopt), d);
  double movedLevel = 0, movedColour = 0;
  for (size_t i = 0; i < in.size(); i += 4) {
    // In logs a pixel splits into its level, the mean of the three, and its colour, each channel
    // minus that mean. A pass that scales all channels alike changes only the first; one that
    // keeps their product changes only the second.
    const auto logs = [&](const std::vector<float>& v, float* d3) {
      for (int c = 0; c < 3; ++c) d3[c] = std::log(v[i + size_t(c)]);
    };
    float a[3], b[3], m[3];
    logs(in, a), logs(l, b), logs(k, m);
    const float ya = (a[0] + a[1] + a[2]) / 3, yb = (b[0] + b[1] + b[2]) / 3, ym = (m[0] + m[1] + m[2]) / 3;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(b[c] - yb, a[c] - ya, 1e-4) << "luminance pass moved colour at " << i / 4;
    EXPECT_NEAR(ym, ya, 1e-4) << "chroma pass moved the level at " << i / 4;
    // Sums of absolute changes, because the comparisons above would also hold for a pass that did
    // nothing.
    movedLevel += std::fabs(yb - ya), movedColour += std::fabs((m[0] - ym) - (a[0] - ya));
  }
  EXPECT_GT(movedLevel, 0);
  EXPECT_GT(movedColour, 0);
  EXPECT_EQ(d.modelCount(), 1u);  // both passes used the one measured model
}

TEST(Denoiser, NothingAskedGivesTheSameImageBack) {
  const img::Image im = img::Image::fromBitmap(makeScan({64, 48, 0.2f, 0.3f, 0.05f}));
  NoiseParams none, zero, negative, detailOnly;
  zero.luminance = 0, zero.color = 0;
  negative.luminance = -5, negative.color = -1;
  detailOnly.luminanceDetail = 80, detailOnly.colorSmoothness = 10;
  Denoiser d;
  // Asks for the same object, not just equal pixels: no filter may be put on top. The model count
  // of 0 below shows that nothing was measured either.
  EXPECT_TRUE(d.apply(im, std::nullopt, 1, std::nullopt).sameObject(im));
  for (const NoiseParams& p : {none, zero, negative, detailOnly}) EXPECT_TRUE(d.apply(im, p, 1, std::nullopt).sameObject(im));
  EXPECT_EQ(d.modelCount(), 0u);
}

TEST(Denoiser, StrengthsAboveTheScaleActAsFullAndDetailsAreClamped) {
  const img::Image im = img::Image::fromBitmap(makeScan({120, 80, 0.1f, 0.3f, 0.06f}));
  Denoiser d;
  NoiseParams over = full(), clampedDetail = full(), defaults = full();
  over.luminance = 250, over.color = 400;
  // One comparison covers two rules: −5 has to act like the 0 in `defaults`, and an explicit 50
  // like the colour detail that `defaults` leaves out.
  clampedDetail.luminanceDetail = -5, clampedDetail.colorDetail = 50;
  defaults.luminanceDetail = 0;  // absent colourDetail behaves like 50
  EXPECT_EQ(pixels(d.apply(im, over, 1, std::nullopt), d), pixels(d.apply(im, full(), 1, std::nullopt), d));
  EXPECT_EQ(pixels(d.apply(im, clampedDetail, 1, std::nullopt), d), pixels(d.apply(im, defaults, 1, std::nullopt), d));
}

TEST(Denoiser, TwoIdenticalRequestsMeasureOnce) {
  const img::Image im = img::Image::fromBitmap(makeScan({300, 200, 0.1f, 0.3f, 0.05f}));
  Denoiser d;
  // Makes the denoiser print its measurement to stderr, and is unset again below so that later
  // tests stay quiet.
  setenv("KV_NOISE_DEBUG", "1", 1);
  testing::internal::CaptureStderr();
  d.apply(im, full(), 1, Rect{0.1, 0.1, 0.8, 0.8});
  d.apply(im, full(), 1, Rect{0.1, 0.1, 0.8, 0.8});
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("KV_NOISE_DEBUG");
  const std::string num = R"(-?[0-9.e+-]+)", bin = R"(d=-?[0-9]+\.[0-9]{2} σ=[0-9]+\.[0-9]{3}→[0-9]+\.[0-9]{3})";
  const std::string list = R"(\[)" + num + ", " + num + ", " + num + R"(\])";
  const std::regex line("\\[denoise\\] luma " + list + " center " + list + " chroma " + list + " \\| " + bin +
                        "(, " + bin + "){7}\n");
  // `regex_match` has to cover the whole captured text, so a second measurement would fail it with
  // a second line. The pattern asks for three fits of three coefficients and then eight bins, one
  // plus the seven repeats.
  EXPECT_TRUE(std::regex_match(err, line)) << err;
  EXPECT_EQ(d.modelCount(), 1u);
}

TEST(Denoiser, ModelsAreKeptPerImageAndRegionUpToEight) {
  Denoiser d;
  std::vector<img::Image> images;
  for (unsigned i = 0; i < 9; ++i) images.push_back(img::Image::fromBitmap(makeScan({90, 90, 0.1f, 0.3f, 0.05f, i})));
  // On these 90-pixel images `narrow` is 0.05 · 90 = 4.5 pixels wide, below the limit of 0.06 · 90
  // = 5.4.
  const Rect region{0.2, 0.2, 0.6, 0.6}, narrow{0.5, 0.1, 0.05, 0.8};
  d.model(images[0], 1, std::nullopt);
  d.model(images[0], 1, region);  // another region: another entry
  EXPECT_EQ(d.modelCount(), 2u);
  // A region narrower than 6 % of the long side is ignored: the whole image is measured.
  EXPECT_EQ(d.model(images[0], 1, narrow), d.estimateModel(images[0], std::nullopt));
  // The narrow region still gets an entry of its own, although its model equals that of the whole
  // image.
  EXPECT_EQ(d.modelCount(), 3u);
  d.model(images[1], 2, std::nullopt);
  d.model(images[2], std::nullopt, std::nullopt);
  // Five entries are held here, three of them under handle 1: whole image, `region` and `narrow`.
  d.forget(1);
  EXPECT_EQ(d.modelCount(), 2u);  // handle 2 and the entry without a handle stay
  // Six more images join the two entries left and fill the store to eight.
  for (size_t i = 3; i < 9; ++i) d.model(images[i], 3, std::nullopt);
  EXPECT_EQ(d.modelCount(), 8u);
  d.model(images[0], 3, std::nullopt);  // the ninth drops the oldest (image 1)
  EXPECT_EQ(d.modelCount(), 8u);
  d.model(images[2], 3, std::nullopt);  // still kept: not measured again
  EXPECT_EQ(d.modelCount(), 8u);
  d.model(images[1], 3, std::nullopt);  // dropped before: measured and kept again
  EXPECT_EQ(d.modelCount(), 8u);
}

TEST(Denoiser, MeasuresTheGrainOfTheScan) {
  // Independent grain of σ in each channel's log gives a level (mean of three logs) of σ/√3.
  for (const float grain : {0.02f, 0.08f}) {
    // Equal levels on both sides leave no edge, so the grain is the only variation to measure.
    const img::Image im = img::Image::fromBitmap(makeScan({400, 300, 0.2f, 0.2f, grain}));
    const Denoiser::NoiseModel m = Denoiser().estimateModel(im, std::nullopt);
    const double x = 1 / (0.2 * std::cbrt(0.6 * 0.35));  // exp(−level) of the scan
    // The model gives variance as a polynomial in x, here about 8.41, so its root is compared with
    // σ/√3. For a grain of 0.08 that is 0.046, within 0.008.
    const double sigma = std::sqrt(m.luma[0] + m.luma[1] * x + m.luma[2] * x * x);
    EXPECT_NEAR(sigma, grain / std::sqrt(3.0), grain * 0.1) << grain;
  }
}

TEST(Denoiser, AFlatScanFallsBackToTheDefaultFits) {
  auto b = img::Bitmap::allocate(300, 300, img::PixelFormat::RGBAf, linearProPhotoColorSpace());
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 300; ++x) {
      float* p = b->rowAs<float>(y) + 4 * x;
      p[0] = 0.3f, p[1] = 0.2f, p[2] = 0.1f, p[3] = 1;
    }
  // 300 pixels a side is large enough to measure, but without any grain there is no variance to
  // fit, so each of the three fits takes its fallback.
  const auto m = Denoiser().estimateModel(img::Image::fromBitmap(*b), std::nullopt);
  EXPECT_EQ(m.luma, (Denoiser::Coefficients{0.0004, 0, 0}));
  EXPECT_EQ(m.center, (Denoiser::Coefficients{1e-8, 0, 0}));
  EXPECT_EQ(m.chroma, (Denoiser::Coefficients{0.0004, 0, 0}));
}

TEST(Denoiser, TooSmallToMeasureUsesTheDefaultModel) {
  // min side / 3 ≤ 24 pixels: no patches.
  const img::Image im = img::Image::fromBitmap(makeScan({400, 72, 0.2f, 0.2f, 0.05f}));
  EXPECT_EQ(Denoiser().estimateModel(im, std::nullopt), Denoiser::NoiseModel{});
}

// `want` holds c0, c1 and c2 of c0 + c1·x + c2·x². A tolerance of 0 asks for the exact fallback
// value.
struct FitCase {
  const char* name;
  std::vector<double> x, y;
  Denoiser::Coefficients want;
  double tolerance;
};

TEST(Denoiser, FitPicksTheBestNonNegativeModel) {
  const std::vector<double> xs = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<double> quad, line, falling;
  for (double x : xs) {
    // At x = 2 this is 0.001 + 0.001 + 0.0008 = 0.0028. The points lie exactly on the curve, so
    // the fit has to return the coefficients themselves.
    quad.push_back(0.001 + 0.0005 * x + 0.0002 * x * x);
    line.push_back(0.003 * x);
    falling.push_back(0.01 - 0.001 * x);  // would need c1 < 0
  }
  const FitCase cases[] = {
      {"all three terms", xs, quad, {0.001, 0.0005, 0.0002}, 1e-9},
      {"a line through 0", xs, line, {0, 0.003, 0}, 1e-9},
      {"a constant", xs, std::vector<double>(8, 0.0025), {0.0025, 0, 0}, 1e-12},
      {"nothing above 0", xs, std::vector<double>(8, 0), {0.0004, 0, 0}, 0},
      {"pairs up to the shorter list", {1, 2}, {0.5, 0.5, 9, 9}, {0.5, 0, 0}, 1e-12},
  };
  for (const auto& c : cases) {
    const auto got = Denoiser::fitModel(c.x, c.y);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[size_t(k)], c.want[size_t(k)], c.tolerance) << c.name << " c" << k;
  }
  const auto f = Denoiser::fitModel(xs, falling);
  // Only the signs are checked: a free fit would give c1 = −0.001, and the constrained one has to
  // settle for another curve.
  for (double c : f) EXPECT_GE(c, 0) << "falling";
}

TEST(Denoiser, BinMedianIsTheMiddleOfTheSortedValues) {
  EXPECT_EQ(Denoiser::binMedian({3, 1, 2}), 2);
  // An even count takes the upper of the two middle values, not their mean: sorted 1, 2, 3, 4
  // gives 3, not 2.5.
  EXPECT_EQ(Denoiser::binMedian({4, 1, 3, 2}), 3);
  EXPECT_EQ(Denoiser::binMedian({}), 0);
}

// Kernels are made once per process, so a failure is seen in a fresh one.
TEST(DenoiserDeathTest, MissingKernelsFailTheRequest) {
  // The threadsafe style starts the test program anew for the child instead of only forking, so
  // kernels made by earlier tests are not carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* name : {"lumaDenoise", "chromaDenoise"}) {
    EXPECT_EXIT(
        {
          img::failKernelCompilationForTesting(name, true);
          Denoiser d;
          const img::Image im = img::Image::fromBitmap(makeScan({64, 48, 0.2f, 0.3f, 0.05f}));
          NoiseParams p;
          p.color = 10;
          try {
            // Only colour is asked for, yet the request has to fail for either kernel name, so a
            // missing luminance kernel is not passed over.
            d.apply(im, p, 1, std::nullopt);
          } catch (const EngineError& e) {
            // The exit code tells the outcomes apart: 0 for the expected error with no model kept,
            // 2 for another description or a kept model, and 1 further down when nothing was
            // thrown.
            std::exit(e.description() == "雜色減少做不出來" && d.modelCount() == 0 ? 0 : 2);
          }
          std::exit(1);
        },
        ::testing::ExitedWithCode(0), "")
        << name;
  }
}

TEST(DenoiserDeathTest, AMissingProbeGivesTheDefaultModel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        img::failKernelCompilationForTesting("noiseProbe", true);
        const img::Image im = img::Image::fromBitmap(makeScan({300, 200, 0.1f, 0.3f, 0.05f}));
        Denoiser d;
        d.apply(im, full(), 1, std::nullopt);
        std::exit(d.modelCount() == 1 && d.model(im, 1, std::nullopt) == Denoiser::NoiseModel{} ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kv
