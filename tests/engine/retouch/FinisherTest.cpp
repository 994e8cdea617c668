/*
 * Runs Finisher on small generated pictures in a scratch folder, then reads the written files back
 * to check size, depth, colour, tags and, for JPEG, the exact bytes. Expected values come from
 * worked-out tables or from plain rewrites of the same algorithm kept here: referenceSharpen for
 * the blur mask and plainSearch for the size limit. Sharpening and the metadata record are also
 * tested directly, without a file. Tests that need exiftool or ImageMagick skip at the point where
 * the tool is first required.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "engine/platform/image/Resample16.hpp"
#include "engine/platform/imageio/ImageReader.hpp"
#include "engine/platform/imageio/ImageWriter.hpp"
#include "engine/protocol/EngineError.hpp"
#include "engine/retouch/Finisher.hpp"
#include "tests/engine/ScratchFolder.hpp"

using namespace kv;
namespace fs = std::filesystem;

namespace {

// The / operator gives a full path usable as a string. It binds tighter than +, so "cannot reopen
// " + s / "x.png" needs no brackets.
struct Scratch : kvtest::ScratchFolder {
  Scratch() : ScratchFolder("kv-finish") {}
};

// 16-bit sRGB picture with smooth colour and some grain, so sizes and sharpening have something to act on.
img::Bitmap picture(int w, int h, uint32_t seed = 1) {
  auto b = img::Bitmap::allocate(w, h, img::PixelFormat::RGBA16, color::srgb());
  // A fixed seed repeats the same grain on each call, so two calls with equal arguments give equal
  // pictures. The sharpening test relies on this to get two identical inputs without copying.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> grain(-3000, 3000);
  for (int y = 0; y < h; ++y) {
    uint16_t* p = b->rowAs<uint16_t>(y);
    for (int x = 0; x < w; ++x) {
      // Red climbs from 0 at the left to 65535 at the right before grain is added. The max keeps a
      // one-pixel width from dividing by zero, and 65535 * x fits a 32-bit int up to x = 32768.
      p[4 * x] = uint16_t(std::clamp(65535 * x / std::max(w - 1, 1) + grain(rng), 0, 65535));
      p[4 * x + 1] = uint16_t(std::clamp(65535 * y / std::max(h - 1, 1) + grain(rng), 0, 65535));
      // Blue has no slope, only four times the grain: 30000 ± 12000, which stays between 18000 and
      // 42000 and so never meets the clamp.
      p[4 * x + 2] = uint16_t(std::clamp(30000 + grain(rng) * 4, 0, 65535));
      p[4 * x + 3] = 65535;
    }
  }
  return *b;
}

img::Bitmap flat(int w, int h, uint16_t r, uint16_t g, uint16_t b) {
  auto out = img::Bitmap::allocate(w, h, img::PixelFormat::RGBA16, color::srgb());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint16_t* p = out->rowAs<uint16_t>(y) + 4 * x;
      p[0] = r, p[1] = g, p[2] = b, p[3] = 65535;
    }
  return *out;
}

std::string writeSource(const Scratch& s, const std::string& name, const img::Bitmap& b) {
  const std::string path = s / name;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(imageio::writeImage(path, b, imageio::typeForPath(path)));
  return path;
}

img::Bitmap readBack(const std::string& path) {
  auto src = imageio::ImageSource::open(path);
  EXPECT_TRUE(src) << path;
  auto b = src->decode(0);
  EXPECT_TRUE(b) << path;
  return *b;
}

// Turns a failure into its message, so a test can compare the exact text. Only EngineError is
// caught; any other exception escapes and fails the calling test.
std::string finishError(const std::string& src, const std::string& dst, const FinishParams& f, double q = 0.9) {
  try {
    Finisher::finish(src, dst, f, std::nullopt, std::nullopt, false, q);
  } catch (const EngineError& e) {
    return e.what();
  }
  return "";
}

bool haveExiftool() { return std::system("command -v exiftool > /dev/null") == 0; }

// -s3 prints bare values without tag names. A missing exiftool would simply yield no output, which
// looks like an absent tag, so callers check haveExiftool first.
std::string exiftool(const std::string& args, const std::string& path) {
  const std::string cmd = "exiftool -s3 " + args + " '" + path + "'";
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Only trailing newlines were removed. Those between values stay, so a query for several tags
  // can be compared line by line.
  return out;
}

}  // namespace

TEST(Finisher, TargetSizes) {
  Scratch s;
  const std::string wide = writeSource(s, "wide.png", picture(300, 200));
  const std::string four = writeSource(s, "four.png", picture(400, 300));
  struct Case {
    const char* name;
    // A reference, so the strings must outlive the table; wide and four live until the end of the
    // test.
    const std::string& src;
    std::optional<double> longEdge, megapixels;
    int64_t w, h;
  };
  // Sizes are cut down, not rounded: 100/300 turns 200 rows into 66.67, so 66. For megapixels,
  // 20000 wanted of 120000 pixels gives √(1/6) = 0.408, so 400 × 300 becomes 163.3 × 122.5 and
  // then 163 × 122. With both set, 200/400 halves the picture.
  const Case cases[] = {
      {"a long edge above the image keeps its size", wide, 400, std::nullopt, 300, 200},
      {"a long edge below it scales, rounding down", wide, 100, std::nullopt, 100, 66},
      {"megapixels scale by the root of the ratio", four, std::nullopt, 0.02, 163, 122},
      {"a long edge wins over megapixels", four, 200, 0.02, 200, 150},
      {"megapixels above the image keep its size", four, std::nullopt, 5, 400, 300},
      {"negative values do nothing", wide, -5, -1, 300, 200},
  };
  for (const auto& c : cases) {
    FinishParams f;
    f.longEdge = c.longEdge;
    f.megapixels = c.megapixels;
    const auto r = Finisher::finish(c.src, s / "out.tif", f, std::nullopt, std::nullopt, false, 0.9);
    EXPECT_EQ(r.width, c.w) << c.name;
    EXPECT_EQ(r.height, c.h) << c.name;
    EXPECT_FALSE(r.note) << c.name;
    // The reported size and the size stored in the file are checked separately, since one could be
    // right without the other.
    const auto written = imageio::readProperties(s / "out.tif");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->pixelWidth, c.w) << c.name;
    EXPECT_EQ(written->pixelHeight, c.h) << c.name;
  }
  FinishParams tiny;
  // 0.2/300 scales both sides below one pixel, and rounding down leaves 0 × 0. That must end in an
  // error, not in an empty file.
  tiny.longEdge = 0.2;
  EXPECT_EQ(finishError(wide, s / "none.tif", tiny), "cannot allocate 0\u00D70");
  EXPECT_FALSE(fs::exists(s / "none.tif"));
}

TEST(Finisher, DownscaleKeepsFlatColourAndAverages) {
  Scratch s;
  const std::string src = writeSource(s, "flat.tif", flat(120, 90, 1000, 30000, 65535));
  FinishParams f;
  // 120/37 is not a whole ratio, so the source pixels fall differently under each output pixel.
  // Flat colour survives only if the filter weights add up to one at every position.
  f.longEdge = 37;
  Finisher::finish(src, s / "out.tif", f, std::nullopt, std::nullopt, false, 0.9);
  const img::Bitmap out = readBack(s / "out.tif");
  ASSERT_EQ(out.format, img::PixelFormat::RGBA16);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      const uint16_t* p = out.rowAs<uint16_t>(y) + 4 * x;
      ASSERT_NEAR(p[0], 1000, 1);
      ASSERT_NEAR(p[1], 30000, 1);
      // No tolerance here: an overshoot past 65535 that was cast without a clamp would wrap round
      // to a value near 0.
      ASSERT_EQ(p[2], 65535) << "ringing is clamped";
    }
  // Stripes one pixel wide average out to their mean when reduced by four.
  img::Bitmap stripes = flat(64, 64, 0, 0, 0);
  // Red is 60000 in even columns and 0 in odd ones, so the mean is 30000. Plain skipping of pixels
  // by four would hit only even or only odd columns and give 60000 or 0.
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; x += 2) stripes.rowAs<uint16_t>(y)[4 * x] = 60000;
  img::Bitmap small = *img::Bitmap::allocate(16, 16, img::PixelFormat::RGBA16, color::srgb());
  ASSERT_EQ(img::scaleRGBA16(stripes, small), 0);
  // Taken from the middle, away from the borders, with 1% of slack for the filter's weighting.
  EXPECT_NEAR(small.rowAs<uint16_t>(8)[4 * 8], 30000, 300);
}

// The unsharp mask as written out longhand: running sums of clamped positions, row pass, column pass.
void referenceSharpen(img::Bitmap& b, double a, int r) {
  const int w = b.width, h = b.height;
  // Holds the row-blurred values of one channel and is refilled for the next. The column pass
  // reads its blur from here, so it can write into the bitmap without disturbing its own input.
  std::vector<float> plane(size_t(w) * h);
  // Three channels only; alpha is never sharpened.
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < h; ++y) {
      const uint16_t* p = b.rowAs<uint16_t>(y);
      double sum = 0;
      // The window around x = 0, with the border pixel repeated for positions outside. For r = 2
      // it adds pixels 0, 0, 0, 1, 2.
      for (int k = -r; k <= r; ++k) sum += p[4 * std::clamp(k, 0, w - 1) + c];
      for (int x = 0; x < w; ++x) {
        plane[size_t(y) * w + x] = float(sum / (2 * r + 1));
        // Slides the window after the value is stored: x + r + 1 enters and x - r leaves. With r =
        // 1 at x = 0, the window 0, 0, 1 gains 2 and loses a 0, giving 0, 1, 2 for x = 1.
        sum += p[4 * std::clamp(x + r + 1, 0, w - 1) + c] - p[4 * std::clamp(x - r, 0, w - 1) + c];
      }
    }
    for (int x = 0; x < w; ++x) {
      double sum = 0;
      for (int k = -r; k <= r; ++k) sum += plane[size_t(std::clamp(k, 0, h - 1)) * w + x];
      for (int y = 0; y < h; ++y) {
        uint16_t& g = b.rowAs<uint16_t>(y)[4 * x + c];
        const double blur = sum / (2 * r + 1);
        // Moves the value away from its blur: 40000 over a blur of 30000 with a = 0.6 becomes
        // 46000. The clamp comes before the cast, which would otherwise wrap.
        g = uint16_t(std::clamp(std::round(g + a * (g - blur)), 0.0, 65535.0));
        sum += plane[size_t(std::clamp(y + r + 1, 0, h - 1)) * w + x] - plane[size_t(std::clamp(y - r, 0, h - 1)) * w + x];
      }
    }
  }
}

TEST(Finisher, SharpeningMatchesTheLonghandMask) {
  for (int r : {1, 2}) {
    img::Bitmap fast = picture(131, 150, 7), slow = picture(131, 150, 7);
    Finisher::unsharpMask(fast, 0.6, r);
    referenceSharpen(slow, 0.6, r);
    // One largest difference over all channels, alpha included, so a mismatch gives a single
    // failure instead of one for each sample.
    int worst = 0;
    for (int y = 0; y < fast.height; ++y)
      for (int i = 0; i < 4 * fast.width; ++i)
        worst = std::max(worst, std::abs(int(fast.rowAs<uint16_t>(y)[i]) - int(slow.rowAs<uint16_t>(y)[i])));
    EXPECT_LE(worst, 1) << "radius " << r << ": only float rounding may differ";
  }
}

TEST(Finisher, SharpeningMediaAndAmounts) {
  const img::Bitmap base = picture(40, 30, 3);
  // Compares width * 8 bytes a row, four 16-bit channels, so padding at the row ends does not
  // count. Both bitmaps must have the same size.
  auto same = [](const img::Bitmap& a, const img::Bitmap& b) {
    for (int y = 0; y < a.height; ++y)
      if (std::memcmp(a.row(y), b.row(y), size_t(a.width) * 8) != 0) return false;
    return true;
  };
  // Sharpening works in place, so each case needs pixels of its own. Copying whole rows at once
  // relies on both bitmaps having the same rowBytes, as equal width and format give here.
  auto copy = [&] {
    img::Bitmap c = *img::Bitmap::allocate(base.width, base.height, img::PixelFormat::RGBA16, base.colorSpace);
    std::memcpy(c.data.get(), base.data.get(), base.rowBytes * base.height);
    return c;
  };
  struct Case { const char* medium; std::optional<std::string> amount; double a; int r; };
  // Each medium has its own strength and radius, and the amount scales the strength: screen goes
  // from 0.35 to 0.525 at "high", a factor of 1.5. Amounts are case-sensitive, so "High" leaves
  // glossy at its standard 0.5.
  const Case cases[] = {
      {"screen", std::nullopt, 0.35, 1}, {"screen", "high", 0.525, 1}, {"matte", "low", 0.36, 2},
      {"glossy", "standard", 0.5, 1},    {"glossy", "High", 0.5, 1},
  };
  for (const auto& c : cases) {
    img::Bitmap named = copy(), direct = copy();
    Finisher::sharpen(named, c.medium, c.amount);
    Finisher::unsharpMask(direct, c.a, c.r);
    EXPECT_TRUE(same(named, direct)) << c.medium << " " << c.amount.value_or("-");
    // Without this, the comparison above would also pass if both calls did nothing.
    EXPECT_FALSE(same(named, base)) << c.medium;
  }
  // Medium names are matched by exact case too, and an unknown one leaves the picture as it is
  // instead of throwing.
  for (const char* nothing : {"Screen", "", "print"}) {
    img::Bitmap b = copy();
    Finisher::sharpen(b, nothing, "high");
    EXPECT_TRUE(same(b, base)) << "\"" << nothing << "\" sharpens nothing";
  }
  img::Bitmap narrow = picture(2, 30, 5), narrowCopy = picture(2, 30, 5);
  Finisher::sharpen(narrow, "matte", "high");
  EXPECT_TRUE(same(narrow, narrowCopy)) << "two pixels wide is never sharpened";
  img::Bitmap constant = flat(20, 20, 123, 45678, 65535), constantCopy = flat(20, 20, 123, 45678, 65535);
  // The blur of a constant equals the constant, so the difference is zero and even a strength of 5
  // adds nothing.
  Finisher::unsharpMask(constant, 5.0, 2);
  EXPECT_TRUE(same(constant, constantCopy)) << "constant colour is unchanged";
  // A hard edge overshoots, clamped to the 16-bit range.
  img::Bitmap edge = flat(20, 20, 0, 0, 0);
  for (int y = 0; y < 20; ++y)
    for (int x = 10; x < 20; ++x) edge.rowAs<uint16_t>(y)[4 * x] = 65535;
  // At x = 9 two of the five window pixels are lit, a blur of 26214, so the result is -39321 and
  // clamps to 0. At x = 10 three are lit, a blur of 39321, so 65535 + 1.5 * 26214 = 104856 clamps
  // to 65535.
  Finisher::unsharpMask(edge, 1.5, 2);
  EXPECT_EQ(edge.rowAs<uint16_t>(5)[4 * 9], 0);
  EXPECT_EQ(edge.rowAs<uint16_t>(5)[4 * 10], 65535);
  EXPECT_EQ(edge.rowAs<uint16_t>(5)[4 * 10 + 3], 65535) << "alpha untouched";
}

TEST(Finisher, BitDepthAndTypeFromTheExtension) {
  Scratch s;
  const std::string src = writeSource(s, "src.tif", picture(64, 48));
  struct Case { const char* dst; std::optional<int64_t> bitDepth; int depth; };
  // With no depth asked for, PNG keeps 16 bits while JPEG is written with 8. The type comes from
  // the extension whatever its case, as d.TIF shows.
  const Case cases[] = {
      {"a.png", 8, 8}, {"b.png", std::nullopt, 16}, {"c.tiff", 16, 16}, {"d.TIF", 8, 8}, {"e.jpeg", std::nullopt, 8},
  };
  for (const auto& c : cases) {
    FinishParams f;
    f.bitDepth = c.bitDepth;
    Finisher::finish(src, s / c.dst, f, std::nullopt, std::nullopt, false, 0.9);
    const auto p = imageio::readProperties(s / c.dst);
    ASSERT_TRUE(p) << c.dst;
    EXPECT_EQ(p->depth, c.depth) << c.dst;
    const auto src2 = imageio::ImageSource::open(s / c.dst);
    EXPECT_EQ(src2->type(), imageio::typeForPath(c.dst)) << c.dst;
  }
  // 8 bits are the 16-bit values rounded.
  const img::Bitmap eight = readBack(s / "a.png"), sixteen = readBack(s / "b.png");
  for (int x = 0; x < 64; ++x)
    EXPECT_EQ(eight.row(10)[4 * x], (sixteen.rowAs<uint16_t>(10)[4 * x] * 255 + 32767) / 65535);
}

TEST(Finisher, FailuresNameThePathAndWriteNothing) {
  Scratch s;
  const std::string src = writeSource(s, "src.png", picture(20, 20));
  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // finish opens the file.
  std::ofstream(s / "notes.png") << "not a picture";
  const FinishParams none;
  EXPECT_EQ(finishError(s / "notes.png", s / "x.png", none), "cannot reopen " + s / "notes.png");
  EXPECT_EQ(finishError(s / "missing.png", s / "x.png", none), "cannot reopen " + s / "missing.png");
  EXPECT_EQ(finishError(src, s / "noextension", none), "unknown type for " + s / "noextension");
  // Unlike a missing extension, an unusable one fails only at the write, after the folder has been
  // made. The folder stays, and the is_empty check below needs it, since is_empty throws for a
  // path that does not exist.
  EXPECT_EQ(finishError(src, s / "new/notes.txt", none), "存不進 " + s / "new/notes.txt");
  EXPECT_FALSE(fs::exists(s / "x.png"));
  EXPECT_FALSE(fs::exists(s / "new/notes.txt"));
  EXPECT_TRUE(fs::is_empty(s / "new")) << "no work file beside it either";
  // An earlier file at the destination survives a failed finish.
  std::ofstream(s / "keep.tif") << "old";
  FinishParams tiny;
  tiny.longEdge = 0.2;
  // The size is refused before the destination is touched, so the old content must still be there.
  EXPECT_NE(finishError(src, s / "keep.tif", tiny), "");
  std::ifstream in(s / "keep.tif");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
  // Folders that do not exist yet are made; the source may be overwritten by its own finish.
  Finisher::finish(src, s / "deep/er/out.jpg", none, std::nullopt, std::nullopt, false, 0.9);
  EXPECT_TRUE(fs::exists(s / "deep/er/out.jpg"));
  FinishParams half;
  half.longEdge = 10;
  // Must stay last: it replaces src with a 10-pixel picture. Reading the file back shows that the
  // new size reached the disk and not just the result.
  EXPECT_EQ(Finisher::finish(src, src, half, std::nullopt, std::nullopt, false, 0.9).width, 10);
  EXPECT_EQ(readBack(src).width, 10);
}

TEST(Finisher, MonochromeAndOrientation) {
  Scratch s;
  img::Bitmap marked = flat(40, 20, 20000, 20000, 20000);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) {
      uint16_t* p = marked.rowAs<uint16_t>(y) + 4 * x;
      p[0] = 65535, p[1] = 0, p[2] = 0;  // red in the stored top-left corner
    }
  const std::string src = writeSource(s, "turned.png", marked);
  // The true asks for a grey result; the other finish calls here pass false.
  const auto r = Finisher::finish(src, s / "grey.png", FinishParams{}, std::nullopt, std::nullopt, true, 0.9);
  EXPECT_EQ(r.width, 40);
  const img::Bitmap grey = readBack(s / "grey.png");
  // Grey may come back with one channel or four, so the pixel at x = 2 sits at index 2 or at 4 * 2
  // = 8.
  const auto p = grey.format == img::PixelFormat::R16 ? grey.rowAs<uint16_t>(2)[2] : grey.rowAs<uint16_t>(2)[8];
  // This pixel lies in the red corner, where green and blue are 0, so any brightness must come
  // from red.
  EXPECT_GT(p, 0);
  if (grey.format == img::PixelFormat::RGBA16) {
    EXPECT_EQ(grey.rowAs<uint16_t>(2)[8], grey.rowAs<uint16_t>(2)[9]);
  }

  // Placed here so that the grey checks above run even without exiftool.
  if (!haveExiftool()) GTEST_SKIP() << "exiftool not installed";
  // A camera JPEG stored sideways (orientation 6: turn 90° clockwise to view) comes out upright.
  img::Bitmap m8 = *img::Bitmap::allocate(40, 20, img::PixelFormat::RGBA8, color::srgb());
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x) {
      uint8_t* q = m8.row(y) + 4 * x;
      const bool corner = x < 8 && y < 8;
      q[0] = corner ? 255 : 80, q[1] = corner ? 0 : 80, q[2] = corner ? 0 : 80, q[3] = 255;
    }
  const std::string jpg = writeSource(s, "camera.jpg", m8);
  // The # makes exiftool take 6 as the raw tag value instead of a description. -overwrite_original
  // keeps it from leaving a backup file.
  ASSERT_EQ(std::system(("exiftool -q -overwrite_original -Orientation#=6 '" + jpg + "'").c_str()), 0);
  const auto up = Finisher::finish(jpg, s / "upright.png", FinishParams{}, std::nullopt, std::nullopt, false, 0.9);
  EXPECT_EQ(up.width, 20);
  EXPECT_EQ(up.height, 40);
  const img::Bitmap upright = readBack(s / "upright.png");
  // A clockwise quarter turn moves stored (x, y) to (19 - y, x). Upright (16, 3) is therefore
  // stored (3, 3), inside the red corner, while upright (3, 3) is stored (3, 16), where the grey
  // is 80 * 257 = 20560.
  EXPECT_GT(upright.rowAs<uint16_t>(3)[4 * 16], 50000) << "the stored top-left corner is now top right";
  EXPECT_LT(upright.rowAs<uint16_t>(3)[4 * 3], 30000);
  // The pixels are already turned, so a tag carried over would make viewers turn them a second
  // time.
  EXPECT_EQ(exiftool("-Orientation", s / "upright.png"), "") << "no orientation is written";
}

TEST(Finisher, MetadataInEveryType) {
  Scratch s;
  const std::string src = writeSource(s, "src.tif", picture(32, 32));
  if (!haveExiftool()) GTEST_SKIP() << "exiftool not installed";
  FinishParams f;
  f.ppi = 300;
  // Spaces and newlines at the ends are trimmed before writing, as the expected output below
  // shows.
  f.meta = MetaParams{" Ana Lind\n", "© 2026 Ana", "  河岸的早晨 "};
  FinishParams blank;
  // Texts of nothing but white space count as absent, so they must leave neither empty tags nor an
  // IPTC block.
  blank.meta = MetaParams{"  ", std::nullopt, "\n"};
  for (const char* ext : {"jpg", "png", "tif"}) {
    const std::string full = s / (std::string("full.") + ext), bare = s / (std::string("bare.") + ext);
    Finisher::finish(src, full, f, std::nullopt, std::nullopt, false, 0.9);
    Finisher::finish(src, bare, blank, std::nullopt, std::nullopt, false, 0.9);
    // One exiftool run per file: one line per tag, "-" for a tag the file lacks.
    const std::string got = exiftool(
        "-f -IFD0:Software -IFD0:Artist -IFD0:Copyright -IFD0:ImageDescription -IPTC:By-line -IPTC:CopyrightNotice "
        "-IPTC:Caption-Abstract -IFD0:XResolution -IFD0:YResolution -IFD0:ResolutionUnit",
        full);
    // Each text is expected twice, once as a TIFF tag and once as its IPTC counterpart.
    EXPECT_EQ(got,
              "korvalinde\nAna Lind\n© 2026 Ana\n河岸的早晨\nAna Lind\n© 2026 Ana\n河岸的早晨\n300\n300\ninches")
        << ext;
    const auto props = imageio::readProperties(full);
    ASSERT_TRUE(props && props->dpiWidth) << ext;
    // The slack covers PNG, whose own density field holds whole pixels per metre: 300 ppi is
    // stored as 11811, which reads back as 299.9994.
    EXPECT_NEAR(*props->dpiWidth, 300, 0.01) << ext;

    EXPECT_EQ(exiftool("-f -IFD0:Software -IFD0:Artist -IFD0:ImageDescription -IFD0:XResolution", bare),
              "korvalinde\n-\n-\n-")
        << ext;
    // Asked without -f, so an absent group prints nothing rather than dashes.
    EXPECT_EQ(exiftool("-IPTC:all", bare), "") << ext << ": no IPTC group at all";
  }
}

TEST(Finisher, QualityIsClamped) {
  Scratch s;
  const img::Bitmap b = picture(64, 64);
  const std::string src = writeSource(s, "src.tif", b);
  struct Case { double asked, used; };
  for (const Case c : {Case{0, 0.01}, Case{3, 1}, Case{0.5, 0.5}}) {
    Finisher::finish(src, s / "q.jpg", FinishParams{}, std::nullopt, std::nullopt, false, c.asked);
    imageio::WriteProperties p = Finisher::metadata(FinishParams{});
    p.quality = c.used;
    // The source is a lossless TIFF and nothing is resized or sharpened, so finish encodes the
    // same pixels as b. Equal quality and tags must then give equal bytes.
    const auto want = imageio::encodeImage(b, imageio::ImageType::jpeg, p);
    std::ifstream in(s / "q.jpg", std::ios::binary);
    const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, *want) << "quality " << c.asked;
  }
}

// The size search written out plainly: size at q, then seven rounds, nothing encoded ahead.
struct PlainSearch {
  double quality = 0;
  std::optional<std::string> note;
};
PlainSearch plainSearch(const img::Bitmap& b, int64_t limitKb, double q) {
  auto size = [&](double x) {
    imageio::WriteProperties p = Finisher::metadata(FinishParams{});
    p.quality = x;
    return int64_t(imageio::encodeImage(b, imageio::ImageType::jpeg, p)->size());
  };
  // One KB is 1024 bytes here, and a file of exactly the limit still fits.
  const int64_t limit = limitKb * 1024;
  if (size(q) <= limit) return {q, std::nullopt};
  // hi is always a quality known to be too large. lo is either one that fitted or the untested
  // floor of 0.05. From 0.9 the first try is 0.475, and seven halvings narrow the range to
  // 0.85/128, under 0.007.
  double lo = 0.05, hi = q;
  for (int i = 0; i < 7; ++i) {
    const double mid = (lo + hi) / 2;
    (size(mid) <= limit ? lo : hi) = mid;
  }
  // Needed because lo may still be the floor if no try fitted. The floor is then returned all the
  // same, with a note that the limit was missed.
  if (size(lo) <= limit)
    return {lo, "品質降到 " + std::to_string(std::lround(lo * 100)) + " 以符合 " + std::to_string(limitKb) + " KB"};
  return {lo, "最低品質仍超過 " + std::to_string(limitKb) + " KB"};
}

TEST(Finisher, SizeLimitSearch) {
  Scratch s;
  const img::Bitmap b = picture(256, 192, 11);
  const std::string src = writeSource(s, "src.tif", b);
  imageio::WriteProperties at90 = Finisher::metadata(FinishParams{});
  at90.quality = 0.9;
  const int64_t full = int64_t(imageio::encodeImage(b, imageio::ImageType::jpeg, at90)->size());
  struct Case { const char* name; int64_t limitKb; };
  // Limits are derived from the real size at 0.9, so they do not depend on how well the encoder
  // compresses. A full size of 50000 bytes gives 49 KB, which fits, then 24 KB and 9 KB.
  const Case cases[] = {
      {"fits at the asked quality", full / 1024 + 1},
      {"needs a lower quality", full / 1024 / 2},
      {"needs a much lower quality", full / 1024 / 5},
      {"cannot be met", 1},
  };
  for (const auto& c : cases) {
    FinishParams f;
    f.limitKb = c.limitKb;
    const auto r = Finisher::finish(src, s / "out.jpg", f, std::nullopt, std::nullopt, false, 0.9);
    const PlainSearch want = plainSearch(b, c.limitKb, 0.9);
    EXPECT_EQ(r.note, want.note) << c.name;
    imageio::WriteProperties p = Finisher::metadata(f);
    p.quality = want.quality;
    std::ifstream in(s / "out.jpg", std::ios::binary);
    const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
    // This holds for the unreachable limit too: the file is written at the lowest quality instead
    // of the finish failing.
    EXPECT_EQ(got, *imageio::encodeImage(b, imageio::ImageType::jpeg, p)) << c.name << ": written at the found quality";
    // Searching backwards from position 0 tests for a prefix. Only the note for a lowered quality
    // promises that the file fits, so the unreachable case is left out.
    if (want.note && want.note->rfind("品質降到 ", 0) == 0) {
      EXPECT_LE(int64_t(got.size()), c.limitKb * 1024) << c.name;
    }
  }
  FinishParams cannot;
  cannot.limitKb = 1;
  EXPECT_EQ(Finisher::finish(src, s / "out.jpg", cannot, std::nullopt, std::nullopt, false, 0.9).note,
            "最低品質仍超過 1 KB");
  // Other types ignore the limit; a limit beyond any size is met at once.
  for (const char* dst : {"out.png", "out.tif"})
    EXPECT_FALSE(Finisher::finish(src, s / dst, cannot, std::nullopt, std::nullopt, false, 0.9).note) << dst;
  FinishParams huge;
  // 2^60 KB is 2^70 bytes, more than int64_t holds, so the limit cannot simply be multiplied by
  // 1024 as plainSearch does with its small values.
  huge.limitKb = int64_t(1) << 60;
  EXPECT_FALSE(Finisher::finish(src, s / "out.jpg", huge, std::nullopt, std::nullopt, false, 0.9).note);
}

TEST(Finisher, MetadataRecord) {
  struct Case {
    const char* name;
    std::optional<double> ppi;
    std::optional<MetaParams> meta;
    bool resolution, iptc;
  };
  // A resolution that is zero or absurd is dropped entirely rather than clamped, and a single
  // usable text is enough to create the IPTC block.
  const Case cases[] = {
      {"nothing asked: the software name only", std::nullopt, std::nullopt, false, false},
      {"ppi 300", 300, std::nullopt, true, false},
      {"ppi 0", 0, std::nullopt, false, false},
      {"an absurd ppi is written as none", 1e300, std::nullopt, false, false},
      {"blank texts", std::nullopt, MetaParams{" ", "\n\t", ""}, false, false},
      {"one text", std::nullopt, MetaParams{std::nullopt, " © A ", std::nullopt}, false, true},
  };
  for (const auto& c : cases) {
    FinishParams f;
    f.ppi = c.ppi;
    f.meta = c.meta;
    const imageio::WriteProperties p = Finisher::metadata(f);
    // Present even when nothing was asked for, because it carries the software name.
    ASSERT_TRUE(p.tiff) << c.name;
    EXPECT_EQ(p.tiff->software, "korvalinde") << c.name;
    EXPECT_EQ(p.dpiWidth.has_value(), c.resolution) << c.name;
    EXPECT_EQ(p.tiff->xResolution.has_value(), c.resolution) << c.name;
    // 2 is the TIFF code for inches; the unit must appear only together with a resolution.
    EXPECT_EQ(p.tiff->resolutionUnit, c.resolution ? std::optional<int>(2) : std::nullopt) << c.name;
    EXPECT_EQ(p.iptc.has_value(), c.iptc) << c.name;
    EXPECT_FALSE(p.quality) << c.name << ": the writer adds the quality";
  }
  FinishParams one;
  one.meta = MetaParams{std::nullopt, " © A ", std::nullopt};
  EXPECT_EQ(Finisher::metadata(one).iptc->copyrightNotice, "© A");
  EXPECT_EQ(Finisher::metadata(one).tiff->copyright, "© A");
}

TEST(Finisher, SourcesOfEveryStoredFormat) {
  Scratch s;
  if (std::system("command -v convert > /dev/null") != 0) GTEST_SKIP() << "ImageMagick not installed";
  struct Case { const char* name; const char* make; double r, g, b; };
  const Case cases[] = {
      {"f32.tif", "xc:'rgb(50%,25%,100%)' -depth 32 -define quantum:format=floating-point", 0.5, 0.25, 1},
      {"f16.tif", "xc:'rgb(50%,25%,100%)' -depth 16 -define quantum:format=floating-point", 0.5, 0.25, 1},
      {"c8.jpg", "xc:'rgb(50%,25%,100%)' -depth 8 -quality 100", 0.5, 0.25, 1},
      {"g8.png", "xc:'gray(40%)' -colorspace Gray -depth 8", 0.4, 0.4, 0.4},
      {"g16.png", "xc:'gray(40%)' -colorspace Gray -depth 16", 0.4, 0.4, 0.4},
  };
  for (const auto& c : cases) {
    // Appending .png gives names such as g8.png.png, so the PNG sources are not overwritten and
    // the last extension decides the type.
    const std::string src = s / c.name, dst = s / (std::string(c.name) + ".png");
    // ImageMagick warns about a tag of float TIFFs and exits with 1; the file is written all the same.
    std::system(("convert -size 8x4 " + std::string(c.make) + " '" + src + "' 2> /dev/null").c_str());
    ASSERT_TRUE(fs::exists(src)) << c.name;
    const auto r = Finisher::finish(src, dst, FinishParams{}, std::nullopt, std::nullopt, false, 0.9);
    EXPECT_EQ(r.width, 8) << c.name;
    const img::Bitmap out = readBack(dst);
    const bool grey = out.format == img::PixelFormat::R16;
    EXPECT_EQ(grey, c.r == c.g && c.g == c.b) << c.name << ": grey stays grey";
    // Second pixel of the second row: one sample in for grey, four for colour.
    const uint16_t* p = out.rowAs<uint16_t>(1) + (grey ? 1 : 4);
    const double want[3] = {c.r, c.g, c.b};
    // The slack of 0.01 covers JPEG loss and 8-bit steps; 50% stored as 128/255 is already 0.502.
    for (int k = 0; k < (grey ? 1 : 3); ++k) EXPECT_NEAR(p[k] / 65535.0, want[k], 0.01) << c.name << " channel " << k;
  }
}
