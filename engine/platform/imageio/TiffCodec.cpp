// TIFF through libtiff, reading from memory and writing to a ByteSink. libtiff reports through
// per-handle handlers that only return, so every call is checked for its result instead.
#include <lcms2.h>
#include <omp.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "engine/platform/imageio/BitmapOps.hpp"
#include "engine/platform/imageio/Codec.hpp"
#include "engine/platform/imageio/ImageWriter.hpp"

namespace kv::imageio::detail {
namespace {

constexpr int kMaxDirectories = 4096;

struct MemFile {
  const uint8_t* data;
  uint64_t size, pos = 0;
};

tmsize_t memRead(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<MemFile*>(h);
  if (n <= 0 || m->pos >= m->size) return 0;
  uint64_t k = std::min<uint64_t>(uint64_t(n), m->size - m->pos);
  std::memcpy(buf, m->data + m->pos, size_t(k));
  m->pos += k;
  return tmsize_t(k);
}
tmsize_t memWrite(thandle_t, void*, tmsize_t) { return 0; }
toff_t memSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<MemFile*>(h);
  uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->size : 0;
  m->pos = base + off;
  return m->pos;
}
int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<MemFile*>(h)->size; }
int memMap(thandle_t h, void** base, toff_t* size) {
  auto* m = static_cast<MemFile*>(h);
  *base = const_cast<uint8_t*>(m->data);
  *size = m->size;
  return 1;
}
void memUnmap(thandle_t, void*, toff_t) {}

tmsize_t sinkRead(thandle_t h, void* buf, tmsize_t n) {
  return n <= 0 ? 0 : tmsize_t(static_cast<ByteSink*>(h)->read(buf, size_t(n)));
}
tmsize_t sinkWrite(thandle_t h, void* buf, tmsize_t n) {
  return n >= 0 && static_cast<ByteSink*>(h)->write(buf, size_t(n)) ? n : -1;
}
toff_t sinkSeek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<ByteSink*>(h);
  uint64_t base = whence == SEEK_CUR ? s->tell() : whence == SEEK_END ? s->size() : 0;
  s->seek(base + off);
  return s->tell();
}
toff_t sinkSize(thandle_t h) { return static_cast<ByteSink*>(h)->size(); }
int noMap(thandle_t, void**, toff_t*) { return 0; }

int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct Handle {
  TIFF* tif = nullptr;
  MemFile mem{nullptr, 0};
  ~Handle() {
    if (tif) TIFFClose(tif);
  }
};

bool openMem(Handle& h, const uint8_t* data, size_t size) {
  h.mem = MemFile{data, size};
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return false;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, quiet, nullptr);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, tmsize_t(1) << 30);
  h.tif = TIFFClientOpenExt("image", "rm", &h.mem, memRead, memWrite, memSeek, memClose, memSize,
                            memMap, memUnmap, opts);
  TIFFOpenOptionsFree(opts);
  return h.tif != nullptr;
}

// How the samples of the current directory are laid out, when we read them ourselves.
struct Layout {
  uint32_t width = 0, height = 0;
  uint16_t spp = 1, bps = 8, format = SAMPLEFORMAT_UINT, photometric = 0, planar = PLANARCONFIG_CONTIG;
  uint16_t compression = COMPRESSION_NONE;
  int colorChannels = 0;  // 1, 3, or 4 for CMYK
  bool alpha = false, associated = false;
  bool direct = false;    // false: through libtiff's RGBA reader (palette, YCbCr, CMYK, low bit depths)
  bool cmyk = false;      // 8- or 16-bit CMYK samples we can read ourselves (for their profile)
};

