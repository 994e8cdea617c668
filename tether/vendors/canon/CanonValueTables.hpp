// The camera's own setting codes and how they turn into the tether's PTP-style values: ISO speed,
// f-number × 100, shutter time in microseconds (Bulb 0xFFFFFFFF), exposure compensation in
// thousandths of an EV, and the PTP white-balance and image-quality values. Fixed tables, readable
// from any thread; a lookup that finds nothing answers no value and the caller decides.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace kvt::canon {

template <class V>
struct CodeRow {
  uint32_t code;
  V value;
};

std::optional<int64_t> canonISO(uint32_t code);
std::optional<int64_t> canonAperture(uint32_t code);
// The x of 1/x second, for exposures shorter than one second.
std::optional<double> canonFastShutterDenominator(uint32_t code);
std::optional<double> canonShutterSeconds(uint32_t code);
std::optional<int64_t> canonWhiteBalance(uint32_t code);
std::optional<int64_t> canonQuality(uint32_t code);
// Every mode answers: the unlisted ones are plain automatic.
int64_t canonAEMode(uint32_t mode);
// The PTP code of one of the eight camera properties the tether knows.
std::optional<uint16_t> canonPropertyCode(uint32_t edsPropertyId);

// The slow rows first, then 1/x for every fast row; Bulb (0x0C) is in neither.
std::span<const CodeRow<double>> canonShutterSecondsRows();

// Only the code's low byte counts, as signed eighths of an EV.
int64_t canonExposureCompThousandths(uint32_t code);
// Rounded to whole microseconds, halves away from zero; Bulb is 0xFFFFFFFF.
std::optional<int64_t> canonShutterMicroseconds(uint32_t code);

inline constexpr int64_t kBulbMicroseconds = 4294967295;
inline constexpr uint32_t kBulbTvCode = 0x0C;

// Microseconds → label for every listed shutter time of one second or longer ("3.2 s") and every
// fraction ("1/640"); the slow fractions (0.8 s … 0.3 s) are left to the general labelling.
std::map<int64_t, std::string> canonShutterLabelTable();
// Shutter values are microseconds and the labels above override the general ones.
void installCanonShutterLabels();

}  // namespace kvt::canon
