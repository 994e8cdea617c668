// PTP containers from the camera: header, response and parameters.
#include "tether/platform/ptp/Container.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kvt::ptp::parseHeader(data, size);
  (void)kvt::ptp::parsePTPResponse(data, size);
  (void)kvt::ptp::containerParams(data, size, 5);
  return 0;
}
