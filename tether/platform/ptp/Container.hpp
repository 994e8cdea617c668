// PTP containers: u32 length, u16 type, u16 code, u32 transaction id, then u32 parameters or a
// data payload; little-endian throughout.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tether/platform/ptp/Bytes.hpp"
#include "tether/platform/ptp/Codes.hpp"

namespace kvt::ptp {

constexpr size_t kHeaderSize = 12;

struct ContainerHeader {
  uint32_t length = 0;
  uint16_t type = 0;
  uint16_t code = 0;
  uint32_t transaction = 0;
};

// A command container with transaction id 0; the transport fills in the real one.
inline Bytes commandContainer(uint16_t code, const std::vector<uint32_t>& params);
// Response code and transaction id of a response container (parameters are not read).
struct ResponseHead {
  uint16_t code;
  uint32_t transaction;
};
std::optional<ResponseHead> parsePTPResponse(const uint8_t* data, size_t n);
inline std::optional<ResponseHead> parsePTPResponse(const Bytes& b) {
  return parsePTPResponse(b.data(), b.size());
}

// Any container: header, up to `maxParams` u32 parameters read within the declared length.
Bytes makeContainer(uint16_t type, uint16_t code, uint32_t transaction,
                    const std::vector<uint32_t>& params);
std::optional<ContainerHeader> parseHeader(const uint8_t* data, size_t n);
inline Bytes commandContainer(uint16_t code, const std::vector<uint32_t>& params) {
  return makeContainer(kCommand, code, 0, params);
}
std::vector<uint32_t> containerParams(const uint8_t* data, size_t n, size_t maxParams);

}  // namespace kvt::ptp