bool readLayout(TIFF* tif, Layout& l) {
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height))
    return false;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &l.format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &l.planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &l.compression);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.photometric))
    l.photometric = l.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  uint16_t extraCount = 0;
  uint16_t* extra = nullptr;
  TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
  const bool grey = l.photometric == PHOTOMETRIC_MINISBLACK || l.photometric == PHOTOMETRIC_MINISWHITE;
  const bool rgb = l.photometric == PHOTOMETRIC_RGB;
  uint16_t inks = INKSET_CMYK;
  TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inks);
  const bool cmyk = l.photometric == PHOTOMETRIC_SEPARATED && inks == INKSET_CMYK;
  l.colorChannels = grey ? 1 : cmyk ? 4 : 3;
  if ((grey || rgb || cmyk) && l.spp > l.colorChannels && extraCount > 0 && extra) {
    l.alpha = true;  // unspecified extra samples are taken as alpha, as most writers mean them
    l.associated = extra[0] == EXTRASAMPLE_ASSOCALPHA;
  }
  const bool depthOk = (l.format == SAMPLEFORMAT_UINT && (l.bps == 8 || l.bps == 16 || l.bps == 32)) ||
                       (l.format == SAMPLEFORMAT_IEEEFP && (l.bps == 16 || l.bps == 32));
  l.direct = (grey || rgb) && depthOk && l.spp >= l.colorChannels && l.spp <= 16;
  l.cmyk = cmyk && l.format == SAMPLEFORMAT_UINT && (l.bps == 8 || l.bps == 16) && l.spp >= 4 && l.spp <= 16;
  return true;
}

Sample sampleOf(const Layout& l) {
  if (l.format == SAMPLEFORMAT_IEEEFP) return l.bps == 16 ? Sample::f16 : Sample::f32;
  return l.bps == 32 ? Sample::u32 : l.bps == 16 ? Sample::u16 : Sample::u8;
}

// Most bytes the pixel data of one directory may inflate to per byte stored.
double maxRatio(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE: return 1.0;
    case COMPRESSION_PACKBITS: return 64.0;
    case COMPRESSION_ADOBE_DEFLATE: case COMPRESSION_DEFLATE: return 1100.0;
    case COMPRESSION_LZW: return 2800.0;
    default: return 10000.0;
  }
}

bool plausibleSize(TIFF* tif, const Layout& l, uint64_t fileSize) {
  if (!pixelCountAcceptable(l.width, l.height)) return false;
  // TIFFNumberOfStrips counts a tiled image as one strip (its rows per strip are unset).
  const uint32_t strips = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  if (strips == 0) return false;
  uint64_t stored = 0;
  for (uint32_t i = 0; i < strips && stored < fileSize; ++i) stored += TIFFGetStrileByteCount(tif, i);
  stored = std::min(stored, fileSize);
  double raw = double(l.width) * l.height * l.spp * std::max<int>(l.bps, 1) / 8.0;
  return raw <= double(stored) * maxRatio(l.compression) + 65536.0;
}

void invertRow(void* p, Sample s, size_t n) {
  switch (s) {
    case Sample::u8: for (size_t i = 0; i < n; ++i) static_cast<uint8_t*>(p)[i] = uint8_t(255 - static_cast<uint8_t*>(p)[i]); break;
    case Sample::u16: for (size_t i = 0; i < n; ++i) static_cast<uint16_t*>(p)[i] = uint16_t(65535 - static_cast<uint16_t*>(p)[i]); break;
    case Sample::f16: for (size_t i = 0; i < n; ++i) { auto& v = static_cast<uint16_t*>(p)[i]; v = floatToHalf(1.0f - halfToFloat(v)); } break;
    case Sample::f32: for (size_t i = 0; i < n; ++i) static_cast<float*>(p)[i] = 1.0f - static_cast<float*>(p)[i]; break;
    case Sample::u32: for (size_t i = 0; i < n; ++i) static_cast<uint32_t*>(p)[i] = ~static_cast<uint32_t*>(p)[i]; break;
  }
}

// Strips (or rows of tiles) of a directory: how many rows each holds and how many there are.
struct Blocks {
  uint32_t width = 0, height = 0;  // of one strip or tile
  uint32_t rows = 0;               // strips per plane, or rows of tiles
};

std::optional<Blocks> blocksOf(TIFF* tif, const Layout& l) {
  Blocks k;
  k.width = l.width;
  if (TIFFIsTiled(tif)) {
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &k.width) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &k.height))
      return std::nullopt;
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &k.height);
    k.height = std::min(std::max<uint32_t>(k.height, 1), l.height);
  }
  if (k.width == 0 || k.height == 0) return std::nullopt;
  k.rows = (l.height + k.height - 1) / k.height;
  return k;
}

