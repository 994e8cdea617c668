/*
 * Gathers crop tags while LibRaw parses a file, then turns them into one pixel rectangle. The
 * callback sees one tag at a time, so it files the values under their directory number in `ifds`
 * and leaves judging them to dngDefaultCrop. That function needs the finished list, so it belongs
 * after the file has been opened.
 */
#include "engine/platform/raw/DngCropTags.hpp"

#include <libraw/libraw.h>

#include <cmath>
#include <cstdint>

namespace kv::raw {
namespace {

constexpr int kNewSubfileType = 254, kDefaultCropOrigin = 50719, kDefaultCropSize = 50720;

// Byte i counts from the least significant end: big-endian 12 34 (hex) takes p[1] = 34 first, then
// p[0] shifted by 8, giving 0x1234.
uint32_t word(const uint8_t* p, int bytes, bool bigEndian) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint32_t(p[bigEndian ? bytes - 1 - i : i]) << (8 * i);
  return v;
}

// Up to two SHORT, LONG or RATIONAL values at the stream's position.
int readNumbers(LibRaw_abstract_datastream* s, int type, int count, bool bigEndian, double* out) {
  const int size = type == 3 ? 2 : type == 4 ? 4 : type == 5 ? 8 : 0;
  if (size == 0 || count < 1) return 0;
  const int n = count < 2 ? count : 2;
  // Room for the largest case, two RATIONALs of 8 bytes each.
  uint8_t buf[16];
  if (s->read(buf, size_t(size), size_t(n)) != n) return 0;
  for (int i = 0; i < n; ++i) {
    const uint8_t* p = buf + i * size;
    if (type == 5) {
      const uint32_t num = word(p, 4, bigEndian), den = word(p + 4, 4, bigEndian);
      if (den == 0) return 0;
      out[i] = double(num) / double(den);
    } else {
      out[i] = word(p, size, bigEndian);
    }
  }
  return n;
}

}  // namespace

void DngCropTags::callback(void* context, int tag, int type, int count, unsigned int byteOrder,
                           void* stream, long long /*base*/) {
  // For example, 0x10C61F splits into id 50719 and directory 1.
  const int id = tag & 0xffff;
  // Tags of TIFF directories carry the directory number from bit 20 up; others (maker notes,
  // EXIF) carry flags in bits 16 to 19.
  if ((tag & 0xf0000) != 0 || (tag >> 20) == 0) return;
  if (id != kNewSubfileType && id != kDefaultCropOrigin && id != kDefaultCropSize) return;
  auto* self = static_cast<DngCropTags*>(context);
  auto* s = static_cast<LibRaw_abstract_datastream*>(stream);
  if (!self || !s) return;
  try {
    const int key = tag >> 20;
    Ifd* ifd = nullptr;
    for (Ifd& i : self->ifds)
      if (i.key == key) ifd = &i;
    if (!ifd) {
      // Caps the list; directories already in it still take further tags.
      if (self->ifds.size() >= 64) return;
      self->ifds.push_back({});
      ifd = &self->ifds.back();
      ifd->key = key;
    }
    const INT64 at = s->tell();
    double v[2] = {0, 0};
    const int n = readNumbers(s, type, count, byteOrder == 0x4d4d, v);
    // LibRaw parses the same value after the callback, so its position must be restored.
    s->seek(at, SEEK_SET);
    if (id == kNewSubfileType && n == 1) ifd->subfileType = long(v[0]);
    if (id == kDefaultCropOrigin && n == 2) {
      ifd->hasOrigin = true;
      ifd->origin[0] = v[0];
      ifd->origin[1] = v[1];
    }
    if (id == kDefaultCropSize && n == 2) {
      ifd->hasSize = true;
      ifd->size[0] = v[0];
      ifd->size[1] = v[1];
    }
  } catch (...) {
    // A failed read leaves the crop absent; LibRaw goes on with the file.
  }
}

std::optional<PixelCrop> dngDefaultCrop(const DngCropTags& tags, int vw, int vh) {
  for (const auto& ifd : tags.ifds) {
    // A directory without NewSubFileType keeps 0 and counts as a main image.
    if (ifd.subfileType != 0 || !ifd.hasSize) continue;
    const double x = ifd.hasOrigin ? std::round(ifd.origin[0]) : 0;
    const double y = ifd.hasOrigin ? std::round(ifd.origin[1]) : 0;
    const double w = std::round(ifd.size[0]), h = std::round(ifd.size[1]);
    // Compared as doubles before the int casts, so a LONG such as 4294967295 is rejected here
    // instead of overflowing; the next directory then gets its turn.
    if (!(w >= 1 && h >= 1 && x >= 0 && y >= 0 && x + w <= vw && y + h <= vh)) continue;
    return PixelCrop{int(x), int(y), int(w), int(h)};
  }
  return std::nullopt;
}

}  // namespace kv::raw
