// ".cube" print-film looks.
#include <string_view>

#include "engine/pipeline/printfilm/PrintFilmCubeParser.hpp"

// The view covers exactly `size` bytes, uncopied and with no terminating zero promised.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kv::parseCubeLUT(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