// Every row of the strips or tile rows [firstBlock, endBlock) as `used` interleaved samples of
// `cols` pixels, handed to the sink with its place in the image.
template <class Sink>
bool readSampleRows(TIFF* tif, const Layout& l, uint32_t firstBlock, uint32_t endBlock, Sink sink) {
  const Sample sample = sampleOf(l);  // for the grey inversion
  const size_t sb = l.bps / 8;
  const int used = l.colorChannels + (l.alpha ? 1 : 0);
  const bool tiled = TIFFIsTiled(tif);
  const auto shape = blocksOf(tif, l);
  if (!shape) return false;
  const uint32_t tw = shape->width, th = shape->height;
  const bool separate = l.planar == PLANARCONFIG_SEPARATE && l.spp > 1;
  const int planes = separate ? used : 1;
  const size_t pixelsPerBlock = size_t(tw) * th;
  const size_t blockSamples = pixelsPerBlock * (separate ? 1 : l.spp);
  const tmsize_t blockBytes = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
  if (blockBytes <= 0 || size_t(blockBytes) < blockSamples * sb) return false;
  std::vector<std::vector<uint8_t>> blocks;
  blocks.resize(static_cast<size_t>(planes));
  for (auto& blk : blocks) blk.resize(size_t(blockBytes));
  std::vector<uint8_t> pixelRow(size_t(tw) * used * sb);
  const uint32_t stripsPerPlane = tiled ? 0 : shape->rows;
  for (uint32_t y0 = firstBlock * th; y0 < l.height && y0 < endBlock * th; y0 += th) {
    for (uint32_t x0 = 0; x0 < l.width; x0 += tw) {
      for (int p = 0; p < planes; ++p) {
        tmsize_t got;
        if (tiled) {
          got = TIFFReadTile(tif, blocks[size_t(p)].data(), x0, y0, 0, uint16_t(p));
        } else {
          uint32_t strip = uint32_t(p) * stripsPerPlane + y0 / th;
          got = TIFFReadEncodedStrip(tif, strip, blocks[size_t(p)].data(), blockBytes);
        }
        if (got < 0) return false;
      }
      const uint32_t rows = std::min(th, l.height - y0), cols = std::min(tw, l.width - x0);
      for (uint32_t r = 0; r < rows; ++r) {
        const void* src;
        if (!separate && size_t(l.spp) == size_t(used)) {
          src = blocks[0].data() + (size_t(r) * tw) * l.spp * sb;
          if (l.photometric == PHOTOMETRIC_MINISWHITE) {
            std::memcpy(pixelRow.data(), src, size_t(cols) * used * sb);
            src = pixelRow.data();
          }
        } else {
          for (uint32_t x = 0; x < cols; ++x)
            for (int c = 0; c < used; ++c) {
              const uint8_t* s = separate ? blocks[size_t(c)].data() + (size_t(r) * tw + x) * sb
                                          : blocks[0].data() + ((size_t(r) * tw + x) * l.spp + c) * sb;
              std::memcpy(pixelRow.data() + (size_t(x) * used + c) * sb, s, sb);
            }
          src = pixelRow.data();
        }
        if (l.photometric == PHOTOMETRIC_MINISWHITE) {
          // Only the grey sample is inverted, not alpha.
          if (used == 1) invertRow(pixelRow.data(), sample, cols);
          else for (uint32_t x = 0; x < cols; ++x) invertRow(pixelRow.data() + size_t(x) * used * sb, sample, 1);
        }
        sink(src, cols, y0 + r, x0);
      }
    }
  }
  return true;
}

template <class Sink>
bool readSamples(TIFF* tif, const Layout& l, Sink sink) {
  const auto blocks = blocksOf(tif, l);
  return blocks && readSampleRows(tif, l, 0, blocks->rows, sink);
}

// Codecs whose strips and tiles decode on their own, with nothing carried from one to the next.
bool independentBlocks(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE: case COMPRESSION_LZW: case COMPRESSION_ADOBE_DEFLATE: case COMPRESSION_DEFLATE:
    case COMPRESSION_PACKBITS: case COMPRESSION_ZSTD: return true;
    default: return false;
  }
}

// From this many pixels the strips or tile rows are shared out: each thread reads its runs of them
// through a handle of its own on the same bytes.
constexpr int64_t kParallelReadFromPixels = 1'000'000;

bool setDirectory(Handle& h, int index);

