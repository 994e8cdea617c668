// Request records of heal and clone strokes, noise reduction and sprocket-hole whitening.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kv {

struct HealStroke {
  std::optional<int64_t> mode;      // 0 fill, 1 block fill, 2 heal, 3 clone
  double size = 0;                  // brush diameter, fraction of the image width
  std::optional<double> hardness;   // absent: 0.6
  std::optional<double> opacity;    // absent: 1
  std::vector<std::vector<double>> points;  // normalised [x, y], origin top left
  std::optional<std::vector<double>> source;  // [dx / width, -dy / height]
  std::optional<bool> autoFlag;     // JSON key "auto"
  std::optional<bool> flip;
  bool operator==(const HealStroke&) const = default;
};

struct NoiseParams {  // every field on a 0..100 scale
  std::optional<double> luminance;
  std::optional<double> luminanceDetail;
  std::optional<double> luminanceContrast;
  std::optional<double> color;
  std::optional<double> colorDetail;
  std::optional<double> colorSmoothness;
  bool operator==(const NoiseParams&) const = default;
};

struct HoleParams {
  double strength = 0;
  std::optional<double> feather;  // output pixels; absent: 1
  bool operator==(const HoleParams&) const = default;
};

HealStroke decodeHealStroke(const nlohmann::json& v, const std::string& path);
nlohmann::json encodeHealStroke(const HealStroke& s);
NoiseParams decodeNoiseParams(const nlohmann::json& v, const std::string& path);
nlohmann::json encodeNoiseParams(const NoiseParams& n);
HoleParams decodeHoleParams(const nlohmann::json& v, const std::string& path);
nlohmann::json encodeHoleParams(const HoleParams& h);

}  // namespace kv
