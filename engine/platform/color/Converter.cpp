/*
 * Converts RGBA float pixels between two colour spaces in place, leaving every fourth sample,
 * alpha, as it was. The constructor settles on one of three routes: no change, an lcms2 transform,
 * or decoding to linear light, a 3x3 matrix and encoding, with the steps a pair does not need left
 * out. The conversion methods are const and only read what the constructor built, so threads can
 * share one converter. Encoding interpolates in a table for values in 0..1; the variants differ in
 * what they do with values outside it.
 */
#include "engine/platform/color/Converter.hpp"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kv::color {

namespace {

// Steps, not entries: the table holds two more, one for the endpoint 1 and a spare copy of it, so
// that interpolation can read k + 1 at the top.
constexpr int kEncodeSteps = 16384;

// The per-pixel loops are built for AVX-512, AVX2 and the baseline; the processor picks at load time.
// No contraction into fused multiply-adds (ISO mode), so every build gives the same values.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KV_ROW_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default"), optimize("no-trapping-math", "fp-contract=off")))
#else
#define KV_ROW_CLONES
#endif

// Samples this many at a time.
constexpr long kChunk = 256;

// The table's value for each sample of p, clamped into 0..1 (by its bits: a clamp by float selects
// keeps GCC from vectorising the table reads).
KV_ROW_CLONES void tableValues(const float* __restrict t, const float* __restrict p, long count,
                               float* __restrict e) {
  for (long i = 0; i < count; ++i) {
    int32_t bits;
    std::memcpy(&bits, &p[i], 4);
    // As a signed integer, a float with its sign bit set is negative, and the others sort as their
    // values do; 0x3F800000 is 1.0. So -0.3 becomes 0 and 1.7 becomes 1. A NaN also gets a value
    // here, which the callers discard for colour samples.
    bits = bits < 0 ? 0 : bits;
    bits = bits > 0x3F800000 ? 0x3F800000 : bits;
    float c;
    std::memcpy(&c, &bits, 4);
    const float pos = c * float(kEncodeSteps);
    // For c = 1, pos is 16384 and k + 1 reads the spare last entry; for c = 0.5, k is 8192 with no
    // fraction.
    const int k = int(pos);
    e[i] = t[k] + (t[k + 1] - t[k]) * (pos - float(k));
  }
}

// Colour samples (alpha every fourth is not) outside 0..1, or NaN.
KV_ROW_CLONES long samplesOutside(const float* __restrict p, long count) {
  long outside = 0;
  for (long i = 0; i < count; ++i) {
    const float v = p[i];
    const bool in = v >= 0.0f && v <= 1.0f;
    // The index finds alpha only if p starts on a pixel boundary.
    outside += ((i & 3) != 3 && !in) ? 1 : 0;
  }
  return outside;
}

KV_ROW_CLONES void takeColour(float* __restrict p, const float* __restrict e, long count) {
  for (long i = 0; i < count; ++i) p[i] = (i & 3) != 3 ? e[i] : p[i];
}

KV_ROW_CLONES void takeColourInRange(float* __restrict p, const float* __restrict e, long count) {
  for (long i = 0; i < count; ++i) {
    const float v = p[i];
    const bool in = v >= 0.0f && v <= 1.0f;
    p[i] = ((i & 3) != 3 && in) ? e[i] : v;
  }
}

KV_ROW_CLONES void matrixRows(const float* m, float* p, long n) {
  const float m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3], m4 = m[4], m5 = m[5], m6 = m[6], m7 = m[7], m8 = m[8];
  for (long i = 0; i < n; ++i) {
    float* q = p + 4 * i;
    // All three inputs are read before the first write, since the results replace them.
    const float r = q[0], g = q[1], b = q[2];
    q[0] = m0 * r + m1 * g + m2 * b;
    q[1] = m3 * r + m4 * g + m5 * b;
    q[2] = m6 * r + m7 * g + m8 * b;
  }
}

// Opens a profile from the space's ICC bytes, which the caller must close. Null when the space has
// its own handle, which the constructor borrows instead.
cmsHPROFILE profileFor(const ColorSpace& cs) {
  if (cs.lcmsProfile()) return nullptr;
  const auto icc = cs.iccData();
  return cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
}

}  // namespace

