/*
 * Writes small image files to a temporary directory, decodes them and checks the pixels, sizes,
 * metadata and error texts that come back. The writers build camera-like files, ordinary images
 * and damaged files, mostly with one bright quarter at the stored top left, so that a wrong turn
 * can be seen after decoding. decodeSource gives the full image, and loadNegative adds an
 * interactive image, a preview and a thumbnail, so many tests put the same file through both.
 * Rendering goes through the one shared pipeline and its context. A file must be closed before it
 * is read back or decoded, and the helpers see to that.
 */
#include <gtest/gtest.h>
#include <tiffio.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/decode/sources/EmbeddedPreview.hpp"
#include "engine/decode/sources/SourceDecoding.hpp"
#include "engine/decode/sources/SourceDecodingMetadata.hpp"
#include "engine/pipeline/ImagePipeline.hpp"
#include "engine/platform/imageio/ImageWriter.hpp"
#include "engine/protocol/PipelineError.hpp"
#include "engine/protocol/PixelHelpers.hpp"

#include "tests/engine/TestData.hpp"

namespace kv {
namespace {

using Bytes = std::vector<uint8_t>;

// Owns one directory for the length of a test. It must be declared before anything that still
// reads its files, since the destructor deletes the whole tree.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/kv-decode-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer, and t holds the real name afterwards.
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    dir_ = t;
  }
  ~TempDir() {
    // The error_code form of remove_all reports failure without throwing, which matters because an
    // exception leaving a destructor ends the program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const Bytes& b) const {
    const std::string p = path(name);
    // The stream is a temporary that is destroyed at the end of this statement, so the bytes are
    // flushed and the file closed before the path is handed to a decoder.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return p;
  }

 private:
  std::string dir_;
};

// Reads up to the end-of-stream iterator made by the empty braces. A file that cannot be opened
// gives an empty vector, not an error.
Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A CFA DNG (RGGB, 12-bit white, the camera declared linear ProPhoto) whose stored top-left
// quarter is bright, so the turn it gets can be seen.
struct DngRecipe {
  // Unequal sides make a quarter turn visible in the extent. The stored size stays 96 x 64
  // whatever the orientation says, because the writer sets the tag and leaves the pixels alone.
  int width = 96, height = 64;
  int orientation = 1;
  std::string make = "Testmaker", model = "Testmaker T1";
  std::optional<std::string> lensModel;
  // Setting any one of these three optional values makes writeDng add an EXIF directory. With none
  // set the file has no such directory.
  std::optional<double> focalLength, fNumber;
};

// Returns void because ASSERT macros need it. A failed assertion leaves this function but not the
// calling test, which then goes on with an incomplete file.
void writeDng(const std::string& path, const DngRecipe& s) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_TRUE(t);
  TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(s.width));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(s.height));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 32803);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Caps a strip at 256 rows: 64 rows fit in one strip, while 1600 rows take seven, the last one
  // short.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(std::min(s.height, 256)));
  TIFFSetField(t, TIFFTAG_ORIENTATION, uint16_t(s.orientation));
  TIFFSetField(t, TIFFTAG_MAKE, s.make.c_str());
  TIFFSetField(t, TIFFTAG_MODEL, s.model.c_str());
  const uint16_t dim[2] = {2, 2};
  TIFFSetField(t, TIFFTAG_CFAREPEATPATTERNDIM, dim);
  // Indices into red, green and blue, read row by row: the first row of the cell is red, green and
  // the second is green, blue.
  const uint8_t pattern[4] = {0, 1, 1, 2};
  TIFFSetField(t, TIFFTAG_CFAPATTERN, 4, pattern);
  const uint8_t version[4] = {1, 4, 0, 0}, backward[4] = {1, 1, 0, 0};
  TIFFSetField(t, TIFFTAG_DNGVERSION, version);
  TIFFSetField(t, TIFFTAG_DNGBACKWARDVERSION, backward);
  TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, s.model.c_str());
  const float black[1] = {0};
  TIFFSetField(t, TIFFTAG_BLACKLEVEL, 1, black);
  const uint32_t white[1] = {4095};
  TIFFSetField(t, TIFFTAG_WHITELEVEL, 1, white);
  const float matrix[9] = {1.3459433f, -0.2556075f, -0.0511118f, -0.5445989f, 1.5081673f,
                           0.0205351f, 0.0f,        0.0f,        1.2118128f};
  TIFFSetField(t, TIFFTAG_COLORMATRIX1, 9, matrix);
  const float neutral[3] = {1, 1, 1};
  TIFFSetField(t, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
  TIFFSetField(t, TIFFTAG_CALIBRATIONILLUMINANT1, 21);
  const bool exif = s.lensModel || s.focalLength || s.fNumber;
  if (exif) TIFFSetField(t, TIFFTAG_EXIFIFD, uint64_t(0));  // room for the pointer, set below
  std::vector<uint16_t> row(size_t(s.width));
  for (int y = 0; y < s.height; ++y) {
    // Against a white level of 4095 these are about 0.73 and 0.07, a ratio of ten to one, well
    // clear of the three to one that brightAt asks for.
    for (int x = 0; x < s.width; ++x) row[size_t(x)] = (x < s.width / 2 && y < s.height / 2) ? 3000 : 300;
    ASSERT_EQ(TIFFWriteScanline(t, row.data(), uint32_t(y), 0), 1);
  }
  // Finishes the image directory. It has to be written before the EXIF directory is begun, since
  // the handle holds one current directory at a time.
  ASSERT_TRUE(TIFFWriteDirectory(t));
  if (exif) {
    ASSERT_EQ(TIFFCreateEXIFDirectory(t), 0);
    if (s.lensModel) TIFFSetField(t, EXIFTAG_LENSMODEL, s.lensModel->c_str());
    if (s.focalLength) TIFFSetField(t, EXIFTAG_FOCALLENGTH, *s.focalLength);
    if (s.fNumber) TIFFSetField(t, EXIFTAG_FNUMBER, *s.fNumber);
    uint64_t exifOffset = 0;
    // The offset of the EXIF directory is known only after it is written, so the first directory
    // is loaded again below, given the offset and written a second time.
    ASSERT_TRUE(TIFFWriteCustomDirectory(t, &exifOffset));
    ASSERT_TRUE(TIFFSetDirectory(t, 0));
    TIFFSetField(t, TIFFTAG_EXIFIFD, exifOffset);
    ASSERT_TRUE(TIFFWriteDirectory(t));
  }
  TIFFClose(t);
}

