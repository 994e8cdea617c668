// Joins baseline JPEGs of consecutive horizontal strips of one picture into a single JPEG whose
// strips are restart intervals: each strip is encoded on its own thread, then the entropy-coded
// data are laid end to end with RST markers between them. The strips must share their tables and
// layout (same width, quality, sampling and fixed Huffman tables) and all but the last must hold a
// whole number of MCU rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kv::imageio::detail {

struct JpegStrip {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// The joined file: the first strip's headers (markers, tables, frame with the full height, a restart
// interval of `mcusPerStrip`), every strip's scan data with RST0…RST7 between them, EOI. Nothing
// when a strip is not a baseline JPEG of that shape.
std::optional<std::vector<uint8_t>> joinJpegStrips(const std::vector<JpegStrip>& strips, int fullHeight,
                                                   unsigned mcusPerStrip);

}  // namespace kv::imageio::detail
