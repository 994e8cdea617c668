/*
 * Tests turning pictures by their EXIF orientation, shrinking them by averaging areas, and getting
 * thumbnails from written files. orientBitmap and downscaleBitmap are first checked alone on small
 * bitmaps with known values, then serve as the reference for what ImageSource returns. The
 * thumbnail tests write a gradient, open the file and vary ThumbnailOptions to choose between a
 * stored thumbnail, one made from the full image, or none. Tests that must change a file's
 * metadata run exiftool and are skipped without it.
 */
#include "engine/platform/color/ColorSpace.hpp"
#include "engine/platform/imageio/BitmapOps.hpp"
#include "engine/platform/imageio/ImageReader.hpp"
#include "engine/platform/imageio/ImageWriter.hpp"
#include "tests/engine/imageio/TestSupport.hpp"

namespace kv::imageio {
namespace {

using img::PixelFormat;
using test::TempDir;

// A 3 × 2 picture whose pixels are numbered 1..6 row by row.
img::Bitmap numbered() {
  auto b = img::Bitmap::allocate(3, 2, PixelFormat::R8, color::genericGray22());
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) b->row(y)[x] = uint8_t(1 + y * 3 + x);
  return *b;
}

struct OrientCase {
  int orientation;
  // Size after turning: orientations 5 to 8 swap the sides, so 3 × 2 becomes 2 × 3.
  int width, height;
  uint8_t rows[6];  // the upright picture, row by row
};
// EXIF: the stored picture turned into what the viewer should see.
const OrientCase kOrient[] = {
    {1, 3, 2, {1, 2, 3, 4, 5, 6}}, {2, 3, 2, {3, 2, 1, 6, 5, 4}}, {3, 3, 2, {6, 5, 4, 3, 2, 1}},
    {4, 3, 2, {4, 5, 6, 1, 2, 3}}, {5, 2, 3, {1, 4, 2, 5, 3, 6}}, {6, 2, 3, {4, 1, 5, 2, 6, 3}},
    {7, 2, 3, {6, 3, 5, 2, 4, 1}}, {8, 2, 3, {3, 6, 2, 5, 1, 4}},
};

TEST(Orient, TurnsUprightAsExifSays) {
  for (const OrientCase& c : kOrient) {
    auto b = orientBitmap(numbered(), c.orientation);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->width, c.width) << c.orientation;
    ASSERT_EQ(b->height, c.height) << c.orientation;
    // For orientation 6, a clockwise quarter turn, the stored first column of 1 over 4 becomes the
    // top row 4, 1. The expected values are packed without padding, hence the index by c.width,
    // while the bitmap is reached through row().
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) EXPECT_EQ(b->row(y)[x], c.rows[y * c.width + x]) << c.orientation;
  }
}

TEST(Downscale, AveragesAreas) {
  auto b = img::Bitmap::allocate(4, 2, PixelFormat::R16, color::genericGray22());
  const uint16_t v[8] = {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000};
  // Index 5, for example, puts 5000 in row 1, column 1.
  for (int i = 0; i < 8; ++i) b->rowAs<uint16_t>(i / 4)[i % 4] = v[i];
  // Halving both sides makes each result pixel the average of one 2 × 2 block.
  auto s = downscaleBitmap(*b, 2, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->format, PixelFormat::R16);
  EXPECT_EQ(s->rowAs<uint16_t>(0)[0], 2500);  // mean of 0, 1000, 4000, 5000
  // Mean of 2000, 3000, 6000 and 7000.
  EXPECT_EQ(s->rowAs<uint16_t>(0)[1], 4500);
}

struct ThumbCase {
  const char* name;
  ImageType type;
  PixelFormat format;
  int width, height;
  // Limit for the longer side, which may be a fraction.
  double maxPixelSize;
  int wantW, wantH;
};
// The 30 × 90 case limited to 44.2 would scale to 14.73 × 44.2, and both sides are expected to go
// up, to 15 × 45. A limit of 1000 must leave 30 × 20 as it is.
const ThumbCase kThumbs[] = {
    {"jpeg_wide", ImageType::jpeg, PixelFormat::RGBA8, 400, 300, 100, 100, 75},
    {"jpeg_reduced_decode_exact", ImageType::jpeg, PixelFormat::RGBA8, 640, 480, 160, 160, 120},
    {"tiff16_keeps_depth", ImageType::tiff, PixelFormat::RGBA16, 80, 60, 20, 20, 15},
    {"png_tall_fraction_rounds_up", ImageType::png, PixelFormat::RGBA8, 30, 90, 44.2, 15, 45},
    {"never_enlarged", ImageType::png, PixelFormat::RGBA16, 30, 20, 1000, 30, 20},
};

class Thumbnails : public ::testing::TestWithParam<ThumbCase> {};

