// The simulated camera's scenario file (object "file" paths are read below a folder that is not there).
#include <exception>
#include <string>

#include "tether/platform/ptp/Scenario.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    (void)kvt::ptp::parseScenario(std::string(reinterpret_cast<const char*>(data), size), "/nonexistent/korvalinde-fuzz");
  } catch (const std::exception&) {  // its own errors and the JSON library's, as the callers expect
  }
  return 0;
}
