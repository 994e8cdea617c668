// The fields of a PTP ObjectInfo dataset that the tether uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tether/platform/ptp/Bytes.hpp"

namespace kvt::ptp {

struct ObjectInfo {
  uint32_t storage = 0;
  uint16_t format = 0;
  uint32_t size = 0;
  std::string name;
};

// None under 52 bytes; the name is the PTP string at offset 52.
std::optional<ObjectInfo> parseObjectInfo(const uint8_t* data, size_t n);
inline std::optional<ObjectInfo> parseObjectInfo(const Bytes& b) {
  return parseObjectInfo(b.data(), b.size());
}
// An ObjectInfo dataset with these fields and zeros elsewhere (what the simulated camera sends).
Bytes encodeObjectInfo(const ObjectInfo& info, uint32_t parent = 0);

}  // namespace kvt::ptp
