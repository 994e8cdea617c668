#include "engine/retouch/Retoucher.hpp"

#include "engine/platform/Json.hpp"
#include "engine/protocol/EngineError.hpp"
#include "engine/protocol/PixelHelpers.hpp"

namespace kv {

Retoucher::Retoucher() : context_(makeCIContext(linearProPhotoColorSpace(), std::nullopt, true)) {}

img::Image Retoucher::apply(const img::Image& image, const std::optional<std::vector<HealStroke>>& strokes,
                            int64_t handle, const std::string& kind) {
  if (!strokes || strokes->empty()) return image;
  throw EngineError("heal and clone strokes are not built yet");
}

std::string Retoucher::strokeKey(const HealStroke& stroke) {
  return json::write(encodeHealStroke(stroke)).value_or("");
}

void Retoucher::invalidate(int64_t handle) {
  const std::string prefix = std::to_string(handle) + ":";
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->first.compare(0, prefix.size(), prefix) == 0)
      it = cache_.erase(it);
    else
      ++it;
  }
}

}  // namespace kv
