// Tether request lines.
#include <string_view>

#include "tether/protocol/Request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto request = kvt::decodeRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  // Both names are looked up in whatever request was decoded, so absent parameters are exercised
  // too.
  if (request) {
    (void)request->param("path");
    (void)request->param("value");
  }
  return 0;
}