TEST_P(Thumbnails, FromTheFullImage) {
  const ThumbCase& c = GetParam();
  TempDir dir;
  // The extension names no image type, so it gives the reader no hint of the format.
  const std::string path = dir.file("t.img");
  ASSERT_TRUE(writeImage(path, test::gradient(c.width, c.height, c.format, color::displayP3()), c.type));
  auto src = ImageSource::open(path);
  ASSERT_TRUE(src);
  ThumbnailOptions o;
  o.maxPixelSize = c.maxPixelSize;
  o.createFromImageAlways = true;
  auto t = src->thumbnail(0, o);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->width, c.wantW);
  EXPECT_EQ(t->height, c.wantH);
  EXPECT_EQ(t->format, c.format);
  ASSERT_TRUE(t->colorSpace);
  // The profile has been through the file, so its bytes are compared with the creation time and
  // profile ID left out.
  EXPECT_TRUE(test::sameProfile(t->colorSpace->iccData(), color::displayP3()->iccData()));
  // Shrinking keeps the picture: compare with a reduced copy of the decode.
  auto full = src->decode(0);
  auto ref = downscaleBitmap(*full, c.wantW, c.wantH);
  // TIFF and PNG are written here without loss, so the thumbnail must match the averaged full
  // decode almost exactly. JPEG is allowed 0.04, about 10 steps of 255.
  EXPECT_LE(test::maxDifference(*t, *ref), c.type == ImageType::jpeg ? 0.04 : 1e-9);
}

// The case name becomes part of the test name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sizes, Thumbnails, ::testing::ValuesIn(kThumbs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Thumbnail, AppliesOrientationOnlyWhenAsked) {
  if (!test::haveTool("exiftool")) GTEST_SKIP() << "exiftool missing";
  TempDir dir;
  const std::string path = dir.file("turned.jpg");
  ASSERT_TRUE(writeImage(path, test::gradient(80, 40, PixelFormat::RGBA8, color::srgb()), ImageType::jpeg));
  // With -n the orientation is given as its number rather than as a description, and
  // -overwrite_original keeps no backup copy in the folder.
  test::run("exiftool -q -n -overwrite_original -Orientation=6 '" + path + "'");
  auto src = ImageSource::open(path);
  ThumbnailOptions o;
  o.createFromImageAlways = true;
  o.maxPixelSize = 40;
  auto plain = src->thumbnail(0, o);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->width, 40);
  EXPECT_EQ(plain->height, 20);
  // The same source is asked again with only this option changed, so 40 × 20 must become 20 × 40.
  o.applyOrientation = true;
  auto upright = src->thumbnail(0, o);
  ASSERT_TRUE(upright);
  EXPECT_EQ(upright->width, 20);
  EXPECT_EQ(upright->height, 40);
  // Turning the plain thumbnail must give the same pixels, so it makes no difference whether
  // shrinking or turning comes first.
  EXPECT_LE(test::maxDifference(*upright, *orientBitmap(*plain, 6)), 1e-9);
}

TEST(Thumbnail, StoredOneOrNone) {
  if (!test::haveTool("exiftool")) GTEST_SKIP() << "exiftool missing";
  TempDir dir;
  const std::string path = dir.file("photo.jpg"), small = dir.file("small.jpg");
  ASSERT_TRUE(writeImage(path, test::gradient(300, 200, PixelFormat::RGBA8, color::srgb()), ImageType::jpeg));
  ThumbnailOptions storedOnly;
  // Larger than either picture, so the limit shrinks nothing and the width shows the origin: 300
  // for the full image, 60 for the stored thumbnail.
  storedOnly.maxPixelSize = 16384;
  auto src = ImageSource::open(path);
  EXPECT_FALSE(src->thumbnail(0, storedOnly)) << "no stored thumbnail and none may be made";
  ThumbnailOptions ifAbsent = storedOnly;
  ifAbsent.createFromImageIfAbsent = true;
  auto made = src->thumbnail(0, ifAbsent);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->width, 300);

  ASSERT_TRUE(writeImage(small, test::gradient(60, 40, PixelFormat::RGBA8, color::srgb()), ImageType::jpeg));
  // The <= form fills the tag from the contents of the small file. The single quotes keep the
  // shell from taking < as a redirection.
  test::run("exiftool -q -overwrite_original '-ThumbnailImage<=" + small + "' '" + path + "'");
  // Opened again because the earlier source dates from before the thumbnail was put in.
  src = ImageSource::open(path);
  auto stored = src->thumbnail(0, storedOnly);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->width, 60);
  EXPECT_EQ(stored->height, 40);
  ThumbnailOptions always = storedOnly;
  // With this option the stored 60 × 40 thumbnail must be passed over and the full picture used.
  always.createFromImageAlways = true;
  auto full = src->thumbnail(0, always);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->width, 300);
}

}  // namespace
}  // namespace kv::imageio