const ImagePipeline& pipeline() { return *ImagePipeline::shared(); }

// Mean of the working-space green over a normalised rectangle (origin top left) of an image.
double meanGreen(const img::Image& image, double x0, double y0, double x1, double y1,
                 const color::ColorSpacePtr& space = nullptr) {
  // Image coordinates run upwards while the arguments count down from the top, so y1 becomes the
  // lower edge. For a 96 x 64 image at the origin, 0.1 to 0.4 both ways gives x = 9, y = 38, 28
  // wide and 19 high.
  const img::Rect e = image.extent();
  const img::Rect r{e.x + std::floor(x0 * e.width), e.y + std::floor((1 - y1) * e.height),
                    std::floor((x1 - x0) * e.width), std::floor((y1 - y0) * e.height)};
  const auto px = renderFloatRGBA(image, space, r, *pipeline().context);
  double s = 0;
  // Pixels are four floats each, so starting at 1 and stepping by 4 visits the greens. With no
  // pixels the division would give NaN, and comparisons with that are false.
  for (size_t i = 1; i < px.size(); i += 4) s += px[i];
  return s / double(px.size() / 4);
}

// Whether the image's bright quarter (stored top left) sits in the given quarter of the picture.
bool brightAt(const img::Image& image, double qx, double qy) {
  // Samples stay a tenth of the picture away from the quarter's edges, so blending along the
  // border does not count. For the quarter at 0.5, 0 this reads x 0.6 to 0.9 and y 0.1 to 0.4, and
  // the opposite sample reads x 0.1 to 0.4 and y 0.6 to 0.9.
  const double in = meanGreen(image, qx + 0.1, qy + 0.1, qx + 0.4, qy + 0.4);
  const double opposite = meanGreen(image, 0.6 - qx, 0.6 - qy, 0.9 - qx, 0.9 - qy);
  // A flat picture fails as well, because no positive value is more than three times itself.
  return in > 3 * opposite;
}

// A turn applied twice would be caught: code 6 would bring the extent back to 96 x 64, and code 3
// would keep the extent but return the bright quarter to the top left.
TEST(SourceDecodingRaw, ADngDecodesThroughTheRawFilterUprightOnce) {
  TempDir dir;
  // Code 6 turns the stored picture a quarter clockwise, so 96 x 64 becomes 64 x 96 and the stored
  // top left lands at the top right. Code 8 sends it to the bottom left and code 3 to the bottom
  // right.
  const struct {
    int orientation;
    double w, h;
    double brightX, brightY;  // quarter holding the stored top-left corner
  } cases[] = {{1, 96, 64, 0, 0}, {6, 64, 96, 0.5, 0}, {8, 64, 96, 0, 0.5}, {3, 96, 64, 0.5, 0.5}};
  for (const auto& c : cases) {
    DngRecipe s;
    s.orientation = c.orientation;
    const std::string path = dir.path("o" + std::to_string(c.orientation) + ".dng");
    writeDng(path, s);
    const DecodedSource d = decodeSource(pipeline(), path, false);
    EXPECT_EQ(d.decodeMode, DecodeMode::appleRAW);
    EXPECT_EQ(d.source.extent(), (img::Rect{0, 0, c.w, c.h})) << c.orientation;
    EXPECT_TRUE(brightAt(d.source, c.brightX, c.brightY)) << c.orientation;
    // An upright file reports 1 here, not 0 or nothing.
    EXPECT_EQ(d.appliedOrientation, c.orientation);
    EXPECT_FALSE(d.warning);
    EXPECT_FALSE(d.isRenderedImage);
    EXPECT_EQ(d.extensionName, "dng");
    EXPECT_EQ(d.correctionSource, LensCorrectionSource::none);
    EXPECT_EQ(d.cameraModel, "Testmaker T1");
  }
}


TEST(SourceDecodingRaw, ABuiltInProfileCorrectsTheLensOnlyWhenAsked) {
  TempDir dir;
  DngRecipe s;
  // This spelling differs from the profile name expected below, and the camera maker is an
  // invented one, so the match cannot rest on equal strings or on a known camera.
  s.lensModel = "AF-S Micro Nikkor 60mm f/2.8G ED";
  s.focalLength = 60;
  s.fNumber = 8;
  const std::string path = dir.path("lens.dng");
  writeDng(path, s);
  // Reading the metadata back first shows that the EXIF directory reached the file. Without that,
  // a missing profile further on could be the writer's doing.
  const LensCaptureMetadata m = LensCaptureMetadata::read(path);
  EXPECT_EQ(m.lensModel, s.lensModel);
  EXPECT_EQ(m.focalLength, 60);
  EXPECT_EQ(m.cameraModel, "Testmaker T1");

  const DecodedSource corrected = decodeSource(pipeline(), path, true);
  EXPECT_EQ(corrected.correctionSource, LensCorrectionSource::embeddedLensfun);
  EXPECT_EQ(corrected.appliedProfileName, "Nikon AF-S Micro-Nikkor 60mm f/2.8G ED");
  // Correction works inside the frame, and the extent stays the same as without it.
  EXPECT_EQ(corrected.source.extent(), (img::Rect{0, 0, 96, 64}));
  const DecodedSource plain = decodeSource(pipeline(), path, false);
  EXPECT_EQ(plain.correctionSource, LensCorrectionSource::none);
  EXPECT_FALSE(plain.appliedProfileName);

  const LoadedNegative n = loadNegative(pipeline(), path, true, 2200);
  EXPECT_TRUE(n.lensCorrectionSupported);
  EXPECT_EQ(n.lensCorrectionSource, LensCorrectionSource::embeddedLensfun);
  EXPECT_EQ(n.lensProfileName, "Nikon AF-S Micro-Nikkor 60mm f/2.8G ED");
  // The file still has a matching profile, yet the flag is false: it tells what this load did with
  // correction switched off, not what the file could support.
  const LoadedNegative off = loadNegative(pipeline(), path, false, 2200);
  EXPECT_FALSE(off.lensCorrectionSupported);
  EXPECT_EQ(off.lensCorrectionSource, LensCorrectionSource::none);
}