bool readDirect(Handle& h, int index, const Layout& l, img::Bitmap& b, bool serial, DecodeReduction* reduce) {
  const Sample sample = sampleOf(l);
  const int used = l.colorChannels + (l.alpha ? 1 : 0);
  auto sink = [&](const void* src, uint32_t cols, uint32_t y, uint32_t x0) {
    unpackRow(src, sample, used, l.associated, int(cols), b, int(y), int(x0));
  };
  const auto blocks = blocksOf(h.tif, l);
  if (!blocks) return false;
  const int threads = omp_get_max_threads();
  if (serial || threads < 2 || omp_in_parallel() || blocks->rows < 2 || !independentBlocks(l.compression) ||
      int64_t(l.width) * l.height < kParallelReadFromPixels)
    return readSampleRows(h.tif, l, 0, blocks->rows, sink);
  const int runs = int(std::min<uint32_t>(blocks->rows, uint32_t(4 * threads)));
  // The reduction's rows that lie inside one run are made by the run's thread.
  std::optional<Reduction> reduction;
  if (reduce) reduction = Reduction::plan(b, reduce->width, reduce->height);
  std::vector<std::pair<int, int>> made(size_t(runs), {0, 0});
  int failed = 0;
#pragma omp parallel reduction(| : failed)
  {
    Handle own;
    const bool open = openMem(own, h.mem.data, size_t(h.mem.size)) && setDirectory(own, index);
#pragma omp for schedule(dynamic)
    for (int r = 0; r < runs; ++r) {
      const uint32_t first = uint32_t(uint64_t(blocks->rows) * uint64_t(r) / uint64_t(runs));
      const uint32_t end = uint32_t(uint64_t(blocks->rows) * uint64_t(r + 1) / uint64_t(runs));
      const bool ok = open && readSampleRows(own.tif, l, first, end, sink);
      failed |= ok ? 0 : 1;
      if (ok && reduction) {
        const uint32_t y0 = first * blocks->height, y1 = std::min(end * blocks->height, l.height);
        made[size_t(r)] = reduction->rowsWithin(int(y0), int(y1));
        reduction->makeRows(made[size_t(r)].first, made[size_t(r)].second);
      }
    }
  }
  // What fails here is settled by the serial reading, as if there had been no threads.
  if (failed) return readSampleRows(h.tif, l, 0, blocks->rows, sink);
  if (reduction) {
    reduction->makeRowsOutside(made);
    reduce->result = std::move(reduction->result);
  }
  return true;
}

bool iccIsCMYK(const std::vector<uint8_t>& icc) {
  return icc.size() >= 132 && std::memcmp(icc.data() + 16, "CMYK", 4) == 0;
}

// CMYK samples through their own profile into 16-bit RGB of a space wide enough for print
// gamuts; nothing when lcms2 refuses the profile.
std::optional<img::Bitmap> readCMYKThroughProfile(TIFF* tif, const Layout& l, const std::vector<uint8_t>& icc) {
  const color::ColorSpacePtr out = color::adobeRGB1998();
  const std::vector<uint8_t> outIcc = out->iccData();
  cmsHPROFILE in = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
  cmsHPROFILE rgb = cmsOpenProfileFromMem(outIcc.data(), cmsUInt32Number(outIcc.size()));
  const cmsUInt32Number bytes = l.bps == 16 ? 2 : 1;
  const cmsUInt32Number inFormat = COLORSPACE_SH(PT_CMYK) | CHANNELS_SH(4) | BYTES_SH(bytes) |
                                   EXTRA_SH(l.alpha ? 1 : 0);
  cmsHTRANSFORM t = in && rgb ? cmsCreateTransform(in, inFormat, rgb, TYPE_RGBA_16, INTENT_PERCEPTUAL,
                                                   l.alpha ? cmsFLAGS_COPY_ALPHA : 0)
                              : nullptr;
  if (in) cmsCloseProfile(in);
  if (rgb) cmsCloseProfile(rgb);
  if (!t) return std::nullopt;
  struct Free {
    cmsHTRANSFORM t;
    ~Free() { cmsDeleteTransform(t); }
  } free{t};
  auto b = allocateBitmap(int(l.width), int(l.height), img::PixelFormat::RGBA16, out);
  if (!b) return std::nullopt;
  const bool ok = readSamples(tif, l, [&](const void* src, uint32_t cols, uint32_t y, uint32_t x0) {
    uint16_t* row = b->rowAs<uint16_t>(int(y)) + size_t(x0) * 4;
    cmsDoTransform(t, src, row, cols);
    if (!l.alpha)
      for (uint32_t x = 0; x < cols; ++x) row[4 * x + 3] = 65535;
  });
  if (!ok) return std::nullopt;
  return b;
}

