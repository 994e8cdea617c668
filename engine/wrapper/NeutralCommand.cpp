/*
 * Turns a sampled colour into two corrections from the log2 differences of its channels. Equal
 * channels give 0 and 0; {0.25, 0.5, 0.5} gives 250 and 250.
 */
#include <algorithm>
#include <cmath>

#include "engine/protocol/EngineError.hpp"
#include "engine/wrapper/Engine.hpp"

namespace kv {

NeutralResult Engine::neutral(const NeutralParams& p) {
  const auto& v = p.rgb;
  const bool usable = v.size() == 3 && std::all_of(v.begin(), v.end(), [](double x) {
                        return std::isfinite(x) && x > 0.008 && x < 0.97;
                      });
  if (!usable) throw EngineError("rgb must be three finite values in (0.008, 0.97)");
  const double r = std::log2(v[0]), g = std::log2(v[1]), b = std::log2(v[2]);
  return NeutralResult{250.0 * (b - r), 250.0 * (2.0 * g - r - b)};
}

}  // namespace kv