TEST(SourceDecodingRaw, ASonyFileWithoutCorrectionDataOrProfileStaysUncorrected) {
  TempDir dir;
  DngRecipe s;
  const std::string dng = dir.path("plain.dng");
  writeDng(dng, s);
  // The content stays a DNG and only the extension changes, so any difference in treatment comes
  // from the name.
  const std::string arw = dir.write("plain.arw", readAll(dng));
  const DecodedSource d = decodeSource(pipeline(), arw, true);
  EXPECT_EQ(d.decodeMode, DecodeMode::appleRAW);
  EXPECT_EQ(d.correctionSource, LensCorrectionSource::none);
  EXPECT_FALSE(d.appliedProfileName);
  // A built-in profile comes before the Sony data.
  s.lensModel = "FE 90mm F2.8 Macro G OSS";
  // No aperture is set here, so the profile has to be found from the lens name and focal length
  // alone.
  s.focalLength = 90;
  const std::string lensDng = dir.path("lens.dng");
  writeDng(lensDng, s);
  const DecodedSource p = decodeSource(pipeline(), dir.write("lens.arw", readAll(lensDng)), true);
  EXPECT_EQ(p.correctionSource, LensCorrectionSource::embeddedLensfun);
  EXPECT_EQ(p.appliedProfileName, "Sony FE 90mm f/2.8 Macro G OSS");
}

TEST(SourceDecodingLoad, InteractiveLimitOfLargeRawFiles) {
  TempDir dir;
  DngRecipe s;
  s.width = 2400, s.height = 1600;
  const std::string dng = dir.path("big.dng");
  writeDng(dng, s);
  // The same bytes under a Nikon name: still decoded by the RAW filter, no 1,800 limit.
  const std::string nef = dir.write("big.nef", readAll(dng));
  // A DNG is held to 1,800 on the long side even when 2,400 is asked for, which scales 2400 x 1600
  // by 0.75 to 1800 x 1200. A lower limit of 1,200 is used as it stands. Under the other name
  // 2,400 is honoured, and 5,000 does not enlarge the image.
  const struct {
    std::string path;
    double limit;
    double wantW, wantH;
  } cases[] = {{dng, 2400, 1800, 1200}, {dng, 1200, 1200, 800}, {nef, 2400, 2400, 1600}, {nef, 5000, 2400, 1600}};
  for (const auto& c : cases) {
    const LoadedNegative n = loadNegative(pipeline(), c.path, false, c.limit);
    EXPECT_EQ(n.decodeMode, DecodeMode::appleRAW);
    // The limit touches the interactive image and the preview, while the main image keeps its full
    // size.
    EXPECT_EQ(n.image.extent(), (img::Rect{0, 0, 2400, 1600}));
    EXPECT_EQ(n.interactiveImage.extent(), (img::Rect{0, 0, c.wantW, c.wantH})) << c.path << " " << c.limit;
    EXPECT_EQ(n.preview.width, int(c.wantW));
    EXPECT_EQ(n.preview.height, int(c.wantH));
    EXPECT_EQ(n.preview.format, img::PixelFormat::RGBA8);
    // Colour spaces are compared by key, so two separate objects describing the same space count
    // as equal.
    EXPECT_EQ(n.preview.colorSpace->key(), pipeline().displayColorSpace->key());
    // The thumbnail's long side is 240 in each of these cases, whatever the interactive limit.
    EXPECT_EQ(std::max(n.thumbnail.width, n.thumbnail.height), 240);
  }
}

// A flat bitmap whose top-left quarter is bright (rows top first).
img::Bitmap quarterBitmap(int w, int h, img::PixelFormat f, color::ColorSpacePtr space) {
  auto b = img::Bitmap::allocate(w, h, f, std::move(space));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Halves are integer divisions, so with an odd side the bright part is the smaller one: a
      // width of 5 has bright columns 0 and 1.
      const bool bright = x < w / 2 && y < h / 2;
      // Any format other than RGBA16 is filled as four 8-bit channels, so callers must pass RGBA8
      // or RGBA16. A one-channel bitmap would be written past the end of its rows.
      if (f == img::PixelFormat::RGBA16) {
        uint16_t* p = b->rowAs<uint16_t>(y) + 4 * x;
        p[0] = p[1] = p[2] = bright ? 60000 : 3000, p[3] = 65535;
      } else {
        uint8_t* p = b->row(y) + 4 * x;
        p[0] = p[1] = p[2] = bright ? 240 : 20, p[3] = 255;
      }
    }
  return *b;
}

// The orientation is written as a tag and the pixels stay as given. With 0 no TIFF properties are
// passed at all, which stands for a file that does not state an orientation.
void writeStandard(const std::string& path, const img::Bitmap& b, imageio::ImageType type, int orientation = 0) {
  imageio::WriteProperties props;
  if (orientation) {
    props.tiff = imageio::TiffProperties{};
    props.tiff->orientation = orientation;
  }
  ASSERT_TRUE(imageio::writeImage(path, b, type, props));
}

