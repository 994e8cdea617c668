#include "engine/platform/imageio/PngParallelData.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kv::imageio::detail {
namespace {

void putBigEndian(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x >> 24)), v.push_back(uint8_t(x >> 16)), v.push_back(uint8_t(x >> 8)), v.push_back(uint8_t(x));
}

bool writeChunk(ByteSink& out, const char* type, const uint8_t* data, size_t size) {
  std::vector<uint8_t> head;
  putBigEndian(head, uint32_t(size));
  head.insert(head.end(), type, type + 4);
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type), 4);
  if (size) crc = crc32_z(crc, data, size);
  std::vector<uint8_t> tail;
  putBigEndian(tail, uint32_t(crc));
  return out.write(head.data(), head.size()) && (size == 0 || out.write(data, size)) &&
         out.write(tail.data(), tail.size());
}

struct Piece {
  std::vector<uint8_t> data;
  uLong adler = 1;
  size_t rawBytes = 0;
  bool ok = false;
};

// Rows [y0, y1) filtered with "sub" (each byte less the one a pixel before) and deflated as raw
// blocks; the last strip ends the stream, the others end on a byte boundary (sync flush).
void compressStrip(const img::Bitmap& b, const EncodeLayout& l, int level, int y0, int y1, bool last, Piece& p) {
  const size_t bpp = size_t(l.channels) * size_t(l.bits / 8), rowBytes = size_t(b.width) * bpp;
  std::vector<uint8_t> raw((rowBytes + 1) * size_t(y1 - y0));
  std::vector<uint8_t> packed(rowBytes);
  for (int y = y0; y < y1; ++y) {
    packRow(b, y, l, packed.data());
    if (l.bits == 16)  // PNG samples are big-endian
      for (size_t i = 0; i + 1 < rowBytes; i += 2) std::swap(packed[i], packed[i + 1]);
    uint8_t* f = raw.data() + (rowBytes + 1) * size_t(y - y0);
    f[0] = 1;
    for (size_t i = 0; i < bpp && i < rowBytes; ++i) f[1 + i] = packed[i];
    for (size_t i = bpp; i < rowBytes; ++i) f[1 + i] = uint8_t(packed[i] - packed[i - bpp]);
  }
  p.rawBytes = raw.size();
  p.adler = adler32_z(1L, raw.data(), raw.size());
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  p.data.resize(deflateBound(&z, uLong(raw.size())) + 16);
  z.next_in = raw.data();
  z.avail_in = uInt(raw.size());
  z.next_out = p.data.data();
  z.avail_out = uInt(p.data.size());
  const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  p.ok = (last ? rc == Z_STREAM_END : rc == Z_OK) && z.avail_in == 0;
  p.data.resize(p.data.size() - z.avail_out);
  deflateEnd(&z);
}

}  // namespace

bool writePngImageData(const img::Bitmap& b, const EncodeLayout& l, int level, int strips, ByteSink& out) {
  // A strip's raw bytes stay under 4 GiB for zlib's 32-bit counters.
  const size_t rowBytes = size_t(b.width) * size_t(l.channels) * size_t(l.bits / 8) + 1;
  const int maxRows = int(std::max<size_t>(1, (size_t(1) << 30) / rowBytes));
  const int rowsPer = std::min(maxRows, std::max(1, (b.height + strips - 1) / std::max(strips, 1)));
  const int count = (b.height + rowsPer - 1) / rowsPer;
  std::vector<Piece> pieces(static_cast<size_t>(count));
  // 2048-pixel RGBA preview on 15 threads: ~60 ms → ~8 ms.
#pragma omp parallel for schedule(dynamic)
  for (int i = 0; i < count; ++i)
    compressStrip(b, l, level, i * rowsPer, std::min(b.height, (i + 1) * rowsPer), i == count - 1, pieces[size_t(i)]);
  uLong adler = 1;
  for (const Piece& p : pieces) {
    if (!p.ok) return false;
    adler = adler32_combine(adler, p.adler, z_off_t(p.rawBytes));
  }
  // zlib header for a 32 KiB window at a fast level, then the pieces, then the checksum.
  const uint8_t header[2] = {0x78, 0x01};
  std::vector<uint8_t> first(header, header + 2);
  first.insert(first.end(), pieces.front().data.begin(), pieces.front().data.end());
  std::vector<uint8_t> check;
  putBigEndian(check, uint32_t(adler));
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::vector<uint8_t>& data = i == 0 ? first : pieces[i].data;
    if (i + 1 == pieces.size()) data.insert(data.end(), check.begin(), check.end());
    if (!writeChunk(out, "IDAT", data.data(), data.size())) return false;
    std::vector<uint8_t>().swap(pieces[i].data);
  }
  return writeChunk(out, "IEND", nullptr, 0);
}

}  // namespace kv::imageio::detail
