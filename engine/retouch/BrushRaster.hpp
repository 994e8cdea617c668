// Brush strokes painted on the CPU at output resolution. Only the part of the picture the strokes
// reach is kept; dabs that fall outside the picture are never visited.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/protocol/LocalMaskRecords.hpp"
#include "engine/retouch/MaskGeometry.hpp"

namespace kv {

struct BrushRaster {
  int width = 0, height = 0;  // the whole picture
  int col0 = 0, row0 = 0;     // top left of the painted box, rows top first
  int boxW = 0, boxH = 0;
  std::vector<uint8_t> bytes;  // boxW × boxH, rows top first; zero outside the box
};

// Nothing when w or h is below 1 or there are no strokes; an all-empty box when nothing lands.
std::optional<BrushRaster> rasterizeBrush(const std::vector<MaskBrushStroke>& strokes, const MaskGeometry& geometry,
                                          double w, double h);

}  // namespace kv