TEST(SourceDecodingStandard, OrientedFilesComeOutUprightInEveryImage) {
  TempDir dir;
  // Sizes and bright quarters are those after the turn of a stored 60 x 40 picture. The last case
  // has an upper-case extension and no orientation, and must behave like the upright one.
  const struct {
    const char* name;
    imageio::ImageType type;
    int orientation;
    double w, h, qx, qy;
  } cases[] = {
      {"a.jpg", imageio::ImageType::jpeg, 6, 40, 60, 0.5, 0},
      {"b.jpeg", imageio::ImageType::jpeg, 1, 60, 40, 0, 0},
      {"c.tif", imageio::ImageType::tiff, 8, 40, 60, 0, 0.5},
      {"d.png", imageio::ImageType::png, 3, 60, 40, 0.5, 0.5},
      {"e.JPG", imageio::ImageType::jpeg, 0, 60, 40, 0, 0},
  };
  for (const auto& c : cases) {
    const std::string path = dir.path(c.name);
    writeStandard(path, quarterBitmap(60, 40, img::PixelFormat::RGBA8, color::srgb()), c.type, c.orientation);
    // A limit of 30 is half the long side of 60, so the interactive sizes below are exact halves.
    // Correction is asked for, yet a standard image must come back without it.
    const LoadedNegative n = loadNegative(pipeline(), path, true, 30);
    EXPECT_EQ(n.decodeMode, DecodeMode::standardImage) << c.name;
    EXPECT_EQ(n.image.extent(), (img::Rect{0, 0, c.w, c.h})) << c.name;
    EXPECT_EQ(n.interactiveImage.extent(), (img::Rect{0, 0, c.w / 2, c.h / 2})) << c.name;
    EXPECT_TRUE(brightAt(n.image, c.qx, c.qy)) << c.name;
    EXPECT_TRUE(brightAt(n.interactiveImage, c.qx, c.qy)) << c.name;
    // A file that states no orientation is reported as 1, the same as one that says it is upright.
    EXPECT_EQ(n.appliedOrientation, c.orientation ? c.orientation : 1) << c.name;
    EXPECT_EQ(n.lensCorrectionSource, LensCorrectionSource::none);
    EXPECT_FALSE(n.warning);
    EXPECT_EQ(decodeSource(pipeline(), path, false).isRenderedImage, true);
  }
}

TEST(SourceDecodingStandard, EmbeddedProfilesGiveTheColourTheirPixelsMean) {
  TempDir dir;
  auto b = img::Bitmap::allocate(8, 8, img::PixelFormat::RGBA8, color::adobeRGB1998());
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      uint8_t* p = b->row(y) + 4 * x;
      p[0] = 40, p[1] = 200, p[2] = 90, p[3] = 255;
    }
  const std::string tagged = dir.path("tagged.png"), plain = dir.path("plain.tif");
  writeStandard(tagged, *b, imageio::ImageType::png);
  // Only the label on the bitmap changes and the pixel numbers stay, so both files hold 40, 200,
  // 90 but in different colour spaces.
  b->colorSpace = color::srgb();
  writeStandard(plain, *b, imageio::ImageType::tiff);
  for (const auto& [path, space] : {std::pair{tagged, color::adobeRGB1998()}, std::pair{plain, color::srgb()}}) {
    const DecodedSource d = decodeSource(pipeline(), path, false);
    // Rendering into the file's own space undoes the conversion made on decoding, so the stored
    // numbers must return to within one step of 255. If the profile were ignored, the wide-gamut
    // file would come back with other numbers.
    const auto px = renderFloatRGBA(d.source, space, {0, 0, 8, 8}, *pipeline().context);
    ASSERT_EQ(px.size(), 256u);
    EXPECT_NEAR(px[0] * 255, 40, 1) << path;
    EXPECT_NEAR(px[1] * 255, 200, 1) << path;
    EXPECT_NEAR(px[2] * 255, 90, 1) << path;
  }
  // The same numbers mean a different colour in the two files.
  const auto a = renderFloatRGBA(decodeSource(pipeline(), tagged, false).source, nullptr, {0, 0, 1, 1}, *pipeline().context);
  const auto s = renderFloatRGBA(decodeSource(pipeline(), plain, false).source, nullptr, {0, 0, 1, 1}, *pipeline().context);
  EXPECT_GT(std::abs(a[1] - s[1]) + std::abs(a[0] - s[0]), 0.02);
}

TEST(SourceDecodingStandard, GreyFilesDecodeToNeutralColour) {
  TempDir dir;
  for (const auto& [name, type] : {std::pair{"grey.png", imageio::ImageType::png}, std::pair{"grey.tif", imageio::ImageType::tiff},
                                   std::pair{"grey.jpg", imageio::ImageType::jpeg}}) {
    // One byte per pixel, so the decoder must expand a single channel into colour.
    auto b = img::Bitmap::allocate(300, 200, img::PixelFormat::R8, color::genericGray22());
    for (int y = 0; y < 200; ++y) std::fill(b->row(y), b->row(y) + 300, uint8_t(150));
    const std::string path = dir.path(name);
    writeStandard(path, *b, type);
    const LoadedNegative n = loadNegative(pipeline(), path, false, 100);
    EXPECT_EQ(n.image.extent(), (img::Rect{0, 0, 300, 200})) << name;
    // The scale is one third, which makes the height 66.7, and that becomes 67 whole rows.
    EXPECT_EQ(n.interactiveImage.extent(), (img::Rect{0, 0, 100, 67})) << name;
    // Rendering into the same grey space lets the result be compared directly with the stored 150.
    // The tolerance of two steps leaves room for JPEG loss.
    const auto px = renderFloatRGBA(n.interactiveImage, color::genericGray22(), {10, 10, 1, 1}, *pipeline().context);
    ASSERT_EQ(px.size(), 4u);
    EXPECT_NEAR(px[0] * 255, 150, 2) << name;
  }
}

