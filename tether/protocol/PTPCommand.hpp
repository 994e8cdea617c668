// PTP command containers and response-code names, shared by the host's raw "ptp" command and the
// PTP back-end. All quantities little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvt {

// u32 length, u16 type 1 (command), u16 code, u32 transaction id 0 (the transport fills it in),
// then each parameter as u32.
std::vector<uint8_t> ptpCommand(uint16_t code, const std::vector<uint32_t>& params);

// "OK", "GeneralError", … for the codes callers see; any other code as "0x%04x".
std::string ptpResponseName(uint16_t code);

}  // namespace kvt
