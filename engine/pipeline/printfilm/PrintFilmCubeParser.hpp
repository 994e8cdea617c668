#pragma once
#include <optional>
#include <string_view>

#include "engine/pipeline/printfilm/PrintFilmColorCube.hpp"

namespace kv {

// Largest lattice accepted: 128^3 entries are 32 MiB of floats, and no look needs more.
inline constexpr int kMaxPrintFilmCubeDimension = 128;

// Reads the text of a ".cube" file leniently: title, domain and 1D lines are ignored, values are
// taken as written. Nothing when the size is missing or below 2, above the maximum, when the data
// lines are not exactly N^3, or when a data value is not finite.
std::optional<PrintFilmColorCube> parseCubeLUT(std::string_view text);

}  // namespace kv