// Writes a flat RGB picture of 0.25 in 32-bit floats with no colour profile. It is the case that
// must be refused by the reduced path and still load by the ordinary one.
void writeFloatTiff(const std::string& path, int w, int h) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_TRUE(t);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(w));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(h));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
  std::vector<float> row(size_t(w) * 3, 0.25f);
  for (int y = 0; y < h; ++y) ASSERT_EQ(TIFFWriteScanline(t, row.data(), uint32_t(y), 0), 1);
  TIFFClose(t);
}

TEST(SourceDecodingStandard, IntegerFilesLargerThanTheLimitTakeTheReducedPath) {
  TempDir dir;
  const std::string sixteen = dir.path("scan16.tif"), turned = dir.path("turned.jpg"), floats = dir.path("float.tif");
  writeStandard(sixteen, quarterBitmap(1600, 1200, img::PixelFormat::RGBA16, color::adobeRGB1998()),
                imageio::ImageType::tiff);
  writeStandard(turned, quarterBitmap(1600, 1200, img::PixelFormat::RGBA8, color::srgb()), imageio::ImageType::jpeg, 6);
  writeFloatTiff(floats, 1600, 1200);

  // fastStandardImage returns nothing when the reduced path does not apply, so these calls show
  // directly which files and limits take it. loadNegative would hide the choice, since both roads
  // end at the same size.
  const auto reduced = fastStandardImage(sixteen, 400);
  ASSERT_TRUE(reduced);
  EXPECT_EQ(reduced->extent(), (img::Rect{0, 0, 400, 300}));
  const auto reducedTurned = fastStandardImage(turned, 400);
  ASSERT_TRUE(reducedTurned);
  // The stored 1600 x 1200 shrinks to 400 x 300 and the orientation then makes it 300 x 400. The
  // limit applies to the long side, so it holds before and after the turn.
  EXPECT_EQ(reducedTurned->extent(), (img::Rect{0, 0, 300, 400}));
  EXPECT_TRUE(brightAt(*reducedTurned, 0.5, 0));
  EXPECT_FALSE(fastStandardImage(floats, 400));       // floating point: never
  EXPECT_FALSE(fastStandardImage(sixteen, 1600));     // not larger than the limit
  EXPECT_FALSE(fastStandardImage(sixteen, 0.5));      // limit below 1
  EXPECT_FALSE(fastStandardImage(sixteen, INFINITY));

  const LoadedNegative n = loadNegative(pipeline(), sixteen, false, 400);
  EXPECT_EQ(n.image.extent(), (img::Rect{0, 0, 1600, 1200}));
  EXPECT_EQ(n.interactiveImage.extent(), (img::Rect{0, 0, 400, 300}));
  EXPECT_TRUE(brightAt(n.interactiveImage, 0, 0));
  // The reduced path refuses this file, so the size here comes from decoding the whole picture and
  // scaling it, and must match what the reduced path gives for the integer file.
  const LoadedNegative f = loadNegative(pipeline(), floats, false, 400);
  EXPECT_EQ(f.interactiveImage.extent(), (img::Rect{0, 0, 400, 300}));
  EXPECT_NEAR(meanGreen(f.interactiveImage, 0, 0, 1, 1, color::srgb()), 0.25, 0.01);  // untagged: sRGB
  // A limit above the size keeps the size; no enlargement.
  const LoadedNegative whole = loadNegative(pipeline(), turned, false, 5000);
  EXPECT_EQ(whole.interactiveImage.extent(), (img::Rect{0, 0, 1200, 1600}));
}

TEST(SourceDecodingStandard, AnUnknownExtensionTriesTheRawFilterThenTheReader) {
  TempDir dir;
  const std::string path = dir.path("photo.heic");
  // The bytes are a JPEG under another format's extension. The name chooses the order of attempts,
  // while the content decides which of them succeeds.
  writeStandard(path, quarterBitmap(20, 10, img::PixelFormat::RGBA8, color::srgb()), imageio::ImageType::jpeg);
  const DecodedSource d = decodeSource(pipeline(), path, true);
  EXPECT_EQ(d.decodeMode, DecodeMode::standardImage);
  // The mode is standardImage, yet this flag is false, whereas it is true for the jpg, tif and png
  // names tested above. Code that reads it must not assume that it follows from the mode.
  EXPECT_FALSE(d.isRenderedImage);
  EXPECT_FALSE(d.warning);
  EXPECT_EQ(d.extensionName, "heic");
  EXPECT_EQ(d.source.extent(), (img::Rect{0, 0, 20, 10}));
}

// A TIFF-structured RAW file the RAW filter cannot decode: a small RGB first directory with the
// camera's names and orientation, and a larger JPEG preview further on in the file.
void writePreviewOnlyRaw(const std::string& path, int orientation, const Bytes& preview) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_TRUE(t);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 16u);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 12u);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ORIENTATION, uint16_t(orientation));
  TIFFSetField(t, TIFFTAG_MAKE, "Testmaker");
  TIFFSetField(t, TIFFTAG_MODEL, "Testmaker Z9");
  std::vector<uint8_t> row(16 * 3, 128);
  for (uint32_t y = 0; y < 12; ++y) ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
  // Closing writes the pending directory, so it has to come before the file is read back.
  TIFFClose(t);
  Bytes bytes = readAll(path);
  // The JPEG is added behind the finished TIFF and no tag points at it, so following directories
  // cannot find it and a search through the bytes has to.
  bytes.insert(bytes.end(), preview.begin(), preview.end());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// EXPECT is used because ASSERT cannot stand in a function that returns a value. A failed encode
// is reported and gives empty bytes, and the test carries on with those.
Bytes jpegBytes(const img::Bitmap& b, int orientation = 0) {
  imageio::WriteProperties props;
  if (orientation) {
    props.tiff = imageio::TiffProperties{};
    props.tiff->orientation = orientation;
  }
  auto out = imageio::encodeImage(b, imageio::ImageType::jpeg, props);
  EXPECT_TRUE(out);
  return out ? *out : Bytes{};
}

