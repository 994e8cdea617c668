// Request records of local adjustments: masks, their shapes, brush strokes and slider values.
// Positions are normalised to the source image, origin top left.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kv {

struct MaskBrushStroke {
  std::vector<std::vector<double>> points;
  double size = 0;  // diameter, fraction of the source width
  std::optional<double> feather;
  std::optional<double> flow;
  std::optional<bool> erase;
  bool operator==(const MaskBrushStroke&) const = default;
};

struct MaskComponent {
  std::string kind;  // "radial", "linear", "luminance", "brush", "color"; others give no mask
  std::optional<std::string> op;
  std::optional<bool> invert;
  std::optional<std::vector<double>> from, to, center;
  std::optional<double> rx, ry, angle, feather, lo, hi, smooth;
  std::optional<std::vector<MaskBrushStroke>> strokes;
  std::optional<std::vector<std::vector<double>>> samples;  // OKLab triples
  std::optional<double> refine;
  bool operator==(const MaskComponent&) const = default;
};

struct LocalAdjust {  // absent or 0: no change
  std::optional<double> exposure, contrast, highlights, shadows, whites, blacks, temp, tint, saturation, clarity,
      texture, dehaze, sharpness;
  bool isNeutral() const;
  bool operator==(const LocalAdjust&) const = default;
};

struct LocalMask {
  std::optional<std::string> id;
  std::vector<MaskComponent> components;
  LocalAdjust adjust;
  std::optional<bool> hidden;
  std::optional<double> amount;
  // Takes part in a render: shown, has a component, moves a slider, amount absent or above 0.
  bool isActive() const;
  bool operator==(const LocalMask&) const = default;
};

LocalMask decodeLocalMask(const nlohmann::json& v, const std::string& path);
nlohmann::json encodeLocalMask(const LocalMask& m);
MaskComponent decodeMaskComponent(const nlohmann::json& v, const std::string& path);
nlohmann::json encodeMaskComponent(const MaskComponent& c);
MaskBrushStroke decodeMaskBrushStroke(const nlohmann::json& v, const std::string& path);
nlohmann::json encodeMaskBrushStroke(const MaskBrushStroke& s);
LocalAdjust decodeLocalAdjust(const nlohmann::json& v, const std::string& path);
nlohmann::json encodeLocalAdjust(const LocalAdjust& a);

}  // namespace kv
