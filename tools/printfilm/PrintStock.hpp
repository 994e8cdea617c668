#pragma once
// One print stock as published: per-layer characteristic curves and the spectral densities of its dyes.
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/printfilm/Colorimetry.hpp"

namespace kv::printfilm {

// A digitised curve read as a smooth monotone-preserving cubic (Fritsch-Carlson); held flat beyond
// its first and last point, as the data sheets stop where the film saturates.
class Curve {
 public:
  explicit Curve(std::vector<std::pair<double, double>> points);
  double operator()(double x) const;
  double slope(double x) const;
  // Smallest x with value `y` on the rising part (bisection; the curves rise overall).
  double inverse(double y) const;
  double firstX() const { return x_.front(); }
  double lastX() const { return x_.back(); }

 private:
  std::vector<double> x_, y_, m_;
};

struct PrintStock {
  std::string name;
  // Red-, green-, blue-sensitive layer: Status A density against relative log exposure.
  std::vector<Curve> layers;
  // Cyan, magenta, yellow dye: spectral density per unit amount, on the wavelength grid.
  std::array<std::vector<double>, 3> dyes;
  // Spectral density of the stock's mid-scale neutral, on the grid (NaN outside its data).
  std::vector<double> midNeutral;
  std::optional<Vec3> lad;
};

// Reads one stock (e.g. "kodak_2383") from the print-film data file; throws on malformed data.
PrintStock loadPrintStock(const std::string& jsonPath, const std::string& key);

}  // namespace kv::printfilm
