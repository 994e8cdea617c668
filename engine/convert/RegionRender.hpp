// A reduced render of the photo region kept for the measurements that follow on it: the frame
// statistics, the white point and the base check read the same pixels, and their densities over
// the same base, so both are made once per analysis.
#pragma once

#include <vector>

#include "engine/platform/color/ColorSpace.hpp"
#include "engine/platform/image/Image.hpp"
#include "engine/protocol/FilmBase.hpp"

namespace kv {

struct RegionRender {
  img::Image image;               // what was rendered, before cropping and scaling
  color::ColorSpacePtr working;   // the working space it was rendered in
  img::Rect region;
  int width = 0, height = 0;
  std::vector<float> rgba;        // working-space RGBA, rows top first
  // log10(max(base / v, 0.000001)) per channel of every finite pixel (0 elsewhere), when made.
  Float3 base{};
  std::vector<Float3> logs;

  bool holds(const img::Image& i, const img::Rect& r, int w, int h, const color::ColorSpacePtr& space) const {
    return !rgba.empty() && image.sameObject(i) && working == space && region.x == r.x && region.y == r.y &&
           region.width == r.width && region.height == r.height && width == w && height == h;
  }
  const std::vector<Float3>* logsOver(const Float3& b) const {
    return !logs.empty() && base == b ? &logs : nullptr;
  }
};

}  // namespace kv
