// Reads the lens-correction lists a Sony RAW file stores in its TIFF structure: in the raw-image
// SubIFD, or in the enciphered private sub-IFD that SR2Private points to. Reads only the bytes it
// needs, straight from the file, and never throws: any damage just makes a list (or all) absent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kv {

struct TIFFEntry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  std::array<uint8_t, 4> valueField{};  // raw, in file order
  bool operator==(const TIFFEntry&) const = default;
};

namespace SonyRAWMetadata {

struct Corrections {
  std::optional<std::vector<int32_t>> vignetting;
  std::optional<std::vector<int32_t>> chromaticAberration;
  std::optional<std::vector<int32_t>> distortion;
  bool operator==(const Corrections&) const = default;
};

// Nothing when the file cannot be read, is not TIFF-structured, or holds none of the three lists.
std::optional<Corrections> read(const std::string& path);

// Deciphers (and, being its own inverse, enciphers) an SR2 private block in place with its key:
// each whole big-endian 32-bit word is combined with a keystream seeded by the key; a trailing
// 1 to 3 bytes stay as they are.
void decipherSR2(std::span<uint8_t> block, uint32_t key);

}  // namespace SonyRAWMetadata
}  // namespace kv
