#include "tether/platform/ptp/ObjectInfo.hpp"

#include "tether/platform/ptp/Reader.hpp"

namespace kvt::ptp {

std::optional<ObjectInfo> parseObjectInfo(const uint8_t* data, size_t n) {
  if (n < 52) return std::nullopt;
  Reader r(data, n);
  ObjectInfo info;
  info.storage = r.u32();
  info.format = r.u16();
  r.u16();  // protection status
  info.size = r.u32();
  r.skip(40);
  info.name = r.string();
  return info;
}

Bytes encodeObjectInfo(const ObjectInfo& info, uint32_t parent) {
  Bytes b;
  putU32(b, info.storage);
  putU16(b, info.format);
  putU16(b, 0);
  putU32(b, info.size);
  putU16(b, 0);   // thumb format
  putU32(b, 0);   // thumb size
  putU32(b, 0);   // thumb width
  putU32(b, 0);   // thumb height
  putU32(b, 0);   // image width
  putU32(b, 0);   // image height
  putU32(b, 0);   // bit depth
  putU32(b, parent);
  putU16(b, 0);   // association type
  putU32(b, 0);   // association description
  putU32(b, 0);   // sequence number
  putString(b, info.name);
  putString(b, "");  // capture date
  putString(b, "");  // modification date
  putString(b, "");  // keywords
  return b;
}

}  // namespace kvt::ptp
