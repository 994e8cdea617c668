// Leaf nodes: bitmaps and constant colours.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "engine/platform/color/Converter.hpp"
#include "engine/platform/image/Node.hpp"

namespace kv::img {

// Cache of converters per working space, shared by the nodes that convert.
class ConverterCache {
 public:
  std::shared_ptr<const color::Converter> get(const color::ColorSpacePtr& from, const color::ColorSpacePtr& to) const;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::pair<const void*, const void*>, std::shared_ptr<const color::Converter>>> items_;
  mutable std::vector<color::ColorSpacePtr> keep_;
};

class BitmapNode final : public Node {
 public:
  explicit BitmapNode(Bitmap bitmap);
  Rect extent() const override { return {0, 0, double(bitmap_.width), double(bitmap_.height)}; }
  void produce(const RenderState& state, const IRect& r, float* dst, size_t stride) const override;
  const Bitmap& bitmap() const { return bitmap_; }

 private:
  void readRow(int bitmapRow, long x0, long n, float* out, bool decodeWithTable) const;

  Bitmap bitmap_;
  std::vector<float> decodeTable_;  // integer code → linear value, for 8/16-bit non-linear sources
  ConverterCache converters_;
};

class ConstantNode final : public Node {
 public:
  ConstantNode(float r, float g, float b, float a) : c_{r, g, b, a} {}
  Rect extent() const override { return Rect::infinite(); }
  void produce(const RenderState&, const IRect& r, float* dst, size_t stride) const override;

 private:
  float c_[4];
};

}  // namespace kv::img
