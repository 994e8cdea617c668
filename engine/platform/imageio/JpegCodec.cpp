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
#include <omp.h>

#include "engine/platform/imageio/BitmapOps.hpp"
#include "engine/platform/imageio/Codec.hpp"
#include "engine/platform/imageio/JpegRestartBands.hpp"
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

// Adobe CMYK (stored inverted, or not) to opaque RGBA.
void cmykToRGBA(const uint8_t* cmyk, uint8_t* rgba, JDIMENSION width, bool inverted) {
  for (JDIMENSION x = 0; x < width; ++x) {
    const uint8_t* s = cmyk + size_t(x) * 4;
    int c = s[0], m = s[1], yy = s[2], k = s[3];
    if (!inverted) c = 255 - c, m = 255 - m, yy = 255 - yy, k = 255 - k;
    uint8_t* o = rgba + size_t(x) * 4;
    o[0] = uint8_t(c * k / 255);
    o[1] = uint8_t(m * k / 255);
    o[2] = uint8_t(yy * k / 255);
    o[3] = 255;
  }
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
    if (cmyk) cmykToRGBA(scratch[0], row, d.cinfo.output_width, inverted);
  }
  jpeg_finish_decompress(&d.cinfo);
  return true;
}

// ----- decoding in bands of restart intervals, one thread each -----

// Stored pixels from which a file with restart markers is decoded in bands (below, the threads'
// start-up costs more than they save; the entropy decoding of them all is most of a reduced decode).
constexpr int64_t kBandDecodeFromPixels = 512 * 1024;

struct BandSource {
  jpeg_source_mgr pub;  // first: libjpeg sees only this
  std::vector<JpegSpan> spans;
  size_t next = 0;
};

void bandInit(j_decompress_ptr) {}
void bandTerm(j_decompress_ptr) {}

boolean bandFill(j_decompress_ptr c) {
  auto* s = reinterpret_cast<BandSource*>(c->src);
  while (s->next < s->spans.size()) {
    const JpegSpan& span = s->spans[s->next++];
    if (span.size == 0) continue;
    s->pub.next_input_byte = span.data;
    s->pub.bytes_in_buffer = span.size;
    return TRUE;
  }
  static const JOCTET kEnd[2] = {0xFF, JPEG_EOI};
  WARNMS(c, JWRN_JPEG_EOF);
  s->pub.next_input_byte = kEnd;
  s->pub.bytes_in_buffer = 2;
  return TRUE;
}

void bandSkip(j_decompress_ptr c, long n) {
  if (n <= 0) return;
  auto* s = reinterpret_cast<BandSource*>(c->src);
  while (n > long(s->pub.bytes_in_buffer)) {
    n -= long(s->pub.bytes_in_buffer);
    bandFill(c);
  }
  s->pub.next_input_byte += n;
  s->pub.bytes_in_buffer -= size_t(n);
}

// Any warning at all fails a band: the whole decode then goes the serial way, which settles what
// a damaged file gives.
void onBandMessage(j_common_ptr c, int level) {
  if (level < 0) onError(c);
}

