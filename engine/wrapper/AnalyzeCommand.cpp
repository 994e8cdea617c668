/*
 * Measures a loaded picture and returns what later rendering needs. A positive goes straight to
 * the slide analysis and returns early. A negative first settles a camera white, if its handle has
 * a profile, then applies that profile, fetches the source and estimates the film base and white
 * point from it. The profile has to be applied before the source is fetched, because the numbers
 * belong to that rendering. Only a negative analysis that runs to its end replaces the remembered
 * film base and camera white.
 */
#include <algorithm>
#include <cmath>

#include "engine/convert/NegativeAnalysis.hpp"
#include "engine/convert/RGBBacklightV2Analyzer.hpp"
#include "engine/convert/SlideAnalyzer.hpp"
#include "engine/convert/WhitePoint.hpp"
#include "engine/decode/flatfield/FlatField.hpp"
#include "engine/pipeline/ImagePipeline.hpp"
#include "engine/protocol/EngineError.hpp"
#include "engine/protocol/Straighten.hpp"
#include "engine/wrapper/DecodeCalls.hpp"
#include "engine/wrapper/Engine.hpp"
#include "engine/wrapper/RenderOutput.hpp"
#include "engine/wrapper/UpstreamCommit.hpp"

namespace kv {

namespace {

double aspectOf(const img::Image& image) {
  const img::Rect e = image.extent();
  // The height is floored at 1, so an empty extent gives a finite ratio; 6000 by 4000 gives 1.5.
  return e.width / std::max(e.height, 1.0);
}

ScanIllumination parseIllumination(const std::optional<std::string>& text) {
  // An absent text means the same as "automatic"; an unknown word is an error, not a silent
  // default.
  if (!text || *text == "automatic") return ScanIllumination::automatic;
  if (*text == "standard") return ScanIllumination::standard;
  if (*text == "rgbBacklight") return ScanIllumination::rgbBacklight;
  throw EngineError("illumination must be automatic | standard | rgbBacklight");
}

bool usableWhite(const std::vector<double>& w) {
  return w.size() == 3 && std::all_of(w.begin(), w.end(), [](double v) { return std::isfinite(v) && v > 0; });
}

}  // namespace

AnalyzeResult Engine::analyze(const AnalyzeParams& p, const std::optional<std::vector<double>>& sideWhite) {
  loaded(p.handle);
  const auto start = std::chrono::steady_clock::now();
  const double angle = p.straightenAngle.value_or(0);
  const double border = p.borderBuffer.value_or(15);
  const auto& pipeline = *ImagePipeline::shared();
  AnalyzeResult result;

  if (p.positive.value_or(false)) {
    if (!p.photoRegion) throw EngineError("positive analysis needs photoRegion");
    // A positive takes no camera white, so the profile is applied without one.
    applyCameraProfile(p.handle, std::nullopt);
    const LoadedNegative full = fullSource(p.handle);
    const double aspect = aspectOf(full.image);
    const img::Image straight = straightenImage(full.image, angle);
    // The regions go through the same angle as the image, with the aspect of the unturned picture,
    // so that they still mark the same spots after straightening.
    const auto photo = straightenRegion(p.photoRegion, angle, aspect);
    const auto base = straightenRegion(p.filmBaseRegion, angle, aspect);
    const auto dmax = straightenRegion(p.dmaxRegion, angle, aspect);
    std::optional<std::vector<double>> light = p.light;
    std::optional<std::string> lightSource = p.lightSource;
    const Loaded& record = handles.at(p.handle);
    // A light colour in the request wins; the flat field is consulted only when none was sent.
    if (!light && record.source.flatField) {
      const auto decoders = FlatField::decoders(
          [](const std::string& path, bool lens, double maxDim) { return decodeNegative(path, lens, maxDim); });
      std::optional<CameraProfile> profile;
      if (record.dcp) profile = record.dcp->profile;
      const auto colour = FlatField::lightColor(*record.source.flatField, record.source.lensCorrection,
                                                record.source.flatCachePath, upstreamCommit(), profile,
                                                record.source.previewMaxDimension, decoders);
      // Without a flat colour, light stays empty and lightSource keeps what the request said.
      if (colour) {
        light = std::vector<double>{(*colour)[0], (*colour)[1], (*colour)[2]};
        lightSource = "flat";
      }
    }
    result.positiveAnalysis = analyzeSlide(straight, *photo, base, dmax, light, lightSource);
    result.ms = elapsedMs(start);
    return result;
  }

  // Parsed after the positive branch, so a positive request never fails on this field.
  ScanIllumination illumination = parseIllumination(p.illumination);
  std::optional<std::vector<double>> white;
  const bool hasProfile = handles.at(p.handle).dcp.has_value();
  if (hasProfile) {
    // The request's own white goes before the one read from the side; without a profile both are
    // ignored.
    const auto& given = p.cameraWhite ? p.cameraWhite : sideWhite;
    if (given) {
      if (!usableWhite(*given)) throw EngineError("cameraWhite must be three finite positive numbers");
      white = *given;
    } else {
      // With no white given, the film base measured on the camera-native interactive image serves
      // as one.
      const img::Image native = handles.at(p.handle).dcp->native.interactiveImage;
      const double aspect = aspectOf(native);
      const img::Image straight = straightenImage(native, angle);
      const FilmBase estimate =
          analyzeNegative(*pipeline.context, straight, straightenRegion(p.photoRegion, angle, aspect),
                          straightenRegion(p.filmBaseRegion, angle, aspect), std::nullopt, illumination, std::nullopt,
                          border);
      const std::vector<double> w{estimate.red, estimate.green, estimate.blue};
      // An estimate with a channel at or below 1e-6 is dropped without an error: {0.4, 0.3, 0}
      // leaves white empty, whereas a given white like that is refused above.
      if (std::all_of(w.begin(), w.end(), [](double v) { return std::isfinite(v) && v > 1e-6; })) white = w;
    }
  }
  applyCameraProfile(p.handle, white);
  // Only "automatic" is resolved here, and only with a profile; an explicit choice stands. Without
  // a profile "automatic" goes on to the analysis below.
  if (hasProfile && illumination == ScanIllumination::automatic)
    illumination = white ? RGBBacklightV2Analyzer::detectIllumination(
                               std::array<float, 3>{float((*white)[0]), float((*white)[1]), float((*white)[2])})
                         : ScanIllumination::standard;

  const LoadedNegative full = fullSource(p.handle);
  const double aspect = aspectOf(full.image);
  const img::Image straight = straightenImage(full.image, angle);
  const auto photo = straightenRegion(p.photoRegion, angle, aspect);
  const auto dmax = straightenRegion(p.dmaxRegion, angle, aspect);
  const auto base = straightenRegion(p.filmBaseRegion, angle, aspect);
  RegionRender photoRender;  // the region's render and densities, shared by the steps below
  FilmBase fb = analyzeNegative(*pipeline.context, straight, photo, base, dmax, illumination, p.filmBaseOverride, border,
                                &photoRender);

  // Only a base sampled from a marked region is doubted, never an override. An explicit
  // rgbBacklight skips the check, and "automatic" is checked only when the analysis detected
  // rgbBacklight.
  const bool check = base && !p.filmBaseOverride &&
                     (illumination == ScanIllumination::standard ||
                      (illumination == ScanIllumination::automatic &&
                       fb.detectedIllumination == ScanIllumination::rgbBacklight));
  // The rejected sample is saved before fb is overwritten; the second analysis then runs without
  // the base region and with standard illumination.
  if (check && WhitePoint::baseCheckForeign(straight, photo, {fb.red, fb.green, fb.blue}, border, &photoRender)) {
    result.foreignSample = std::vector<double>{fb.red, fb.green, fb.blue};
    fb = analyzeNegative(*pipeline.context, straight, photo, std::nullopt, dmax, ScanIllumination::standard,
                         std::nullopt, border, &photoRender);
    result.baseForeign = true;
  }
  const auto estimate = WhitePoint::estimate(fb, straight, photo, dmax, border, &photoRender);
  // Both are stored together, an empty white included, so a white from an earlier analysis cannot
  // be paired with this film base.
  lastFilmBase = estimate.filmBase;
  lastCameraWhite = white;
  result.filmBase = estimate.filmBase;
  result.cameraWhite = white;
  result.whiteSource = WhitePoint::sourceName(estimate.source);
  if (estimate.neutralFraction) result.neutralFraction = *estimate.neutralFraction;
  result.ms = elapsedMs(start);
  return result;
}

}  // namespace kv
