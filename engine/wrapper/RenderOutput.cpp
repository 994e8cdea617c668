/*
 * Small helpers shared by the commands that write pictures: they turn option texts into codes,
 * make the target folder, and encode and store a bitmap. writeRendered encodes in memory and then
 * writes the file atomically, so a failed encoding leaves an existing file untouched.
 */
#include "engine/wrapper/RenderOutput.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "engine/platform/imageio/AtomicFile.hpp"
#include "engine/platform/imageio/ImageReader.hpp"
#include "engine/platform/imageio/ImageWriter.hpp"
#include "engine/protocol/EngineError.hpp"
#include "engine/protocol/PixelHelpers.hpp"

namespace kv {

// The text must match exactly, unlike the format in writeRendered, which may be in any case.
// Without a text the result is 1.
int parseColorSpace(const std::optional<std::string>& text) {
  const std::string t = text.value_or("displayP3");
  if (t == "sRGB") return 0;
  if (t == "displayP3") return 1;
  if (t == "adobeRGB") return 2;
  throw EngineError("colorSpace must be sRGB | displayP3 | adobeRGB");
}

int parseOutputSize(const std::optional<std::string>& text) {
  const std::string t = text.value_or("full");
  if (t == "full") return 0;
  if (t == "20mp") return 1;
  if (t == "8mp") return 2;
  throw EngineError("size must be full | 20mp | 8mp");
}

int64_t elapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

void createParentFolder(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path();
  // A bare file name has no folder to make. A folder that is already there is not an error either.
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) throw EngineError(ec.message());
}

ImageResult writeRendered(const img::Bitmap& display, const std::string& path, const std::string& format,
                          std::chrono::steady_clock::time_point start) {
  if (display.isEmpty()) throw EngineError("cannot read rendered image");
  std::string lower = format;
  // tolower needs a value in the range of unsigned char; a plain negative char would be undefined
  // behaviour.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  imageio::WriteProperties props;
  imageio::ImageType type;
  if (lower == "png") {
    type = imageio::ImageType::png;
  } else if (lower == "jpeg" || lower == "jpg") {
    type = imageio::ImageType::jpeg;
    props.quality = 0.92;
  } else {
    throw EngineError("format must be png | jpeg");
  }
  const auto data = imageio::encodeImage(display, type, props);
  if (!data || data->empty()) throw EngineError("cannot encode " + format);
  std::string error;
  if (!imageio::writeFileAtomically(path, *data, &error)) throw EngineError(error.empty() ? "cannot write " + path : error);
  return ImageResult{path, display.width, display.height, elapsedMs(start), std::nullopt};
}

img::Bitmap monochrome(const img::Bitmap& display) {
  auto grey = monochromeImage(display);
  // Fails rather than handing back the colour picture as if it were grey.
  if (!grey) throw EngineError("黑白轉換做不出來");
  return *grey;
}

std::pair<int64_t, int64_t> pixelSize(const std::string& path) {
  const auto props = imageio::readProperties(path);
  // A file whose properties cannot be read gives 0 x 0 and no exception, so callers have to test
  // for it.
  if (!props) return {0, 0};
  return {props->pixelWidth, props->pixelHeight};
}

}  // namespace kv
