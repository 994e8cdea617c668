// A Gaussian blur of a small float RGBA field held in memory, edge pixels repeated: the wide
// blurs of the local adjustments, run on their reduced copies in parallel.
#pragma once

#include <vector>

namespace kv {

// `px`: w × h RGBA floats, rows in any order. The same weights as the image layer's blur.
void blurFieldClamped(std::vector<float>& px, int w, int h, double sigma);

}  // namespace kv