Converter::Converter(const ColorSpacePtr& from, const ColorSpacePtr& to) : from_(from), to_(to) {
  if (!from || !to || from == to || from->key() == to->key()) {
    identity_ = true;
    return;
  }
  if (from->lcmsProfile() || to->lcmsProfile()) {
    cmsHPROFILE src = from->lcmsProfile() ? static_cast<cmsHPROFILE>(from->lcmsProfile()) : profileFor(*from);
    cmsHPROFILE dst = to->lcmsProfile() ? static_cast<cmsHPROFILE>(to->lcmsProfile()) : profileFor(*to);
    const auto fmtOf = [](const ColorSpace& cs) {
      return cs.model() == Model::gray ? TYPE_GRAY_FLT : TYPE_RGB_FLT;
    };
    cmsHTRANSFORM t = (src && dst) ? cmsCreateTransform(src, fmtOf(*from), dst, fmtOf(*to),
                                                        INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE)
                                   : nullptr;
    // Only handles opened here are closed; borrowed ones still belong to their spaces. A finished
    // lcms2 transform no longer needs its profiles.
    if (!from->lcmsProfile() && src) cmsCloseProfile(src);
    if (!to->lcmsProfile() && dst) cmsCloseProfile(dst);
    if (t) {
      lcms_ = std::shared_ptr<void>(t, [](void* p) { cmsDeleteTransform(static_cast<cmsHTRANSFORM>(p)); });
      return;
    }
    identity_ = true;  // lcms2 refused the pair: leave values as they are rather than fail a render
    return;
  }
  decode_ = !from->isLinear();
  encode_ = !to->isLinear();
  if (encode_) {
    // Linear interpolation in 16384 steps stays within 2e-6 of the curve: finer than 16-bit output.
    encodeTable_.resize(kEncodeSteps + 2);
    for (int i = 0; i <= kEncodeSteps; ++i) encodeTable_[i] = to->transfer().fromLinear(float(i) / kEncodeSteps);
    encodeTable_[kEncodeSteps + 1] = encodeTable_[kEncodeSteps];
    // The curves mirrored at 0 and rising past 1; 1 itself within half a 16-bit code of 1.
    const Transfer& t = to->transfer();
    const bool rising = t.kind == Transfer::Kind::srgb || (t.kind == Transfer::Kind::gamma && t.gamma > 0);
    // From 65534.5 up, rounding to 16 bits gives 65535. A curve ending at 0.99999 scales to about
    // 65534.3 and fails. Table curves fail as well, which makes convertForClamp() take the full
    // convert().
    encodeKeepsSides_ = rising && double(t.fromLinear(1.0f)) * 65535.0 >= 65534.5;
  }
  // The right-hand matrix acts first: linear source RGB to XYZ, then XYZ to linear target RGB.
  const Mat3 m = multiply(to->fromXYZ(), from->toXYZ());
  matrix_ = false;
  const Mat3 id{1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) {
    m_[i] = float(m[i]);
    if (std::fabs(m[i] - id[i]) > 1e-7) matrix_ = true;
  }
}

// Does not look at decode_, so the values must already be linear even if the source space is not.
// An lcms2 pair leaves the pixels untouched; needsLcms() tells a caller beforehand.
void Converter::convertFromLinear(float* p, long n) const {
  if (identity_ || lcms_) return;
  applyMatrix(p, n);
  if (encode_) encode(p, n);
}

void Converter::encode(float* p, long n) const {
  const Transfer& et = to_->transfer();
  const float* t = encodeTable_.data();
  // In 0..1 through the table, outside it by the curve itself.
  float e[kChunk];
  // s counts samples, not pixels. A full chunk is 64 whole pixels, so alpha stays at i & 3 == 3 in
  // each; 100 pixels make chunks of 256 and 144 samples.
  for (long s = 0; s < 4 * n; s += kChunk) {
    float* q = p + s;
    const long count = std::min(kChunk, 4 * n - s);
    tableValues(t, q, count, e);
    if (samplesOutside(q, count) == 0) {
      takeColour(q, e, count);
      continue;
    }
    // q still holds the linear values, so one sample of 1.5 goes through the curve while its
    // neighbours keep their table values.
    for (long i = 0; i < count; ++i) {
      if ((i & 3) == 3) continue;
      const float v = q[i];
      q[i] = v >= 0.0f && v <= 1.0f ? e[i] : et.fromLinear(v);
    }
  }
}

// Leaves out-of-range samples linear, so it is correct only when encodeKeepsSides_ holds and the
// caller clamps afterwards.
void Converter::encodeInRange(float* p, long n) const {
  const float* t = encodeTable_.data();
  float e[kChunk];
  for (long s = 0; s < 4 * n; s += kChunk) {
    const long count = std::min(kChunk, 4 * n - s);
    tableValues(t, p + s, count, e);
    takeColourInRange(p + s, e, count);
  }
}

void Converter::convertForClamp(float* p, long n) const {
  if (identity_) return;
  if (lcms_ || decode_ || (encode_ && !encodeKeepsSides_)) {
    convert(p, n);
    return;
  }
  applyMatrix(p, n);
  if (encode_) encodeInRange(p, n);
}

void Converter::applyMatrix(float* p, long n) const {
  if (matrix_) matrixRows(m_, p, n);
}

void Converter::convert(float* p, long n) const {
  if (identity_) return;
  if (lcms_) {
    auto* t = static_cast<cmsHTRANSFORM>(lcms_.get());
    const bool grayIn = from_->model() == Model::gray, grayOut = to_->model() == Model::gray;
    float tmp[3 * 256];
    // The lcms2 formats carry no alpha, so colour is packed into stack buffers, up to 256 pixels a
    // time, and copied back around it.
    for (long s = 0; s < n; s += 256) {
      const long k = std::min<long>(256, n - s);
      float* q = p + 4 * s;
      for (long i = 0; i < k; ++i) {
        if (grayIn) tmp[i] = q[4 * i];
        else for (int c = 0; c < 3; ++c) tmp[3 * i + c] = q[4 * i + c];
      }
      float out[3 * 256];
      cmsDoTransform(t, tmp, out, cmsUInt32Number(k));
      for (long i = 0; i < k; ++i)
        for (int c = 0; c < 3; ++c) q[4 * i + c] = grayOut ? out[i] : out[3 * i + c];
    }
    return;
  }
  const Transfer& dt = from_->transfer();
  if (decode_)
    for (long i = 0; i < n; ++i)
      for (int c = 0; c < 3; ++c) p[4 * i + c] = dt.toLinear(p[4 * i + c]);
  // The matrix is valid only on linear light, hence after decoding and before encoding.
  applyMatrix(p, n);
  if (encode_) encode(p, n);
}

}  // namespace kv::color
