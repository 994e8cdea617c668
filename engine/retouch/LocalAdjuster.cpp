#include "engine/retouch/LocalAdjuster.hpp"

#include "engine/protocol/EngineError.hpp"
#include "engine/protocol/PixelHelpers.hpp"

namespace kv {

LocalAdjuster::LocalAdjuster()
    : context_(makeCIContext(linearProPhotoColorSpace(), img::PixelFormat::RGBAh, false)) {}

std::vector<LocalMask> LocalAdjuster::activeMasks(const std::optional<std::vector<LocalMask>>& masks) {
  std::vector<LocalMask> out;
  if (!masks) return out;
  for (const auto& m : *masks)
    if (m.isActive()) out.push_back(m);
  return out;
}

std::optional<img::Bitmap> LocalAdjuster::apply(const img::Bitmap& image, const std::vector<LocalMask>& masks,
                                                const MaskGeometry& geometry, std::optional<int64_t> overlay,
                                                bool sixteenBit) {
  const bool showsOverlay = overlay && *overlay >= 0 && *overlay < static_cast<int64_t>(masks.size());
  if (!showsOverlay && activeMasks(masks).empty()) return std::nullopt;
  throw EngineError("local adjustments are not built yet");
}

}  // namespace kv