bool readThroughRGBA(TIFF* tif, img::Bitmap& b) {
  char emsg[1024] = {};
  TIFFRGBAImage img;
  if (!TIFFRGBAImageOK(tif, emsg) || !TIFFRGBAImageBegin(&img, tif, 0, emsg)) return false;
  img.req_orientation = img.orientation;  // rows as stored; orientation is the caller's business
  // The RGBA reader fills bottom-up rasters for ORIENTATION_BOTLEFT only; rows here are top first.
  bool ok = TIFFRGBAImageGet(&img, reinterpret_cast<uint32_t*>(b.data.get()), img.width, img.height) != 0;
  TIFFRGBAImageEnd(&img);
  return ok;
}

// libtiff drops a tag whose data lies past the end of the file and goes on; a file cut short
// would then lose its profile silently. Every entry's data must lie inside the file.
bool directoryIntact(TIFF* tif, const uint8_t* data, size_t size) {
  const uint64_t at = TIFFCurrentDirOffset(tif);
  const bool big = TIFFIsBigTIFF(tif), swap = TIFFIsByteSwapped(tif);
  auto rd = [&](uint64_t pos, int n) -> std::optional<uint64_t> {
    if (pos > size || uint64_t(n) > size - pos) return std::nullopt;
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      const int k = swap ? i : n - 1 - i;  // file order is the host's unless swapped
      v = v << 8 | data[pos + uint64_t(k)];
    }
    return v;
  };
  const uint16_t probe = 1;
  const bool hostLittle = *reinterpret_cast<const uint8_t*>(&probe) == 1;
  if (!hostLittle) return true;  // the check reads little-endian host order; skip elsewhere
  auto count = rd(at, big ? 8 : 2);
  if (!count) return false;
  const uint64_t entrySize = big ? 20 : 12, inlineBytes = big ? 8 : 4;
  const uint64_t first = at + (big ? 8 : 2);
  if (*count > (size - std::min<uint64_t>(size, first)) / entrySize) return false;
  for (uint64_t i = 0; i < *count; ++i) {
    const uint64_t e = first + i * entrySize;
    auto type = rd(e + 2, 2), n = rd(e + 4, big ? 8 : 4);
    if (!type || !n) return false;
    uint64_t unit;
    switch (*type) {
      case 1: case 2: case 6: case 7: unit = 1; break;
      case 3: case 8: unit = 2; break;
      case 4: case 9: case 11: case 13: unit = 4; break;
      case 5: case 10: case 12: case 16: case 17: case 18: unit = 8; break;
      default: continue;  // unknown types are skipped by libtiff too
    }
    if (*n > size / unit + 1) return false;
    const uint64_t bytes = *n * unit;
    if (bytes <= inlineBytes) continue;
    auto off = rd(e + (big ? 12 : 8), big ? 8 : 4);
    if (!off || *off > size || bytes > size - *off) return false;
  }
  return true;
}

bool setDirectory(Handle& h, int index) {
  if (index < 0 || index >= kMaxDirectories) return false;
  return TIFFSetDirectory(h.tif, tdir_t(index)) != 0 && directoryIntact(h.tif, h.mem.data, size_t(h.mem.size));
}

}  // namespace

int tiffCount(const uint8_t* data, size_t size) {
  Handle h;
  if (!openMem(h, data, size)) return 0;
  tdir_t n = TIFFNumberOfDirectories(h.tif);
  return int(std::min<tdir_t>(n, kMaxDirectories));
}

