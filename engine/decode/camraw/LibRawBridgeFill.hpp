// The arithmetic that turns LibRaw's facts into a RawBridgeInfo, kept apart from the processor so it
// can be checked on made-up values.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/decode/camraw/LibRawBridge.hpp"

namespace kv::rawbridge {

// Colour of the visible photosite at (row, column) as LibRaw numbers it (3 is the second green).
using ColorAt = std::function<int(int row, int column)>;

// Pattern size (2 or 6) and cells into `info`, or the message of an unsupported layout.
const char* fillPattern(unsigned filters, int colors, bool fujiRotated, const ColorAt& colorAt,
                        RawBridgeInfo& info);

// `cblack` holds LibRaw's LIBRAW_CBLACK_SIZE values: four per colour, the pattern's rows and columns,
// then the pattern. Fills blackWidth, blackHeight and black from the pattern size already in `info`.
void fillBlack(unsigned black, const unsigned* cblack, const ColorAt& colorAt, RawBridgeInfo& info);

// As-shot neutral from the camera multipliers, else the daylight ones, else (1, 1, 1); largest 1.
void fillNeutral(const float camMul[4], const float preMul[4], RawBridgeInfo& info);

// The camera's first inset crop, in visible-area coordinates, when it lies inside the visible area.
void fillCrop(int left, int top, int width, int height, int leftMargin, int topMargin, RawBridgeInfo& info);

}  // namespace kv::rawbridge
