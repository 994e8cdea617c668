// JPEG through libjpeg-turbo. libjpeg reports fatal errors by calling error_exit, which must not
// return: it longjmps back into the small stage functions below, which keep no C++ objects alive
// between their setjmp and the library calls; all owned state sits in the structs that call them.
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <jerror.h>
#include <jpeglib.h>

#include "engine/platform/imageio/Codec.hpp"
#include "engine/platform/imageio/ImageWriter.hpp"
#include "engine/platform/imageio/JpegRestartSplice.hpp"

namespace kv::imageio::detail {
namespace {

// A file may claim at most this many pixels per byte of its own size; even an all-flat progressive
// JPEG needs a bit or two for every 8 × 8 block of every scan.
constexpr int64_t kMaxPixelsPerByte = 2048;
// Coefficient buffers of progressive files count against this (about 8 bytes a pixel at 4:4:4).
constexpr long kMaxDecoderMemory = 3L << 30;
constexpr int kMaxScans = 1000;

struct ErrorMgr {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

[[noreturn]] void onError(j_common_ptr c) { std::longjmp(reinterpret_cast<ErrorMgr*>(c->err)->jump, 1); }

void onMessage(j_common_ptr c, int level) {
  // A file that ends early decodes as grey in libjpeg; here it is a failure.
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) onError(c);
}

void silent(j_common_ptr) {}

void onProgress(j_common_ptr c) {
  if (c->is_decompressor) {
    auto* d = reinterpret_cast<j_decompress_ptr>(c);
    if (d->input_scan_number > kMaxScans) onError(c);
  }
}

void installErrors(ErrorMgr& e) {
  jpeg_std_error(&e.pub);
  e.pub.error_exit = onError;
  e.pub.emit_message = onMessage;
  e.pub.output_message = silent;
}

struct Decoder {
  jpeg_decompress_struct cinfo{};
  ErrorMgr err{};
  jpeg_progress_mgr progress{};
  bool created = false;
  JOCTET* icc = nullptr;
  unsigned int iccLen = 0;
  ~Decoder() {
    if (created) jpeg_destroy_decompress(&cinfo);
    std::free(icc);
  }
};

// Stage 1: header, profile and output size.
bool readHeader(Decoder& d, const uint8_t* data, size_t size, int scaleDenom) {
  d.cinfo.err = &d.err.pub;
  installErrors(d.err);
  if (setjmp(d.err.jump)) return false;
  d.created = true;
  jpeg_create_decompress(&d.cinfo);
  d.progress.progress_monitor = onProgress;
  d.cinfo.progress = &d.progress;
  d.cinfo.mem->max_memory_to_use = kMaxDecoderMemory;
  jpeg_mem_src(&d.cinfo, data, (unsigned long)size);
  jpeg_save_markers(&d.cinfo, JPEG_APP0 + 2, 0xFFFF);
  if (jpeg_read_header(&d.cinfo, TRUE) != JPEG_HEADER_OK) return false;
  jpeg_read_icc_profile(&d.cinfo, &d.icc, &d.iccLen);
  switch (d.cinfo.num_components) {
    case 1: d.cinfo.out_color_space = JCS_GRAYSCALE; break;
    case 3: d.cinfo.out_color_space = JCS_EXT_RGBA; break;
    case 4: d.cinfo.out_color_space = JCS_CMYK; break;
    default: return false;
  }
  d.cinfo.scale_num = 1;
  d.cinfo.scale_denom = (unsigned)scaleDenom;
  jpeg_calc_output_dimensions(&d.cinfo);
  return true;
}

// Stage 2: the rows, straight into the bitmap (CMYK through one scratch row).
bool readRows(Decoder& d, uint8_t* pixels, size_t rowBytes) {
  if (setjmp(d.err.jump)) return false;
  if (!jpeg_start_decompress(&d.cinfo)) return false;
  const bool cmyk = d.cinfo.out_color_space == JCS_CMYK;
  JSAMPARRAY scratch = nullptr;
  if (cmyk) scratch = (*d.cinfo.mem->alloc_sarray)((j_common_ptr)&d.cinfo, JPOOL_IMAGE, d.cinfo.output_width * 4, 1);
  const bool inverted = d.cinfo.saw_Adobe_marker;
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    JDIMENSION y = d.cinfo.output_scanline;
    uint8_t* row = pixels + size_t(y) * rowBytes;
    JSAMPROW target = cmyk ? scratch[0] : row;
    if (jpeg_read_scanlines(&d.cinfo, &target, 1) != 1) return false;
    if (cmyk) {
      for (JDIMENSION x = 0; x < d.cinfo.output_width; ++x) {
        const uint8_t* s = scratch[0] + size_t(x) * 4;
        int c = s[0], m = s[1], yy = s[2], k = s[3];
        if (!inverted) c = 255 - c, m = 255 - m, yy = 255 - yy, k = 255 - k;
        uint8_t* o = row + size_t(x) * 4;
        o[0] = uint8_t(c * k / 255);
        o[1] = uint8_t(m * k / 255);
        o[2] = uint8_t(yy * k / 255);
        o[3] = 255;
      }
    }
  }
  jpeg_finish_decompress(&d.cinfo);
  return true;
}

struct Encoder {
  jpeg_compress_struct cinfo{};
  ErrorMgr err{};
  bool created = false;
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  ~Encoder() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(out);
  }
};