bool tiffInfo(const uint8_t* data, size_t size, int index, CodecInfo& info) {
  Handle h;
  if (!openMem(h, data, size) || !setDirectory(h, index)) return false;
  Layout l;
  if (!readLayout(h.tif, l)) return false;
  info = CodecInfo{};
  info.width = int(std::min<uint32_t>(l.width, INT32_MAX));
  info.height = int(std::min<uint32_t>(l.height, INT32_MAX));
  if (l.direct) {
    info.channels = l.colorChannels + (l.alpha ? 1 : 0);
    info.sample = sampleOf(l);
    info.associatedAlpha = l.associated;
  } else {
    info.channels = 3;
    info.sample = Sample::u8;
    if (l.cmyk) {  // the depth as stored, and the alpha a profile's decode keeps
      info.channels += l.alpha ? 1 : 0;
      info.sample = l.bps == 16 ? Sample::u16 : Sample::u8;
    }
  }
  uint32_t iccLen = 0;
  void* icc = nullptr;
  if (TIFFGetField(h.tif, TIFFTAG_ICCPROFILE, &iccLen, &icc) && icc && iccLen > 0)
    info.icc.assign(static_cast<uint8_t*>(icc), static_cast<uint8_t*>(icc) + iccLen);
  uint16_t orientation = 0;
  if (TIFFGetField(h.tif, TIFFTAG_ORIENTATION, &orientation)) info.orientation = orientation;
  float rx = 0, ry = 0;
  uint16_t unit = RESUNIT_INCH;
  TIFFGetFieldDefaulted(h.tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  if (TIFFGetField(h.tif, TIFFTAG_XRESOLUTION, &rx) && TIFFGetField(h.tif, TIFFTAG_YRESOLUTION, &ry) &&
      std::isfinite(rx) && std::isfinite(ry) && rx > 0 && ry > 0 && unit != RESUNIT_NONE) {
    double k = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
    info.dpiX = rx * k;
    info.dpiY = ry * k;
  }
  return info.width > 0 && info.height > 0;
}

std::optional<img::Bitmap> tiffDecode(const uint8_t* data, size_t size, int index, bool serial,
                                      DecodeReduction* reduce) {
  Handle h;
  if (!openMem(h, data, size) || !setDirectory(h, index)) return std::nullopt;
  Layout l;
  if (!readLayout(h.tif, l) || !plausibleSize(h.tif, l, size)) return std::nullopt;
  CodecInfo info;
  info.channels = l.direct ? l.colorChannels + (l.alpha ? 1 : 0) : 3;
  info.sample = l.direct ? sampleOf(l) : Sample::u8;
  uint32_t iccLen = 0;
  void* icc = nullptr;
  std::vector<uint8_t> profile;
  // Palette and YCbCr files come out of the RGBA reader as the RGB their profile describes.
  const bool rgbOut = l.direct || l.photometric == PHOTOMETRIC_PALETTE || l.photometric == PHOTOMETRIC_YCBCR;
  if (rgbOut && TIFFGetField(h.tif, TIFFTAG_ICCPROFILE, &iccLen, &icc) && icc && iccLen > 0)
    profile.assign(static_cast<uint8_t*>(icc), static_cast<uint8_t*>(icc) + iccLen);
  if (l.cmyk && TIFFGetField(h.tif, TIFFTAG_ICCPROFILE, &iccLen, &icc) && icc && iccLen > 0) {
    const std::vector<uint8_t> cmykProfile(static_cast<uint8_t*>(icc), static_cast<uint8_t*>(icc) + iccLen);
    if (iccIsCMYK(cmykProfile)) {
      if (auto b = readCMYKThroughProfile(h.tif, l, cmykProfile)) return b;
      return std::nullopt;
    }
  }
  img::PixelFormat format = l.direct ? decodedFormat(info) : img::PixelFormat::RGBA8;
  auto b = allocateBitmap(int(l.width), int(l.height), format, decodedColorSpace(profile, info.channels));
  if (!b) return std::nullopt;
  bool ok = l.direct ? readDirect(h, index, l, *b, serial, reduce) : readThroughRGBA(h.tif, *b);
  if (!ok) return std::nullopt;
  return b;
}

namespace {

struct TiffWriter {
  TIFF* tif = nullptr;
  uint32_t stripRows = 0;
  int strips = 0;
  size_t rowBytes = 0;
  TiffWriter() = default;
  TiffWriter(const TiffWriter&) = delete;
  TiffWriter& operator=(const TiffWriter&) = delete;
  ~TiffWriter() {
    if (tif) TIFFClose(tif);
  }
  // The directory after the strips, then the file closed.
  bool finish(ByteSink& out) {
    if (!TIFFWriteDirectory(tif)) return false;
    TIFFClose(tif);
    tif = nullptr;
    return !out.failed();
  }
};

// A file of width × height with the layout's samples and every tag, ready for its strips.
bool beginTiff(TiffWriter& w, int width, int height, const EncodeLayout& l, const EncodeSettings& s, ByteSink& out) {
  w.rowBytes = size_t(width) * l.channels * (l.bits / 8);
  // Classic TIFF offsets are 32-bit; bigger images go to BigTIFF.
  const bool big = double(w.rowBytes) * height > 4.0e9;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return false;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, quiet, nullptr);
  TIFF* tif = TIFFClientOpenExt("image", big ? "w8" : "w", &out, sinkRead, sinkWrite, sinkSeek, memClose,
                                sinkSize, noMap, memUnmap, opts);
  TIFFOpenOptionsFree(opts);
  if (!tif) return false;
  w.tif = tif;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(l.channels));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(l.bits));
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, uint16_t(SAMPLEFORMAT_UINT));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(l.channels <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB));
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
  TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_NONE));
  TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT));
  if (l.channels == 2 || l.channels == 4) {
    uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(1), &extra);
  }
  // Strips of about 1 MB.
  w.stripRows = uint32_t(std::clamp<size_t>((size_t(1) << 20) / std::max<size_t>(w.rowBytes, 1), 1, size_t(height)));
  w.strips = int((uint32_t(height) + w.stripRows - 1) / w.stripRows);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, w.stripRows);
  if (!s.icc.empty()) TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(s.icc.size()), s.icc.data());
  std::optional<double> rx = s.dpiX, ry = s.dpiY;
  uint16_t unit = RESUNIT_INCH;
  if (s.tiff) {
    const TiffProperties& t = *s.tiff;
    auto text = [&](ttag_t tag, const std::optional<std::string>& v) {
      if (v) TIFFSetField(tif, tag, v->c_str());
    };
    text(TIFFTAG_MAKE, t.make);
    text(TIFFTAG_MODEL, t.model);
    text(TIFFTAG_SOFTWARE, t.software);
    text(TIFFTAG_ARTIST, t.artist);
    text(TIFFTAG_COPYRIGHT, t.copyright);
    text(TIFFTAG_IMAGEDESCRIPTION, t.imageDescription);
    text(TIFFTAG_DATETIME, t.dateTime);
    if (t.orientation && *t.orientation >= 1 && *t.orientation <= 8)
      TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(*t.orientation));
    if (t.xResolution) rx = t.xResolution;
    if (t.yResolution) ry = t.yResolution;
    if (t.resolutionUnit && *t.resolutionUnit >= 1 && *t.resolutionUnit <= 3) unit = uint16_t(*t.resolutionUnit);
  }
  if (rx && ry && *rx > 0 && *ry > 0 && std::isfinite(*rx) && std::isfinite(*ry)) {
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(*rx));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(*ry));
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, unit);
  }
  if (!s.iptc.empty()) {
    // Readers expect whole LONGs: pad the records to a multiple of four bytes. libtiff versions
    // differ in whether the count is in bytes or in LONGs. The tag's value is copied when set.
    std::vector<uint32_t> iptc((s.iptc.size() + 3) / 4);
    std::memcpy(iptc.data(), s.iptc.data(), s.iptc.size());
    const TIFFField* field = TIFFFieldWithTag(tif, TIFFTAG_RICHTIFFIPTC);
    const uint32_t count = field && TIFFFieldSetGetSize(field) == 1 ? uint32_t(iptc.size() * 4) : uint32_t(iptc.size());
    TIFFSetField(tif, TIFFTAG_RICHTIFFIPTC, count, iptc.data());
  }
  return true;
}

