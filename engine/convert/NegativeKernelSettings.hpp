// The negativeToPositive arguments of one render: derived from the analysed film, the conversion
// settings, the edits, the photo region and the scan's extent; and the application of the kernel
// to a scan (with the V2 white balance on the input where it applies).
#pragma once

#include <array>
#include <optional>

#include "engine/pipeline/negative/NegativeKernelArguments.hpp"
#include "engine/platform/image/Image.hpp"
#include "engine/protocol/ConversionSettings.hpp"
#include "engine/protocol/EditSettings.hpp"
#include "engine/protocol/FilmBase.hpp"
#include "engine/protocol/Rect.hpp"

namespace kv {

// Whether the narrow-band backlight endpoints of the film base are used (they need the effective
// illumination to be the RGB backlight, a version 3 to 8 and six finite endpoints at least 0.001 apart).
bool rgbBacklightV2Usable(const FilmBase& base, const ConversionSettings& conversion);

// The gains the scan is multiplied by before the kernel (version 7 with three positive gains).
std::optional<std::array<float, 3>> negativeInputWhiteBalance(const FilmBase& base,
                                                              const ConversionSettings& conversion);

NegativeKernelArguments negativeKernelArguments(const FilmBase& base, const ConversionSettings& conversion,
                                                const EditSettings& edits, const std::optional<Rect>& photoRegion,
                                                const img::Rect& scanExtent);

// The kernel over the scan's extent; nothing when the kernel gives no image.
std::optional<img::Image> applyNegativeKernel(const img::ColorKernel& kernel, const img::Image& scan,
                                              const FilmBase& base, const ConversionSettings& conversion,
                                              const EditSettings& edits, const std::optional<Rect>& photoRegion);

}  // namespace kv
