// Applying a CameraProfileTransform on the image layer: the colour-matrix filter, kvDcpTable, kvDcpTone.
#include <cmath>
#include <memory>

#include "engine/decode/profiles/CameraProfileErrors.hpp"
#include "engine/decode/profiles/CameraProfileKernels.hpp"
#include "engine/decode/profiles/CameraProfileTransform.hpp"
#include "engine/platform/image/Filters.hpp"
#include "engine/platform/image/KernelCompiler.hpp"
#include "engine/protocol/PixelHelpers.hpp"

namespace kv {
namespace {

using img::KernelArgs;

// The input row under a span: samplers[0] holds at least the span's own pixels.
const float* spanRow(const img::GeneralSpan& span) {
  // Floor picks the pixel that contains the position: x = 10.5 reads column 10.
  return span.samplers[0].pixel(long(std::floor(span.x)), long(std::floor(span.y)));
}

bool spanInside(const img::GeneralSpan& span) {
  // Tests the last pixel of the row; callers check the first through spanRow. For x = 10.5 and
  // count 5 that is column 14.
  return span.samplers[0].pixel(long(std::floor(span.x)) + span.count - 1, long(std::floor(span.y))) != nullptr;
}

void clearSpan(const img::GeneralSpan& span) {
  // Four floats a pixel, alpha included, so the result is fully transparent.
  for (long i = 0; i < 4 * span.count; ++i) span.out[i] = 0;
}

// Runs tablePixel over a span, with the image in sampler 0 and the table in sampler 1. It holds
// nothing but its uniforms and process is const, so no state passes between spans.
class TableOp final : public img::GeneralKernelOp {
 public:
  explicit TableOp(const dcp::TableUniforms& u) : u_(u) {}
  void process(const img::GeneralSpan& span) const override {
    const dcp::TableUniforms u = u_;
    const img::Sampler& table = span.samplers[1];
    const float* cells = table.pixel(0, 0);
    const float* in = spanRow(span);
    // Checks the table's first and last cells before reading by pointer. Saturation runs along x,
    // and hue and value share y as vi·hue + hi, so 90 x 30 x 1 ends at column 29, row 89.
    if (!cells || !table.pixel(u.sat - 1, long(u.hue) * u.val - 1) || !in || !spanInside(span)) {
      clearSpan(span);
      return;
    }
    // Counted in floats, four to a pixel, and taken from the sampler's region rather than u.sat,
    // as tablePixel steps through the region's rows.
    const size_t stride = size_t(table.region().width) * 4;
    // ~40-60 ns a pixel on one core (five divisions, eight cell reads, two powf with an sRGB axis):
    // the table's cells are read in place from the sampler, nothing is allocated per row.
    for (long i = 0; i < span.count; ++i) dcp::tablePixel(u, cells, stride, in + 4 * i, span.out + 4 * i);
  }

 private:
  dcp::TableUniforms u_;
};

class ToneOp final : public img::GeneralKernelOp {
 public:
  explicit ToneOp(const dcp::ToneUniforms& u) : u_(u) {}
  void process(const img::GeneralSpan& span) const override {
    const dcp::ToneUniforms u = u_;
    const img::Sampler& curve = span.samplers[1];
    const float* samples = curve.pixel(0, 0);
    const float* in = spanRow(span);
    // The last sample must be present as well, because curveValue reads it directly for levels
    // above 1. The curve is a single row, so no stride is needed.
    if (!samples || !curve.pixel(u.n - 1, 0) || !in || !spanInside(span)) {
      clearSpan(span);
      return;
    }
    for (long i = 0; i < span.count; ++i) dcp::tonePixel(u, samples, in + 4 * i, span.out + 4 * i);
  }

