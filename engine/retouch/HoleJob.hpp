// Film-hole whitening: places of a negative's scan where the light missed the film (sprocket holes)
// are found against the film base and mixed towards white in the converted output.
#pragma once

#include <optional>

#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/image/Image.hpp"
#include "engine/protocol/FilmBase.hpp"
#include "engine/protocol/Rect.hpp"
#include "engine/protocol/RetouchRecords.hpp"

namespace kv {

struct HoleJob {
  img::Image negative;          // working space, straightened as for the conversion
  FilmBase base;                // only red, green and blue are read
  std::optional<Rect> photo;    // normalised, top-left origin; absent: 0.15, 0.15, 0.7, 0.7
  HoleParams params;
  double angle = 0;             // both callers pass 0: `negative` is already straightened
  std::optional<Rect> crop;

  // The output with its holes whitened, same pixel size; nothing when whitening does not apply or a
  // step fails (the caller keeps its image). Never raises.
  static std::optional<img::Bitmap> apply(const img::Bitmap& output, const HoleJob& job, bool sixteenBit);
};

}  // namespace kv
