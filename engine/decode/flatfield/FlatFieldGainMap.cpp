#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/decode/flatfield/FlatField.hpp"
#include "engine/platform/image/Filters.hpp"
#include "engine/protocol/PixelHelpers.hpp"

namespace kv::FlatField {
namespace {

constexpr double kMapLongSide = 96;
constexpr int kMinMapSide = 4;
constexpr double kMinPhotoSide = 8;
constexpr int kBoxRadius = 3;
constexpr float kMinGain = 0.5f, kMaxGain = 4.0f;

// One horizontal and one vertical pass of the 7-wide mean over the RGB of an RGBA plane, edge
// positions clamped. The map is at most 96 x 96, so a plain scalar loop costs microseconds.
void boxBlur(std::vector<float>& rgba, int w, int h) {
  std::vector<float> tmp(rgba.size());
  const float inv = 1.0f / float(2 * kBoxRadius + 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float* d = &tmp[(size_t(y) * w + x) * 4];
      for (int c = 0; c < 3; ++c) {
        float s = 0;
        for (int k = -kBoxRadius; k <= kBoxRadius; ++k) s += rgba[(size_t(y) * w + std::clamp(x + k, 0, w - 1)) * 4 + c];
        d[c] = s * inv;
      }
      d[3] = rgba[(size_t(y) * w + x) * 4 + 3];
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float* d = &rgba[(size_t(y) * w + x) * 4];
      for (int c = 0; c < 3; ++c) {
        float s = 0;
        for (int k = -kBoxRadius; k <= kBoxRadius; ++k) s += tmp[(size_t(std::clamp(y + k, 0, h - 1)) * w + x) * 4 + c];
        d[c] = s * inv;
      }
    }
}

// A pixel the photo has no light for gets the largest gain; a value that is not a number (a
// damaged flat photo) leaves the scan as it is rather than spreading NaN over it.
float gainOf(float value, double reference) {
  const double v = double(value) / reference;
  if (std::isnan(v)) return 1.0f;
  if (v <= 0.0001) return kMaxGain;
  const double g = 1.0 / v;
  if (g <= kMinGain) return kMinGain;
  if (g > kMaxGain) return kMaxGain;
  return float(g);
}

}  // namespace

std::string_view label(Status status) {
  switch (status) {
    case Status::applied: return "applied";
    case Status::sizeMismatch: return "sizeMismatch";
    case Status::unreadable: return "unreadable";
  }
  return "unreadable";
}

std::optional<Status> statusFromLabel(std::string_view text) {
  for (Status s : {Status::applied, Status::sizeMismatch, Status::unreadable})
    if (text == label(s)) return s;
  return std::nullopt;
}

const img::ContextPtr& context() {
  static const img::ContextPtr ctx = makeCIContext(linearProPhotoColorSpace(), img::PixelFormat::RGBAf);
  return ctx;
}

std::optional<Gain> makeGain(const img::Image& image) {
  const img::Rect e = image.extent();
  if (image.isEmpty() || e.isInfinite() || !(e.width >= kMinPhotoSide) || !(e.height >= kMinPhotoSide))
    return std::nullopt;
  const double s = kMapLongSide / std::max(e.width, e.height);
  const int w = std::max(kMinMapSide, int(std::round(e.width * s)));
  const int h = std::max(kMinMapSide, int(std::round(e.height * s)));

  const double scale = h / e.height, aspect = (w / e.width) / (h / e.height);
  // Clamped first: the filter would otherwise mix transparent black into the border pixels and
  // leave an even flat photo with gains up to 6 % high along its edges.
  const img::Image scaled =
      img::filters::lanczosScale(image.translated(-e.x, -e.y).clampedToExtent(), scale, aspect);
  std::vector<float> px = renderFloatRGBA(scaled, linearProPhotoColorSpace(), {0, 0, double(w), double(h)}, *context());
  if (px.size() != size_t(w) * size_t(h) * 4) return std::nullopt;

  boxBlur(px, w, h);
  boxBlur(px, w, h);
  const auto ref = centerPatchMean(px, w, h);
  if (!ref || !std::isfinite((*ref)[0]) || !std::isfinite((*ref)[1]) || !std::isfinite((*ref)[2])) return std::nullopt;

  auto bitmap = img::Bitmap::allocate(w, h, img::PixelFormat::RGBAf, nullptr);
  if (!bitmap || bitmap->rowBytes != size_t(w) * 16) return std::nullopt;
  for (int y = 0; y < h; ++y) {
    const float* src = &px[size_t(y) * w * 4];
    float* dst = bitmap->rowAs<float>(y);
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) dst[4 * x + c] = gainOf(src[4 * x + c], (*ref)[c]);
      dst[4 * x + 3] = 1.0f;
    }
  }
  return Gain{img::Image::fromBitmap(*bitmap), e.width / e.height};
}

}  // namespace kv::FlatField
