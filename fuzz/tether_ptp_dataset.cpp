// PTP datasets from the camera: ObjectInfo and DevicePropDesc (with every typed value it holds).
#include <vector>

#include "tether/platform/ptp/ObjectInfo.hpp"
#include "tether/vendors/ptp/PTPCodec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kvt::ptp::parseObjectInfo(data, size);
  (void)kvt::ptp::parseDevicePropDesc(std::vector<uint8_t>(data, data + size));
  return 0;
}
