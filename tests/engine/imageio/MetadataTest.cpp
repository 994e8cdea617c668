/*
 * Checks that metadata survives the way through the writer, the reader and an independent tool,
 * for JPEG, PNG and TIFF. In one direction the writer stores the properties, and both
 * readProperties and exiftool must find them. In the other, exiftool tags a plainly written file
 * and the reader must report what it put there. Further tests cover unusual orientation values and
 * the choice of an image type from a name or from content. Checks that need exiftool are skipped
 * where it is missing.
 */
#include <cmath>

#include "engine/platform/color/ColorSpace.hpp"
#include "engine/platform/imageio/ImageReader.hpp"
#include "engine/platform/imageio/ImageWriter.hpp"
#include "tests/engine/imageio/TestSupport.hpp"

namespace kv::imageio {
namespace {

using img::PixelFormat;
using test::TempDir;

struct TypeCase {
  const char* name;
  ImageType type;
  const char* ext;
};
// Drives both parameterised suites below. The extension carries its dot because it is appended
// directly to a file stem.
const TypeCase kTypes[] = {{"jpeg", ImageType::jpeg, ".jpg"}, {"png", ImageType::png, ".png"}, {"tiff", ImageType::tiff, ".tif"}};

class WrittenProperties : public ::testing::TestWithParam<TypeCase> {};

// What the finishing stage writes: software, resolution, author, copyright and description in TIFF
// and IPTC form, non-ASCII text included.
TEST_P(WrittenProperties, ReachOtherToolsAndReadBack) {
  const TypeCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file(std::string("meta") + c.ext);
  WriteProperties p;
  p.quality = 0.9;
  p.dpiWidth = p.dpiHeight = 300;
  TiffProperties t;
  t.software = "korvalinde";
  t.xResolution = t.yResolution = 300;
  // In TIFF a resolution unit of 2 means inches, which makes the 300 above agree with the dpi
  // fields; exiftool prints it as a word.
  t.resolutionUnit = 2;
  t.artist = "陳小明";
  t.copyright = "© 2026 Film Lab";
  t.imageDescription = "Roll 12, frame 4";
  p.tiff = t;
  IptcProperties i;
  // The byline is a list, unlike the TIFF artist field, which holds the same name as one string.
  i.byline = {"陳小明"};
  i.copyrightNotice = "© 2026 Film Lab";
  i.captionAbstract = "Roll 12, frame 4";
  p.iptc = i;
  ASSERT_TRUE(writeImage(path, test::gradient(30, 20, PixelFormat::RGBA16, color::srgb()), c.type, p));

  auto r = readProperties(path);
  ASSERT_TRUE(r);
  // Both values are dereferenced next, so an absent one has to stop the test here.
  ASSERT_TRUE(r->dpiWidth && r->dpiHeight);
  EXPECT_DOUBLE_EQ(*r->dpiWidth, 300);
  EXPECT_DOUBLE_EQ(*r->dpiHeight, 300);
  ASSERT_TRUE(r->tiff);
  // An empty optional does not equal a string, so a missing field fails these comparisons without
  // a check of its own.
  EXPECT_EQ(r->tiff->software, "korvalinde");
  EXPECT_EQ(r->tiff->artist, "陳小明");
  EXPECT_EQ(r->tiff->copyright, "© 2026 Film Lab");
  EXPECT_EQ(r->tiff->imageDescription, "Roll 12, frame 4");
  EXPECT_EQ(r->tiff->resolutionUnit, 2);
  ASSERT_TRUE(r->iptc);
  EXPECT_EQ(r->iptc->byline, std::vector<std::string>{"陳小明"});
  EXPECT_EQ(r->iptc->copyrightNotice, "© 2026 Film Lab");
  EXPECT_EQ(r->iptc->captionAbstract, "Roll 12, frame 4");

  // The skip comes after the read-back checks, which therefore run even where exiftool is missing.
  if (!test::haveTool("exiftool")) GTEST_SKIP() << "exiftool missing";
  // Single quotes keep the shell from expanding the $ names, which are exiftool's own. Bars
  // separate the fields in the one line it prints.
  std::string out = test::run("exiftool -charset utf8 -p '$EXIF:Software|$EXIF:Artist|$EXIF:Copyright|"
                              "$EXIF:ImageDescription|$EXIF:XResolution|$EXIF:ResolutionUnit|$IPTC:By-line|"
                              "$IPTC:CopyrightNotice|$IPTC:Caption-Abstract' '" + path + "'");
  EXPECT_EQ(out, "korvalinde|陳小明|© 2026 Film Lab|Roll 12, frame 4|300|inches|陳小明|© 2026 Film Lab|"
                 "Roll 12, frame 4\n");
}

TEST_P(WrittenProperties, PlainWriteCarriesOnlyTheProfile) {
  const TypeCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file(std::string("plain") + c.ext);
  ASSERT_TRUE(writeImage(path, test::gradient(8, 8, PixelFormat::RGBA8, color::srgb()), c.type));
  auto r = readProperties(path);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->iptc);
  EXPECT_FALSE(r->exif);
  EXPECT_FALSE(r->dpiWidth);
  // A TIFF block may exist here, since the format describes its pixels with such tags, but it must
  // not name any software.
  EXPECT_FALSE(r->tiff && r->tiff->software);
}

INSTANTIATE_TEST_SUITE_P(Types, WrittenProperties, ::testing::ValuesIn(kTypes),
                         [](const auto& info) { return std::string(info.param.name); });

class CaptureFacts : public ::testing::TestWithParam<TypeCase> {};

// Capture facts as a camera writes them, put in by another tool.
TEST_P(CaptureFacts, AreReadFromTaggedFiles) {
  if (!test::haveTool("exiftool")) GTEST_SKIP() << "exiftool missing";
  const TypeCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file(std::string("shot") + c.ext);
  ASSERT_TRUE(writeImage(path, test::gradient(16, 12, PixelFormat::RGBA8, color::srgb()), c.type));
  // The # after Orientation makes exiftool take 6 as the raw number instead of a description, and
  // -overwrite_original keeps it from leaving a backup copy beside the file.
  test::run("exiftool -q -overwrite_original -Make=Canon '-Model=Canon EOS 550D' '-LensModel=EF50mm f/1.8 II' "
            "-ExposureTime=1/125 -FNumber=8 -ISO=400 -FocalLength=50 -SubjectDistance=2.5 "
            "'-DateTimeOriginal=2024:05:06 07:08:09' -Orientation#=6 '" + path + "'");
  auto src = ImageSource::open(path);
  ASSERT_TRUE(src);
  auto p = src->properties(0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pixelWidth, 16);
  EXPECT_EQ(p->orientation, 6);
  ASSERT_TRUE(p->tiff);
  EXPECT_EQ(p->tiff->make, "Canon");
  EXPECT_EQ(p->tiff->model, "Canon EOS 550D");
  ASSERT_TRUE(p->exif);
  EXPECT_EQ(p->exif->lensModel, "EF50mm f/1.8 II");
  ASSERT_TRUE(p->exif->exposureTime);
  // The exposure time was given as the fraction 1/125 and must come back as its quotient.
  EXPECT_DOUBLE_EQ(*p->exif->exposureTime, 0.008);
  EXPECT_EQ(p->exif->fNumber, 8.0);
  EXPECT_EQ(p->exif->isoSpeedRatings, std::vector<double>{400});
  EXPECT_EQ(p->exif->focalLength, 50.0);
  EXPECT_EQ(p->exif->subjectDistance, 2.5);
  EXPECT_EQ(p->exif->dateTimeOriginal, "2024:05:06 07:08:09");
  // Pixels stay as stored: orientation is the caller's to apply.
  auto b = src->decode(0);
  ASSERT_TRUE(b);
  // Orientation 6 stands for a quarter turn, so a decoder that applied it would give a width of
  // 12.
  EXPECT_EQ(b->width, 16);
}

INSTANTIATE_TEST_SUITE_P(Types, CaptureFacts, ::testing::ValuesIn(kTypes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Orientation, IsReportedAsStored) {
  if (!test::haveTool("exiftool")) GTEST_SKIP() << "exiftool missing";
  TempDir dir;
  // EXIF defines orientations 1 to 8; 0 and 9 lie outside that range and must still be reported
  // unchanged.
  for (int o : {1, 3, 8, 0, 9}) {
    const std::string path = dir.file("o" + std::to_string(o) + ".jpg");
    ASSERT_TRUE(writeImage(path, test::gradient(8, 8, PixelFormat::RGBA8, color::srgb()), ImageType::jpeg));
    // With -n exiftool takes the orientation as a number, which lets the undefined values through.
    test::run("exiftool -q -n -overwrite_original -Orientation=" + std::to_string(o) + " '" + path + "'");
    EXPECT_EQ(readOrientation(path), o) << o;
  }
  const std::string none = dir.file("none.png");
  ASSERT_TRUE(writeImage(none, test::gradient(8, 8, PixelFormat::RGBA8, color::srgb()), ImageType::png));
  // A file without the tag and a path that does not exist give the same empty answer.
  EXPECT_FALSE(readOrientation(none));
  EXPECT_FALSE(readOrientation(dir.file("missing.jpg")));
}

TEST(Orientation, AFloatBeyondAnyIntegerIsNone) {
  // EXIF stores the orientation as a float of about 2e34 (converting it to an integer is undefined).
  auto jpeg = encodeImage(test::gradient(8, 8, PixelFormat::RGBA8, color::srgb()), ImageType::jpeg, {});
  ASSERT_TRUE(jpeg);
  const std::vector<uint8_t> tiff = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 11, 0, 0, 0, 1,
                                     0x78, 0x80, 0, 0, 0, 0, 0, 0};
  // The segment length counts its own 2 bytes, the 6 of the Exif prefix and the 26 of the TIFF
  // block: 34, which fits in the low byte.
  std::vector<uint8_t> app = {0xFF, 0xE1, 0, uint8_t(2 + 6 + tiff.size()), 'E', 'x', 'i', 'f', 0, 0};
  app.insert(app.end(), tiff.begin(), tiff.end());
  // Offset 2 is directly behind the start-of-image marker, ahead of the segments the encoder
  // wrote.
  jpeg->insert(jpeg->begin() + 2, app.begin(), app.end());
  const auto source = ImageSource::fromMemory(jpeg->data(), jpeg->size());
  ASSERT_TRUE(source);
  const auto props = source->properties(0);
  ASSERT_TRUE(props);
  EXPECT_FALSE(props->orientation);
  // One unusable tag must not cost the other properties.
  EXPECT_EQ(props->pixelWidth, 8);
}

TEST(ImageTypes, FromExtensionAndContent) {
  struct Case { const char* path; ImageType want; };
  // Case does not matter, a dot in a directory name is no extension, and a name that is only a dot
  // and an extension has no type.
  const Case cases[] = {{"/a/b.JPG", ImageType::jpeg}, {"x.jpeg", ImageType::jpeg}, {"x.png", ImageType::png},
                        {"x.Tif", ImageType::tiff},    {"x.tiff", ImageType::tiff}, {"x.heic", ImageType::none},
                        {"noext", ImageType::none},    {"/dir.jpg/file", ImageType::none}, {".png", ImageType::none}};
  for (const Case& c : cases) EXPECT_EQ(typeForPath(c.path), c.want) << c.path;
  EXPECT_STREQ(typeIdentifier(ImageType::jpeg), "public.jpeg");
  EXPECT_STREQ(typeIdentifier(ImageType::tiff), "public.tiff");
  // A PNG behind a .jpg name is read as what it is.
  TempDir dir;
  const std::string path = dir.file("really-a-png.jpg");
  // The type argument decides what is written, whatever the extension says.
  ASSERT_TRUE(writeImage(path, test::gradient(5, 4, PixelFormat::RGBA8, color::srgb()), ImageType::png));
  auto src = ImageSource::open(path);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->type(), ImageType::png);
  EXPECT_TRUE(src->decode(0));
}

}  // namespace
}  // namespace kv::imageio
