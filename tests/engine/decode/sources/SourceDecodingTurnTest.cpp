// A deferred standard image gives the pixels of the stored decode turned into a copy, for every
// orientation, 8- and 16-bit files, odd sizes and regions across tiles, whether it decodes itself
// or is handed the load's decode (shared, or alone: then mirrors and half turns are made in place).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/decode/sources/SourceDecodingDeferred.hpp"
#include "engine/decode/sources/SourceDecodingMetadata.hpp"
#include "engine/platform/imageio/BitmapOps.hpp"
#include "engine/protocol/PixelHelpers.hpp"
#include "tests/engine/imageio/TestSupport.hpp"

namespace kv {
namespace {

// Bit for bit, NaN never expected.
bool sameFloats(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(SourceDecodingTurn, EveryWayOfTurningGivesTheTurnedCopy) {
  if (!std::filesystem::exists("/usr/bin/convert") || !imageio::test::haveTool("exiftool"))
    GTEST_SKIP() << "ImageMagick or exiftool missing";
  imageio::test::TempDir dir;
  const auto context = makeCIContext(linearProPhotoColorSpace());
  struct File {
    const char* name;
    const char* make;  // ImageMagick arguments before the file name
  };
  const File files[] = {
      {"a.jpg", "-size 301x173 gradient:red-blue -swirl 90 -quality 92"},
      {"b.tif", "-size 173x301 gradient:yellow-navy -swirl 120 -depth 16"},
  };
  for (const File& f : files) {
    const std::string base = dir.file(f.name);
    ASSERT_EQ(std::system(("/usr/bin/convert " + std::string(f.make) + " '" + base + "'").c_str()), 0);
    for (int o = 1; o <= 8; ++o) {
      SCOPED_TRACE(std::string(f.name) + " orientation " + std::to_string(o));
      const std::string path = dir.file(std::to_string(o) + f.name);
      std::filesystem::copy_file(base, path);
      imageio::test::run("exiftool -q -n -overwrite_original -Orientation=" + std::to_string(o) + " '" + path + "'");
      const auto source = imageio::ImageSource::open(path);
      ASSERT_TRUE(source);
      const auto p = source->properties(0);
      ASSERT_TRUE(p && p->orientation == o);
      const auto stored = source->decode(0);
      ASSERT_TRUE(stored);
      const auto turned = imageio::orientBitmap(*stored, o);
      ASSERT_TRUE(turned);
      const img::Image want = img::Image::fromBitmap(*turned);
      const auto decoding = deferredStandardImage(path, *source, uprightTurn(*p));
      const auto handed = deferredStandardImage(path, *source, uprightTurn(*p));
      const auto handedAlone = deferredStandardImage(path, *source, uprightTurn(*p));
      ASSERT_TRUE(decoding && handed && handedAlone);
      EXPECT_TRUE(provideDeferredDecode(*handed, *stored));
      auto alone = source->decode(0);
      ASSERT_TRUE(alone);
      EXPECT_TRUE(provideDeferredDecode(*handedAlone, std::move(*alone)));
      const img::Rect whole = want.extent();
      ASSERT_EQ(decoding->extent(), whole);
      for (const img::Rect& r : {whole, img::Rect{7, 5, 131, 129}, img::Rect{-3, 160, 40, 30}}) {
        const auto expected = renderFloatRGBA(want, nullptr, r, *context);
        EXPECT_TRUE(sameFloats(renderFloatRGBA(*decoding, nullptr, r, *context), expected));
        EXPECT_TRUE(sameFloats(renderFloatRGBA(*handed, nullptr, r, *context), expected));
        EXPECT_TRUE(sameFloats(renderFloatRGBA(*handedAlone, nullptr, r, *context), expected));
      }
    }
  }
}

}  // namespace
}  // namespace kv