// Follows the name of the file family, so it begins with a space. The tests compare the whole
// sentence, and a change of wording in the decoder has to be made here too.
const std::string kWarningTail =
    " 的 RAW 像素无法由当前系统完整解码，现使用文件内嵌的最高分辨率预览。可以继续处理，但它不是线性 RAW，也无法使用 RAW "
    "镜头校正。建议安装最新 macOS RAW 相机支持，或先用相机厂商软件导出为 16 位 TIFF。";

TEST(SourceDecodingEmbedded, ARawFileTheFilterCannotReadFallsBackToItsLargestPreview) {
  TempDir dir;
  const Bytes preview = jpegBytes(quarterBitmap(120, 80, img::PixelFormat::RGBA8, color::srgb()));
  // The family in the warning comes from the extension, and the mixed case of the second name
  // shows that letter case does not matter.
  const struct {
    const char* name;
    const char* family;
  } cases[] = {{"a.nef", "NEF / NRW"}, {"b.ARW", "Sony ARW"}, {"c.cr2", "Canon CR2 / CR3"},
               {"d.3fr", "Hasselblad 3FR"}, {"e.fff", "Hasselblad FlexColor FFF / 3F"}, {"f.dng", "DNG"}};
  for (const auto& c : cases) {
    const std::string path = dir.path(c.name);
    // The code 6 goes into the TIFF part, while the preview carries no orientation of its own. Any
    // turn seen below therefore comes from the enclosing file.
    writePreviewOnlyRaw(path, 6, preview);
    const LoadedNegative n = loadNegative(pipeline(), path, true, 2200);
    EXPECT_EQ(n.decodeMode, DecodeMode::embeddedPreview) << c.name;
    EXPECT_EQ(n.warning, std::string("此 ") + c.family + kWarningTail) << c.name;
    EXPECT_EQ(n.lensCorrectionSource, LensCorrectionSource::none);
    EXPECT_FALSE(n.lensProfileName);
    EXPECT_EQ(n.cameraModel, "Testmaker Z9");
    // The file's orientation turns the preview.
    EXPECT_EQ(n.image.extent(), (img::Rect{0, 0, 80, 120})) << c.name;
    EXPECT_TRUE(brightAt(n.image, 0.5, 0)) << c.name;
    EXPECT_EQ(n.appliedOrientation, 6);
  }
}

TEST(SourceDecodingEmbedded, RafFilesUseTheirHeaderPreviewElseFail) {
  TempDir dir;
  // Here the turn is stored in the preview itself: 60 x 40 with code 8 comes out as 40 x 60, with
  // the bright quarter at the bottom left.
  const Bytes preview = jpegBytes(quarterBitmap(60, 40, img::PixelFormat::RGBA8, color::srgb()), 8);
  Bytes raf(200, 0);
  const char magic[] = "FUJIFILMCCD-RAW ";
  // Copies 16 characters and leaves out the terminating zero of the array, so byte 16 keeps its
  // own value.
  std::copy(magic, magic + 16, raf.begin());
  // The offset at 84 is big-endian, so its low byte is at 87. It says 200 because the header block
  // is 200 bytes long and the preview is appended right behind it.
  raf[84 + 3] = 200;
  // The length follows at 88 with the high byte first. It must equal the real size, since the
  // preview is the last thing in the file.
  raf[88 + 0] = uint8_t(preview.size() >> 24), raf[89] = uint8_t(preview.size() >> 16);
  raf[90] = uint8_t(preview.size() >> 8), raf[91] = uint8_t(preview.size());
  raf.insert(raf.end(), preview.begin(), preview.end());
  const DecodedSource d = decodeSource(pipeline(), dir.write("x.RAF", raf), false);
  EXPECT_EQ(d.decodeMode, DecodeMode::embeddedPreview);
  EXPECT_EQ(*d.warning, "此 FUJIFILM RAF" + kWarningTail);
  EXPECT_EQ(d.source.extent(), (img::Rect{0, 0, 40, 60}));
  EXPECT_TRUE(brightAt(d.source, 0, 0.5));
  EXPECT_EQ(d.appliedOrientation, 8);
  EXPECT_FALSE(d.isRenderedImage);

  raf[0] = 'X';  // no header, no JPEG outside it: the standard reader is not tried
  // The preview began at 200, so cutting at 150 removes all of it and leaves nothing for a search
  // to find.
  raf.resize(150);
  try {
    decodeSource(pipeline(), dir.write("y.raf", raf), false);
    // Reached only if nothing was thrown. Without this line a successful decode would let the test
    // pass.
    ADD_FAILURE() << "decoded";
  } catch (const PipelineError& e) {
    EXPECT_EQ(e.kind(), PipelineError::Case::unsupportedFujifilmRAF);
    EXPECT_EQ(e.userText(), PipelineError::unsupportedFujifilmRAF(std::nullopt).userText());
  }
}

