/*
 * Renders or exports with the film base and camera white remembered from the last analysis, so the
 * caller sends neither. The request is decoded first, so bad parameters are reported before a
 * missing analysis.
 */
#include "engine/protocol/EngineError.hpp"
#include "engine/wrapper/Engine.hpp"

namespace kv {

ImageResult Engine::renderWithLastAnalysis(const json::Value& line, bool isExport) {
  const Partial partial = decodeParams(line, decodePartialParams);
  if (!lastFilmBase) throw EngineError("no previous analysis");
  RenderParams p;
  p.handle = partial.handle;
  p.photoRegion = partial.photoRegion;
  p.cropRegion = partial.cropRegion;
  p.straightenAngle = partial.straightenAngle;
  p.maxDimension = partial.maxDimension;
  p.path = partial.path;
  p.format = partial.format;
  p.colorSpace = partial.colorSpace;
  p.size = partial.size;
  p.quality = partial.quality;
  p.finish = partial.finish;
  p.retouch = partial.retouch;
  p.noise = partial.noise;
  p.masks = partial.masks;
  p.maskOverlay = partial.maskOverlay;
  p.monochrome = partial.monochrome;
  // The base goes with lastCameraWhite below: render applies that white to the handle before it
  // converts with this base.
  p.filmBase = lastFilmBase;
  // conversion and edits stay at their defaults; no slide analysis, full source or holes.
  return render(p, isExport, lastCameraWhite);
}

}  // namespace kv
