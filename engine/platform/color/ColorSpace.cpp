/*
 * Describes a colour space as one tone curve plus a matrix to and from D50 XYZ, built from
 * chromaticities, calibration values or an ICC profile read with lcms2. The constructor derives
 * the reverse matrix and a text key from the parameters. An RGB profile that one curve and a
 * matrix cannot describe keeps its lcms2 profile open instead. In the other direction, iccData()
 * returns the original profile bytes or builds a profile on first use. The named spaces at the end
 * are created on first call and shared from then on.
 */
#include "engine/platform/color/ColorSpace.hpp"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace kv::color {

namespace {

// The two pieces meet at the threshold: 0.04045 / 12.92 is about 0.00313, where the reverse
// function below switches too. An input of 0.5 gives about 0.214.
float srgbToLinear(float y) { return y <= 0.04045f ? y / 12.92f : std::pow((y + 0.055f) / 1.055f, 2.4f); }
float srgbFromLinear(float x) { return x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f; }

float tableLookup(const std::vector<float>& t, float v) {
  const float pos = std::clamp(v, 0.0f, 1.0f) * float(t.size() - 1);
  // Capped so that t[i + 1] exists: at v = 1 the last segment is used with f = 1, which yields the
  // last entry. The table needs at least two entries.
  const size_t i = std::min(size_t(pos), t.size() - 2);
  const float f = pos - float(i);
  return t[i] + (t[i + 1] - t[i]) * f;
}

float tableInverse(const std::vector<float>& t, float v) {
  // The table rises (tone curves do); find the segment by bisection.
  if (v <= t.front()) return 0.0f;
  if (v >= t.back()) return 1.0f;
  // The end checks give t[lo] <= v < t[hi], and each halving keeps that. For the table {0, 0.25,
  // 1} and v = 0.5, lo ends at 1 and f is 1/3, so the result is (1 + 1/3) / 2, about 0.667.
  size_t lo = 0, hi = t.size() - 1;
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    (t[mid] <= v ? lo : hi) = mid;
  }
  const float span = t[hi] - t[lo];
  const float f = span > 0 ? (v - t[lo]) / span : 0.0f;
  return (float(lo) + f) / float(t.size() - 1);
}

std::string fmt(double v) {
  char b[32];
  // Seven significant digits, so that rounding noise beyond them does not normally change a key.
  std::snprintf(b, sizeof b, "%.7g", v);
  return b;
}

}  // namespace

float Transfer::toLinear(float v) const {
  // The curve is applied to the magnitude and the sign put back, since pow() of a negative base
  // with a fractional exponent is NaN. With gamma 2, -0.5 becomes -0.25. Magnitudes above 1 follow
  // the formulas, but a table clamps them to its last entry.
  const float a = std::fabs(v);
  float r;
  switch (kind) {
    case Kind::linear: return v;
    case Kind::srgb: r = srgbToLinear(a); break;
    case Kind::gamma: r = std::pow(a, float(gamma)); break;
    case Kind::table: r = tableLookup(table, a); break;
    default: r = a;
  }
  return v < 0 ? -r : r;
}

float Transfer::fromLinear(float v) const {
  const float a = std::fabs(v);
  float r;
  switch (kind) {
    case Kind::linear: return v;
    case Kind::srgb: r = srgbFromLinear(a); break;
    // An exponent of zero or below has no usable reciprocal, so the magnitude passes through
    // unchanged.
    case Kind::gamma: r = gamma > 0 ? std::pow(a, float(1.0 / gamma)) : a; break;
    case Kind::table: r = tableInverse(table, a); break;
    default: r = a;
  }
  return v < 0 ? -r : r;
}

Mat3 multiply(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  // Matrices are stored row by row and applied to column vectors, so the product applies b first
  // and then a.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
  return r;
}

