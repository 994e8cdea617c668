// Camera facts of RAW files whose pixels the image reader does not decode: a TIFF-structured file
// whose first directory libtiff refuses, and an ISO base media (CR3-structured) file. Both are
// built here byte by byte, with the tags a camera writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/platform/color/ColorSpace.hpp"
#include "engine/platform/imageio/ImageReader.hpp"
#include "tests/engine/imageio/TestSupport.hpp"

namespace kv::imageio {
namespace {

using Bytes = std::string;

void put16(Bytes& b, uint16_t v) { b += char(v & 255), b += char(v >> 8); }
void put32(Bytes& b, uint32_t v) { for (int i = 0; i < 4; ++i) b += char((v >> (8 * i)) & 255); }
void put32be(Bytes& b, uint32_t v) { for (int i = 3; i >= 0; --i) b += char((v >> (8 * i)) & 255); }

// A little-endian TIFF structure of one directory of text entries and an optional orientation:
// no image tags, which libtiff refuses and exiv2 reads.
Bytes directory(const std::vector<std::pair<uint16_t, std::string>>& texts, std::optional<uint16_t> orientation) {
  const uint16_t count = uint16_t(texts.size() + (orientation ? 1 : 0));
  Bytes b = "II*";
  b += '\0';
  put32(b, 8);
  put16(b, count);
  uint32_t data = 8 + 2 + 12 * uint32_t(count) + 4;
  Bytes values;
  for (const auto& [tag, text] : texts) {  // in tag order, as the format asks
    put16(b, tag), put16(b, 2), put32(b, uint32_t(text.size() + 1)), put32(b, data + uint32_t(values.size()));
    values += text + '\0';
  }
  if (orientation) put16(b, 0x0112), put16(b, 3), put32(b, 1), put16(b, *orientation), put16(b, 0);
  put32(b, 0);
  return b + values;
}

Bytes cameraDirectory(const std::string& make, const std::string& model, uint16_t orientation) {
  return directory({{0x010f, make}, {0x0110, model}}, orientation);
}

Bytes box(const char* type, const Bytes& payload) {
  Bytes b;
  put32be(b, uint32_t(8 + payload.size()));
  return b + type + payload;
}

Bytes cr3(const Bytes& camera, const Bytes& exif) {
  Bytes ftyp = "crx ";
  put32be(ftyp, 1);
  ftyp += "crx isom";
  const unsigned char uuid[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                  0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
  // Canon's metadata box: the camera directory in CMT1, the EXIF directory in CMT2.
  const Bytes canon = Bytes(reinterpret_cast<const char*>(uuid), 16) + box("CMT1", camera) + box("CMT2", exif);
  return box("ftyp", ftyp) + box("moov", box("uuid", canon));
}

TEST(RawMetadata, CameraFactsWithoutDecodablePixels) {
  test::TempDir dir;
  const Bytes camera = cameraDirectory("Canon", "Canon EOS R5", 6);
  const Bytes exif = directory({{0xa434, "RF24-105mm F4 L IS USM"}}, std::nullopt);
  struct Case {
    const char* name;
    const char* file;
    Bytes bytes;
    std::optional<std::string> lens;
  };
  const Case cases[] = {
      {"a first directory libtiff refuses", "camera.nef", camera, std::nullopt},
      {"a CR3-structured file", "camera.cr3", cr3(camera, exif), "RF24-105mm F4 L IS USM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.file);
    std::ofstream(path, std::ios::binary) << c.bytes;
    const auto p = readProperties(path);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->tiff);
    EXPECT_EQ(p->tiff->make, "Canon");
    EXPECT_EQ(p->tiff->model, "Canon EOS R5");
    EXPECT_EQ(p->orientation, 6);
    EXPECT_EQ(readOrientation(path), 6);
    EXPECT_EQ(p->exif ? p->exif->lensModel : std::nullopt, c.lens);
  }
}

}  // namespace
}  // namespace kv::imageio

namespace kv::imageio {
namespace {

namespace fs = std::filesystem;

// The orientation read from a few bytes agrees with the whole file's reading, for the layouts
// the few-bytes path knows and for those it leaves to the whole reading.
TEST(RawMetadata, OrientationFromAFewBytesAgreesWithTheWholeFile) {
  if (!fs::exists("/usr/bin/convert") || !test::haveTool("exiftool")) GTEST_SKIP() << "ImageMagick or exiftool missing";
  test::TempDir dir;
  struct Case {
    const char* name;
    const char* file;
    const char* make;    // ImageMagick arguments before the file name
    const char* tag;     // exiftool arguments, or nothing
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"JPEG turned a quarter", "a.jpg", "-size 32x24 xc:red", "-Orientation=6", 6},
      {"JPEG with a profile segment first", "b.jpg", "-size 32x24 xc:red -profile srgb.icc", "-Orientation=8", 8},
      {"JPEG without EXIF", "c.jpg", "-size 32x24 xc:red -strip", nullptr, std::nullopt},
      {"TIFF, little-endian", "d.tif", "-size 32x24 xc:red -endian LSB", "-Orientation=3", 3},
      {"TIFF, big-endian", "e.tif", "-size 32x24 xc:red -endian MSB", "-Orientation=5", 5},
      {"PNG with EXIF", "f.png", "-size 32x24 xc:red", "-Orientation=7", 7},
  };
  // The profile lives in the test's own folder: runs side by side (a sanitizer build) share /tmp.
  const std::string icc = dir.file("srgb.icc");
  {
    const auto srgb = color::srgb()->iccData();
    std::ofstream(icc, std::ios::binary).write(reinterpret_cast<const char*>(srgb.data()), std::streamsize(srgb.size()));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.file);
    std::string make = c.make;
    if (const size_t at = make.find("srgb.icc"); at != std::string::npos) make.replace(at, 8, "'" + icc + "'");
    ASSERT_EQ(std::system(("/usr/bin/convert " + make + " '" + path + "'").c_str()), 0);
    if (c.tag) test::run("exiftool -q -n -overwrite_original " + std::string(c.tag) + " '" + path + "'");
    const auto whole = readProperties(path);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->orientation, c.want);
    EXPECT_EQ(readOrientation(path), c.want);
  }
}

}  // namespace
}  // namespace kv::imageio

