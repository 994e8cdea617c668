// A rendering context: a working colour space into which images are brought, and the renderer
// that pulls rectangles through an image graph in tiles, in parallel.
#pragma once

#include <memory>
#include <optional>

#include "engine/platform/color/ColorSpace.hpp"
#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/image/Image.hpp"

namespace kv::img {

class ConverterCache;

struct ContextOptions {
  color::ColorSpacePtr workingColorSpace;   // null: extended linear sRGB, the platform's default
  std::optional<PixelFormat> workingFormat;  // RGBAh or RGBAf; only limits precision
  std::optional<bool> cacheIntermediates;
};

class Context {
 public:
  explicit Context(ContextOptions options = {});

  const color::ColorSpacePtr& workingColorSpace() const { return working_; }
  const ContextOptions& options() const { return options_; }

  // Renders the whole-pixel rectangle `r` of `image` into `data` (rows top first, `rowBytes` apart)
  // as `format`, converting into `outSpace` (null: working-space values as they are). Integer
  // formats are clamped to 0..1. False when `r` is empty, not whole, or too large. Called inside a
  // parallel region (one band of a larger picture per thread), the tiles are made on the caller's thread.
  bool render(const Image& image, const Rect& r, PixelFormat format, const color::ColorSpacePtr& outSpace,
              void* data, size_t rowBytes) const;
  // The same into a new bitmap tagged with outSpace; nothing when it cannot be made.
  std::optional<Bitmap> createBitmap(const Image& image, const Rect& r, PixelFormat format,
                                     const color::ColorSpacePtr& outSpace) const;

 private:
  ContextOptions options_;
  color::ColorSpacePtr working_;
  std::shared_ptr<ConverterCache> converters_;  // working → output space, made once per pair
};

using ContextPtr = std::shared_ptr<Context>;

// The side of the square tiles the renderer cuts a picture into for a graph reading `reach` pixels
// around each one (bigger tiles where the margin would otherwise be paid too often). Callers that
// must reproduce the renderer's float results tile for tile lay out the same tiles.
long tileSizeFor(double reach);

}  // namespace kv::img
