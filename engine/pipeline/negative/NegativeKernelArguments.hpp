// The 108 values that follow the pixel in a negativeToPositive application, by name and in the
// kernel's parameter order. Selectors are floats compared against 0.5 (1.5 for the RA-4 mode).
#pragma once

#include <cstddef>
#include <optional>

#include "engine/platform/image/Image.hpp"

namespace kv {

// A new member also needs a visit in forEachNegativeKernelArgument and a higher
// kNegativeKernelArgumentCount; otherwise it is not carried through the list or the length check
// fails.
struct NegativeKernelArguments {
  float baseR = 1, baseG = 1, baseB = 1;
  float blackR = 0, blackG = 0, blackB = 0;
  float whiteR = 1.8f, whiteG = 1.8f, whiteB = 1.8f;
  float filmGamma = 1;
  float conversionMode = 1;
  float rgbBacklight = 0;
  float rgbBacklightV2 = 0;
  float rgbBacklightV2Perceptual = 0;
  float rgbV2LowR = 0, rgbV2LowG = 0, rgbV2LowB = 0;
  float rgbV2HighR = 1, rgbV2HighG = 1, rgbV2HighB = 1;
  img::Vec4 sceneWhiteBalance{1, 1, 1, 0};
  img::Vec4 sceneShadow{0, 0, 0, 0};
  img::Vec4 sceneMidtone{0, 0, 0, 0};
  img::Vec4 sceneHighlight{0, 0, 0, 0};
  float scannerAmount = 0;
  // Identity by default.
  float m00 = 1, m01 = 0, m02 = 0, m10 = 0, m11 = 1, m12 = 0, m20 = 0, m21 = 0, m22 = 1;
  float shadowChroma = 1, midtoneChroma = 1, highlightChroma = 1;
  float huePreservingGamut = 0;
  float processingCorrection = 0;
  float processingStrength = 0;
  float redMidtone = 0.5f, greenMidtone = 0.5f, blueMidtone = 0.5f;
  float shadowRed = 0, shadowGreen = 0, shadowBlue = 0;
  float midRed = 0, midGreen = 0, midBlue = 0;
  float highlightRed = 0, highlightGreen = 0, highlightBlue = 0;
  // In powers of two: prepareEditUniforms takes exp2 of it, so 1 means a gain of 2 near black.
  float exposure = 0;
  float contrast = 0;
  // Added to 1 to form the chroma factor: -1 gives grey and 0 leaves colours alone.
  float saturation = 0;
  // These four share one switch in prepareEditUniforms, so moving one of them runs the whole tone
  // step.
  float highlights = 0, shadows = 0, whites = 0, blacks = 0;
  // Exponents of channel gains. Temperature 1 multiplies red by about 1.149 and blue by 0.871;
  // tint 1 multiplies red and blue by about 1.057 and green by 0.920.
  float temperature = 0, tint = 0;
  // ColorX and ColorY form a colour wheel vector: positive X favours red, positive Y favours green
  // over blue. The midtone and highlight groups work the same way.
  float shadowTemperature = 0, shadowTint = 0, shadowLuminance = 0, shadowColorX = 0, shadowColorY = 0;
  float midtoneTemperature = 0, midtoneTint = 0, midtoneLuminance = 0, midtoneColorX = 0, midtoneColorY = 0;
  float highlightTemperature = 0, highlightTint = 0, highlightLuminance = 0, highlightColorX = 0,
        highlightColorY = 0;
  // Eight hue bands split over two vectors. A holds the centres 0, 1/12, 1/6 and 1/3 of a turn, B
  // holds 1/2, 2/3, 3/4 and 5/6.
  img::Vec4 hslHueA{0, 0, 0, 0}, hslHueB{0, 0, 0, 0};
  img::Vec4 hslSaturationA{0, 0, 0, 0}, hslSaturationB{0, 0, 0, 0};
  img::Vec4 hslLuminanceA{0, 0, 0, 0}, hslLuminanceB{0, 0, 0, 0};
  // Positive values push towards the second colour of the name. layeredPixel restores luma
  // afterwards, so these change colour rather than brightness.
  float shadowCyanRed = 0, shadowMagentaGreen = 0, shadowYellowBlue = 0;
  float midtoneCyanRed = 0, midtoneMagentaGreen = 0, midtoneYellowBlue = 0;
  float highlightCyanRed = 0, highlightMagentaGreen = 0, highlightYellowBlue = 0;
  // Added to the same exponents as temperature and tint, so redBalance 1 raises red as much as
  // temperature 1 does.
  float redBalance = 0, greenBalance = 0, blueBalance = 0;
  float whitenHoles = 0;
  float useDminForRGBHoles = 0;
  float holeBaseR = 1, holeBaseG = 1, holeBaseB = 1;
  float holeThreshold = 1.05f;
  // Fractions of the image extent; the defaults frame the central 0.7 by 0.7. The block driver
  // counts the lower bounds as inside and the upper bounds as outside.
  float photoLeft = 0.15f, photoRight = 0.85f, photoLower = 0.15f, photoUpper = 0.85f;
  // The extents are divisors when pixel positions are normalised, hence the defaults of 1 rather
  // than 0.
  float imageMinX = 0, imageWidth = 1, imageMinY = 0, imageHeight = 1;
};

// The pixel and these values make the kernel's 109 arguments.
inline constexpr size_t kNegativeKernelArgumentCount = 109;

// Visits every member in parameter order (f takes float& or img::Vec4&).
template <class A, class F>
void forEachNegativeKernelArgument(A& a, F&& f) {
  // This sequence is the positional contract with the kernel, for writing and reading alike.
  // Reading checks just the count and the types, so two swapped floats would pass unnoticed and
  // exchange their meanings.
  f(a.baseR), f(a.baseG), f(a.baseB), f(a.blackR), f(a.blackG), f(a.blackB);
  f(a.whiteR), f(a.whiteG), f(a.whiteB), f(a.filmGamma), f(a.conversionMode), f(a.rgbBacklight);
  f(a.rgbBacklightV2), f(a.rgbBacklightV2Perceptual), f(a.rgbV2LowR), f(a.rgbV2LowG), f(a.rgbV2LowB);
  f(a.rgbV2HighR), f(a.rgbV2HighG), f(a.rgbV2HighB);
  // A vector takes one slot, not four, in the argument count.
  f(a.sceneWhiteBalance), f(a.sceneShadow), f(a.sceneMidtone), f(a.sceneHighlight);
  f(a.scannerAmount), f(a.m00), f(a.m01), f(a.m02), f(a.m10), f(a.m11), f(a.m12), f(a.m20), f(a.m21), f(a.m22);
  f(a.shadowChroma), f(a.midtoneChroma), f(a.highlightChroma), f(a.huePreservingGamut);
  f(a.processingCorrection), f(a.processingStrength), f(a.redMidtone), f(a.greenMidtone), f(a.blueMidtone);
  f(a.shadowRed), f(a.shadowGreen), f(a.shadowBlue), f(a.midRed), f(a.midGreen), f(a.midBlue);
  f(a.highlightRed), f(a.highlightGreen), f(a.highlightBlue);
  f(a.exposure), f(a.contrast), f(a.saturation), f(a.highlights), f(a.shadows), f(a.whites), f(a.blacks);
  f(a.temperature), f(a.tint);
  f(a.shadowTemperature), f(a.shadowTint), f(a.shadowLuminance), f(a.shadowColorX), f(a.shadowColorY);
  f(a.midtoneTemperature), f(a.midtoneTint), f(a.midtoneLuminance), f(a.midtoneColorX), f(a.midtoneColorY);
  f(a.highlightTemperature), f(a.highlightTint), f(a.highlightLuminance), f(a.highlightColorX),
      f(a.highlightColorY);
  f(a.hslHueA), f(a.hslHueB), f(a.hslSaturationA), f(a.hslSaturationB), f(a.hslLuminanceA), f(a.hslLuminanceB);
  f(a.shadowCyanRed), f(a.shadowMagentaGreen), f(a.shadowYellowBlue);
  f(a.midtoneCyanRed), f(a.midtoneMagentaGreen), f(a.midtoneYellowBlue);
  f(a.highlightCyanRed), f(a.highlightMagentaGreen), f(a.highlightYellowBlue);
  f(a.redBalance), f(a.greenBalance), f(a.blueBalance);
  f(a.whitenHoles), f(a.useDminForRGBHoles), f(a.holeBaseR), f(a.holeBaseG), f(a.holeBaseB);
  f(a.holeThreshold), f(a.photoLeft), f(a.photoRight), f(a.photoLower), f(a.photoUpper);
  f(a.imageMinX), f(a.imageWidth), f(a.imageMinY), f(a.imageHeight);
}

// The full argument list: the input image first, then the values in order.
img::KernelArgs negativeKernelArgList(const img::Image& input, const NegativeKernelArguments& a);
// The values back from a list; nothing when its length or a type does not fit.
std::optional<NegativeKernelArguments> readNegativeKernelArguments(const img::KernelArgs& args);

}  // namespace kv
