// Automatic dust repair: finds small, isolated specks that stand out from a calm surround and paints
// them over with `repairDust`. The search reads an 8-bit sRGB rendering at most 4096 pixels on its
// long side, made with the caller's context; the repair is a lazy full-resolution kernel over the
// input that changes only the masked pixels. Never fails: whenever something is missing the input
// comes back unchanged.
#pragma once

#include <optional>

#include "engine/platform/image/Context.hpp"
#include "engine/platform/image/Image.hpp"

namespace kv {

struct DustRemovalResult {
  img::Image image;
  int width = 0, height = 0;  // detection size
  long candidates = 0;        // candidate pixels
  int specks = 0;             // accepted specks
  long pixels = 0;            // repaired detection pixels
};

// strength 0 … 100 (above 100 acts as 100); region in the image's pixel coordinates, none for the
// whole extent.
DustRemovalResult removeDust(const img::Context& context, const img::Image& image, double strength,
                             const std::optional<img::Rect>& region = std::nullopt);

}  // namespace kv
