// A standard file's full image whose pixels are decoded on first render rather than at load: a
// load whose interactive image comes from the reader's reduced path never pays for (or holds) the
// full decode until a full-resolution render asks for it.
#pragma once

#include <optional>
#include <string>

#include "engine/platform/image/Image.hpp"
#include "engine/platform/imageio/ImageReader.hpp"

namespace kv {

// The upright image of image 0 of `source`, read from `path`, sized from its properties (turned by
// `turn`, 2..8). Nothing when the properties give no usable size or the source is not a file.
// The node keeps the path and the file's stamp, not its bytes: the decode reads the file again and
// fails when it is no longer the version `source` was read from (shortened, rewritten, replaced).
// A failed decode renders transparent black; deferredDecodeFailed reports it.
std::optional<img::Image> deferredStandardImage(const std::string& path, const imageio::ImageSource& source,
                                                std::optional<int> turn);

bool isDeferredImage(const img::Image& image);

// Hands a deferred image the decode of the same file version that the load already made (as
// stored, before turning), so that the file is not decoded a second time; false when `image` is
// no deferred image, was decoded already, or the bitmap is not of its size. Handed over alone
// (moved, its pixels shared with nothing else), a mirrored or half-turned bitmap is turned in place.
bool provideDeferredDecode(const img::Image& image, img::Bitmap stored);

// Decodes now (when not yet done) and tells whether the pixels could not be had; false for any
// image that is not a deferred one.
bool deferredDecodeFailed(const img::Image& image);

}  // namespace kv
