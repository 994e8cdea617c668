// Converts RGBA float pixels from one colour space into another, in place. Built once per pair
// (a matrix product and the two transfer functions); alpha passes through.
#pragma once

#include <memory>
#include <vector>

#include "engine/platform/color/ColorSpace.hpp"

namespace kv::color {

class Converter {
 public:
  Converter(const ColorSpacePtr& from, const ColorSpacePtr& to);
  bool isIdentity() const { return identity_; }
  void convert(float* rgba, long count) const;
  // The part after decoding: linear `from` values in, encoded `to` values out (no lcms2 pairs).
  void convertFromLinear(float* rgba, long count) const;
  bool needsLcms() const { return bool(lcms_); }
  // convert() for callers that clamp the result into 0..1 next (integer pixels): a colour value
  // whose encoding lies outside 0..1 may be left unencoded, on the same side of the range (NaN as it
  // is). The clamped values are convert()'s.
  void convertForClamp(float* rgba, long count) const;

 private:
  void applyMatrix(float* rgba, long count) const;
  void encode(float* rgba, long count) const;
  void encodeInRange(float* rgba, long count) const;
  ColorSpacePtr from_, to_;
  bool identity_ = false;
  bool decode_ = false, encode_ = false, matrix_ = false;
  bool encodeKeepsSides_ = false;  // the target curve takes >1 to ≥1 (within a 16-bit code) and <0 to ≤0
  float m_[9]{};
  std::vector<float> encodeTable_;  // linear 0..1 → encoded, for non-linear targets
  std::shared_ptr<void> lcms_;  // transform between profiles lcms2 must handle
};

}  // namespace kv::color
