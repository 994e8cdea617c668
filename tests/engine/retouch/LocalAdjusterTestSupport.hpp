// Small pictures and masks for the local-adjustment tests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/image/Context.hpp"
#include "engine/protocol/LocalMaskRecords.hpp"
#include "engine/retouch/MaskGeometry.hpp"

namespace kvtest {

// An sRGB RGBA8 picture whose pixel (x, row) (rows top first) is colour(x, row).
inline kv::img::Bitmap picture(int w, int h, const std::function<std::array<uint8_t, 3>(int, int)>& colour) {
  auto b = kv::img::Bitmap::allocate(w, h, kv::img::PixelFormat::RGBA8, kv::color::srgb());
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      const auto c = colour(x, r);
      uint8_t* p = b->row(r) + 4 * x;
      p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
    }
  return *b;
}

inline const uint8_t* px(const kv::img::Bitmap& b, int x, int row) { return b.row(row) + 4 * x; }

inline kv::MaskGeometry plainGeometry(int w, int h) { return {double(w), double(h), 0, std::nullopt, double(w), double(h)}; }

inline kv::MaskComponent radial(double cx, double cy, double r, std::optional<double> feather = std::nullopt) {
  kv::MaskComponent c;
  c.kind = "radial";
  c.center = std::vector<double>{cx, cy};
  c.rx = r, c.ry = r;
  c.feather = feather;
  return c;
}

inline kv::MaskComponent everything() {  // a linear gradient that is 1 over the whole picture
  kv::MaskComponent c;
  c.kind = "linear";
  c.from = std::vector<double>{0.5, 0.5};
  c.to = std::vector<double>{0.5, 0.5};
  return c;
}

inline kv::LocalMask mask(std::vector<kv::MaskComponent> components, kv::LocalAdjust adjust) {
  kv::LocalMask m;
  m.components = std::move(components);
  m.adjust = adjust;
  return m;
}

// The mask value of `image` (red) at each pixel, rows top first.
std::vector<float> maskValues(const kv::img::Image& image, int w, int h);

}  // namespace kvtest
