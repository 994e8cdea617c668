// Names of response codes and MIME types of objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kvt::ptp {

// "OK", "DeviceBusy", ...; an unlisted code as "0x%04x".
std::string ptpResponseName(uint16_t code);
// From the object format, else from a ".raf" name; absent when neither says.
std::optional<std::string> ptpMimeType(uint16_t format, const std::string& name);

}  // namespace kvt::ptp
