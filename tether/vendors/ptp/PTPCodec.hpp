// PTP data as the ImageCaptureCore back-end and the property commands read and write it: typed
// values, DevicePropDesc datasets with their element caps, new values for SetDevicePropValue and
// the MIME type of an object. Containers, the bounded reader and ObjectInfo are the PTP layer's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tether/platform/ptp/Reader.hpp"
#include "tether/protocol/JSONValue.hpp"
#include "tether/protocol/WireRecords.hpp"

namespace kvt::ptp {

// One value of a PTP data type; arrays read at most 4096 elements; unknown types read nothing and
// give uint 0.
PTPValue readPTPValue(Reader& r, uint16_t dataType);
// A range form lists its values only when there are at most 257; enumerations at most 1024.
std::optional<PropertyDesc> parseDevicePropDesc(const std::vector<uint8_t>& data);
// The data-out bytes of a new value: STR from text, integers from a number or a decimal text,
// truncated toward zero and clamped to the type; none for any other kind or type.
std::optional<std::vector<uint8_t>> encodePTPValue(const JSONValue& value, uint16_t dataType);
// "image/jpeg", "image/tiff", "image/x-fuji-raf" by format, else by a ".raf" name; else none.
std::optional<std::string> ptpMimeType(uint16_t format, const std::string& name);

}  // namespace kvt::ptp