struct BandDecoder {
  jpeg_decompress_struct cinfo{};
  ErrorMgr err{};
  BandSource src{};
  bool created = false;
  ~BandDecoder() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// What every band must decode alike, taken from the whole file's header.
struct BandSetup {
  J_COLOR_SPACE jpegSpace, outSpace;
  unsigned scaleDenom;
  JDIMENSION width;
  int components;  // per output pixel of libjpeg
  bool inverted;   // Adobe CMYK
};

// Rows [keepFrom, keepTo) of the band's own picture into `pixels` (which holds row keepFrom first).
bool decodeBand(BandDecoder& d, const BandSetup& setup, JDIMENSION keepFrom, JDIMENSION keepTo,
                uint8_t* pixels, size_t rowBytes, uint8_t* scratch) {
  d.cinfo.err = &d.err.pub;
  installErrors(d.err);
  d.err.pub.emit_message = onBandMessage;
  if (setjmp(d.err.jump)) return false;
  d.created = true;
  jpeg_create_decompress(&d.cinfo);
  d.cinfo.mem->max_memory_to_use = kMaxDecoderMemory;
  d.src.pub.init_source = bandInit;
  d.src.pub.fill_input_buffer = bandFill;
  d.src.pub.skip_input_data = bandSkip;
  d.src.pub.resync_to_restart = jpeg_resync_to_restart;
  d.src.pub.term_source = bandTerm;
  d.cinfo.src = &d.src.pub;
  if (jpeg_read_header(&d.cinfo, TRUE) != JPEG_HEADER_OK || d.cinfo.jpeg_color_space != setup.jpegSpace)
    return false;
  d.cinfo.out_color_space = setup.outSpace;
  d.cinfo.scale_num = 1;
  d.cinfo.scale_denom = setup.scaleDenom;
  if (!jpeg_start_decompress(&d.cinfo)) return false;
  if (d.cinfo.output_width != setup.width || d.cinfo.output_components != setup.components ||
      d.cinfo.output_height < keepTo)
    return false;
  const bool cmyk = setup.outSpace == JCS_CMYK;
  while (d.cinfo.output_scanline < keepTo) {
    const JDIMENSION y = d.cinfo.output_scanline;
    uint8_t* row = y >= keepFrom ? pixels + size_t(y - keepFrom) * rowBytes : nullptr;
    JSAMPROW target = cmyk || !row ? scratch : row;
    if (jpeg_read_scanlines(&d.cinfo, &target, 1) != 1) return false;
    if (cmyk && row) cmykToRGBA(scratch, row, setup.width, setup.inverted);
  }
  jpeg_abort_decompress(&d.cinfo);
  return true;
}

// The whole picture in bands when the file allows it; false leaves the serial decode to do it
// (the bitmap may then hold some rows already, which it writes over).
bool decodeInBands(const Decoder& d, const uint8_t* data, size_t size, img::Bitmap& b, bool evenOnOneCore,
                   DecodeReduction* reduce) {
  const jpeg_decompress_struct& c = d.cinfo;
  if (c.progressive_mode || c.arith_code || c.restart_interval == 0 || c.comps_in_scan != c.num_components ||
      int64_t(c.image_width) * c.image_height < kBandDecodeFromPixels)
    return false;
  const int threads = omp_get_max_threads();
  if (!evenOnOneCore && (threads < 2 || omp_in_parallel())) return false;
  const int maxH = c.max_h_samp_factor, maxV = c.max_v_samp_factor;
  if (c.num_components == 1 && (maxH != 1 || maxV != 1)) return false;
  // Vertically subsampled chroma is upsampled from the rows above and below: such a band starts
  // decoding an interval earlier and ends a row later, and drops what those gave.
  bool context = false;
  for (int i = 0; i < c.num_components; ++i) context |= c.comp_info[i].v_samp_factor != maxV;
  const int64_t mcuW = 8 * maxH, mcuH = 8 * maxV;
  const int64_t mcusPerRow = (int64_t(c.image_width) + mcuW - 1) / mcuW;
  const int64_t mcuRows = (int64_t(c.image_height) + mcuH - 1) / mcuH;
  const int64_t interval = c.restart_interval;
  const size_t intervals = size_t((mcusPerRow * mcuRows + interval - 1) / interval);
  const size_t entropyStart = size_t(c.src->next_input_byte - data);
  if (c.src->next_input_byte < data || entropyStart > size) return false;

  // MCU rows that open a restart interval.
  std::vector<int64_t> open;
  for (int64_t m = 0; m < mcuRows; ++m)
    if (m * mcusPerRow % interval == 0) open.push_back(m);
  const int64_t wanted = std::min<int64_t>({int64_t(2) * threads, int64_t(open.size()), mcuRows / 4});
  if (wanted < 2) return false;
  std::vector<int64_t> cuts{0};
  for (int64_t j = 1; j < wanted; ++j) {
    const int64_t target = j * mcuRows / wanted;
    auto it = std::lower_bound(open.begin(), open.end(), target);
    if (it == open.end()) break;
    if (*it > cuts.back()) cuts.push_back(*it);
  }
  if (cuts.size() < 2) return false;
  const auto map = mapJpegRestarts(data, size, entropyStart, intervals);
  if (!map) return false;
  cuts.push_back(mcuRows);

  const BandSetup setup{c.jpeg_color_space, c.out_color_space, c.scale_denom, c.output_width,
                        c.out_color_space == JCS_CMYK ? 4 : c.output_components, bool(c.saw_Adobe_marker)};
  const int64_t denom = c.scale_denom;
  const int64_t outH = c.output_height;
  auto outRow = [&](int64_t m) { return std::min(m * mcuH / denom, outH); };
  const int bands = int(cuts.size()) - 1;
  // The reduction's rows that lie inside one band are made by the band's thread.
  std::optional<Reduction> reduction;
  if (reduce) reduction = Reduction::plan(b, reduce->width, reduce->height);
  std::vector<std::pair<int, int>> made(size_t(bands), {0, 0});
  int failed = 0;
#pragma omp parallel for schedule(dynamic) reduction(| : failed)
  for (int j = 0; j < bands; ++j) {
    const int64_t first = cuts[size_t(j)], last = cuts[size_t(j) + 1];
    int64_t from = first, to = last;
    if (context && j > 0) from = *(std::lower_bound(open.begin(), open.end(), first) - 1);
    if (context) to = std::min(last + 1, mcuRows);
    const int64_t height = std::min(to * mcuH, int64_t(c.image_height)) - from * mcuH;
    const std::vector<uint8_t> header = jpegBandHeader(*map, int(height));
    BandDecoder band;
    band.src.spans = jpegBandStream(data, *map, header, size_t(from * mcusPerRow / interval));
    std::vector<uint8_t> scratch(size_t(setup.width) * 4);
    const int64_t skip = outRow(from);
    const bool ok = height > 0 && height <= 65535 &&
                    decodeBand(band, setup, JDIMENSION(outRow(first) - skip), JDIMENSION(outRow(last) - skip),
                               b.data.get() + size_t(outRow(first)) * b.rowBytes, b.rowBytes, scratch.data());
    failed |= ok ? 0 : 1;
    if (ok && reduction) {
      made[size_t(j)] = reduction->rowsWithin(int(outRow(first)), int(outRow(last)));
      reduction->makeRows(made[size_t(j)].first, made[size_t(j)].second);
    }
  }
  if (failed) return false;
  if (reduction) {
    reduction->makeRowsOutside(made);
    reduce->result = std::move(reduction->result);
  }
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

std::optional<img::Bitmap> jpegDecode(const uint8_t* data, size_t size, int scaleDenom, JpegDecodeWay way,
                                      DecodeReduction* reduce) {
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
  if (way != JpegDecodeWay::serial && decodeInBands(d, data, size, *b, way == JpegDecodeWay::bandsOnly, reduce))
    return b;
  if (way == JpegDecodeWay::bandsOnly) return std::nullopt;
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
