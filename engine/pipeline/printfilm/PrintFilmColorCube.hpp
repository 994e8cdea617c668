#pragma once
#include <vector>

namespace kv {

// One print-film look's 3D table: dimension N >= 2 and N^3 RGBA entries (alpha 1), red varying
// fastest, then green, then blue, as a ".cube" file lists them.
struct PrintFilmColorCube {
  int dimension = 0;
  std::vector<float> data;  // N^3 * 4 floats
};

}  // namespace kv