// Strip `index` of packed rows as it stands: the samples are in the file's (native) byte order and
// nothing is compressed, so libtiff's own copy of them is skipped.
bool writeStrip(const TiffWriter& w, int index, const uint8_t* packed, int height) {
  const int sy = index * int(w.stripRows);
  const size_t bytes = size_t(std::min(int(w.stripRows), height - sy)) * w.rowBytes;
  return TIFFWriteRawStrip(w.tif, uint32_t(index), const_cast<uint8_t*>(packed), tmsize_t(bytes)) >= 0;
}

}  // namespace

bool tiffEncode(const img::Bitmap& b, const EncodeSettings& s, ByteSink& out) {
  if (b.isEmpty() || !pixelCountAcceptable(b.width, b.height)) return false;
  const EncodeLayout l = encodeLayout(b, true, 16);
  TiffWriter w;
  if (!beginTiff(w, b.width, b.height, l, s, out)) return false;
  // Packed a batch of strips at a time on every core and written in order.
  const uint32_t stripRows = w.stripRows;
  const size_t rowBytes = w.rowBytes;
  const int strips = w.strips;
  const int batch = std::max(1, 2 * omp_get_max_threads());
  std::vector<uint8_t> packed(size_t(std::min(batch, strips)) * stripRows * rowBytes);
  for (int first = 0; first < strips; first += batch) {
    const int count = std::min(batch, strips - first);
    const int y0 = first * int(stripRows), y1 = std::min(b.height, (first + count) * int(stripRows));
#pragma omp parallel for schedule(static) if (int64_t(y1 - y0) * b.width >= 65536)
    for (int y = y0; y < y1; ++y) packRow(b, y, l, packed.data() + size_t(y - y0) * rowBytes);
    for (int i = 0; i < count; ++i)
      if (!writeStrip(w, first + i, packed.data() + size_t(i) * stripRows * rowBytes, b.height)) return false;
  }
  return w.finish(out);
}

