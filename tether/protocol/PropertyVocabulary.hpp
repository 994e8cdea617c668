// The property vocabulary every back-end speaks: PTP codes (standard, Fujifilm's vendor codes and
// three of our own, 0xF001-0xF003) with their short English names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvt {

inline constexpr uint16_t kPropBattery = 0x5001;
inline constexpr uint16_t kPropWhiteBalance = 0x5005;
inline constexpr uint16_t kPropAperture = 0x5007;
inline constexpr uint16_t kPropShutterSpeed = 0x500D;
inline constexpr uint16_t kPropExposureProgram = 0x500E;
inline constexpr uint16_t kPropISO = 0x500F;
inline constexpr uint16_t kPropExposureCompensation = 0x5010;
inline constexpr uint16_t kPropFocusPos = 0xF001;
inline constexpr uint16_t kPropFocusMode = 0xF002;
inline constexpr uint16_t kPropPriorityMode = 0xF003;

// The table's name, else the code as "0x%04x".
std::string propertyName(uint16_t code);
// The code whose name is exactly `text`, else parseHexCode(text), else nothing.
std::optional<uint16_t> propertyCode(std::string_view text);

}  // namespace kvt
