#include "engine/wrapper/Engine.hpp"
#include "engine/wrapper/NotBuilt.hpp"

namespace kv {

ImageResult Engine::render(const RenderParams& p, bool isExport, const std::optional<std::vector<double>>& cameraWhite) {
  commandNotBuilt(isExport ? "export" : "render");
}

}  // namespace kv
