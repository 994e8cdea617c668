/*
 * Reduces noise by first measuring how strong it is at each brightness and then running a
 * luminance kernel and a chroma kernel with thresholds taken from that measurement. apply asks
 * model for the coefficients, which either finds them in models_ or has estimateModel render a
 * probe over five patches, sort the samples into level bins and fit a curve to the variances. The
 * chroma pass takes its pixels from the luminance result, so the passes run in that order. All
 * kernel distances scale with one sampling step derived from the image size.
 */
#include "engine/retouch/Denoiser.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/platform/image/Filters.hpp"
#include "engine/protocol/EngineError.hpp"
#include "engine/protocol/PixelHelpers.hpp"
#include "engine/protocol/RectMapping.hpp"
#include "engine/retouch/NoiseKernels.hpp"

namespace kv {

namespace {

// Each entry holds an image, so this bound also limits how many images the list refers to at once.
constexpr size_t kMaxModels = 8;

// The sampling step of the kernels: one per pixel up to 2400 pixels on the long side, so the work
// per output pixel stays the same on larger scans.
float stepFor(const img::Rect& e) { return std::max(float(std::max(e.width, e.height)) / 2400.0f, 1.0f); }

// The pre-blurred copy the kernels compare against: what one sampling step averages.
img::Image preBlurred(const img::Image& src, float u) {
  // The max keeps the root's argument from going negative. A long side of 4800 gives u = 2 and
  // sigma 0.87; up to 2400, u is 1, sigma is 0 and the image goes back unblurred.
  const double sigma = 0.5 * std::sqrt(std::max(double(u) * u - 1.0, 0.0));
  return sigma > 0.05 ? img::filters::gaussianBlur(src, sigma) : src;
}

// A negative inset widens the rectangle, and the input index is ignored, so all inputs get the
// same margin.
img::RegionOfInterest grownBy(double d) {
  return [d](int, const img::Rect& r) { return r.insetBy(-d, -d); };
}

double clampTo(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// Strength on 0..100 as the kernels take it: 100 and above is full strength.
double amountOf(double v) { return v >= 100 ? 1.0 : v / 100.0; }

img::Vec3 vec(const Denoiser::Coefficients& c) { return {float(c[0]), float(c[1]), float(c[2])}; }

// Without a precision, to_chars writes the fewest digits that read back as the same double, at
// most 24 characters, so 32 bytes suffice.
std::string shortest(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string listOf(const Denoiser::Coefficients& c) {
  return "[" + shortest(c[0]) + ", " + shortest(c[1]) + ", " + shortest(c[2]) + "]";
}

struct Sample {
  float level, luma, center, chroma;
};

}  // namespace

Denoiser::Denoiser() : context_(makeCIContext(linearProPhotoColorSpace(), std::nullopt, false)) {}

img::Image Denoiser::apply(const img::Image& image, const std::optional<NoiseParams>& params,
                           const std::optional<int64_t>& handle, const std::optional<Rect>& region) {
  // These returns come before the kernels are fetched, so a call with nothing to reduce cannot
  // throw.
  if (!params) return image;
  const bool lumaOn = params->luminance && *params->luminance > 0;
  const bool chromaOn = params->color && *params->color > 0;
  if (!lumaOn && !chromaOn) return image;
  const auto& lumaKernel = lumaDenoiseKernel();
  const auto& chromaKernel = chromaDenoiseKernel();
  if (!lumaKernel || !chromaKernel) throw EngineError("雜色減少做不出來");

  const img::Rect extent = image.extent();
  if (extent.isEmpty() || extent.isInfinite()) return image;  // nothing to measure or bound the passes by
  // The model is keyed on the unprocessed image, so changing the strengths reuses the measurement.
  const NoiseModel m = model(image, handle, region);
  const float u = stepFor(extent);
  const img::Image original = image.clampedToExtent();
  // This stays the original when the luminance pass is off or yields no image, so the chroma pass
  // has an input either way.
  img::Image src = original;

  if (lumaOn) {
    const double amount = amountOf(*params->luminance);
    const double detail = clampTo(params->luminanceDetail.value_or(50), 0, 100);
    const double keep = clampTo(params->luminanceContrast.value_or(0), 0, 100) / 100;
    // A smooth ramp from 0 at u = 1.4 (3360 pixels on the long side) to 1 at u = 1.8 (4320
    // pixels); u = 1.5 gives 0.25 here and about 0.16 after smoothing.
    const float zone = float(std::clamp((u - 1.4) / 0.4, 0.0, 1.0));
    const float zoneStep = zone * zone * (3 - 2 * zone);
    // More detail lowers the threshold factor: 0 gives 3.2, 50 gives 2.0, 100 gives 0.8. The power
    // 0.6 lifts low strengths, so an amount of 50 acts as 0.66.
    if (auto out = lumaKernel->apply(extent, grownBy(4.0 * u),
                                     {src, preBlurred(src, u), vec(m.luma), vec(m.center), float(3.2 - 2.4 * detail / 100),
                                      float(std::pow(amount, 0.6)), u, float(keep), 3.0f, 20.0f, 32.0f, 0.7f, 3.0f,
                                      zoneStep}))
      src = out->clampedToExtent();
  }
  if (chromaOn) {
    const double amount = amountOf(*params->color);
    const double detail = clampTo(params->colorDetail.value_or(50), 0, 100);
    const double smoothness = clampTo(params->colorSmoothness.value_or(50), 0, 100);
    // The luminance pass moves levels only, so the neighbourhood's colours are read from the image
    // before it: the chroma pass then asks the luminance pass for its own pixels alone.
    const double far = 25.0 * u;
    // Index 0 is src and index 1 the original, so this test depends on the argument order below.
    // At u = 2 the original is read 50 pixels beyond the output on each side.
    const img::RegionOfInterest roi = [far](int index, const img::Rect& r) {
      return index == 0 ? r : r.insetBy(-far, -far);
    };
    if (auto out = chromaKernel->apply(extent, roi,
                                       {src, original, vec(m.chroma), float(3.2 - 2.4 * detail / 100),
                                        float(std::pow(amount, 0.6)), float(0.8 * smoothness / 100), u}))
      src = *out;
  }
  // Clamping removed the image's bounds, so the crop restores the extent the caller passed in.
  return src.cropped(extent);
}

// Entries kept without a handle never match here; they leave through the size bound.
void Denoiser::forget(int64_t handle) {
  std::erase_if(models_, [&](const ModelEntry& e) { return e.handle == handle; });
}

Denoiser::NoiseModel Denoiser::model(const img::Image& image, const std::optional<int64_t>& handle,
                                     const std::optional<Rect>& region) {
  // The handle plays no part in the match, and a hit does not move the entry, so age rather than
  // use decides what is dropped.
  for (const auto& e : models_)
    if (e.image.sameObject(image) && e.region == region) return e.model;
  const NoiseModel m = estimateModel(image, region);
  // A fallback model is kept too, so an image that could not be measured is not tried again while
  // its entry lasts.
  models_.push_back({handle, image, region, m});
  if (models_.size() > kMaxModels) models_.erase(models_.begin());
  return m;
}

// Each failure on the way returns the default model, and models_ is left untouched; keeping the
// result is up to model.
Denoiser::NoiseModel Denoiser::estimateModel(const img::Image& image, const std::optional<Rect>& region) const {
  const NoiseModel fallback;
  const auto& probeKernel = noiseProbeKernel();
  if (!probeKernel) return fallback;
  const img::Rect E = image.extent();
  if (E.isEmpty() || E.isInfinite()) return fallback;
  const float u = stepFor(E);
  img::Rect A = E;
  if (region) {
    const img::Rect R = mapNormalizedRect(E, *region);
    // A region whose short side is under 6% of the image's long side, 360 pixels for 6000, is too
    // small to measure, so the whole image is used.
    if (std::min(R.width, R.height) >= 0.06 * std::max(E.width, E.height)) A = R;
  }
  // Patch side in source pixels: 6000 × 4000 has u = 2.5 and gives min(1333, 960) = 960, or 384
  // probe values. A short side under 75 pixels ends in the default model.
  const double S = std::min(std::floor(std::min(A.width, A.height) / 3), 384.0 * u);
  if (S <= 24) return fallback;

  const img::Image src = image.clampedToExtent();
  // One probe value every u pixels, on the grid of A scaled by 1/u.
  const double reach = 2.0 * u + 2;
  // The probe's output lives on the reduced grid, so a requested rectangle is scaled back by u
  // before the margin is added.
  const img::RegionOfInterest roi = [u, reach](int, const img::Rect& r) {
    return img::Rect{r.x * u, r.y * u, r.width * u, r.height * u}.insetBy(-reach, -reach);
  };
  const img::Rect grid = u > 1 ? img::Rect{A.x / u, A.y / u, A.width / u, A.height / u} : A;
  const auto probe = probeKernel->apply(grid, roi, {src, preBlurred(src, u), u, 2 * u, u});
  if (!probe) return fallback;

  std::vector<Sample> samples;
  const double centres[5][2] = {{0.5, 0.5}, {0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}};
  for (const auto& c : centres) {
    const double cx = A.minX() + c[0] * A.width, cy = A.minY() + c[1] * A.height;
    const img::Rect patch = img::Rect{(cx - S / 2) / u, (cy - S / 2) / u, S / u, S / u}.integral();
    const std::vector<float> v = renderFloatRGBA(*probe, nullptr, patch, *context_);
    // Non-finite values must go, as a NaN would break the ordering nth_element relies on. The
    // probe's channels arrive as luma, level, center, chroma.
    for (size_t i = 0; i + 3 < v.size(); i += 4)
      if (std::isfinite(v[i]) && std::isfinite(v[i + 1]) && std::isfinite(v[i + 2]) && std::isfinite(v[i + 3]))
        samples.push_back({v[i + 1], std::fabs(v[i]), std::fabs(v[i + 2]), v[i + 3]});
  }
  if (samples.size() < 1001) return fallback;

  // Eight bins by rank of level: partitioning at the bin edges is all the order the bins need.
  const size_t n = samples.size(), m = n / 8;
  const auto byLevel = [](const Sample& a, const Sample& b) { return a.level < b.level; };
  // Each round starts at the previous edge, so finished bins stay in place. With n = 1001, m is
  // 125 and the one highest sample falls outside the bins.
  for (size_t k = 1; k <= 8; ++k)
    std::nth_element(samples.begin() + std::ptrdiff_t((k - 1) * m), samples.begin() + std::ptrdiff_t(k * m),
                     samples.end(), byLevel);
  std::vector<double> xs, lumaVar, centerVar, chromaVar;
  std::vector<double> a(m), b(m), d(m);
  for (size_t k = 0; k < 8; ++k) {
    for (size_t i = 0; i < m; ++i) {
      const Sample& s = samples[k * m + i];
      a[i] = s.luma, b[i] = s.center, d[i] = s.chroma;
    }
    const auto at = samples.begin() + std::ptrdiff_t(k * m + n / 16);
    // This reorders samples within bin k alone, so the other bins keep their members.
    std::nth_element(samples.begin() + std::ptrdiff_t(k * m), at, samples.begin() + std::ptrdiff_t((k + 1) * m), byLevel);
    xs.push_back(std::exp(-double(at->level)));
    const double m1 = binMedian(a), m2 = binMedian(b), m3 = binMedian(d);
    // 1.4826 turns the median of absolute Gaussian deviations into a standard deviation. The half
    // is there because a difference of two pixels carries the noise of both: a median of 0.02
    // gives 0.00044.
    lumaVar.push_back((1.4826 * m1) * (1.4826 * m1) * 0.5);
    centerVar.push_back((1.4826 * m2) * (1.4826 * m2));
    chromaVar.push_back((m3 / 1.54) * (m3 / 1.54) / 20);
  }
  NoiseModel out;
  const Coefficients lumaFit = fitModel(xs, lumaVar);
  out.luma = lumaFit;
  out.chroma = fitModel(xs, chromaVar);
  // All-zero variances are set to zero directly, since fitModel answers 0.0004 when nothing fits.
  const bool anyCenter = std::any_of(centerVar.begin(), centerVar.end(), [](double v) { return v > 0; });
  out.center = anyCenter ? fitModel(xs, centerVar) : Coefficients{0, 0, 0};
  // The floor keeps the constant term, and with it the modelled variance, above zero.
  for (Coefficients* c : {&out.luma, &out.center, &out.chroma}) (*c)[0] = std::max((*c)[0], 1e-8);

  // Setting the variable to any value prints one line per measurement, with each bin's level and
  // its measured and fitted luma deviation. The fit shown is the one before the floor.
  if (std::getenv("KV_NOISE_DEBUG")) {
    std::string line = "[denoise] luma " + listOf(out.luma) + " center " + listOf(out.center) + " chroma " +
                       listOf(out.chroma) + " | ";
    for (size_t k = 0; k < 8; ++k) {
      const double x = xs[k];
      const double fitted = std::sqrt(lumaFit[0] + lumaFit[1] * x + lumaFit[2] * x * x);
      char bin[96];
      std::snprintf(bin, sizeof bin, "d=%.2f σ=%.3f→%.3f", -std::log(x), std::sqrt(lumaVar[k]), fitted);
      line += (k ? ", " : "") + std::string(bin);
    }
    line += "\n";
    std::fputs(line.c_str(), stderr);
  }
  return out;
}

}  // namespace kv
