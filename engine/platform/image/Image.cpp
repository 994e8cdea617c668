/*
 * Builds the lazy image graph: each operation wraps the current node in a new one and returns a
 * new image, and no pixels are computed here. An image without a node is the empty image, and the
 * operations pass it on as empty. Kernels first turn their arguments into an operation through
 * their factory, then join it to the input nodes. The affine arithmetic at the top supports
 * placing and folding transforms.
 */
#include "engine/platform/image/Image.hpp"

#include <cmath>

#include "engine/platform/image/GeometryNodes.hpp"
#include "engine/platform/image/KernelNodes.hpp"
#include "engine/platform/image/SourceNodes.hpp"

namespace kv::img {

// Points map as x' = a·x + c·y + tx and y' = b·x + d·y + ty, so a quarter turn takes (1, 0) to (0,
// 1).
Affine Affine::rotation(double t) {
  const double c = std::cos(t), s = std::sin(t);
  return {c, s, -s, c, 0, 0};
}

// This map acts first and n second. Scaling by 2 and then moving by 3 takes 1 to 5; the other
// order would give 8.
Affine Affine::then(const Affine& n) const {
  // n ∘ this
  return {n.a * a + n.c * b,       n.b * a + n.d * b,       n.a * c + n.c * d,
          n.b * c + n.d * d,       n.a * tx + n.c * ty + n.tx, n.b * tx + n.d * ty + n.ty};
}

// The translation is undone after the linear part: for scale 2 and tx = 6 the inverse has scale
// 0.5 and tx = -3. The tiny determinant limit still admits extreme reductions.
std::optional<Affine> Affine::inverted() const {
  const double det = a * d - b * c;
  if (!std::isfinite(det) || std::fabs(det) < 1e-300) return std::nullopt;
  const double ia = d / det, ib = -b / det, ic = -c / det, id = a / det;
  return Affine{ia, ib, ic, id, -(ia * tx + ic * ty), -(ib * tx + id * ty)};
}

// Gives the upright box around the four mapped corners, which also handles mirroring. A turned
// rectangle gets a box larger than itself: a unit square at 45° yields sides of about 1.41.
Rect Affine::apply(const Rect& r) const {
  if (r.isEmpty()) return Rect::null();
  if (r.isInfinite()) return Rect::infinite();
  double xs[4], ys[4];
  apply(r.minX(), r.minY(), xs[0], ys[0]);
  apply(r.maxX(), r.minY(), xs[1], ys[1]);
  apply(r.minX(), r.maxY(), xs[2], ys[2]);
  apply(r.maxX(), r.maxY(), xs[3], ys[3]);
  const double x0 = std::min({xs[0], xs[1], xs[2], xs[3]}), x1 = std::max({xs[0], xs[1], xs[2], xs[3]});
  const double y0 = std::min({ys[0], ys[1], ys[2], ys[3]}), y1 = std::max({ys[0], ys[1], ys[2], ys[3]});
  return {x0, y0, x1 - x0, y1 - y0};
}

// The linear part must match exactly, since a small scale error grows with the coordinate; the
// offsets may be off by rounding, which the transform node then rounds away.
bool Affine::isIntegerTranslation() const {
  return a == 1 && b == 0 && c == 0 && d == 1 && std::fabs(tx - std::round(tx)) < 1e-9 &&
         std::fabs(ty - std::round(ty)) < 1e-9;
}

Image Image::fromBitmap(const Bitmap& bitmap) {
  if (bitmap.isEmpty()) return {};
  return Image(std::make_shared<BitmapNode>(bitmap));
}

Image Image::constant(float r, float g, float b, float a) {
  return Image(std::make_shared<ConstantNode>(r, g, b, a));
}

Rect Image::extent() const { return node_ ? node_->extent() : Rect::null(); }

Sampling Image::sampling() const { return node_ ? node_->sampling() : Sampling::linear; }

// Only a transform directly on top of the graph is folded; a crop or sampling node between the two
// stops it. Halving and then doubling folds to the identity, which copies pixels with no loss of
// detail.
Image Image::transformed(const Affine& t) const {
  if (!node_) return {};
  // Consecutive transforms fold into one, so the image is resampled once.
  if (auto* tn = dynamic_cast<const TransformNode*>(node_.get()))
    return Image(std::make_shared<TransformNode>(tn->input(), tn->transform().then(t)));
  return Image(std::make_shared<TransformNode>(node_, t));
}

Image Image::cropped(const Rect& r) const {
  if (!node_) return {};
  return Image(std::make_shared<CropNode>(node_, r));
}

Image Image::clampedToExtent() const {
  if (!node_) return {};
  return Image(std::make_shared<ClampNode>(node_));
}

// Call this before transformed: a transform reads the mode of its input when it is built, so a
// later call leaves it as it was.
Image Image::samplingNearest() const {
  if (!node_) return {};
  return Image(std::make_shared<SamplingNode>(node_, Sampling::nearest));
}

Image Image::samplingLinear() const {
  if (!node_) return {};
  return Image(std::make_shared<SamplingNode>(node_, Sampling::linear));
}

Image Image::matchedToWorkingSpace(const color::ColorSpacePtr& space) const {
  if (!node_) return {};
  return Image(std::make_shared<ColorMatchNode>(node_, space, true));
}

Image Image::matchedFromWorkingSpace(const color::ColorSpacePtr& space) const {
  if (!node_) return {};
  return Image(std::make_shared<ColorMatchNode>(node_, space, false));
}

namespace {

// The nodes of the image arguments, in order; nothing when one of them is the empty image.
std::optional<std::vector<NodePtr>> imageInputs(const KernelArgs& args) {
  std::vector<NodePtr> inputs;
  for (const auto& a : args)
    if (auto* im = std::get_if<Image>(&a)) {
      // One empty image makes the whole kernel call fail, rather than shifting the later inputs
      // down a place.
      if (!im->node()) return std::nullopt;
      inputs.push_back(im->node());
    }
  return inputs;
}

}  // namespace

// The factory sees the arguments first and can refuse them by returning null. The result is then
// nothing, which differs from an empty image. The extent is the caller's and is not derived from
// the inputs.
std::optional<Image> ColorKernel::apply(const Rect& extent, const KernelArgs& args) const {
  auto op = factory_ ? factory_(args) : nullptr;
  if (!op) return std::nullopt;
  auto inputs = imageInputs(args);
  if (!inputs) return std::nullopt;
  return Image(std::make_shared<ColorKernelNode>(std::move(*inputs), std::move(op), extent));
}

// The picture to warp comes as its own parameter; images among args reach the factory but are not
// collected as inputs.
std::optional<Image> WarpKernel::apply(const Rect& extent, const RegionOfInterest& roi, const Image& input,
                                       const KernelArgs& args) const {
  if (!input.node()) return std::nullopt;
  auto op = factory_ ? factory_(args) : nullptr;
  if (!op) return std::nullopt;
  return Image(std::make_shared<WarpKernelNode>(input.node(), std::move(op), roi, extent));
}

std::optional<Image> GeneralKernel::apply(const Rect& extent, const RegionOfInterest& roi,
                                          const KernelArgs& args) const {
  auto op = factory_ ? factory_(args) : nullptr;
  if (!op) return std::nullopt;
  auto inputs = imageInputs(args);
  if (!inputs) return std::nullopt;
  return Image(std::make_shared<GeneralKernelNode>(std::move(*inputs), std::move(op), roi, extent));
}

// The pointer leads into the argument list, so it is valid no longer than that list.
const Image* argImage(const KernelArgs& a, size_t i) { return i < a.size() ? std::get_if<Image>(&a[i]) : nullptr; }

// The stored type must be float: another type yields nothing and is not converted. The vector
// readers below follow the same rule.
std::optional<float> argFloat(const KernelArgs& a, size_t i) {
  if (i >= a.size()) return std::nullopt;
  if (auto* f = std::get_if<float>(&a[i])) return *f;
  return std::nullopt;
}
// Stops at the first argument that is absent or not a float, by which time earlier entries of out
// are already written. Use out only after true.
bool argFloats(const KernelArgs& a, size_t first, size_t n, float* out) {
  for (size_t i = 0; i < n; ++i) {
    const auto v = argFloat(a, first + i);
    if (!v) return false;
    out[i] = *v;
  }
  return true;
}

std::optional<Vec2> argVec2(const KernelArgs& a, size_t i) {
  if (i >= a.size()) return std::nullopt;
  if (auto* v = std::get_if<Vec2>(&a[i])) return *v;
  return std::nullopt;
}
std::optional<Vec3> argVec3(const KernelArgs& a, size_t i) {
  if (i >= a.size()) return std::nullopt;
  if (auto* v = std::get_if<Vec3>(&a[i])) return *v;
  return std::nullopt;
}
std::optional<Vec4> argVec4(const KernelArgs& a, size_t i) {
  if (i >= a.size()) return std::nullopt;
  if (auto* v = std::get_if<Vec4>(&a[i])) return *v;
  return std::nullopt;
}

}  // namespace kv::img