// Rows [firstRow, firstRow + rows) as one baseline JPEG. A strip of a larger picture (`strip`) is
// coded with the fixed standard tables, so that strips made apart share them, and only the first
// carries the picture's markers.
struct RowRange {
  int firstRow = 0, rows = 0;
  bool strip = false;
  bool markers = true;
};

bool encodeRows(Encoder& e, const img::Bitmap& b, const EncodeSettings& s, const EncodeLayout& l,
                uint8_t* scratch, const std::vector<uint8_t>& app1, const std::vector<uint8_t>& app13,
                const RowRange& range) {
  e.cinfo.err = &e.err.pub;
  installErrors(e.err);
  if (setjmp(e.err.jump)) return false;
  e.created = true;
  jpeg_create_compress(&e.cinfo);
  jpeg_mem_dest(&e.cinfo, &e.out, &e.outSize);
  e.cinfo.image_width = JDIMENSION(b.width);
  e.cinfo.image_height = JDIMENSION(range.rows);
  e.cinfo.input_components = l.channels;
  e.cinfo.in_color_space = l.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&e.cinfo);
  const double q = std::clamp(s.quality, 0.0, 1.0);
  jpeg_set_quality(&e.cinfo, std::max(1, int(std::lround(q * 100))), TRUE);
  e.cinfo.optimize_coding = range.strip ? FALSE : TRUE;
  if (q >= 0.9 && l.channels == 3) {
    // Full-resolution chroma at high qualities: film grain and fine colour survive.
    for (int c = 0; c < 3; ++c) e.cinfo.comp_info[c].h_samp_factor = e.cinfo.comp_info[c].v_samp_factor = 1;
  }
  if (!range.markers) e.cinfo.write_JFIF_header = FALSE;
  if (range.markers && s.dpiX && s.dpiY) {
    e.cinfo.write_JFIF_header = TRUE;
    e.cinfo.density_unit = 1;
    e.cinfo.X_density = UINT16(std::clamp(std::lround(*s.dpiX), 1L, 65535L));
    e.cinfo.Y_density = UINT16(std::clamp(std::lround(*s.dpiY), 1L, 65535L));
  }
  jpeg_start_compress(&e.cinfo, TRUE);
  if (range.markers) {
    if (!app1.empty()) jpeg_write_marker(&e.cinfo, JPEG_APP0 + 1, app1.data(), unsigned(app1.size()));
    if (!s.icc.empty()) jpeg_write_icc_profile(&e.cinfo, s.icc.data(), unsigned(s.icc.size()));
    if (!app13.empty()) jpeg_write_marker(&e.cinfo, JPEG_APP0 + 13, app13.data(), unsigned(app13.size()));
  }
  while (e.cinfo.next_scanline < e.cinfo.image_height) {
    packRow(b, range.firstRow + int(e.cinfo.next_scanline), l, scratch);
    JSAMPROW row = scratch;
    jpeg_write_scanlines(&e.cinfo, &row, 1);
  }
  jpeg_finish_compress(&e.cinfo);
  return true;
}

// Above this size a picture is coded in strips on every core and joined by restart markers
// (8.6 MP on 15 threads: ~190 ms → ~20 ms), at the price of the standard Huffman tables (files a
// few per cent larger than with tables fitted to the picture).
constexpr int64_t kStripEncodeFromPixels = 1'000'000;
constexpr int kStrips = 64;

