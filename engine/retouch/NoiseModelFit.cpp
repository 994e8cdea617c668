// Fitting the measured noise: bin medians and the weighted least-squares model fit.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/retouch/Denoiser.hpp"

namespace kv {

// Takes a copy because nth_element reorders it. An even count gives the upper middle value: {1, 2,
// 3, 4} returns 3.
double Denoiser::binMedian(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto mid = values.begin() + std::ptrdiff_t(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

// Fits y = c0 + c1·x + c2·x² for each non-empty subset of terms and keeps the subset with the
// smallest relative error whose coefficients are all finite and not negative. If none qualifies,
// the constant 0.0004 is returned.
Denoiser::Coefficients Denoiser::fitModel(const std::vector<double>& x, const std::vector<double>& y) {
  const size_t n = std::min(x.size(), y.size());
  Coefficients best = {0.0004, 0, 0};
  double bestError = std::numeric_limits<double>::infinity();
  for (int mask = 1; mask <= 7; ++mask) {
    // The bits of mask select powers of x: 5 (binary 101) fits the constant and x².
    int terms[3], k = 0;
    for (int t = 0; t < 3; ++t)
      if (mask & (1 << t)) terms[k++] = t;
    const int nt = k;
    double A[3][3] = {}, b[3] = {};
    for (size_t i = 0; i < n; ++i) {
      if (!(y[i] > 0)) continue;
      // Dividing by y² minimises relative error, so large values don't dominate the small ones.
      const double w = 1.0 / (y[i] * y[i]);
      const double phi[3] = {1.0, x[i], x[i] * x[i]};
      for (int r = 0; r < nt; ++r) {
        for (int c = 0; c < nt; ++c) A[r][c] += w * phi[terms[r]] * phi[terms[c]];
        b[r] += w * y[i] * phi[terms[r]];
      }
    }
    double s[3];
    // Scaling to a unit diagonal makes the pivot limit below independent of the size of x; the
    // floor avoids dividing by zero when there are no usable points.
    for (int r = 0; r < nt; ++r) s[r] = std::max(std::sqrt(A[r][r]), 1e-300);
    for (int r = 0; r < nt; ++r) {
      for (int c = 0; c < nt; ++c) A[r][c] /= s[r] * s[c];
      b[r] /= s[r];
    }
    bool rejected = false;
    for (int c = 0; c < nt && !rejected; ++c) {
      int p = c;
      for (int r = c + 1; r < nt; ++r)
        if (std::fabs(A[r][c]) > std::fabs(A[p][c])) p = r;
      // Rejects dependent terms, such as two terms with a single distinct x; the negated test also
      // catches NaN.
      if (!(std::fabs(A[p][c]) > 1e-12)) {
        rejected = true;
        break;
      }
      if (p != c) {
        std::swap(A[p], A[c]);
        std::swap(b[p], b[c]);
      }
      for (int r = 0; r < nt; ++r) {
        if (r == c) continue;
        const double f = A[r][c] / A[c][c];
        for (int cc = 0; cc < nt; ++cc) A[r][cc] -= f * A[c][cc];
        b[r] -= f * b[c];
      }
    }
    if (rejected) continue;
    Coefficients coef = {0, 0, 0};
    // Undoes the scaling of the unknowns.
    for (int r = 0; r < nt; ++r) coef[size_t(terms[r])] = b[r] / A[r][r] / s[r];
    if (!std::all_of(coef.begin(), coef.end(), [](double c) { return std::isfinite(c) && c >= 0; })) continue;
    double error = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!(y[i] > 0)) continue;
      const double e = (coef[0] + coef[1] * x[i] + coef[2] * x[i] * x[i] - y[i]) / y[i];
      error += e * e;
    }
    if (error < bestError) {
      bestError = error;
      best = coef;
    }
  }
  return best;
}

}  // namespace kv
