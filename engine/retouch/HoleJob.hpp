// Film-hole whitening: places of a negative's scan where the light missed the film (sprocket holes)
// are found against the film base and mixed towards white in the converted output.
#pragma once

#include <optional>

#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/image/Context.hpp"
#include "engine/platform/image/Image.hpp"
#include "engine/protocol/FilmBase.hpp"
#include "engine/protocol/Rect.hpp"
#include "engine/protocol/RetouchRecords.hpp"

namespace kv {

// The film base is one to compare holes against: red, green and blue finite and in [0.002, 0.95].
bool isUsableForHoles(const FilmBase& base);

struct HoleJob {
  img::Image negative;          // working space, straightened as for the conversion
  FilmBase base;                // only red, green and blue are read
  std::optional<Rect> photo;    // normalised, top-left origin; absent: 0.15, 0.15, 0.7, 0.7
  HoleParams params;
  double angle = 0;             // both callers pass 0: `negative` is already straightened
  std::optional<Rect> crop;

  // The output with its holes whitened, same pixel size and colour space (sRGB when it has none),
  // RGBA16 or RGBA8; nothing when whitening does not apply or a step fails (the caller keeps its
  // image). Never raises.
  static std::optional<img::Bitmap> apply(const img::Bitmap& output, const HoleJob& job, bool sixteenBit);

  // The hole candidates of `score` that are 4-connected to a candidate outside the photo
  // rectangle (left, bottom, right, top, normalised, origin bottom left), found on a grid of at
  // most 1024 pixels on the long side and softened by one grid pixel; over `extent`. Nothing when
  // the grid is smaller than 3 × 3 or a step fails.
  static std::optional<img::Image> holeMask(const img::Image& score, img::Vec4 photo, const img::Rect& extent);

  // Linear ProPhoto, half floats, no cached intermediates; made once.
  static const img::ContextPtr& context();

 private:
  // `mixed` rendered into a copy of `output` (same format) where `mask` is above 0.
  static std::optional<img::Bitmap> mixWhereMasked(const img::Bitmap& output, const img::Image& mixed,
                                                   const img::Image& mask);
};

}  // namespace kv