Mat3 inverse(const Mat3& m) {
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  // A singular or non-finite matrix yields a zero matrix rather than an error, so a caller that
  // needs to know must check for it.
  if (!std::isfinite(det) || std::fabs(det) < 1e-300) return Mat3{};
  const double k = 1.0 / det;
  // The transposed cofactors divided by the determinant, hence the swapped indices.
  return {(m[4] * m[8] - m[5] * m[7]) * k, (m[2] * m[7] - m[1] * m[8]) * k, (m[1] * m[5] - m[2] * m[4]) * k,
          (m[5] * m[6] - m[3] * m[8]) * k, (m[0] * m[8] - m[2] * m[6]) * k, (m[2] * m[3] - m[0] * m[5]) * k,
          (m[3] * m[7] - m[4] * m[6]) * k, (m[1] * m[6] - m[0] * m[7]) * k, (m[0] * m[4] - m[1] * m[3]) * k};
}

std::array<double, 3> apply(const Mat3& m, const std::array<double, 3>& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// Scales the colour to a luminance of 1, so c.y must not be zero. The white (0.3127, 0.3290)
// becomes about (0.9505, 1, 1.0891).
XYZ xyToXYZ(XY c) { return {c.x / c.y, 1.0, (1.0 - c.x - c.y) / c.y}; }

Mat3 bradford(XYZ from, XYZ to) {
  const Mat3 B{0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
  const auto s = apply(B, {from.X, from.Y, from.Z});
  const auto d = apply(B, {to.X, to.Y, to.Z});
  // Scales each cone response by the ratio of the two whites, so that `from` lands on `to`. Equal
  // whites give the identity, up to rounding.
  const Mat3 D{d[0] / s[0], 0, 0, 0, d[1] / s[1], 0, 0, 0, d[2] / s[2]};
  return multiply(inverse(B), multiply(D, B));
}

Mat3 rgbToXYZD50(XY r, XY g, XY b, XY white) {
  const XYZ R = xyToXYZ(r), G = xyToXYZ(g), Bl = xyToXYZ(b), W = xyToXYZ(white);
  const Mat3 P{R.X, G.X, Bl.X, R.Y, G.Y, Bl.Y, R.Z, G.Z, Bl.Z};
  // Finds how strongly each primary must shine for R = G = B = 1 to add up to the white.
  // Chromaticities alone do not fix these strengths.
  const auto S = apply(inverse(P), {W.X, W.Y, W.Z});
  Mat3 M{P[0] * S[0], P[1] * S[1], P[2] * S[2], P[3] * S[0], P[4] * S[1], P[5] * S[2],
         P[6] * S[0], P[7] * S[1], P[8] * S[2]};
  // Adaptation comes last: (1, 1, 1) first maps to the space's own white, which then moves to D50.
  return multiply(bradford(W, {0.9642, 1.0, 0.8249}), M);
}

ColorSpace::ColorSpace(Params p) : p_(std::move(p)) {
  if (p_.model == Model::gray) {
    // Grey pixels travel as three equal channels: (v, v, v) is the D50 white times v.
    const double third = 1.0 / 3.0;
    p_.toXYZ = {0.9642 * third, 0.9642 * third, 0.9642 * third, third, third, third,
                0.8249 * third, 0.8249 * third, 0.8249 * third};
    // Each channel takes Y alone. The grey matrix has equal columns and therefore no inverse, so
    // the way back is written out here.
    fromXYZ_ = {0, 1, 0, 0, 1, 0, 0, 1, 0};
  } else {
    fromXYZ_ = inverse(p_.toXYZ);
  }
  // The key covers what affects conversion: model, matrix and curve. Name, white and the extended
  // flag stay out, so the linear sRGB space and its extended twin have equal keys.
  key_ = p_.model == Model::gray ? "gray" : "rgb";
  if (p_.model == Model::rgb)
    for (double v : p_.toXYZ) key_ += " " + fmt(v);
  switch (p_.transfer.kind) {
    case Transfer::Kind::linear: key_ += " lin"; break;
    case Transfer::Kind::srgb: key_ += " srgb"; break;
    // A gamma of exactly 1 is the identity and shares the key text of the linear kind.
    case Transfer::Kind::gamma: key_ += p_.transfer.gamma == 1.0 ? " lin" : " g" + fmt(p_.transfer.gamma); break;
    case Transfer::Kind::table: {
      key_ += " t";
      // Takes about 16 samples: 1024 entries give a step of 64. The minimum of 1 keeps the loop
      // moving for tables shorter than 16, where the division gives 0.
      for (size_t i = 0; i < p_.transfer.table.size(); i += std::max<size_t>(1, p_.transfer.table.size() / 16))
        key_ += fmt(p_.transfer.table[i]) + ",";
      break;
    }
  }
}

ColorSpacePtr ColorSpace::calibratedRGB(XYZ white, std::array<double, 3> gamma, const Mat3& primariesXYZ,
                                        std::string name) {
  Params p;
  p.name = std::move(name);
  p.model = Model::rgb;
  p.white = white;
  // The platform adapts a calibrated space's primaries to D50 when its white is not D50.
  const XYZ d50{0.9642, 1.0, 0.8249};
  // A white this close to D50 skips the adaptation, so the given primaries are kept exactly.
  const bool isD50 = std::fabs(white.X - d50.X) < 1e-4 && std::fabs(white.Y - 1) < 1e-4 &&
                     std::fabs(white.Z - d50.Z) < 1e-4;
  p.toXYZ = isD50 ? primariesXYZ : multiply(bradford(white, d50), primariesXYZ);
  // A Transfer holds one curve for all channels; the green exponent is the one used.
  const double g = gamma[1];
  p.transfer.kind = g == 1.0 ? Transfer::Kind::linear : Transfer::Kind::gamma;
  p.transfer.gamma = g;
  return std::make_shared<ColorSpace>(std::move(p));
}

namespace {

std::vector<float> sampleCurve(const cmsToneCurve* c) {
  std::vector<float> t(1024);
  // Samples are evenly spaced and include both 0 and 1, the layout tableLookup() and
  // tableInverse() assume.
  for (size_t i = 0; i < t.size(); ++i) t[i] = cmsEvalToneCurveFloat(c, float(i) / float(t.size() - 1));
  return t;
}

Transfer transferOfCurve(const cmsToneCurve* c) {
  Transfer t;
  if (cmsIsToneCurveLinear(c)) return t;
  // lcms2 returns a negative value when no single exponent fits the curve, which rules out the
  // gamma form below.
  const double g = cmsEstimateGamma(c, 0.001);
  auto table = sampleCurve(c);
  // A pure power curve stays a gamma: cheaper and exact.
  bool isPower = g > 0;
  // A step of 31 divides 1023 exactly, so the 34 checks include both ends of the curve.
  for (size_t i = 0; isPower && i < table.size(); i += 31) {
    const double x = double(i) / double(table.size() - 1);
    if (std::fabs(std::pow(x, g) - table[i]) > 1e-4) isPower = false;
  }
  if (isPower) {
    t.kind = Transfer::Kind::gamma;
    t.gamma = g;
    return t;
  }
  // Recognising sRGB keeps the formula instead of a table, so values above 1 continue along the
  // curve rather than being clamped.
  bool isSRGB = true;
  for (size_t i = 0; isSRGB && i < table.size(); i += 7)
    if (std::fabs(srgbToLinear(float(i) / float(table.size() - 1)) - table[i]) > 2e-4) isSRGB = false;
  if (isSRGB) {
    t.kind = Transfer::Kind::srgb;
    return t;
  }
  t.kind = Transfer::Kind::table;
  t.table = std::move(table);
  return t;
}

std::string profileDescription(cmsHPROFILE h) {
  // Zeroed so that a profile without a description yields an empty name; a long one is cut to fit.
  char buf[256] = {0};
  cmsGetProfileInfoASCII(h, cmsInfoDescription, "en", "US", buf, sizeof buf);
  return buf;
}

// Compares 33 evenly spaced points. Small differences pass, because the caller then lets one curve
// serve all three channels.
bool curvesAlike(const cmsToneCurve* a, const cmsToneCurve* b) {
  for (int i = 0; i <= 32; ++i) {
    const float x = float(i) / 32.0f;
    if (std::fabs(cmsEvalToneCurveFloat(a, x) - cmsEvalToneCurveFloat(b, x)) > 1e-3f) return false;
  }
  return true;
}

}  // namespace

ColorSpacePtr ColorSpace::fromICC(const std::vector<uint8_t>& icc) {
  // An ICC profile starts with a 128-byte header and a 4-byte tag count, so anything shorter
  // cannot be one. The upper limit is 64 MiB.
  if (icc.size() < 132 || icc.size() > (64u << 20)) return nullptr;
  // The header opens with the profile's size, high byte first: 00 00 02 0C means 524. Extra bytes
  // after the declared size are accepted.
  const uint32_t declared = uint32_t(icc[0]) << 24 | uint32_t(icc[1]) << 16 | uint32_t(icc[2]) << 8 | icc[3];
  if (declared < 132 || declared > icc.size()) return nullptr;  // truncated
  cmsHPROFILE h = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
  if (!h) return nullptr;
  // Closes the profile on whichever return is taken, unless a colour space keeps a share in lcms_.
  // Tags read below belong to the profile, so they are not freed here and must not be used after
  // it closes.
  std::shared_ptr<void> holder(h, [](void* p) { cmsCloseProfile(static_cast<cmsHPROFILE>(p)); });
  Params p;
  p.name = profileDescription(h);
  p.icc = icc;
  if (auto* w = static_cast<cmsCIEXYZ*>(cmsReadTag(h, cmsSigMediaWhitePointTag))) p.white = {w->X, w->Y, w->Z};
  const cmsColorSpaceSignature sig = cmsGetColorSpace(h);
  if (sig == cmsSigGrayData) {
    p.model = Model::gray;
    auto* c = static_cast<cmsToneCurve*>(cmsReadTag(h, cmsSigGrayTRCTag));
    if (c) p.transfer = transferOfCurve(c);
    auto cs = std::make_shared<ColorSpace>(std::move(p));
    // Without a curve tag the transfer stays at its default, so the open profile is kept as the
    // full description.
    if (!c) cs->lcms_ = holder;
    return cs;
  }
  if (sig != cmsSigRgbData) return nullptr;
  auto* r = static_cast<cmsCIEXYZ*>(cmsReadTag(h, cmsSigRedColorantTag));
  auto* g = static_cast<cmsCIEXYZ*>(cmsReadTag(h, cmsSigGreenColorantTag));
  auto* b = static_cast<cmsCIEXYZ*>(cmsReadTag(h, cmsSigBlueColorantTag));
  auto* rc = static_cast<cmsToneCurve*>(cmsReadTag(h, cmsSigRedTRCTag));
  auto* gc = static_cast<cmsToneCurve*>(cmsReadTag(h, cmsSigGreenTRCTag));
  auto* bc = static_cast<cmsToneCurve*>(cmsReadTag(h, cmsSigBlueTRCTag));
  // The simple form needs all six tags and three matching curves. A lookup table tag (AToB0) takes
  // precedence over the matrix in ICC rules, so its presence rules this form out.
  const bool matrixShaper = r && g && b && rc && gc && bc && curvesAlike(rc, gc) && curvesAlike(gc, bc) &&
                            !cmsIsTag(h, cmsSigAToB0Tag);
  p.model = Model::rgb;
  if (matrixShaper) {
    // Colorants become the columns. ICC stores them already relative to D50, so no adaptation is
    // applied.
    p.toXYZ = {r->X, g->X, b->X, r->Y, g->Y, b->Y, r->Z, g->Z, b->Z};
    p.transfer = transferOfCurve(gc);
    return std::make_shared<ColorSpace>(std::move(p));
  }
  // LUT-based or per-channel curves: convert through lcms2, if it can. Keep a matrix close to sRGB
  // for luminance.
  {
    cmsHPROFILE xyz = cmsCreateXYZProfile();
    // This transform is made only to learn whether lcms2 can convert from the profile, and is
    // deleted at once. It does not need the XYZ profile once created.
    cmsHTRANSFORM t = cmsCreateTransform(h, TYPE_RGB_FLT, xyz, TYPE_XYZ_FLT, INTENT_RELATIVE_COLORIMETRIC, 0);
    cmsCloseProfile(xyz);
    if (!t) return nullptr;
    cmsDeleteTransform(t);
  }
  p.toXYZ = rgbToXYZD50({0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}, {0.3127, 0.3290});
  auto cs = std::make_shared<ColorSpace>(std::move(p));
  cs->lcms_ = holder;
  // Replaces the constructor's key, which would describe only the approximate matrix and the
  // default curve and so be the same for every such profile.
  cs->key_ = "icc " + std::to_string(icc.size()) + " " + cs->p_.name;
  return cs;
}

std::vector<uint8_t> ColorSpace::iccData() const {
  // An imported profile is returned byte for byte, never rebuilt.
  if (!p_.icc.empty()) return p_.icc;
  // Concurrent first callers wait for a single build, and later calls copy the cached bytes.
  std::call_once(iccOnce_, [this] { iccCache_ = buildICC(); });
  return iccCache_;
}

std::vector<uint8_t> ColorSpace::buildICC() const {
  cmsHPROFILE h = cmsCreateProfilePlaceholder(nullptr);
  if (!h) return {};
  cmsSetProfileVersion(h, 4.3);
  cmsSetDeviceClass(h, cmsSigDisplayClass);
  cmsSetColorSpace(h, p_.model == Model::gray ? cmsSigGrayData : cmsSigRgbData);
  cmsSetPCS(h, cmsSigXYZData);
  cmsSetHeaderRenderingIntent(h, INTENT_PERCEPTUAL);

  cmsMLU* desc = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(desc, "en", "US", p_.name.c_str());
  cmsWriteTag(h, cmsSigProfileDescriptionTag, desc);
  cmsMLU* copy = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(copy, "en", "US", "No copyright, use freely");
  cmsWriteTag(h, cmsSigCopyrightTag, copy);
  // cmsWriteTag() stores its own duplicate, so the originals are freed here, as is the curve
  // further down.
  cmsMLUfree(desc);
  cmsMLUfree(copy);

  const cmsCIEXYZ d50{0.9642, 1.0, 0.8249};
  // A version 4 display profile states D50 as its white; the space's real white is recorded
  // through the adaptation matrix below.
  cmsWriteTag(h, cmsSigMediaWhitePointTag, &d50);
  if (p_.model == Model::rgb) {
    const XYZ w = p_.white;
    const Mat3 chad = bradford(w, {0.9642, 1.0, 0.8249});
    cmsFloat64Number chadM[9];
    for (int i = 0; i < 9; ++i) chadM[i] = chad[i];
    cmsWriteTag(h, cmsSigChromaticAdaptationTag, chadM);
  }

  cmsToneCurve* curve = nullptr;
  switch (p_.transfer.kind) {
    case Transfer::Kind::linear: curve = cmsBuildGamma(nullptr, 1.0); break;
    case Transfer::Kind::gamma: curve = cmsBuildGamma(nullptr, p_.transfer.gamma); break;
    case Transfer::Kind::srgb: {
      // lcms2 type 4 takes gamma, a, b, c, d: (a * x + b) ^ gamma from d upwards and c * x below
      // it. This is srgbToLinear() with 1 / 1.055 multiplied out.
      const cmsFloat64Number params[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
      curve = cmsBuildParametricToneCurve(nullptr, 4, params);
      break;
    }
    case Transfer::Kind::table:
      curve = cmsBuildTabulatedToneCurveFloat(nullptr, cmsUInt32Number(p_.transfer.table.size()),
                                              p_.transfer.table.data());
      break;
  }
  if (p_.model == Model::gray) {
    cmsWriteTag(h, cmsSigGrayTRCTag, curve);
  } else {
    // Reads the matrix by columns, the reverse of how fromICC() fills it.
    const cmsCIEXYZ r{p_.toXYZ[0], p_.toXYZ[3], p_.toXYZ[6]};
    const cmsCIEXYZ g{p_.toXYZ[1], p_.toXYZ[4], p_.toXYZ[7]};
    const cmsCIEXYZ b{p_.toXYZ[2], p_.toXYZ[5], p_.toXYZ[8]};
    cmsWriteTag(h, cmsSigRedColorantTag, &r);
    cmsWriteTag(h, cmsSigGreenColorantTag, &g);
    cmsWriteTag(h, cmsSigBlueColorantTag, &b);
    cmsWriteTag(h, cmsSigRedTRCTag, curve);
    cmsWriteTag(h, cmsSigGreenTRCTag, curve);
    cmsWriteTag(h, cmsSigBlueTRCTag, curve);
  }
  cmsFreeToneCurve(curve);

  cmsUInt32Number size = 0;
  std::vector<uint8_t> out;
  // The first call, without a buffer, only reports the size; the second writes the bytes. A
  // failure in either leaves an empty result.
  if (cmsSaveProfileToMem(h, nullptr, &size) && size > 0) {
    out.resize(size);
    if (!cmsSaveProfileToMem(h, out.data(), &size)) out.clear();
  }
  cmsCloseProfile(h);
  return out;
}

namespace {

ColorSpacePtr makeRGB(const char* name, XY r, XY g, XY b, XY w, Transfer t, bool extended) {
  ColorSpace::Params p;
  p.name = name;
  p.model = Model::rgb;
  p.toXYZ = rgbToXYZD50(r, g, b, w);
  // The original white is kept beside the D50-adapted matrix because buildICC() needs it for the
  // adaptation tag.
  p.white = xyToXYZ(w);
  p.transfer = std::move(t);
  p.extended = extended;
  return std::make_shared<ColorSpace>(std::move(p));
}

Transfer srgbCurve() { return Transfer{Transfer::Kind::srgb, 1.0, {}}; }
Transfer linearCurve() { return Transfer{}; }
Transfer gammaCurve(double g) { return Transfer{Transfer::Kind::gamma, g, {}}; }

constexpr XY kD65{0.3127, 0.3290};

}  // namespace

ColorSpacePtr srgb() {
  // A function-local static is initialised once, even under concurrent first calls, so every
  // caller shares the same object. The other named spaces work the same way.
  static const ColorSpacePtr cs =
      makeRGB("sRGB IEC61966-2.1", {0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}, kD65, srgbCurve(), false);
  return cs;
}
ColorSpacePtr linearSRGB() {
  static const ColorSpacePtr cs =
      makeRGB("Linear sRGB", {0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}, kD65, linearCurve(), false);
  return cs;
}
ColorSpacePtr extendedLinearSRGB() {
  static const ColorSpacePtr cs =
      makeRGB("Extended Linear sRGB", {0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}, kD65, linearCurve(), true);
  return cs;
}
ColorSpacePtr displayP3() {
  static const ColorSpacePtr cs =
      makeRGB("Display P3", {0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}, kD65, srgbCurve(), false);
  return cs;
}
ColorSpacePtr extendedLinearDisplayP3() {
  static const ColorSpacePtr cs = makeRGB("Extended Linear Display P3", {0.680, 0.320}, {0.265, 0.690},
                                          {0.150, 0.060}, kD65, linearCurve(), true);
  return cs;
}
ColorSpacePtr adobeRGB1998() {
  // The exponent is 563 / 256 = 2.19921875, not a rounded 2.2.
  static const ColorSpacePtr cs = makeRGB("Adobe RGB (1998)", {0.64, 0.33}, {0.21, 0.71}, {0.15, 0.06}, kD65,
                                          gammaCurve(563.0 / 256.0), false);
  return cs;
}
ColorSpacePtr extendedLinearITUR2020() {
  static const ColorSpacePtr cs = makeRGB("Extended Linear ITU-R BT.2020", {0.708, 0.292}, {0.170, 0.797},
                                          {0.131, 0.046}, kD65, linearCurve(), true);
  return cs;
}
ColorSpacePtr linearGray() {
  // No matrix is set because the constructor fills in the grey one; the default transfer is
  // linear.
  static const ColorSpacePtr cs = [] {
    ColorSpace::Params p;
    p.name = "Generic Gray Gamma 1.0";
    p.model = Model::gray;
    return std::make_shared<ColorSpace>(std::move(p));
  }();
  return cs;
}
ColorSpacePtr genericGray22() {
  static const ColorSpacePtr cs = [] {
    ColorSpace::Params p;
    p.name = "Generic Gray Gamma 2.2";
    p.model = Model::gray;
    p.transfer = gammaCurve(2.2);
    return std::make_shared<ColorSpace>(std::move(p));
  }();
  return cs;
}
// Shares the very object srgb() returns, so the two compare equal even by pointer.
ColorSpacePtr deviceRGB() { return srgb(); }

}  // namespace kv::color