StreamResult tiffEncodeOpaque(const RowSource& source, const EncodeSettings& s, ByteSink& out) {
  if (!pixelCountAcceptable(source.width, source.height)) return StreamResult::failed;
  const img::Bitmap header = sourceHeader(source);
  const EncodeLayout l = encodeLayout(header, false, 16);
  TiffWriter w;
  if (!beginTiff(w, source.width, source.height, l, s, out)) return StreamResult::failed;
  const bool hasAlpha = img::channelCount(source.format) == 4;
  const bool wide = source.format == img::PixelFormat::RGBA16 || source.format == img::PixelFormat::R16;
  std::atomic<bool> translucent{false};
  bool writeFailed = false;
  // Strips are packed as they are made and written in order, by whichever thread holds the writer,
  // while the others go on making the next ones.
  std::mutex writer;
  std::vector<std::shared_ptr<uint8_t[]>> ready(static_cast<size_t>(w.strips)), spare;
  int next = 0;
  const auto pack = [&](int strip, const img::Bitmap& band) {
    if (hasAlpha) {
      bool opaque = true;
      for (int y = 0; y < band.height && opaque; ++y) {
        const uint8_t* row = band.row(y);
        if (wide) {
          const uint16_t* p = reinterpret_cast<const uint16_t*>(row);
          uint16_t all = 0xFFFF;
          for (int x = 0; x < band.width; ++x) all &= p[4 * x + 3];
          opaque = all == 0xFFFF;
        } else {
          uint8_t all = 0xFF;
          for (int x = 0; x < band.width; ++x) all &= row[4 * x + 3];
          opaque = all == 0xFF;
        }
      }
      if (!opaque) {
        translucent = true;
        return false;
      }
    }
    std::shared_ptr<uint8_t[]> packed;
    {
      std::lock_guard<std::mutex> lock(writer);
      if (!spare.empty()) {
        packed = std::move(spare.back());
        spare.pop_back();
      }
    }
    if (!packed) packed = mappedBuffer(size_t(w.stripRows) * w.rowBytes);
    if (!packed) return false;
    for (int y = 0; y < band.height; ++y) packRow(band, y, l, packed.get() + size_t(y) * w.rowBytes);
    std::lock_guard<std::mutex> lock(writer);
    ready[size_t(strip)] = std::move(packed);
    for (; next < w.strips && ready[size_t(next)] && !writeFailed; ++next) {
      writeFailed = !writeStrip(w, next, ready[size_t(next)].get(), source.height);
      spare.push_back(std::move(ready[size_t(next)]));
      // The disk starts on the strips while the rest are made.
      if (next % 8 == 7) out.startWriteback();
    }
    return !writeFailed;
  };
  const bool failed = !makeStrips(source, int(w.stripRows), pack);
  if (translucent) return StreamResult::translucent;
  if (failed || !w.finish(out)) return StreamResult::failed;
  return StreamResult::ok;
}

}  // namespace kv::imageio::detail
