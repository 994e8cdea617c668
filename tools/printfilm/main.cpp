// korvalinde-printfilm: writes the six print-film looks as ".cube" files.
//   korvalinde-printfilm <print-film-data.json> <output folder> [lattice size]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tools/printfilm/PrintModel.hpp"
#include "tools/printfilm/PrintStock.hpp"

namespace {

using kv::printfilm::Vec3;

// One output file: a stock and the daylight white it is projected with. stockKey must be a key of
// the data file; resourceName becomes both the file name and the cube's TITLE.
struct Look {
  const char* stockKey;
  const char* title;
  int whiteHundreds;
  const char* resourceName;
};

constexpr Look kLooks[] = {
    {"kodak_2383", "Kodak 2383", 55, "Tarnovelsmith_Kodak2383_D55"},
    {"kodak_2383", "Kodak 2383", 60, "Tarnovelsmith_Kodak2383_D60"},
    {"kodak_2383", "Kodak 2383", 65, "Tarnovelsmith_Kodak2383_D65"},
    {"fuji_3513di", "Fujifilm 3513", 55, "Tarnovelsmith_Fujifilm3513_D55"},
    {"fuji_3513di", "Fujifilm 3513", 60, "Tarnovelsmith_Fujifilm3513_D60"},
    {"fuji_3513di", "Fujifilm 3513", 65, "Tarnovelsmith_Fujifilm3513_D65"},
};

// Samples the model on an even n by n by n grid over 0..1. n must be at least 2, or the division
// by n - 1 fails.
std::vector<Vec3> lattice(const kv::printfilm::PrintModel& model, int n) {
  std::vector<Vec3> out(static_cast<size_t>(n) * n * n);
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r)
      {
        Vec3 v = model({double(r) / (n - 1), double(g) / (n - 1), double(b) / (n - 1)});
        // Dyes only take light away; a slightly negative value is the observer fit's, not the print's.
        for (double& c : v) c = std::max(c, 0.0);
        // Red runs fastest and blue slowest, the order a .cube file lists its entries in, so main
        // can write the vector straight through. For n = 33, r = 1, g = 2, b = 3 lands at (3 * 33
        // + 2) * 33 + 1 = 3334.
        out[(static_cast<size_t>(b) * n + g) * n + r] = v;
      }
  return out;
}

// Expects the layout made by lattice and p within 0..1, since nothing here guards against a
// negative index.
Vec3 trilinear(const std::vector<Vec3>& lut, int n, const Vec3& p) {
  int i0[3];
  double f[3];
  for (int c = 0; c < 3; ++c) {
    const double x = p[c] * (n - 1);
    // Holding the cell at n - 2 leaves an upper neighbour for p = 1: with n = 33, x is 32, the
    // cell is 31 and f is 1, which picks the last entry.
    i0[c] = std::min(static_cast<int>(x), n - 2);
    f[c] = x - i0[c];
  }
  Vec3 out{};
  for (int corner = 0; corner < 8; ++corner) {
    double w = 1;
    int idx[3];
    for (int c = 0; c < 3; ++c) {
      // Bit c of corner chooses the lower or upper neighbour on axis c; the eight weights add up
      // to 1.
      const int bit = (corner >> c) & 1;
      idx[c] = i0[c] + bit;
      w *= bit ? f[c] : 1 - f[c];
    }
    const Vec3& v = lut[(static_cast<size_t>(idx[2]) * n + idx[1]) * n + idx[0]];
    for (int c = 0; c < 3; ++c) out[c] += w * v[c];
  }
  return out;
}

// Interpolation error in sRGB-encoded steps, where a viewer would see it.
double encoded(double v) {
  // Clamping both sides of the comparison means that differences outside 0..1, such as negatives
  // the lattice has cut to zero, do not count as error.
  v = std::clamp(v, 0.0, 1.0);
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

void reportError(const kv::printfilm::PrintModel& model, const std::vector<Vec3>& lut, int n) {
  // The fixed seed gives every look and every run the same probes, so the printed figures can be
  // compared.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  double worst = 0, sum = 0;
  const int count = 20000;
  for (int k = 0; k < count; ++k) {
    // Half the probes in the darkest tenth, where a linear lattice is coarsest.
    const double s = k % 2 ? 0.1 : 1.0;
    const Vec3 p{u(rng) * s, u(rng) * s, u(rng) * s};
    const Vec3 exact = model(p), approx = trilinear(lut, n, p);
    for (int c = 0; c < 3; ++c) {
      const double e = std::abs(encoded(exact[c]) - encoded(approx[c])) * 255;
      worst = std::max(worst, e);
      sum += e;
    }
  }
  // The mean is taken over channels, 3 * 20000 = 60000 differences; the worst is the largest
  // single channel.
  std::printf("  lattice %d: interpolation error in 8-bit sRGB steps: mean %.3f, worst %.2f\n", n, sum / (3 * count), worst);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <print-film-data.json> <output folder> [lattice size]\n", argv[0]);
    return 2;
  }
  const std::string data = argv[1];
  const std::filesystem::path outDir = argv[2];
  const int n = argc > 3 ? std::stoi(argv[3]) : 33;
  // The lower limit protects the n - 1 divisions and the n - 2 cell index. Size grows with the
  // cube: 33 gives 35937 entries, 129 gives 2146689.
  if (n < 2 || n > 129) {
    std::fprintf(stderr, "lattice size must be 2..129\n");
    return 2;
  }
  std::filesystem::create_directories(outDir);
  for (const Look& look : kLooks) {
    const auto stock = kv::printfilm::loadPrintStock(data, look.stockKey);
    // The model keeps a reference to stock, so stock must be declared first and outlive it.
    const kv::printfilm::PrintModel model(stock, kv::printfilm::daylightKelvin(look.whiteHundreds));
    const auto lut = lattice(model, n);
    // The model scales its output to hold the luminance of this grey, not its colour, so R/B shows
    // the tint left by stock and lamp; 1 means the two channels match.
    const Vec3 grey = model({0.18, 0.18, 0.18});
    const Vec3 aim = model.aimDensity();
    std::printf("%s: aim %.3f %.3f %.3f, negative gamma %.3f, grey prints %.4f %.4f %.4f (R/B %.3f)\n",
                look.resourceName, aim[0], aim[1], aim[2], model.negativeGamma(), grey[0], grey[1], grey[2],
                grey[0] / grey[2]);
    reportError(model, lut, n);

    const auto path = outDir / (std::string(look.resourceName) + ".cube");
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    std::fprintf(f, "# %s print of a neutral negative, D%d projection white; linear ProPhoto in and out.\n",
                 look.title, look.whiteHundreds);
    std::fprintf(f, "# Made by tools/printfilm from the stock's published sensitometry.\n");
    std::fprintf(f, "TITLE \"%s\"\nLUT_3D_SIZE %d\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 1\n", look.resourceName, n);
    for (const Vec3& v : lut) std::fprintf(f, "%.6f %.6f %.6f\n", v[0], v[1], v[2]);
    // Output is buffered, so a full disk may show up only when the file is closed. Stopping here
    // leaves the looks already written in place.
    if (std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