TEST(SourceDecodingErrors, DamagedAndMissingFilesGiveTheirTexts) {
  TempDir dir;
  Bytes noise(4096);
  // A fixed formula gives the same noise on each run, so a failure can be repeated. For i = 1 the
  // product 2654435761 shifted by 13 is 324027, whose low byte is 187.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t((i * 2654435761u) >> 13);
  const Bytes jpeg = jpegBytes(quarterBitmap(64, 64, img::PixelFormat::RGBA8, color::srgb()));
  DngRecipe s;
  const std::string dngPath = dir.path("whole.dng");
  writeDng(dngPath, s);
  const Bytes dng = readAll(dngPath);
  // Files ending in .nef and .raf have error kinds and texts of their own, while the rest share
  // the general error that names the file. The truncated entries start with a valid signature, so
  // they get further into a decoder than noise does.
  const struct {
    const char* name;
    Bytes bytes;
    PipelineError::Case want;
    std::string text;
  } cases[] = {
      {"noise.jpg", noise, PipelineError::Case::cannotOpen, "无法打开图像：noise.jpg"},
      {"head.jpg", Bytes(jpeg.begin(), jpeg.begin() + 120), PipelineError::Case::cannotOpen, "无法打开图像：head.jpg"},
      {"empty.png", {}, PipelineError::Case::cannotOpen, "无法打开图像：empty.png"},
      {"noise.nef", noise, PipelineError::Case::unsupportedNikonNEF,
       PipelineError::unsupportedNikonNEF(std::nullopt).userText()},
      {"noise.cr2", noise, PipelineError::Case::cannotOpen, "无法打开图像：noise.cr2"},
      {"noise.heic", noise, PipelineError::Case::cannotOpen, "无法打开图像：noise.heic"},
      {"noise.raf", noise, PipelineError::Case::unsupportedFujifilmRAF,
       PipelineError::unsupportedFujifilmRAF(std::nullopt).userText()},
      {"header.dng", Bytes(dng.begin(), dng.begin() + 300), PipelineError::Case::cannotOpen, "无法打开图像：header.dng"},
  };
  for (const auto& c : cases) {
    try {
      decodeSource(pipeline(), dir.write(c.name, c.bytes), false);
      ADD_FAILURE() << c.name << " decoded";
    } catch (const PipelineError& e) {
      // Kind and text are checked separately because callers can branch on the kind while the user
      // sees the text.
      EXPECT_EQ(e.kind(), c.want) << c.name;
      EXPECT_EQ(e.userText(), c.text) << c.name;
    }
  }
  try {
    loadNegative(pipeline(), dir.path("missing.dng"), false, 2200);
    ADD_FAILURE() << "decoded a missing file";
  } catch (const PipelineError& e) {
    // The message carries the file name without its directory, so the temporary path does not
    // appear in it.
    EXPECT_EQ(e.userText(), "无法打开图像：missing.dng");
  }
  // A DNG cut inside its pixels decodes or fails with a text; it never crashes.
  const std::string cut = dir.write("cut.dng", Bytes(dng.begin(), dng.begin() + dng.size() * 2 / 3));
  // No failure is added after the call, because success is allowed here. An exception of another
  // type would not be caught and would fail the test.
  try {
    decodeSource(pipeline(), cut, false);
  } catch (const PipelineError& e) {
    EXPECT_EQ(e.kind(), PipelineError::Case::cannotOpen);
  }
  // A limit that is not above 0 cannot be rendered.
  EXPECT_THROW(loadNegative(pipeline(), dngPath, false, 0), PipelineError);
}

TEST(SourceDecodingEmbedded, TheReaderWinsOverAnEqualScannedJpeg) {
  TempDir dir;
  // Two directories: a tiny one and a 40 x 30 image; then JPEGs of 40 x 30 (equal) or 48 x 30.
  const auto write = [&](const std::string& name, int jpegWidth) {
    const std::string path = dir.path(name);
    TIFF* t = TIFFOpen(path.c_str(), "w");
    // The first pass writes 4 x 3 and the second 40 x 30. The larger picture is deliberately not
    // the first, so a reader that looked at one directory would miss it.
    for (int d = 0; d < 2; ++d) {
      const uint32_t w = d ? 40 : 4, h = d ? 30 : 3;
      TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
      TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
      TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
      // The value 10 marks the reader's picture. The JPEG's first pixel is about 240, so a single
      // byte tells which of the two was returned.
      std::vector<uint8_t> row(w * 3, 10);
      for (uint32_t y = 0; y < h; ++y) TIFFWriteScanline(t, row.data(), y, 0);
      TIFFWriteDirectory(t);
    }
    TIFFClose(t);
    Bytes bytes = readAll(path);
    const Bytes j = jpegBytes(quarterBitmap(jpegWidth, 30, img::PixelFormat::RGBA8, color::srgb()));
    bytes.insert(bytes.end(), j.begin(), j.end());
    return dir.write(name, bytes);
  };
  // Both candidates cover 1,200 pixels, so the tie rule decides. At a width of 48 the JPEG covers
  // 1,440 and wins on area.
  const auto equal = largestEmbeddedPreviewBitmap(write("equal.nef", 40));
  ASSERT_TRUE(equal);
  EXPECT_EQ(equal->width, 40);
  EXPECT_EQ(equal->row(0)[0], 10);  // the reader's second image, not the JPEG's bright corner
  const auto wider = largestEmbeddedPreviewBitmap(write("wider.nef", 48));
  ASSERT_TRUE(wider);
  EXPECT_EQ(wider->width, 48);
}

TEST(SourceDecodingFiles, RealScansDecode) {
  const std::string street = kvtest::testDataPath("negative-scan-street.jpg");
  const std::string chart = kvtest::testDataPath("colorchart-canon550d.dng");
  ASSERT_TRUE(kvtest::testDataExists(street));
  ASSERT_TRUE(kvtest::testDataExists(chart));
  const LoadedNegative jpg = loadNegative(pipeline(), street, false, 2200);
  EXPECT_EQ(jpg.decodeMode, DecodeMode::standardImage);
  const img::Rect je = jpg.image.extent(), ie = jpg.interactiveImage.extent();
  EXPECT_LE(std::max(ie.width, ie.height), 2200);
  // The long side is the limit or the picture's own size, whichever is smaller, so the check holds
  // whatever the size of the scan.
  EXPECT_EQ(std::max(ie.width, ie.height), std::min(2200.0, std::max(je.width, je.height)));
  // A low bar that rules out a black or empty render of the middle without fixing the exact
  // colours.
  EXPECT_GT(meanGreen(jpg.interactiveImage, 0.2, 0.2, 0.8, 0.8), 0.001);

  const LoadedNegative dng = loadNegative(pipeline(), chart, true, 1200);
  EXPECT_EQ(dng.decodeMode, DecodeMode::appleRAW);
  EXPECT_TRUE(dng.cameraModel);
  const img::Rect de = dng.image.extent(), di = dng.interactiveImage.extent();
  // Makes sure that the limit really reduces this file. Otherwise the next check could pass with
  // no scaling done.
  EXPECT_GT(std::max(de.width, de.height), 1200);
  EXPECT_EQ(std::max(di.width, di.height), 1200);
  // Whole-pixel rounding changes the ratio of the sides slightly, so it is compared with a
  // tolerance.
  EXPECT_NEAR(di.width / di.height, de.width / de.height, 0.01);
  EXPECT_GT(meanGreen(dng.interactiveImage, 0.2, 0.2, 0.8, 0.8), 0.001);
}

