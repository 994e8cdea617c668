/*
 * Bakes a tone curve into a lookup cube and passes images through it. apply() returns early for
 * curves that change nothing, then asks cubeData(), which calls buildCube() only when the cache
 * has no equal curve.
 */
#include "engine/convert/ToneCurveCube.hpp"

#include <array>

#include "engine/platform/image/Filters.hpp"

namespace kv {

std::vector<float> ToneCurveRenderer::buildCube(const ToneCurveSettings& curve) {
  constexpr int n = kCubeDimension;
  const auto rgb = ToneCurveSettings::normalizedPoints(curve.rgb);
  const auto red = ToneCurveSettings::normalizedPoints(curve.red);
  const auto green = ToneCurveSettings::normalizedPoints(curve.green);
  const auto blue = ToneCurveSettings::normalizedPoints(curve.blue);
  std::array<float, n> r{}, g{}, b{};
  for (int j = 0; j < n; ++j) {
    // The master's output is the input of each channel curve, so the order matters. Nodes sit at
    // j/31, which puts the last one exactly at 1.
    const double master = ToneCurveSettings::evaluate(rgb, double(j) / double(n - 1));  // kept at 64 bits
    r[j] = float(ToneCurveSettings::evaluate(red, master));
    g[j] = float(ToneCurveSettings::evaluate(green, master));
    b[j] = float(ToneCurveSettings::evaluate(blue, master));
  }
  std::vector<float> cube;
  cube.reserve(size_t(n) * n * n * 4);
  // Channels do not mix, so 32 values per channel fill all 32,768 entries. Red 1, green 2, blue 0
  // is entry 65 and starts at float 260.
  for (int bi = 0; bi < n; ++bi)
    for (int gi = 0; gi < n; ++gi)
      for (int ri = 0; ri < n; ++ri) {
        cube.push_back(r[ri]);
        cube.push_back(g[gi]);
        cube.push_back(b[bi]);
        cube.push_back(1.0f);
      }
  return cube;
}

ToneCube ToneCurveRenderer::cubeData(const ToneCurveSettings& curve, ToneCurveCubeCache& cache) {
  if (ToneCube hit = cache.find(curve)) return hit;
  // Built outside the lock: two callers missing on one curve both build, the later insert wins.
  auto cube = std::make_shared<const std::vector<float>>(buildCube(curve));
  // The shared pointer keeps this cube alive for the caller even if another insert evicts it.
  cache.insert(curve, cube);
  return cube;
}

img::Image ToneCurveRenderer::apply(const img::Image& image, const std::optional<ToneCurveSettings>& curve) {
  if (!curve || curve->isIdentity() || image.isEmpty()) return image;
  const img::filters::CubeData data{kCubeDimension, cubeData(*curve)};
  const img::Image looked = img::filters::colorCube(image, data, nullptr);  // the context's working space
  if (looked.isEmpty() || looked.sameObject(image)) return image;
  const img::Image out = looked.cropped(image.extent());
  return out.isEmpty() ? image : out;
}

}  // namespace kv
