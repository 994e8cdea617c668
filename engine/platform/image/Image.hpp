// Lazy, immutable images: an Image is a cheap handle to a recipe (a node of a graph) with an extent
// in pixel coordinates, origin at the bottom left. Nothing is computed until a Context renders a
// rectangle. Copies of a handle share the node, so identity() tells "the same image object".
// Values are float RGBA, not premultiplied; outside its extent an image is transparent black.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/platform/color/ColorSpace.hpp"
#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/image/Rect.hpp"

namespace kv::img {

class Node;
using NodePtr = std::shared_ptr<const Node>;

// x' = a·x + c·y + tx, y' = b·x + d·y + ty (the usual 2D affine layout).
struct Affine {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  static Affine translation(double dx, double dy) { return {1, 0, 0, 1, dx, dy}; }
  static Affine scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  static Affine rotation(double radians);  // counter-clockwise, y up
  Affine then(const Affine& next) const;   // this first, then next
  std::optional<Affine> inverted() const;
  void apply(double x, double y, double& ox, double& oy) const {
    ox = a * x + c * y + tx;
    oy = b * x + d * y + ty;
  }
  Rect apply(const Rect& r) const;  // bounding box of the mapped rectangle
  bool isIntegerTranslation() const;
};

enum class Sampling { linear, nearest };

class Image {
 public:
  Image() = default;  // the empty image
  explicit Image(NodePtr n) : node_(std::move(n)) {}

  // The bitmap's pixels at extent (0, 0, w, h); rows top first in the bitmap become the top of the
  // image. A bitmap with a colour space is converted into the rendering context's working space.
  static Image fromBitmap(const Bitmap& bitmap);
  // Working-space values over an infinite extent.
  static Image constant(float r, float g, float b, float a);

  bool isEmpty() const { return !node_ || extent().isEmpty(); }
  Rect extent() const;
  const void* identity() const { return node_.get(); }
  bool sameObject(const Image& o) const { return node_ == o.node_; }
  const NodePtr& node() const { return node_; }
  Sampling sampling() const;

  Image transformed(const Affine& t) const;  // bilinear, or nearest when samplingNearest()
  Image translated(double dx, double dy) const { return transformed(Affine::translation(dx, dy)); }
  Image cropped(const Rect& r) const;
  Image clampedToExtent() const;  // infinite extent, edge pixels repeated
  Image samplingNearest() const;  // consumers sample this image without interpolation
  Image samplingLinear() const;
  // Values taken as being in `space` are brought into the working space (and back).
  Image matchedToWorkingSpace(const color::ColorSpacePtr& space) const;
  Image matchedFromWorkingSpace(const color::ColorSpacePtr& space) const;

 private:
  NodePtr node_;
};

// Arguments of a kernel application, in the kernel's parameter order.
struct Vec2 { float x, y; };
struct Vec3 { float x, y, z; };
struct Vec4 { float x, y, z, w; };
using KernelArg = std::variant<Image, float, Vec2, Vec3, Vec4>;
using KernelArgs = std::vector<KernelArg>;

// A run of `count` destination pixels on one row. `x`, `y` are the destination coordinate of the
// first pixel's centre (whole pixel + 0.5); the i-th pixel's centre is (x + i, y).
struct ColorSpan {
  const float* const* in;  // one RGBA row per image argument, in argument order; may alias `out`
  float* out;              // RGBA
  long count;
  double x, y;
};

class ColorKernelOp {
 public:
  virtual ~ColorKernelOp() = default;
  virtual void process(const ColorSpan& span) const = 0;  // must allow in[0] == out
};

// A read view of one input of a general kernel over the region it was asked for.
class Sampler {
 public:
  Sampler(const float* data, IRect region, Rect extent, Sampling sampling)
      : data_(data), region_(region), extent_(extent), sampling_(sampling) {}
  // Bilinear (or nearest) at a point in pixel coordinates; pixel centres sit at .5.
  Vec4 sample(double x, double y) const;
  // The pixel whose lower left corner is (ix, iy); transparent outside the region.
  Vec4 read(long ix, long iy) const;
  const float* pixel(long ix, long iy) const;  // nullptr outside the region
  Rect extent() const { return extent_; }
  IRect region() const { return region_; }

 private:
  const float* data_;  // rows bottom first, region_.width pixels each
  IRect region_;
  Rect extent_;
  Sampling sampling_;
};

struct GeneralSpan {
  const Sampler* samplers;  // one per image argument
  int samplerCount;
  float* out;
  long count;
  double x, y;  // as in ColorSpan
};

class GeneralKernelOp {
 public:
  virtual ~GeneralKernelOp() = default;
  virtual void process(const GeneralSpan& span) const = 0;
};

class WarpKernelOp {
 public:
  virtual ~WarpKernelOp() = default;
  // Source coordinates for `count` destination pixel centres starting at (x, y), step 1 in x.
  virtual void map(double x, double y, long count, double* sx, double* sy) const = 0;
};

// Region of interest: for input `index`, the rectangle of it needed to make `dest`.
using RegionOfInterest = std::function<Rect(int index, const Rect& dest)>;

// Builds the op for one application; nullptr when the arguments do not fit the kernel.
// Scalar arguments are turned into uniforms here, once per application.
template <class Op>
using KernelFactory = std::function<std::shared_ptr<const Op>(const KernelArgs& args)>;

// "Compiled" kernels: registered C++ functions with a name. apply() gives nothing when the
// arguments do not fit, as a kernel from source would.
class ColorKernel {
 public:
  ColorKernel(std::string name, KernelFactory<ColorKernelOp> factory)
      : name_(std::move(name)), factory_(std::move(factory)) {}
  std::optional<Image> apply(const Rect& extent, const KernelArgs& args) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  KernelFactory<ColorKernelOp> factory_;
};

class WarpKernel {
 public:
  WarpKernel(std::string name, KernelFactory<WarpKernelOp> factory)
      : name_(std::move(name)), factory_(std::move(factory)) {}
  // The image to warp is `input`; `args` are the kernel's scalar arguments.
  std::optional<Image> apply(const Rect& extent, const RegionOfInterest& roi, const Image& input,
                             const KernelArgs& args) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  KernelFactory<WarpKernelOp> factory_;
};

class GeneralKernel {
 public:
  GeneralKernel(std::string name, KernelFactory<GeneralKernelOp> factory)
      : name_(std::move(name)), factory_(std::move(factory)) {}
  std::optional<Image> apply(const Rect& extent, const RegionOfInterest& roi, const KernelArgs& args) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  KernelFactory<GeneralKernelOp> factory_;
};

// Helpers for kernel factories: read argument i as a given type.
const Image* argImage(const KernelArgs& a, size_t i);
std::optional<float> argFloat(const KernelArgs& a, size_t i);
std::optional<Vec2> argVec2(const KernelArgs& a, size_t i);
std::optional<Vec3> argVec3(const KernelArgs& a, size_t i);
std::optional<Vec4> argVec4(const KernelArgs& a, size_t i);
// n floats starting at `first`; false when any is missing or not a float.
bool argFloats(const KernelArgs& a, size_t first, size_t n, float* out);

}  // namespace kv::img
