// PNG through libpng. As with libjpeg, libpng's errors longjmp back into the stage functions, which
// own nothing; the structs around them free libpng's state.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/platform/imageio/Codec.hpp"
#include "engine/platform/imageio/PngParallelData.hpp"

namespace kv::imageio::detail {
namespace {

// zlib expands at most about 1032:1; anything claiming more than this per byte of file is damaged.
constexpr int64_t kMaxInflateRatio = 1100;

void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onWarning(png_structp, png_const_charp) {}

struct Reader {
  const uint8_t* data;
  size_t size, pos = 0;
};

void readData(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (n > r->size - r->pos) png_error(png, "truncated");
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
}

struct Decoder {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Reader reader;
  Decoder(const uint8_t* data, size_t size) : reader{data, size} {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    if (png) info = png_create_info_struct(png);
  }
  ~Decoder() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

bool readHeader(Decoder& d) {
  if (!d.png || !d.info) return false;
  if (setjmp(png_jmpbuf(d.png))) return false;
  png_set_read_fn(d.png, &d.reader, readData);
  png_set_user_limits(d.png, 1000000, 1000000);
  png_set_chunk_malloc_max(d.png, 64u << 20);
  png_read_info(d.png, d.info);
  return true;
}

// Transforms so that libpng delivers the bitmap's own layout: grey stays one channel, everything
// else becomes RGBA; 16-bit samples in native order.
bool setTransforms(Decoder& d, bool greyOut) {
  if (setjmp(png_jmpbuf(d.png))) return false;
  int colorType = png_get_color_type(d.png, d.info);
  int depth = png_get_bit_depth(d.png, d.info);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(d.png);
  if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(d.png);
  if (png_get_valid(d.png, d.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(d.png);
  if (!greyOut) {
    png_set_gray_to_rgb(d.png);
    png_set_add_alpha(d.png, depth == 16 ? 0xFFFF : 0xFF, PNG_FILLER_AFTER);
  }
  if (depth == 16) {
    const uint16_t probe = 1;
    if (*reinterpret_cast<const uint8_t*>(&probe) == 1) png_set_swap(d.png);
  }
  png_set_interlace_handling(d.png);
  png_read_update_info(d.png, d.info);
  return true;
}

bool readImage(Decoder& d, png_bytepp rows) {
  if (setjmp(png_jmpbuf(d.png))) return false;
  png_read_image(d.png, rows);
  png_read_end(d.png, nullptr);
  return true;
}

void fillInfo(Decoder& d, CodecInfo& info) {
  info = CodecInfo{};
  png_uint_32 w = png_get_image_width(d.png, d.info), h = png_get_image_height(d.png, d.info);
  int colorType = png_get_color_type(d.png, d.info);
  bool trns = png_get_valid(d.png, d.info, PNG_INFO_tRNS) != 0;
  info.width = int(w);
  info.height = int(h);
  bool grey = !(colorType & PNG_COLOR_MASK_COLOR);
  bool alpha = (colorType & PNG_COLOR_MASK_ALPHA) || trns;
  info.channels = (grey ? 1 : 3) + (alpha ? 1 : 0);
  info.sample = png_get_bit_depth(d.png, d.info) == 16 ? Sample::u16 : Sample::u8;
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 len = 0;
  if (png_get_iCCP(d.png, d.info, &name, &compression, &profile, &len) && profile && len > 0)
    info.icc.assign(profile, profile + len);
  png_uint_32 rx = 0, ry = 0;
  int unit = 0;
  if (png_get_pHYs(d.png, d.info, &rx, &ry, &unit) && unit == PNG_RESOLUTION_METER && rx > 0 && ry > 0) {
    // Pixels per metre are whole numbers: 300 dpi is stored as 11811; read back to 1/100 dpi.
    info.dpiX = std::round(rx * 2.54) / 100;
    info.dpiY = std::round(ry * 2.54) / 100;
  }
}

// The colour space an untagged file declares with gAMA (encoding gamma) and cHRM (primaries and
// white), as colour-managed readers build it; nothing when it declares neither, or declares what
// sRGB is (the usual pair beside an sRGB image), which then stays sRGB.
color::ColorSpacePtr declaredColorSpace(Decoder& d, bool grey) {
  double fileGamma = 0;
  const bool hasGamma = png_get_gAMA(d.png, d.info, &fileGamma) && fileGamma > 0 && std::isfinite(fileGamma);
  double wx = 0, wy = 0, rx = 0, ry = 0, gx = 0, gy = 0, bx = 0, by = 0;
  const bool hasChrm = !grey && png_get_cHRM(d.png, d.info, &wx, &wy, &rx, &ry, &gx, &gy, &bx, &by) && wy > 0 &&
                       ry > 0 && gy > 0 && by > 0;
  if (!hasGamma && !hasChrm) return nullptr;
  auto near = [](double a, double b) { return std::fabs(a - b) < 0.001; };
  const bool srgbPrimaries = !hasChrm || (near(rx, 0.64) && near(ry, 0.33) && near(gx, 0.30) && near(gy, 0.60) &&
                                          near(bx, 0.15) && near(by, 0.06) && near(wx, 0.3127) && near(wy, 0.3290));
  const bool linear = hasGamma && std::fabs(fileGamma - 1.0) < 0.01;
  const bool srgbGamma = !hasGamma || std::fabs(fileGamma - 1 / 2.2) < 0.01;
  if (linear && srgbPrimaries) return grey ? color::linearGray() : color::linearSRGB();
  if (srgbGamma && srgbPrimaries) return nullptr;
  color::ColorSpace::Params p;
  p.name = "PNG gAMA/cHRM";
  // A gAMA of 1/2.2 is how writers note the sRGB curve, which the chunk cannot hold exactly (the
  // PNG specification's own advice); other values are the pure power they state.
  if (srgbGamma) {
    p.transfer.kind = color::Transfer::Kind::srgb;
  } else if (!linear) {
    p.transfer.kind = color::Transfer::Kind::gamma;
    p.transfer.gamma = 1.0 / fileGamma;
  }
  if (grey) {
    p.model = color::Model::gray;
    p.white = color::xyToXYZ({0.3457, 0.3585});
    return std::make_shared<const color::ColorSpace>(std::move(p));
  }
  const color::XY white = hasChrm ? color::XY{wx, wy} : color::XY{0.3127, 0.3290};
  const color::XY r = hasChrm ? color::XY{rx, ry} : color::XY{0.64, 0.33};
  const color::XY g = hasChrm ? color::XY{gx, gy} : color::XY{0.30, 0.60};
  const color::XY b = hasChrm ? color::XY{bx, by} : color::XY{0.15, 0.06};
  p.toXYZ = color::rgbToXYZD50(r, g, b, white);
  p.white = color::xyToXYZ(white);
  return std::make_shared<const color::ColorSpace>(std::move(p));
}

struct Writer {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ByteSink* sink;
  explicit Writer(ByteSink* s) : sink(s) {
    png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    if (png) info = png_create_info_struct(png);
  }
  ~Writer() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

void writeData(png_structp png, png_bytep data, png_size_t n) {
  if (!static_cast<Writer*>(png_get_io_ptr(png))->sink->write(data, n)) png_error(png, "write failed");
}
void flushData(png_structp) {}

std::string rawProfileText(const char* kind, const std::vector<uint8_t>& bytes) {
  // The layout other tools use for profiles in PNG text: name, length, hex in lines of 72.
  std::string t = "\n";
  t += kind;
  char len[32];
  std::snprintf(len, sizeof len, "\n%8zu\n", bytes.size());
  t += len;
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); ++i) {
    t += kHex[bytes[i] >> 4];
    t += kHex[bytes[i] & 15];
    if (i % 36 == 35) t += '\n';
  }
  t += '\n';
  return t;
}

// Above this size the image data are deflated in strips on every core.
constexpr int64_t kParallelFromPixels = 1'000'000;

bool writeImage(Writer& w, const img::Bitmap& b, const EncodeSettings& s, const EncodeLayout& l,
                uint8_t* scratch, png_textp texts, int textCount, bool whole) {
  if (!w.png || !w.info) return false;
  if (setjmp(png_jmpbuf(w.png))) return false;
  png_set_write_fn(w.png, &w, writeData, flushData);
  png_set_benign_errors(w.png, 1);
  // Photographs barely shrink further at zlib's default level 6, which costs ~1.5 s for a
  // 2048-pixel preview; level 1 with the sub filter writes it in a fraction of that.
  png_set_compression_level(w.png, 1);
  png_set_filter(w.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  const int colorType = l.channels == 1   ? PNG_COLOR_TYPE_GRAY
                        : l.channels == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
                        : l.channels == 3 ? PNG_COLOR_TYPE_RGB
                                          : PNG_COLOR_TYPE_RGBA;
  png_set_IHDR(w.png, w.info, png_uint_32(b.width), png_uint_32(b.height), l.bits, colorType,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!s.icc.empty())
    png_set_iCCP(w.png, w.info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, s.icc.data(), png_uint_32(s.icc.size()));
  if (s.dpiX && s.dpiY && *s.dpiX > 0 && *s.dpiY > 0)
    png_set_pHYs(w.png, w.info, png_uint_32(std::lround(*s.dpiX / 0.0254)),
                 png_uint_32(std::lround(*s.dpiY / 0.0254)), PNG_RESOLUTION_METER);
  if (!s.exif.empty()) png_set_eXIf_1(w.png, w.info, png_uint_32(s.exif.size()), const_cast<png_bytep>(s.exif.data()));
  if (textCount > 0) png_set_text(w.png, w.info, texts, textCount);
  png_write_info(w.png, w.info);
  // A fixed cut: the file's bytes do not depend on the machine's cores.
  if (!whole && int64_t(b.width) * b.height >= kParallelFromPixels) return writePngImageData(b, l, 1, 64, *w.sink);
  if (l.bits == 16) {
    const uint16_t probe = 1;
    if (*reinterpret_cast<const uint8_t*>(&probe) == 1) png_set_swap(w.png);
  }
  for (int y = 0; y < b.height; ++y) {
    packRow(b, y, l, scratch);
    png_write_row(w.png, scratch);
  }
  png_write_end(w.png, nullptr);  // the chunks of info went out with the header; not again
  return true;
}

}  // namespace

bool pngInfo(const uint8_t* data, size_t size, CodecInfo& info) {
  Decoder d(data, size);
  if (!readHeader(d)) return false;
  fillInfo(d, info);
  return info.width > 0 && info.height > 0;
}

std::optional<img::Bitmap> pngDecode(const uint8_t* data, size_t size) {
  Decoder d(data, size);
  if (!readHeader(d)) return std::nullopt;
  CodecInfo info;
  fillInfo(d, info);
  if (!pixelCountAcceptable(info.width, info.height)) return std::nullopt;
  int64_t rawBytes = int64_t(info.height) * (1 + int64_t(info.width) * info.channels * (info.bits() / 8));
  if (rawBytes > int64_t(size) * kMaxInflateRatio) return std::nullopt;
  const bool grey = info.channels == 1;
  color::ColorSpacePtr space = decodedColorSpace(info.icc, info.channels);
  if (info.icc.empty() && !png_get_valid(d.png, d.info, PNG_INFO_sRGB)) {
    if (auto declared = declaredColorSpace(d, grey || info.channels == 2)) space = std::move(declared);
  }
  auto b = allocateBitmap(info.width, info.height, decodedFormat(info), std::move(space));
  if (!b) return std::nullopt;
  if (!setTransforms(d, grey)) return std::nullopt;
  if (png_get_rowbytes(d.png, d.info) != b->rowBytes) return std::nullopt;
  std::vector<png_bytep> rows(size_t(b->height));
  for (int y = 0; y < b->height; ++y) rows[size_t(y)] = b->row(y);
  if (!readImage(d, rows.data())) return std::nullopt;
  return b;
}

bool pngEncode(const img::Bitmap& b, const EncodeSettings& s, ByteSink& out, bool whole) {
  if (b.isEmpty() || !pixelCountAcceptable(b.width, b.height)) return false;
  EncodeLayout l = encodeLayout(b, true, 16);
  std::vector<uint8_t> scratch(size_t(b.width) * l.channels * (l.bits / 8));
  std::string iptcText;
  png_text text{};
  int textCount = 0;
  if (!s.iptc.empty()) {
    iptcText = rawProfileText("iptc", s.iptc);
    text.compression = PNG_TEXT_COMPRESSION_zTXt;
    text.key = const_cast<char*>("Raw profile type iptc");
    text.text = iptcText.data();
    text.text_length = iptcText.size();
    textCount = 1;
  }
  Writer w(&out);
  return writeImage(w, b, s, l, scratch.data(), &text, textCount, whole) && !out.failed();
}

}  // namespace kv::imageio::detail
