// JSON texts of complete settings records for the protocol tests.
#pragma once

#include <string>

#include "engine/platform/Json.hpp"

namespace kv::test {

// Builds a fresh value on each call, so a test can alter or drop a key without touching another
// test. The line breaks inside the raw string fall between members, where JSON ignores white
// space.
inline json::Value conversionJson() {
  return json::parse(R"({"negativeType":"彩色负片","scanIllumination":"自动识别","filmProfile":"通用彩色负片",
    "colorModel":"科学中性","toneProfile":"柔和高光","borderBuffer":15,"preSaturation":3,"lensCorrection":true,
    "whiteSprocketHoles":true,"sprocketCleanup":40,"dmaxGlobalOffset":0,"dmaxRedOffset":0,"dmaxGreenOffset":0,
    "dmaxBlueOffset":0,"printFilmLook":"无（保持当前色彩）","printFilmLookStrength":70,
    "positiveCorrectionEnabled":true,"positiveCorrectionStrength":100})");
}

// The neutral record: ToneCurveTest expects it to decode to a default EditSettings and a default
// EditSettings to encode back to the same text. A new key that is written by default must
// therefore be added here as well. Optional parts such as toneCurve and dustRemovalStrength stay
// out, and tests add them when needed.
inline json::Value editsJson() {
  const json::Value tonal = json::parse(R"({"temperature":0,"tint":0,"luminance":0,"colorX":0,"colorY":0})");
  const json::Value band = json::parse(R"({"hue":0,"saturation":0,"luminance":0})");
  json::Value mixer = json::Value::object();
  for (const char* b : {"red", "orange", "yellow", "green", "aqua", "blue", "purple", "magenta"}) mixer[b] = band;
  json::Value e = json::Value::object();
  for (const char* k : {"brightness", "contrast", "highlights", "shadows", "whites", "blacks", "temperature", "tint",
                        "saturation", "processingCorrectionStrength", "redBalance", "greenBalance", "blueBalance",
                        "sharpening"})
    e[k] = 0;
  e["shadowColor"] = tonal;
  e["midtoneColor"] = tonal;
  e["highlightColor"] = tonal;
  e["hslMixer"] = mixer;
  e["processingCorrectionEnabled"] = false;
  return e;
}

// White densities are 1.8 and black densities 0, so each channel has a positive density range.
inline json::Value filmBaseJson() {
  json::Value b = json::Value::object();
  for (const char* k : {"red", "green", "blue", "whiteDensity", "whiteDensityRed", "whiteDensityGreen",
                        "whiteDensityBlue", "frontierWhiteDensityRed", "frontierWhiteDensityGreen",
                        "frontierWhiteDensityBlue"})
    b[k] = 1.8;
  for (const char* k : {"blackDensity", "blackDensityRed", "blackDensityGreen", "blackDensityBlue",
                        "frontierBlackDensityRed", "frontierBlackDensityGreen", "frontierBlackDensityBlue",
                        "processingShadowRed", "processingShadowGreen", "processingShadowBlue", "processingMidRed",
                        "processingMidGreen", "processingMidBlue", "processingHighlightRed",
                        "processingHighlightGreen", "processingHighlightBlue"})
    b[k] = 0;
  // These Midtone keys are separate from the similarly named Mid keys above, which are 0; swapping
  // the two groups changes the record.
  for (const char* k : {"processingMidtoneRed", "processingMidtoneGreen", "processingMidtoneBlue"}) b[k] = 0.5;
  b["detectedProfile"] = "通用彩色负片";
  return b;
}

}  // namespace kv::test