// How a picture `width` × `height` is cut. The cut depends on the picture alone, so a file's bytes
// are the same on every machine.
struct StripCut {
  int rows = 0;       // picture rows a strip (the last may have fewer)
  int strips = 0;
  int mcusPerRow = 0, stripMcuRows = 0;
};

StripCut stripCut(int width, int height, const EncodeSettings& s, const EncodeLayout& l) {
  // The MCU: 8 × 8 for grey and full-resolution chroma, 16 × 16 for 4:2:0 below quality 0.9.
  const bool subsampled = l.channels == 3 && std::clamp(s.quality, 0.0, 1.0) < 0.9;
  const int mcu = subsampled ? 16 : 8;
  StripCut c;
  c.mcusPerRow = (width + mcu - 1) / mcu;
  const int mcuRows = (height + mcu - 1) / mcu;
  c.stripMcuRows = std::max(1, (mcuRows + kStrips - 1) / kStrips);
  c.stripMcuRows = std::min(c.stripMcuRows, std::max(1, 65535 / c.mcusPerRow));
  c.strips = (mcuRows + c.stripMcuRows - 1) / c.stripMcuRows;
  c.rows = c.stripMcuRows * mcu;
  return c;
}

// Codes the strips of a picture `width` × `height`: drive(cut, code) calls code(i, bitmap, first,
// rows) once for every strip i, its rows being [first, first + rows) of `bitmap`.
template <class Drive>
std::optional<std::vector<uint8_t>> encodeInStrips(int width, int height, const EncodeSettings& s,
                                                   const EncodeLayout& l, const std::vector<uint8_t>& app1,
                                                   const std::vector<uint8_t>& app13, const Drive& drive) {
  const StripCut cut = stripCut(width, height, s, l);
  if (cut.strips < 2) return std::nullopt;
  std::vector<Encoder> encoders(static_cast<size_t>(cut.strips));
  std::vector<char> ok(static_cast<size_t>(cut.strips), 0);
  const auto code = [&](int i, const img::Bitmap& b, int first, int rows) {
    std::vector<uint8_t> scratch(size_t(width) * size_t(l.channels));
    ok[size_t(i)] = encodeRows(encoders[size_t(i)], b, s, l, scratch.data(), app1, app13, {first, rows, true, i == 0});
    return ok[size_t(i)] != 0;
  };
  if (!drive(cut, code)) return std::nullopt;
  std::vector<JpegStrip> parts;
  for (int i = 0; i < cut.strips; ++i) {
    if (!ok[size_t(i)]) return std::nullopt;
    parts.push_back({encoders[size_t(i)].out, size_t(encoders[size_t(i)].outSize)});
  }
  return joinJpegStrips(parts, height, unsigned(cut.stripMcuRows * cut.mcusPerRow));
}

// The APP1 (EXIF) and APP13 (IPTC) payloads, empty when absent or too large for a marker.
std::vector<uint8_t> exifMarker(const EncodeSettings& s) {
  std::vector<uint8_t> app1;
  if (!s.exif.empty() && s.exif.size() + 6 <= 65533) {
    app1.reserve(s.exif.size() + 6);
    for (uint8_t c : {'E', 'x', 'i', 'f', '\0', '\0'}) app1.push_back(c);
    app1.insert(app1.end(), s.exif.begin(), s.exif.end());
  }
  return app1;
}

std::vector<uint8_t> photoshopIptc(const std::vector<uint8_t>& iptc);

std::vector<uint8_t> iptcMarker(const EncodeSettings& s) {
  std::vector<uint8_t> app13;
  if (!s.iptc.empty()) {
    app13 = photoshopIptc(s.iptc);
    if (app13.size() > 65533) app13.clear();
  }
  return app13;
}

bool encodable(int width, int height) {
  return width > 0 && height > 0 && pixelCountAcceptable(width, height) && width <= 65500 && height <= 65500;
}

std::vector<uint8_t> photoshopIptc(const std::vector<uint8_t>& iptc) {
  // "Photoshop 3.0" + one 8BIM resource 0x0404 (IPTC-NAA) with an empty name.
  std::vector<uint8_t> v;
  static const char kSig[] = "Photoshop 3.0";
  v.insert(v.end(), kSig, kSig + sizeof kSig);  // with its terminating zero
  const uint8_t head[] = {'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0};
  v.insert(v.end(), head, head + sizeof head);
  uint32_t n = uint32_t(iptc.size());
  const uint8_t len[] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  v.insert(v.end(), len, len + 4);
  v.insert(v.end(), iptc.begin(), iptc.end());
  if (n & 1) v.push_back(0);
  return v;
}

}  // namespace

