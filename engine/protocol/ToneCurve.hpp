// The user tone curve: four normalised point lists (master, red, green, blue) on the 0..1 scale,
// each sorted by x, first x 0 and last x 1 (but after a merge at the start), at most 34 points.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kv {

struct ToneCurvePoint {
  double x = 0, y = 0;
  bool operator==(const ToneCurvePoint&) const = default;
};

struct ToneCurveSettings {
  std::vector<ToneCurvePoint> rgb = identity();
  std::vector<ToneCurvePoint> red = identity();
  std::vector<ToneCurvePoint> green = identity();
  std::vector<ToneCurvePoint> blue = identity();

  static std::vector<ToneCurvePoint> identity() { return {{0, 0}, {1, 1}}; }
  // One channel key's value (null when missing); never fails, gives the identity when unreadable.
  static std::vector<ToneCurvePoint> decodeChannel(const nlohmann::json* value);
  static std::vector<ToneCurvePoint> normalizedPoints(std::vector<ToneCurvePoint> points);
  // Hermite spline through a normalised list; the result lies in 0..1.
  static double evaluate(const std::vector<ToneCurvePoint>& points, double v);
  bool isIdentity() const;

  bool operator==(const ToneCurveSettings&) const = default;
};

// `v` must be an object; its channels never fail.
ToneCurveSettings decodeToneCurve(const nlohmann::json& v, const std::string& path);
nlohmann::json encodeToneCurve(const ToneCurveSettings& c);

}  // namespace kv
