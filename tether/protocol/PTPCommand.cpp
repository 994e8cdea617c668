/*
 * Builds a PTP command as bytes, appending each field low byte first through two small helpers,
 * and turns response codes into readable names.
 */
#include "tether/protocol/PTPCommand.hpp"

#include "tether/protocol/WireRecords.hpp"

namespace kvt {

namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) {
  // The cast keeps the low byte, so 0x1002 is stored as 02 10.
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

std::vector<uint8_t> ptpCommand(uint16_t code, const std::vector<uint32_t>& params) {
  std::vector<uint8_t> out;
  out.reserve(12 + 4 * params.size());
  // The length counts the 12-byte header too: two parameters give 12 + 8 = 20, stored as 14 00 00
  // 00.
  put32(out, static_cast<uint32_t>(12 + 4 * params.size()));
  put16(out, 1);
  put16(out, code);
  put32(out, 0);
  for (uint32_t p : params) put32(out, p);
  return out;
}

std::string ptpResponseName(uint16_t code) {
  switch (code) {
    case 0x2001: return "OK";
    case 0x2002: return "GeneralError";
    case 0x2005: return "OperationNotSupported";
    case 0x2006: return "ParameterNotSupported";
    case 0x2009: return "InvalidObjectHandle";
    case 0x200A: return "DevicePropNotSupported";
    case 0x200F: return "AccessDenied";
    case 0x2019: return "DeviceBusy";
    case 0x201B: return "InvalidDevicePropValue";
    default: return hexCode16(code);
  }
}

}  // namespace kvt
