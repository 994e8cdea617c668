/*
 * Translates between property codes and names by scanning one table in both directions, with
 * hexadecimal text standing in for a code that has no name.
 */
#include "tether/protocol/PropertyVocabulary.hpp"

#include <array>
#include <utility>

#include "tether/protocol/FileNames.hpp"
#include "tether/protocol/WireRecords.hpp"

namespace kvt {

namespace {

// Codes and names must each be unique, or the first match hides the later one. The size must equal
// the number of entries: a larger one would add pairs of code 0 and an empty name.
constexpr std::array<std::pair<uint16_t, std::string_view>, 26> kProperties{{
    {0x5001, "battery"},
    {0x5005, "whiteBalance"},
    {0x5007, "aperture"},
    {0x500D, "shutterSpeed"},
    {0x500E, "exposureProgram"},
    {0x500F, "iso"},
    {0x5010, "exposureCompensation"},
    {0x5012, "captureDelay"},
    {0x5013, "stillCaptureMode"},
    {0xD001, "filmSimulation"},
    {0xD007, "dynamicRange"},
    {0xD00A, "colorSpace"},
    {0xD017, "colorTemperature"},
    {0xD018, "imageQuality"},
    {0xD022, "rawCompression"},
    {0xD207, "fujiPriorityMode"},
    {0xD208, "fujiCaptureControl"},
    {0xD209, "fujiAFStatus"},
    {0xD212, "fujiCurrentState"},
    {0xD219, "fujiShutterSpeed"},
    {0xD20B, "fujiDeviceName"},
    {0xD153, "firmwareVersion"},
    {0xD154, "shotCount"},
    {0xF001, "focusPos"},
    {0xF002, "focusMode"},
    {0xF003, "priorityMode"},
}};

}  // namespace

std::string propertyName(uint16_t code) {
  for (const auto& [c, name] : kProperties)
    if (c == code) return std::string(name);
  return hexCode16(code);
}

std::optional<uint16_t> propertyCode(std::string_view text) {
  for (const auto& [c, name] : kProperties)
    if (name == text) return c;
  // Names are tried first; "iso" gives 0x500F without reaching the parser.
  return parseHexCode(text);
}

}  // namespace kvt
