#include <utility>

#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/imageio/BitmapOps.hpp"
#include "engine/platform/imageio/ImageReader.hpp"
#include "engine/protocol/EngineError.hpp"
#include "engine/retouch/Finisher.hpp"
#include "engine/wrapper/Engine.hpp"
#include "engine/wrapper/RenderOutput.hpp"

namespace kv {

ImageResult Engine::adjustFile(const AdjustFileParams& p) {
  const auto start = std::chrono::steady_clock::now();
  auto [w, h] = pixelSize(p.src);
  // A few compressed bytes may declare gigapixels: refused as a load refuses them.
  if (w <= 0 || h <= 0 || int64_t(w) * h > img::kMaxDeclaredPixels) throw EngineError("cannot read " + p.src);
  createParentFolder(p.path);
  const auto active = LocalAdjuster::activeMasks(p.masks);
  std::optional<Finisher::Local> local;
  if (!active.empty()) {
    // The finisher turns the picture upright first; the masks were drawn on it upright.
    if (const auto o = imageio::readOrientation(p.src); o && imageio::orientationSwapsAxes(int(*o))) std::swap(w, h);
    local = Finisher::Local{&adjuster, active, double(w), double(h), 0, std::nullopt};
  }
  const Finisher::Result r = Finisher::finish(p.src, p.path, p.finish.value_or(FinishParams{}), local, std::nullopt,
                                              false, p.quality.value_or(0.9));
  return ImageResult{p.path, r.width, r.height, elapsedMs(start), r.note};
}

}  // namespace kv
