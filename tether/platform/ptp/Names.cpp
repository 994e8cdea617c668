/*
 * Turns response codes into readable names and object formats into MIME types. Both are fixed
 * tables with a fallback: an unlisted code is shown in hex, and an unlisted format is judged by
 * the file name.
 */
#include "tether/platform/ptp/Names.hpp"

#include <algorithm>

#include "tether/platform/ptp/Bytes.hpp"

namespace kvt::ptp {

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
    default: return hex16(code);
  }
}

std::optional<std::string> ptpMimeType(uint16_t format, const std::string& name) {
  // The format outranks the name: 0x3801 gives image/jpeg even for "A.RAF", while an unlisted
  // format with that name gives image/x-fuji-raf.
  switch (format) {
    case 0x3801: return "image/jpeg";
    case 0x380D: return "image/tiff";
    case 0xB103: return "image/x-fuji-raf";
    default: break;
  }
  std::string lower = name;
  // Taking unsigned char matters, as tolower is undefined for negative char values.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".raf") == 0)
    return "image/x-fuji-raf";
  return std::nullopt;
}

}  // namespace kvt::ptp
