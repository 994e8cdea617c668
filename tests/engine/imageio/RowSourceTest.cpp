/*
 * Checks that writing an image from a RowSource, whose fill callback supplies rows a band at a
 * time, gives the same bytes as writing the whole bitmap, and that a refused band makes the write
 * fail with nothing to read at the path. rowsOf wraps a generated gradient as such a source, and
 * the tests pass it to writeImage and read the results back from a temporary folder. The source
 * only borrows the bitmap and the counter, so both must outlive the write.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "engine/platform/color/ColorSpace.hpp"
#include "engine/platform/imageio/ImageWriter.hpp"
#include "tests/engine/imageio/TestSupport.hpp"

namespace kv::imageio {
namespace {

// The bitmap's rows handed out a band at a time, counting the bands asked for.
RowSource rowsOf(const img::Bitmap& b, std::atomic<int>& bands) {
  RowSource s;
  s.width = b.width;
  s.height = b.height;
  s.format = b.format;
  s.colorSpace = b.colorSpace;
  s.fill = [&b, &bands](int first, img::Bitmap& band) {
    // A band must have the full width and the same format and end inside the picture, or the copy
    // below would read or write out of bounds. Returning false tells the writer that the rows
    // could not be made.
    if (band.width != b.width || band.format != b.format || first + band.height > b.height) return false;
    for (int y = 0; y < band.height; ++y)
      std::memcpy(band.row(y), b.row(first + y), size_t(b.width) * img::bytesPerPixel(b.format));
    // Reached only after a full copy, so refused bands are not counted.
    ++bands;
    return true;
  };
  return s;
}

TEST(RowSource, FilesWrittenFromBandsAreTheFilesOfTheWholeBitmap) {
  // Strip-coded JPEGs (4:2:0 and full chroma, heights ending in a partial MCU row), one small enough
  // to be coded whole, TIFFs opaque and with alpha (written again from the whole picture), and PNG.
  struct Case {
    const char* name;
    int w, h;
    ImageType type;
    double quality;
    // inBands says whether more than one fill is expected; otherwise the picture must be asked for
    // in exactly one.
    bool transparent, inBands;
  };
  const Case cases[] = {{"jpeg 4:2:0", 1501, 899, ImageType::jpeg, 0.8, false, true},
                        {"jpeg 4:4:4", 1280, 1003, ImageType::jpeg, 0.95, false, true},
                        {"jpeg small", 300, 201, ImageType::jpeg, 0.9, false, false},
                        {"tiff", 1299, 901, ImageType::tiff, 1.0, false, true},
                        {"tiff alpha", 701, 503, ImageType::tiff, 1.0, true, true},
                        {"png", 400, 301, ImageType::png, 1.0, false, false}};
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const img::Bitmap b = test::gradient(c.w, c.h, img::PixelFormat::RGBA16, color::displayP3(), c.transparent);
    WriteProperties props;
    props.quality = c.quality;
    props.dpiWidth = props.dpiHeight = 300.0;
    ASSERT_TRUE(writeImage(dir.file("whole"), b, c.type, props));
    std::atomic<int> bands{0};
    ASSERT_TRUE(writeImage(dir.file("bands"), rowsOf(b, bands), c.type, props));
    EXPECT_EQ(test::readBytes(dir.file("bands")), test::readBytes(dir.file("whole")));
    if (c.inBands) EXPECT_GT(bands.load(), 1) << "made a band at a time";
    else EXPECT_EQ(bands.load(), 1);
  }
}

TEST(RowSource, RowsThatCannotBeMadeLeaveNoFile) {
  const img::Bitmap b = test::gradient(1400, 900, img::PixelFormat::RGBA16, color::srgb());
  test::TempDir dir;
  for (ImageType type : {ImageType::jpeg, ImageType::tiff}) {
    std::atomic<int> bands{0};
    RowSource s = rowsOf(b, bands);
    const auto fill = s.fill;
    // Refuses a band that reaches past row 600 of 900: rows 512 to 639 would end at 640 and fail.
    // The original fill is captured by copy because s.fill itself is being replaced.
    s.fill = [fill](int first, img::Bitmap& band) { return first + band.height <= 600 && fill(first, band); };
    const std::string path = dir.file(type == ImageType::jpeg ? "x.jpg" : "x.tif");
    EXPECT_FALSE(writeImage(path, s, type));
    // readBytes gives an empty vector for a file that cannot be opened.
    EXPECT_TRUE(test::readBytes(path).empty());
  }
}

}  // namespace
}  // namespace kv::imageio
