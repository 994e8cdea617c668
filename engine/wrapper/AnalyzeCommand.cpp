#include "engine/wrapper/Engine.hpp"
#include "engine/wrapper/NotBuilt.hpp"

namespace kv {

AnalyzeResult Engine::analyze(const AnalyzeParams& p, const std::optional<std::vector<double>>& cameraWhite) {
  commandNotBuilt("analyze");
}

}  // namespace kv
