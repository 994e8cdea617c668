// A PNG's image data (the IDAT chunks and IEND) made on every core: the picture is cut into strips
// of rows, each strip filtered ("sub") and deflated on its own, and the pieces laid end to end as
// one zlib stream (sync-flushed blocks, the Adler-32 combined), as any PNG reader takes it.
#pragma once

#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/imageio/Codec.hpp"

namespace kv::imageio::detail {

// Writes the IDAT chunks of `b` in `layout` and the closing IEND to `out`; false when a strip
// cannot be compressed or the sink fails. `strips` at least 1.
bool writePngImageData(const img::Bitmap& b, const EncodeLayout& layout, int level, int strips, ByteSink& out);

}  // namespace kv::imageio::detail