 private:
  dcp::ToneUniforms u_;
};

// A whole number >= lo held by a float argument.
bool wholeAtLeast(float v, float lo) { return v >= lo && v <= 1e8f && v == std::floor(v); }

const std::optional<img::GeneralKernel>& tableKernel() {
  // Built on the first call and kept, an empty result included, which applyTable turns into an
  // error.
  static const std::optional<img::GeneralKernel> k =
      img::compileGeneralKernel("kvDcpTable", [](const KernelArgs& a) -> std::shared_ptr<const img::GeneralKernelOp> {
        const img::Image* table = img::argImage(a, 1);
        const auto dims = img::argVec4(a, 2);
        if (!img::argImage(a, 0) || !table || !dims || a.size() != 3) return nullptr;
        // Checked before the casts to int below, which need whole numbers in range. Saturation
        // needs two divisions because tablePixel reads the cells sLo and sLo + 1.
        if (!wholeAtLeast(dims->x, 1) || !wholeAtLeast(dims->y, 2) || !wholeAtLeast(dims->z, 1)) return nullptr;
        const dcp::TableUniforms u{int(dims->x), int(dims->y), int(dims->z), dims->w != 0};
        // The cells are read directly, so the table must be exactly sat x hue·val pixels at the origin.
        if (table->extent() != img::Rect{0, 0, double(u.sat), double(u.hue) * double(u.val)}) return nullptr;
        return std::make_shared<TableOp>(u);
      });
  return k;
}

const std::optional<img::GeneralKernel>& toneKernel() {
  static const std::optional<img::GeneralKernel> k =
      img::compileGeneralKernel("kvDcpTone", [](const KernelArgs& a) -> std::shared_ptr<const img::GeneralKernelOp> {
        const img::Image* curve = img::argImage(a, 1);
        const auto v = img::argVec2(a, 2);
        if (!img::argImage(a, 0) || !curve || !v || a.size() != 3 || !wholeAtLeast(v->x, 2)) return nullptr;
        const dcp::ToneUniforms u{int(v->x), v->y};
        // ToneOp reads n samples in one row from the origin, so a curve image of another size is
        // refused.
        if (curve->extent() != img::Rect{0, 0, double(u.n), 1}) return nullptr;
        return std::make_shared<ToneOp>(u);
      });
  return k;
}

[[noreturn]] void fail() { throw EngineError(kDcpApplyFailed); }

// The image itself for the first input, the whole table for the second.
img::RegionOfInterest tableRegion(const img::Rect& tableExtent) {
  // An output pixel needs just its own input pixel, but its colour may select any cell, so the
  // second input is requested whole. The extent is captured by value because the function outlives
  // this call.
  return [tableExtent](int index, const img::Rect& dest) { return index == 0 ? dest : tableExtent; };
}

}  // namespace

img::Image CameraProfileTransform::applyTable(const img::Image& image, const HSVTable& table) {
  const img::Image cells = table.makeImage();
  const auto& kernel = tableKernel();
  if (cells.isEmpty() || !kernel) fail();
  // The order is fixed by tableKernel: hue, saturation, value, then the sRGB flag, where nonzero
  // means an encoded value axis.
  const img::Vec4 dims{float(table.hue), float(table.sat), float(table.val), table.sRGB ? 1.0f : 0.0f};
  auto out = kernel->apply(image.extent(), tableRegion(cells.extent()), {image, cells, dims});
  if (!out) fail();
  return *out;
}

img::Image CameraProfileTransform::applyCurve(const img::Image& image, const ToneCurve& curve) {
  const img::Image samples = curve.makeImage();
  const auto& kernel = toneKernel();
  if (samples.isEmpty() || !kernel) fail();
  // The 4096 must equal the width of the image from makeImage, or toneKernel's extent check
  // refuses the arguments. The slope continues the curve in a straight line above level 1.
  auto out = kernel->apply(image.extent(), tableRegion(samples.extent()),
                           {image, samples, img::Vec2{4096.0f, float(curve.slope)}});
  if (!out) fail();
  return *out;
}

img::Image CameraProfileTransform::apply(const img::Image& image, const CameraProfileTransform& t) {
  const color::ColorSpacePtr& proPhoto = linearProPhotoColorSpace();
  // The matrix, tables and curve work on linear ProPhoto components, so the image is converted
  // first and back at the end.
  img::Image x = image.matchedFromWorkingSpace(proPhoto);
  if (!x.node()) fail();
  const auto& m = t.matrix;
  // Row r takes m[3r] to m[3r + 2], so row 1 uses elements 3, 4 and 5; the zero keeps alpha out of
  // the colours.
  auto row = [&](int r) { return img::Vec4{float(m[3 * r]), float(m[3 * r + 1]), float(m[3 * r + 2]), 0}; };
  x = img::filters::colorMatrix(x, row(0), row(1), row(2), {0, 0, 0, 1}, {0, 0, 0, 0});
  if (!x.node()) fail();
  // The order matters, as each step reads the colours the previous one produced: hue/saturation
  // map, look table, then tone curve. An absent step is skipped.
  if (t.hueSat) x = applyTable(x, *t.hueSat);
  if (t.look) x = applyTable(x, *t.look);
  if (t.curve) x = applyCurve(x, *t.curve);
  x = x.matchedToWorkingSpace(proPhoto);
  if (!x.node()) fail();
  return x;
}

}  // namespace kv
