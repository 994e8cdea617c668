// Heal jobs: a stroke's region rendered to float pixels, inpainted on the OpenMP team together with the
// other strokes of its batch, and composited back over the image in stroke order.
#include <algorithm>
#include <cmath>

#include "engine/platform/image/Filters.hpp"
#include "engine/protocol/EngineError.hpp"
#include "engine/protocol/PixelHelpers.hpp"
#include "engine/retouch/InpaintCore.hpp"
#include "engine/retouch/InpaintBuffers.hpp"
#include "engine/retouch/Retoucher.hpp"
#include "engine/retouch/StrokeComposite.hpp"
#include "engine/retouch/StrokeMode.hpp"
#include "engine/retouch/StrokeScaling.hpp"

namespace kv {

namespace {

img::Rect grown(const img::Rect& r, double d) { return {r.x - d, r.y - d, r.width + 2 * d, r.height + 2 * d}; }

// Float RGBA rows, top first, as a lazy image of the given size. The values are the Retoucher's working
// space, and say so: a context that works in another space (the slide pipeline's) converts them like the
// rest of the image instead of taking them as its own.
img::Image floatImage(std::vector<float> rgba, int w, int h, const color::ColorSpacePtr& space) {
  img::Bitmap b;
  b.colorSpace = space;
  b.width = w;
  b.height = h;
  b.format = img::PixelFormat::RGBAf;
  b.rowBytes = size_t(w) * 16;
  auto* owned = new std::vector<float>(std::move(rgba));
  b.data = std::shared_ptr<uint8_t[]>(reinterpret_cast<uint8_t*>(owned->data()), [owned](uint8_t*) { delete owned; });
  return img::Image::fromBitmap(b);
}

img::Image byteImage(std::vector<uint8_t> bytes, int w, int h) {
  img::Bitmap b;
  b.width = w;
  b.height = h;
  b.format = img::PixelFormat::R8;
  b.rowBytes = size_t(w);
  auto* owned = new std::vector<uint8_t>(std::move(bytes));
  b.data = std::shared_ptr<uint8_t[]>(owned->data(), [owned](uint8_t*) { delete owned; });
  return img::Image::fromBitmap(b);
}

// The job's result as a layer: only the covered box (grown by one pixel for the upscale's taps) is kept.
CompositeLayer layerOf(const Retoucher::Job& job, const color::ColorSpacePtr& space) {
  if (job.status != 0) throw EngineError(kHealFailedText);
  inpaint::Box box;
  if (!inpaint::maskBounds(job.coverage.data(), job.w, job.h, box)) return {};
  box = box.grown(1, job.w, job.h);
  const int bw = box.width(), bh = box.height();
  std::vector<float> pixels(size_t(bw) * bh * 4);
  std::vector<uint8_t> mask(size_t(bw) * bh);
  for (int y = 0; y < bh; ++y) {
    const size_t src = size_t(box.y0 + y) * job.w + box.x0;
    std::copy_n(job.pixels.data() + src * 4, size_t(bw) * 4, pixels.data() + size_t(y) * bw * 4);
    for (int x = 0; x < bw; ++x) mask[size_t(y) * bw + x] = job.coverage[src + x] ? 255 : 0;
  }
  // Buffer row 0 is the top: the box's bottom edge in image coordinates is the region's top minus its end.
  const double ox = job.rect.minX() + box.x0, oy = job.rect.maxY() - box.y1;
  img::Image p = floatImage(std::move(pixels), bw, bh, space).translated(ox, oy);
  img::Image m = byteImage(std::move(mask), bw, bh).translated(ox, oy);
  if (job.scale < 1) {
    const auto up = img::Affine::scale(1 / job.scale, 1 / job.scale);
    p = p.transformed(up);
    m = m.transformed(up);
  }
  return {p, m};
}

}  // namespace

void Retoucher::Job::run() noexcept {
  status = inpaintMasked(pixels.data(), size_t(w) * 4, from.empty() ? nullptr : from.data(), size_t(w) * 4,
                         coverage.data(), w, h, mode, opacity, brush, seed);
  std::vector<float>().swap(from);
}

std::optional<Retoucher::Job> Retoucher::makeJob(const img::Image& image, const HealStroke& stroke) const {
  const img::Rect extent = image.extent();
  const auto g = geometry(stroke, extent);
  if (!g) return std::nullopt;
  int32_t m = strokeMode(stroke);
  std::optional<StrokePoint> offset;
  if (m == 2 || m == 3) {
    offset = strokeSourceOffset(stroke, extent);
    if (!offset) offset = findHealSource(image, *g, std::nullopt);
    if (!offset) m = 0;
  }
  const bool sourced = m == 2 || m == 3;
  img::Rect region = grown(g->bounds, strokeMargin(sourced, g->radius)).integral().intersection(extent);
  if (region.width < 4 || region.height < 4) return std::nullopt;
  const double s = std::min(4096.0 / std::max(region.width, region.height), 1.0);
  const img::Image scaled = scaledForJob(image, s);
  if (s < 1) region = img::Rect{region.x * s, region.y * s, region.width * s, region.height * s}.integral();
  Job job;
  job.w = int(std::trunc(region.width));
  job.h = int(std::trunc(region.height));
  if (job.w < 1 || job.h < 1) return std::nullopt;
  job.pixels = renderFloatRGBA(scaled, nullptr, region, *context_);
  if (sourced) {
    const img::Rect moved = sourceRegion(region, offset->x * s, offset->y * s, scaled.extent());
    job.from = renderFloatRGBA(scaled.clampedToExtent(), nullptr, moved, *context_);
  }
  auto coverage = rasterizeCoverage(job.w, job.h, gridPoints(*g, s, region), g->radius * s,
                                    std::clamp(stroke.hardness.value_or(0.6), 0.0, 1.0));
  if (!coverage) throw EngineError(kHealFailedText);
  job.coverage = std::move(*coverage);
  job.mode = m;
  if (stroke.flip.value_or(false) && strokeMode(stroke) == 0) job.mode |= 0x10;
  job.opacity = clampedUnit(stroke.opacity, 1.0);
  job.brush = float(s * 2 * g->radius);
  job.seed = strokeSeed(stroke);
  job.rect = region;
  job.scale = s;
  job.status = -1;
  return job;
}

std::vector<Retoucher::Job*> Retoucher::sortJobsByArea(std::vector<Job>& jobs) {
  std::vector<Job*> order;
  for (auto& j : jobs) order.push_back(&j);
  std::stable_sort(order.begin(), order.end(),
                   [](const Job* a, const Job* b) { return long(a->w) * a->h > long(b->w) * b->h; });
  return order;
}

img::Image Retoucher::runBatch(const img::Image& image, const std::vector<HealStroke>& strokes) const {
  std::vector<Job> jobs;
  for (const auto& s : strokes)
    if (auto j = makeJob(image, s)) jobs.push_back(std::move(*j));
  if (jobs.empty()) return image;
  const std::vector<Job*> order = sortJobsByArea(jobs);
  if (order.size() == 1) {
    order[0]->run();
  } else {
    // Each job is a task of one team; the core's own loops inside a job become task loops on it.
#pragma omp parallel
#pragma omp single
    for (Job* j : order) {
#pragma omp task firstprivate(j)
      j->run();
    }
  }
  std::vector<CompositeLayer> layers;
  for (const Job& j : jobs) {
    CompositeLayer l = layerOf(j, context_->workingColorSpace());
    if (l.pixels.node()) layers.push_back(std::move(l));
  }
  return compositeLayers(image, std::move(layers));
}

}  // namespace kv
