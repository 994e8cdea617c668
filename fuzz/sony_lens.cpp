// Sony lens-correction tags, in the raw SubIFD and in the enciphered private block.
#include <vector>

#include "engine/decode/lens/SonyRAWMetadata.hpp"
#include "fuzz/FuzzFile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = kvfuzz::writeScratch(data, size, ".arw");
  if (!path.empty()) (void)kv::SonyRAWMetadata::read(path);
  if (size >= 4) {
    std::vector<uint8_t> block(data + 4, data + size);
    kv::SonyRAWMetadata::decipherSR2(block, uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3]);
  }
  return 0;
}