TEST(SourceDecodingLoad, InteractiveImagesAreRenderedAtTheOriginAndNeverEnlarged) {
  // The crop begins at a fraction in x and below zero in y, so a renderer that assumed an origin
  // of 0, 0 or whole coordinates would give a wrong size.
  const img::Image shifted =
      img::Image::constant(0.5f, 0.25f, 0.125f, 1).cropped({10.5, -3, 300, 200});
  const auto a = makeInteractiveImage(pipeline(), shifted, 150);
  ASSERT_TRUE(a);
  // Scaled to 5.25..155.25 x -1.5..98.5: the enclosing whole pixels, moved to the origin.
  EXPECT_EQ(a->extent(), (img::Rect{0, 0, 151, 101}));
  // A huge limit stands for no reduction. The extent 10.5 to 310.5 widens to 10 to 311, hence the
  // 301 below.
  const auto b = makeInteractiveImage(pipeline(), shifted, std::numeric_limits<double>::max());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->extent().width, 301);  // the whole pixels enclosing the extent
  EXPECT_FALSE(makeInteractiveImage(pipeline(), shifted, 0));
  EXPECT_FALSE(makeInteractiveImage(pipeline(), shifted, NAN));
  // The constant image has no crop here, so there is no bounded area to scale.
  EXPECT_FALSE(makeInteractiveImage(pipeline(), img::Image::constant(1, 1, 1, 1), 100));
  const auto p = makePreviewImage(pipeline(), shifted, 30, false);
  ASSERT_TRUE(p);
  // The scale is 0.1, so x runs from 1.05 to 31.05 and widens to 1 to 32, and y runs from -0.3 to
  // 19.7 and widens to -1 to 20. That makes 31 x 21.
  EXPECT_EQ(p->width, 31);
  EXPECT_EQ(p->height, 21);
  // With the last argument true the limit of 30 is not applied and the preview keeps the 151
  // pixels of its input.
  const auto full = makePreviewImage(pipeline(), *a, 30, true);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->width, 151);
  EXPECT_EQ(full->format, img::PixelFormat::RGBA8);
  // The partly covered last row and column of a fractional size are opaque like the rest.
  for (const img::Bitmap* bm : {&*p, &*full})
    for (int y = 0; y < bm->height; ++y)
      for (int x = 0; x < bm->width; ++x) ASSERT_EQ(bm->row(y)[4 * x + 3], 255) << x << "," << y;
}


TEST(SourceDecodingLoad, TheFullImageOfAReducedLoadIsDecodedOnDemandAndFailsLikeTheDecode) {
  TempDir dir;
  const std::string path = dir.path("scan.jpg");
  writeStandard(path, quarterBitmap(640, 480, img::PixelFormat::RGBA8, color::srgb()), imageio::ImageType::jpeg, 6);
  // A limit of 100 is well below the long side of 640, so this load takes the reduced path and
  // n.image has to produce the full picture when it is rendered below.
  const LoadedNegative n = loadNegative(pipeline(), path, false, 100);
  const DecodedSource d = decodeSource(pipeline(), path, false);
  ASSERT_EQ(n.image.extent(), d.source.extent());
  const img::Rect e = d.source.extent();
  const auto a = renderFloatRGBA(n.image, nullptr, e, *pipeline().context);
  const auto b = renderFloatRGBA(d.source, nullptr, e, *pipeline().context);
  ASSERT_EQ(a.size(), b.size());
  // Equality is exact, because both images should hold the same decoded pixels. The step of 997 is
  // odd, so the samples pass through all four channels, and about 1,230 of the 1,228,800 values
  // are compared.
  for (size_t i = 0; i < a.size(); i += 997) ASSERT_EQ(a[i], b[i]) << i;

  // Pixel data cut short behind a whole header: whichever road is taken, the same answer.
  const Bytes whole = readAll(path);
  const std::string cut = dir.write("cut.jpg", Bytes(whole.begin(), whole.begin() + whole.size() / 2));
  std::string eager, small, large;
  // Turns an outcome into text, either "ok" or the error the user would see, so that different
  // roads can be compared as strings. Exceptions of other types pass through and fail the test.
  const auto attempt = [&](const std::function<void()>& f) -> std::string {
    try {
      f();
      return "ok";
    } catch (const PipelineError& e) {
      return e.userText();
    }
  };
  eager = attempt([&] { decodeSource(pipeline(), cut, false); });
  // The limit of 100 leads to the reduced path and 5000, above the picture's size, to the full
  // one. A failure must not depend on which limit the caller happened to choose.
  small = attempt([&] { loadNegative(pipeline(), cut, false, 100); });
  large = attempt([&] { loadNegative(pipeline(), cut, false, 5000); });
  EXPECT_EQ(small, eager);
  EXPECT_EQ(large, eager);
  // A JPEG reader may fill in missing pixels or refuse the file, so both answers are accepted, but
  // no other error text is.
  EXPECT_TRUE(eager == "ok" || eager == "无法打开图像：cut.jpg") << eager;
}

}  // namespace
}  // namespace kv