#include "tests/engine/TestData.hpp"

namespace kv::imageio {
namespace {

// Reading only a file's structure gives the properties the whole file gives: for the camera DNG,
// a TIFF whose metadata a tool wrote after its pixels, and layouts the structure walk leaves to the
// whole reading.
TEST(RawMetadata, PropertiesFromTheStructureAgreeWithTheWholeFile) {
  test::TempDir dir;
  struct Case {
    std::string name, path;
    bool structured;  // read without its pixel data
  };
  std::vector<Case> cases = {{"the camera DNG", kvtest::testDataPath("colorchart-canon550d.dng"), true}};
  // Three megabytes of pixel bytes that are not zero between the directory and its values.
  const Bytes pad(3 << 20, char(0x5a));
  {
    Bytes camera = cameraDirectory("Canon", "Canon EOS R5", 6);
    const std::string path = dir.file("padded.cr3");
    std::ofstream(path, std::ios::binary) << cr3(camera, directory({{0xa434, "RF24-105mm"}}, std::nullopt)) + box("mdat", pad);
    cases.push_back({"a CR3-structured file", path, false});
  }
  if (fs::exists("/usr/bin/convert") && test::haveTool("exiftool")) {
    const std::string path = dir.file("tagged.tif");
    ASSERT_EQ(std::system(("/usr/bin/convert -size 1024x1024 gradient:red-blue -depth 16 '" + path + "'").c_str()), 0);
    test::run("exiftool -q -n -overwrite_original -Make=Canon '-Model=Canon EOS 550D' -Orientation=8 -FNumber=5.6 "
              "-FocalLength=50 -ISO=200 '-LensModel=EF50mm f/1.8 II' '-XMP-aux:Lens=EF50mm' -XMP-aux:SerialNumber=42 "
              "'-IPTC:By-line=Someone' -ExposureTime=0.01 -GPSLatitude=60.2 '" + path + "'");
    cases.push_back({"a TIFF tagged after its pixels", path, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileData::readStructure(c.path) != nullptr, c.structured);
    const auto whole = ImageSource::open(c.path);
    const auto structure = ImageSource::openForProperties(c.path);
    ASSERT_TRUE(whole && structure);
    const auto a = whole->properties(0), b = structure->properties(0);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->tiff && a->exif);
    EXPECT_TRUE(*a == *b);
  }
}

}  // namespace
}  // namespace kv::imageio
