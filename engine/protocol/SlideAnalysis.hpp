// The measured state of one scanned slide; travels as `positiveAnalysis`. Default: the "defaults" value.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kv {

struct SlideAnalysis {
  std::vector<double> light{1, 1, 1};  // linear RGB of the slide sampling space
  std::string lightSource = "asShot";
  bool clipped = false;
  std::vector<double> base{0, 0, 0};  // light-balanced units
  std::string baseSource = "darkest";
  double white = 1;
  std::string whiteSource = "frame";
  double lift = 1;  // midtone lift exponent
  bool operator==(const SlideAnalysis&) const = default;
};

SlideAnalysis decodeSlideAnalysis(const nlohmann::json& v, const std::string& path);
nlohmann::json encodeSlideAnalysis(const SlideAnalysis& a);

}  // namespace kv
