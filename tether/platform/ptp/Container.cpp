/*
 * Builds containers field by field in wire order and reads them back from raw bytes. Reading goes
 * through parseHeader first, so a buffer under 12 bytes yields nothing or an empty list instead of
 * an overrun.
 */
#include "tether/platform/ptp/Container.hpp"

namespace kvt::ptp {

Bytes makeContainer(uint16_t type, uint16_t code, uint32_t transaction,
                    const std::vector<uint32_t>& params) {
  Bytes b;
  b.reserve(kHeaderSize + 4 * params.size());
  // The length counts the header too: two parameters give 12 + 8 = 20.
  putU32(b, uint32_t(kHeaderSize + 4 * params.size()));
  putU16(b, type);
  putU16(b, code);
  putU32(b, transaction);
  for (uint32_t p : params) putU32(b, p);
  return b;
}

std::optional<ContainerHeader> parseHeader(const uint8_t* d, size_t n) {
  if (n < kHeaderSize) return std::nullopt;
  return ContainerHeader{getU32(d), getU16(d + 4), getU16(d + 6), getU32(d + 8)};
}

std::optional<ResponseHead> parsePTPResponse(const uint8_t* d, size_t n) {
  const auto h = parseHeader(d, n);
  if (!h || h->type != kResponse) return std::nullopt;
  return ResponseHead{h->code, h->transaction};
}

std::vector<uint32_t> containerParams(const uint8_t* d, size_t n, size_t maxParams) {
  std::vector<uint32_t> out;
  const auto h = parseHeader(d, n);
  if (!h) return out;
  // The smaller of received and declared length bounds the read: with 24 bytes received and 20
  // declared, two parameters come out and the last 4 bytes are ignored.
  const size_t end = std::min<size_t>(n, h->length);
  for (size_t o = kHeaderSize; o + 4 <= end && out.size() < maxParams; o += 4)
    out.push_back(getU32(d + o));
  return out;
}

}  // namespace kvt::ptp
