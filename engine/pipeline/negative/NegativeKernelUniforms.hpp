// negativeToPositive's arguments turned, once per application, into what the per-pixel maths
// needs: branch selectors resolved to the one path each step takes, divisions turned into
// reciprocals and the per-image constants (sRGB codes of the endpoints, scanner-curve inputs,
// processing gammas, hole reference) computed ahead.
#pragma once

#include "engine/pipeline/negative/EditStage.hpp"
#include "engine/pipeline/negative/NegativeKernelArguments.hpp"
#include "engine/pipeline/negative/NegativeKernelMath.hpp"

namespace kv {

struct NegativeUniforms {
  enum class BaseTransform { v2Perceptual, v2Linear, ra4Neutral, rgbDensity, neutralCurve, density };
  enum class ToneResponse { v2, v2Scene, rgbLuminance, gamma, none };
  enum class Gamut { sceneDisplay, huePreserving, none };
  using F3 = kmath::F3;

  BaseTransform baseTransform = BaseTransform::neutralCurve;
  bool needsDensity = true;    // every path but the V2 endpoint inversion works on densities
  bool relativeFloor = false;  // rgbBacklight: the input floor is relative to the base
  F3 baseRGB{1, 1, 1}, invBaseRGB{1, 1, 1};
  F3 dmin{0, 0, 0}, span{1, 1, 1}, invSpan{1, 1, 1};

  float imageMinX = 0, imageMinY = 0, width = 1, height = 1;  // sides floored at 1 pixel
  float photoLeft = 0, photoRight = 1, photoLower = 0, photoUpper = 1;

  F3 v2Lower{0, 0, 0}, v2Upper{1, 1, 1}, v2InvRange{1, 1, 1};
  F3 v2UpperCode{1, 1, 1}, v2InvCodeSpan{1, 1, 1};

  float ra4Thin = 0, ra4InvRange = 1;  // paper transmissions at the ends of the curve

  F3 blackInput{1, 1, 1}, invInputRange{1, 1, 1};  // neutral scanner curve
  float invMasterSpan = 1, oneMinusRatio = 0;

  bool processing = false;
  F3 processingGamma{1, 1, 1};
  F3 processingShadow{0, 0, 0}, processingMid{0, 0, 0}, processingHighlight{0, 0, 0};  // × strength

  ToneResponse tone = ToneResponse::gamma;
  float toneExponent = 1;
  F3 sceneGain{1, 1, 1}, sceneShadow{0, 0, 0}, sceneMidtone{0, 0, 0}, sceneHighlight{0, 0, 0};
  float sceneCast = 0;

  bool scannerCurve = false;
  bool clampNegative = false;
  bool scannerMatrix = false;
  float matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  float shadowChroma = 1, midtoneChroma = 1, highlightChroma = 1;

  EditUniforms edit;

  Gamut gamut = Gamut::none;
  bool knee = true;

  bool holes = false;
  bool holeScoreZero = false;
  F3 invHoleBase{1, 1, 1};
  float holeThreshold = 1.05f, whitenHoles = 0;
};

NegativeUniforms prepareNegativeUniforms(const NegativeKernelArguments& a);

}  // namespace kv
