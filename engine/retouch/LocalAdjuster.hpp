// The engine's one local-adjustment worker: slider changes that act only inside masks.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/image/Context.hpp"
#include "engine/protocol/LocalMaskRecords.hpp"
#include "engine/protocol/Rect.hpp"
#include "engine/retouch/LRCalibration.hpp"
#include "engine/retouch/MaskGeometry.hpp"

namespace kv {

class LocalAdjuster {
 public:
  LocalAdjuster();

  // The masks that take part, in list order; an absent list gives none.
  static std::vector<LocalMask> activeMasks(const std::optional<std::vector<LocalMask>>& masks);

  // The bitmap (RGBA8 or RGBA16) with the active masks applied and, when `overlay` names a mask of
  // the list, that mask drawn over it; nothing when there is nothing to do or a step fails.
  std::optional<img::Bitmap> apply(const img::Bitmap& image, const std::vector<LocalMask>& masks,
                                   const MaskGeometry& geometry, std::optional<int64_t> overlay, bool sixteenBit);

  const img::ContextPtr& context() const { return context_; }

  // Masks: red carries the value over `extent`; `source` is the unadjusted input in the working space.
  static std::optional<img::Image> componentMask(const MaskComponent& component, const img::Image& source,
                                                 const MaskGeometry& geometry, const img::Rect& extent);
  static std::optional<img::Image> brushMask(const std::vector<MaskBrushStroke>& strokes,
                                             const MaskGeometry& geometry, const img::Rect& extent);
  // All components combined in order (add, subtract, intersect; inverted first when asked).
  static img::Image combinedMask(const std::vector<MaskComponent>& components, const img::Image& source,
                                 const MaskGeometry& geometry, const img::Rect& extent);
  // The mask shown by the overlay, whatever its hidden flag, amount and sliders.
  static img::Image overlayMask(const LocalMask& mask, const img::Image& source, const MaskGeometry& geometry,
                                const img::Rect& extent);

  // Curve rows of the sliders that act through curves: 260 RGBA pixels a row, side by side.
  static std::vector<float> curveRows(const LocalAdjust& adjust);
  struct CurveTable {
    std::optional<img::Image> image;
    int rows = 0;
  };
  static CurveTable curveTable(const LocalAdjust& adjust);
  static std::optional<LRCalibration::Grid> shadowGrid(double shadows);
  static std::vector<float> shadowGridPixels(const LRCalibration::Grid& grid);  // 64×64 RGBA, one row
  static img::Image shadowGridImage(const LRCalibration::Grid& grid);

  static double textureTable(double x);
  static double sharpnessTable(double x);
  static double dehazeStrengthTable(double x);
  static double saturationTable(double x);
  static double dehazeSaturationTable(double x);

  // Statistics on a nearest-neighbour sample of at most 256 pixels on the long side.
  struct Sample {
    std::vector<float> pixels;  // RGBA, working-space values, rows top first
    int width = 0, height = 0;
  };
  std::optional<Sample> sampleSmall(const img::Image& image, const img::Rect& extent) const;
  struct Atmosphere {
    std::array<double, 3> light{1, 1, 1};
    double threshold = 1;
  };
  Atmosphere atmosphericLight(const img::Image& image, const img::Rect& extent) const;
  std::optional<double> sceneMedian(const img::Image& logLuminance, const img::Rect& extent) const;

 private:
  struct Auxiliary;
  Auxiliary auxiliaryImages(const img::Image& src, const img::Rect& extent, const std::vector<LocalMask>& active) const;
  // A reduced field blurred with σ (full-size pixels), enlarged and cropped to `extent`: wide blurs
  // are worked at no more than 512 pixels on the long side and made once for every tile to read.
  // A copy of `image` (clamped) reduced to at most 512 pixels on the long side, in memory.
  struct Field {
    std::vector<float> px;  // RGBA, rows top first
    int w = 0, h = 0;
    double k = 1;  // reduction
  };
  std::optional<img::Image> smoothField(Field field, double sigma, const img::Rect& extent) const;
  std::optional<img::Image> guidedDarkChannel(const img::Image& src, const img::Rect& extent) const;
  std::optional<Field> reducedField(const img::Image& image, const img::Rect& extent) const;
  bool renderField(const img::Image& image, Field& field) const;

  img::ContextPtr context_;
};

}  // namespace kv
