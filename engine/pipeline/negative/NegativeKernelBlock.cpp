// Lets the compiler compute both sides of the kernel's selects (a division may then run on a
// lane whose result is discarded); results are unchanged, and without it the loops stay scalar.
#pragma GCC optimize("no-trapping-math")

#include "engine/pipeline/negative/NegativeKernelBlock.hpp"

#include <algorithm>

#include "engine/pipeline/negative/NegativeKernelPixels.hpp"

namespace kv {
namespace {

using kmath::F3;
using U = NegativeUniforms;

// 64 pixels: the planes of one block stay in L1 while every step passes over them.
constexpr int kBlock = 64;

struct Planes {
  alignas(64) float r[kBlock];
  alignas(64) float g[kBlock];
  alignas(64) float b[kBlock];
  F3 at(int i) const { return {r[i], g[i], b[i]}; }
  void set(int i, F3 v) { r[i] = v.r, g[i] = v.g, b[i] = v.b; }
};

#define KV_STEP(dst, expr)                        \
  _Pragma("omp simd") for (int i = 0; i < n; ++i) { \
    dst.set(i, (expr));                           \
  }

KV_KERNEL_CLONES void block(const U& u, const float* in, float* out, int n, double x0, double y) {
  Planes pixel, input, v;
  alignas(64) float alpha[kBlock], outside[kBlock];

#pragma omp simd
  for (int i = 0; i < n; ++i) {
    pixel.r[i] = in[4 * i];
    pixel.g[i] = in[4 * i + 1];
    pixel.b[i] = in[4 * i + 2];
    alpha[i] = in[4 * i + 3];
  }

  KV_STEP(input, negpix::flooredInput(u, pixel.at(i)))

  // Divisions as written, so that pixels on a region edge fall on the same side as in the reference.
  const float ny = (float(y) - u.imageMinY) / u.height;
  const bool rowOutside = ny < u.photoLower || ny >= u.photoUpper;
#pragma omp simd
  for (int i = 0; i < n; ++i) {
    const float nx = (float(x0 + i) - u.imageMinX) / u.width;
    outside[i] = (rowOutside || nx < u.photoLeft || nx >= u.photoRight) ? 1.0f : 0.0f;
  }

  // v holds the normalised density first, then the running value.
  if (u.needsDensity) KV_STEP(v, negpix::normalisedDensity(u, input.at(i)))

  switch (u.baseTransform) {
    case U::BaseTransform::v2Perceptual: KV_STEP(v, negpix::v2Perceptual(u, pixel.at(i))) break;
    case U::BaseTransform::v2Linear: KV_STEP(v, negpix::v2Linear(u, pixel.at(i))) break;
    case U::BaseTransform::ra4Neutral: KV_STEP(v, negpix::ra4Neutral(u, v.at(i))) break;
    case U::BaseTransform::rgbDensity: KV_STEP(v, kmath::clamp3(v.at(i), 0.0f, 4.0f)) break;
    case U::BaseTransform::neutralCurve: KV_STEP(v, negpix::neutralCurve(u, v.at(i))) break;
    case U::BaseTransform::density: KV_STEP(v, kmath::clamp3(v.at(i), 0.0f, 1.0f)) break;
  }

  if (u.processing) KV_STEP(v, negpix::processingCorrection(u, v.at(i)))

  switch (u.tone) {
    case U::ToneResponse::v2: KV_STEP(v, kmath::clamp3(v.at(i), 0.0f, 1.0f)) break;
    case U::ToneResponse::v2Scene: KV_STEP(v, negpix::sceneBalance(u, v.at(i))) break;
    case U::ToneResponse::rgbLuminance: KV_STEP(v, negpix::rgbLuminanceTone(u, v.at(i))) break;
    case U::ToneResponse::gamma: {
      const float e = u.toneExponent;
      KV_STEP(v, negpix::pow3(v.at(i), e))
      break;
    }
    case U::ToneResponse::none: break;
  }

  if (u.scannerCurve) KV_STEP(v, negpix::pow3(kmath::max3(v.at(i), 0.0f), 1.4f))
  if (u.clampNegative) KV_STEP(v, kmath::max3(v.at(i), 0.0f))
  if (u.scannerMatrix) KV_STEP(v, negpix::scannerMatrix(u, v.at(i)))

  editStageBlock(u.edit, v.r, v.g, v.b, n);

  switch (u.gamut) {
    case U::Gamut::sceneDisplay: KV_STEP(v, negpix::sceneDisplayGamut(v.at(i))) break;
    case U::Gamut::huePreserving: KV_STEP(v, negpix::huePreservingGamut(v.at(i))) break;
    case U::Gamut::none: break;
  }

  if (u.knee) KV_STEP(v, negpix::whiteKnee(v.at(i), outside[i]))
  if (u.holes) {
    if (u.holeScoreZero)
      KV_STEP(v, negpix::whitenHole<true>(u, v.at(i), input.at(i), outside[i]))
    else
      KV_STEP(v, negpix::whitenHole<false>(u, v.at(i), input.at(i), outside[i]))
  }

#pragma omp simd
  for (int i = 0; i < n; ++i) {
    out[4 * i] = kmath::fmaxf_(v.r[i], 0.0f);
    out[4 * i + 1] = kmath::fmaxf_(v.g[i], 0.0f);
    out[4 * i + 2] = kmath::fmaxf_(v.b[i], 0.0f);
    out[4 * i + 3] = alpha[i];
  }
}

#undef KV_STEP

}  // namespace

// Default settings, 24 MP rendered to 16 bits on 8 threads: ~0.15 s (6 ns per pixel) with the
// AVX-512 clone; the reference loop takes ~13x as long per pixel.
void negativeToPositiveRow(const NegativeUniforms& u, const float* in, float* out, long count, double x, double y) {
  for (long start = 0; start < count; start += kBlock) {
    const int n = int(std::min<long>(kBlock, count - start));
    block(u, in + 4 * start, out + 4 * start, n, x + double(start), y);
  }
}

}  // namespace kv