bool jpegInfo(const uint8_t* data, size_t size, CodecInfo& info) {
  Decoder d;
  if (!readHeader(d, data, size, 1)) return false;
  info = CodecInfo{};
  info.width = int(d.cinfo.image_width);
  info.height = int(d.cinfo.image_height);
  info.channels = d.cinfo.num_components == 1 ? 1 : 3;
  info.sample = Sample::u8;
  if (d.icc && d.iccLen > 0) info.icc.assign(d.icc, d.icc + d.iccLen);
  if (d.cinfo.saw_JFIF_marker && d.cinfo.X_density > 0 && d.cinfo.Y_density > 0) {
    if (d.cinfo.density_unit == 1) info.dpiX = d.cinfo.X_density, info.dpiY = d.cinfo.Y_density;
    if (d.cinfo.density_unit == 2) info.dpiX = d.cinfo.X_density * 2.54, info.dpiY = d.cinfo.Y_density * 2.54;
  }
  return info.width > 0 && info.height > 0;
}

std::optional<img::Bitmap> jpegDecode(const uint8_t* data, size_t size, int scaleDenom) {
  if (scaleDenom != 1 && scaleDenom != 2 && scaleDenom != 4 && scaleDenom != 8) scaleDenom = 1;
  Decoder d;
  if (!readHeader(d, data, size, scaleDenom)) return std::nullopt;
  int64_t fullPixels = int64_t(d.cinfo.image_width) * d.cinfo.image_height;
  if (!pixelCountAcceptable(d.cinfo.image_width, d.cinfo.image_height) ||
      fullPixels > int64_t(size) * kMaxPixelsPerByte)
    return std::nullopt;
  std::vector<uint8_t> icc;
  if (d.icc && d.iccLen > 0) icc.assign(d.icc, d.icc + d.iccLen);
  const bool grey = d.cinfo.num_components == 1;
  auto b = allocateBitmap(int(d.cinfo.output_width), int(d.cinfo.output_height),
                          grey ? img::PixelFormat::R8 : img::PixelFormat::RGBA8,
                          decodedColorSpace(icc, grey ? 1 : 3));
  if (!b) return std::nullopt;
  if (!readRows(d, b->data.get(), b->rowBytes)) return std::nullopt;
  return b;
}

bool jpegEncode(const img::Bitmap& b, const EncodeSettings& s, ByteSink& out, bool whole) {
  if (b.isEmpty() || !encodable(b.width, b.height)) return false;
  EncodeLayout l = encodeLayout(b, false, 8);
  std::vector<uint8_t> scratch(size_t(b.width) * l.channels);
  const std::vector<uint8_t> app1 = exifMarker(s), app13 = iptcMarker(s);
  if (!whole && int64_t(b.width) * b.height >= kStripEncodeFromPixels) {
    // The bitmap's strips on every core.
    const auto drive = [&b](const StripCut& cut, const auto& code) {
#pragma omp parallel for schedule(dynamic)
      for (int i = 0; i < cut.strips; ++i) code(i, b, i * cut.rows, std::min(cut.rows, b.height - i * cut.rows));
      return true;
    };
    if (auto joined = encodeInStrips(b.width, b.height, s, l, app1, app13, drive))
      return out.write(joined->data(), joined->size());
  }
  Encoder e;
  if (!encodeRows(e, b, s, l, scratch.data(), app1, app13, {0, b.height, false, true})) return false;
  return out.write(e.out, e.outSize);
}

bool jpegEncode(const RowSource& source, const EncodeSettings& s, ByteSink& out) {
  if (!encodable(source.width, source.height)) return false;
  const img::Bitmap header = sourceHeader(source);
  if (!source.wholeBands && int64_t(source.width) * source.height >= kStripEncodeFromPixels) {
    // Each strip coded as soon as its rows are made.
    const auto drive = [&source](const StripCut& cut, const auto& code) {
      return makeStrips(source, cut.rows,
                        [&code](int i, const img::Bitmap& band) { return code(i, band, 0, band.height); });
    };
    if (auto joined = encodeInStrips(source.width, source.height, s, encodeLayout(header, false, 8), exifMarker(s),
                                     iptcMarker(s), drive))
      return out.write(joined->data(), joined->size());
  }
  const auto b = wholeBitmap(source);
  return b && jpegEncode(*b, s, out);
}

}  // namespace kv::imageio::detail
