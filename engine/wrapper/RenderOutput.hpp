// What renders and exports share on their way out: option parsers, the preview writer, the grey
// conversion of a display image and reading back a written file's size. A display image is a
// bitmap with its colour space.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "engine/platform/image/Bitmap.hpp"
#include "engine/protocol/ReplyRecords.hpp"

namespace kv {

int parseColorSpace(const std::optional<std::string>& text);  // throws EngineError
int parseOutputSize(const std::optional<std::string>& text);  // throws EngineError

ImageResult writeRendered(const img::Bitmap& display, const std::string& path, const std::string& format,
                          std::chrono::steady_clock::time_point start);
img::Bitmap monochrome(const img::Bitmap& display);  // throws "黑白轉換做不出來"
std::pair<int64_t, int64_t> pixelSize(const std::string& path);

int64_t elapsedMs(std::chrono::steady_clock::time_point start);
// Creates the folder of `path` with its parents; throws the file-system error.
void createParentFolder(const std::string& path);

}  // namespace kv
