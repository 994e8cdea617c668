// Automatic dust repair: finds small, isolated specks that stand out from a calm surround and paints
// them over with `repairDust`. The frame is rendered once, at full resolution, with the caller's
// context (so in the pipeline's own working space); the search reads an sRGB 8-bit copy of it and the
// repair runs over the rendered pixels, touching only masked ones. Never fails: whenever something is
// missing the input comes back unchanged.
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

// Frames above this many pixels are left as they are (the search keeps about 21 bytes per pixel).
inline constexpr long long kMaxDustPixels = 160'000'000;

// strength 0 … 100 (above 100 acts as 100); region in the image's pixel coordinates, none for the
// whole extent.
DustRemovalResult removeDust(const img::Context& context, const img::Image& image, double strength,
                             const std::optional<img::Rect>& region = std::nullopt);

}  // namespace kv
