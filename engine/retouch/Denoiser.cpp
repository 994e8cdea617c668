#include "engine/retouch/Denoiser.hpp"

#include <algorithm>

#include "engine/protocol/EngineError.hpp"
#include "engine/protocol/PixelHelpers.hpp"

namespace kv {

Denoiser::Denoiser() : context_(makeCIContext(linearProPhotoColorSpace(), std::nullopt, false)) {}

img::Image Denoiser::apply(const img::Image& image, const std::optional<NoiseParams>& params,
                           const std::optional<int64_t>& handle, const std::optional<Rect>& region) {
  if (!params) return image;
  const bool luma = params->luminance && *params->luminance > 0;
  const bool chroma = params->color && *params->color > 0;
  if (!luma && !chroma) return image;
  throw EngineError("noise reduction is not built yet");
}

void Denoiser::forget(int64_t handle) {
  std::erase_if(models_, [&](const ModelEntry& e) { return e.handle == handle; });
}

}  // namespace kv
