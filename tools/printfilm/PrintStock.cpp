/*
 * Loads one print stock from JSON and turns its digitised points into forms the print model can
 * evaluate. Layer curves become Curve objects, which fix their tangents once at construction and
 * are then only read, forwards for density and backwards for exposure. Spectra are resampled by
 * onGrid onto the shared wavelength grid, so later code can combine them by index. Missing keys
 * and wrong curve counts end in exceptions, not in a partly filled stock.
 */
#include "tools/printfilm/PrintStock.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace kv::printfilm {

// Sorting pairs orders equal x by y, so of (1, 0.7) and (1, 0.5) the lower one stays. Strictly
// rising x is what keeps the divisions by interval width valid.
Curve::Curve(std::vector<std::pair<double, double>> points) {
  std::sort(points.begin(), points.end());
  for (const auto& [x, y] : points) {
    if (!x_.empty() && x <= x_.back()) continue;  // duplicate abscissa in the digitisation
    x_.push_back(x);
    y_.push_back(y);
  }
  const size_t n = x_.size();
  if (n < 2) throw std::invalid_argument("curve needs two points");
  std::vector<double> d(n - 1);
  for (size_t i = 0; i + 1 < n; ++i) d[i] = (y_[i + 1] - y_[i]) / (x_[i + 1] - x_[i]);
  m_.assign(n, 0.0);
  m_[0] = d[0];
  m_[n - 1] = d[n - 2];
  // A zero tangent where neighbouring slopes change sign or one is flat keeps the cubic from
  // overshooting the point.
  for (size_t i = 1; i + 1 < n; ++i) m_[i] = d[i - 1] * d[i] <= 0 ? 0.0 : (d[i - 1] + d[i]) / 2;
  for (size_t i = 0; i + 1 < n; ++i) {
    // A level interval needs both tangents at zero to stay level, and d[i] could not be a divisor
    // below.
    if (d[i] == 0) {
      m_[i] = m_[i + 1] = 0;
      continue;
    }
    const double a = m_[i] / d[i], b = m_[i + 1] / d[i];
    const double s = a * a + b * b;
    // Tangents are scaled back onto a circle of radius 3, which keeps the interval monotone. With
    // secants 1 and 10, a is 1, b is 5.5 and t about 0.537, so the tangents become about 0.54 and
    // 2.95.
    if (s > 9) {
      const double t = 3 / std::sqrt(s);
      m_[i] = t * a * d[i];
      m_[i + 1] = t * b * d[i];
    }
  }
}

double Curve::operator()(double x) const {
  if (x <= x_.front()) return y_.front();
  if (x >= x_.back()) return y_.back();
  const size_t i = std::upper_bound(x_.begin(), x_.end(), x) - x_.begin() - 1;
  const double h = x_[i + 1] - x_[i], t = (x - x_[i]) / h;
  const double t2 = t * t, t3 = t2 * t;
  return (2 * t3 - 3 * t2 + 1) * y_[i] + (t3 - 2 * t2 + t) * h * m_[i] + (-2 * t3 + 3 * t2) * y_[i + 1] +
         (t3 - t2) * h * m_[i + 1];
}

// Central difference through the flat ends: zero well outside the data, and about half the tangent
// exactly at an end point.
double Curve::slope(double x) const {
  const double e = 1e-4;
  return ((*this)(x + e) - (*this)(x - e)) / (2 * e);
}

double Curve::inverse(double y) const {
  double lo = x_.front(), hi = x_.back();
  if (y <= (*this)(lo)) return lo;
  if (y >= (*this)(hi)) return hi;
  // Each pass keeps the curve below y at lo and at or above y at hi, so a level stretch at y
  // closes in on its left end. 200 halvings exhaust double precision.
  for (int k = 0; k < 200; ++k) {
    const double mid = (lo + hi) / 2;
    ((*this)(mid) < y ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}

namespace {

std::vector<std::pair<double, double>> pairs(const nlohmann::json& list) {
  std::vector<std::pair<double, double>> out;
  for (const auto& p : list) out.emplace_back(p.at(0).get<double>(), p.at(1).get<double>());
  return out;
}

// Linear in wavelength between samples, flat beyond the ends (dyes absorb little where the data stop).
std::vector<double> onGrid(const std::vector<std::pair<double, double>>& raw, bool nanOutside) {
  auto pts = raw;
  std::sort(pts.begin(), pts.end());
  std::vector<double> out(kWavelengthCount);
  for (int i = 0; i < kWavelengthCount; ++i) {
    const double nm = wavelengthAt(i);
    if (nm <= pts.front().first || nm >= pts.back().first) {
      out[i] = nanOutside ? std::numeric_limits<double>::quiet_NaN()
                          : (nm <= pts.front().first ? pts.front().second : pts.back().second);
      continue;
    }
    // The tiny second member makes this find the first point at or beyond nm, so a.first < nm <=
    // b.first and the divisor is never zero. Between (450, 0.2) and (460, 0.4), 455 nm gives 0.3.
    const auto it = std::upper_bound(pts.begin(), pts.end(), std::make_pair(nm, -1e300));
    const auto& b = *it;
    const auto& a = *(it - 1);
    const double f = (nm - a.first) / (b.first - a.first);
    out[i] = a.second + f * (b.second - a.second);
  }
  return out;
}

}  // namespace

PrintStock loadPrintStock(const std::string& jsonPath, const std::string& key) {
  std::ifstream in(jsonPath);
  if (!in) throw std::runtime_error("cannot read " + jsonPath);
  const nlohmann::json all = nlohmann::json::parse(in);
  const nlohmann::json& s = all.at(key);
  PrintStock stock;
  stock.name = s.at("name").get<std::string>();
  for (const auto& c : s.at("sensiometric_curve")) stock.layers.emplace_back(pairs(c));
  if (stock.layers.size() != 3) throw std::runtime_error(key + ": need three layer curves");
  const auto& dyes = s.at("spectral_density");
  if (dyes.size() != 3) throw std::runtime_error(key + ": need three dye curves");
  for (int d = 0; d < 3; ++d) stock.dyes[d] = onGrid(pairs(dyes[d]), false);
  // NaN marks wavelengths without data, which the neutral fit skips; flat ends would count there
  // as measurements.
  stock.midNeutral = onGrid(pairs(s.at("d_ref_sd")), true);
  // Optional: without it the print model derives its aim density from midNeutral.
  if (s.contains("lad")) {
    const auto& l = s.at("lad");
    stock.lad = Vec3{l.at(0).get<double>(), l.at(1).get<double>(), l.at(2).get<double>()};
  }
  return stock;
}

}  // namespace kv::printfilm
