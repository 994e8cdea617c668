// What the three codecs share inside this folder: the facts read from a file's header, where encoded
// bytes go, and the conversions between codec sample rows and bitmaps. Not for use outside imageio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/color/ColorSpace.hpp"
#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/imageio/Properties.hpp"

namespace kv::imageio {
struct RowSource;
}

namespace kv::imageio::detail {

// u32: 32-bit unsigned integers (TIFF), decoded as floats 0..1.
enum class Sample { u8, u16, f16, f32, u32 };

struct CodecInfo {
  int width = 0, height = 0;
  int channels = 0;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  Sample sample = Sample::u8;
  bool associatedAlpha = false;  // stored premultiplied (TIFF)
  std::vector<uint8_t> icc;
  std::optional<double> dpiX, dpiY;
  std::optional<int> orientation;  // held by the image's own header (TIFF)
  int bits() const { return sample == Sample::u8 ? 8 : sample == Sample::f32 || sample == Sample::u32 ? 32 : 16; }
  bool isFloat() const { return sample == Sample::f16 || sample == Sample::f32; }
};

// Where an encoder writes: a growing buffer, or a file descriptor written from its start.
class ByteSink {
 public:
  explicit ByteSink(std::vector<uint8_t>* memory) : mem_(memory) {}
  explicit ByteSink(int fd) : fd_(fd) {}
  bool write(const void* data, size_t size);  // at the current position
  bool seek(uint64_t pos);
  uint64_t tell() const { return pos_; }
  uint64_t size() const { return size_; }
  size_t read(void* data, size_t size);  // from the current position (libtiff reads back)
  bool failed() const { return failed_; }
  // Files only: starts the kernel writing out what has been written so far, so that the flush
  // before the file is committed has little left to wait for. No effect on the bytes.
  void startWriteback();

 private:
  std::vector<uint8_t>* mem_ = nullptr;
  int fd_ = -1;
  uint64_t pos_ = 0, size_ = 0;
  uint64_t sent_ = 0;  // bytes handed to startWriteback
  bool failed_ = false;
};

// What an encoder puts beside the pixels.
struct EncodeSettings {
  double quality = 1.0;             // JPEG, 0..1
  std::vector<uint8_t> icc;         // profile of the pixels' space, already checked against them
  std::optional<double> dpiX, dpiY;
  std::vector<uint8_t> exif;        // TIFF-structured EXIF block (JPEG APP1, PNG eXIf)
  std::vector<uint8_t> iptc;        // IPTC-IIM records
  std::optional<TiffProperties> tiff;  // TIFF: written as the image's own tags
};

// Samples an encoder takes from a bitmap: channels 1 (grey), 2 (grey + alpha), 3 or 4; 8 or 16 bits.
struct EncodeLayout {
  int channels = 3;
  int bits = 8;
};

// ----- pixel rows -----
// Bitmap format of a decode: grey → R*, grey + alpha, RGB and RGBA → RGBA*.
img::PixelFormat decodedFormat(const CodecInfo& info);
// A zero-filled bitmap; nothing for sizes that are not positive or over the pixel limit.
std::optional<img::Bitmap> allocateBitmap(int width, int height, img::PixelFormat format,
                                          color::ColorSpacePtr space);
bool pixelCountAcceptable(int64_t width, int64_t height);
// The colour space a decode is tagged with: the embedded profile when it fits, else sRGB (or the
// generic grey for grey files, with or without alpha).
color::ColorSpacePtr decodedColorSpace(const std::vector<uint8_t>& icc, int channels);
// Whether an ICC profile's data colour space fits samples of that many colour channels.
bool iccFits(const std::vector<uint8_t>& icc, int colorChannels);
std::optional<std::string> iccDescription(const std::vector<uint8_t>& icc);

// `count` pixels of `channels` samples → row y of b (format from decodedFormat).
void unpackRow(const void* src, Sample sample, int channels, bool associatedAlpha, int count,
               img::Bitmap& b, int y, int x0 = 0);
// Row y of b → interleaved samples of the layout (native endian for 16 bits).
void packRow(const img::Bitmap& b, int y, const EncodeLayout& layout, void* dst);
// Grey bitmaps (R formats, or RGBA in a grey space) are written grey from R.
bool isGreyBitmap(const img::Bitmap& b);
// Channels to write: 1 grey or 3 colour, plus alpha when allowed and some pixel is not opaque.
EncodeLayout encodeLayout(const img::Bitmap& b, bool allowAlpha, int maxBits);

float halfToFloat(uint16_t h);
uint16_t floatToHalf(float f);

// ----- codecs (data/size: the whole encoded file) -----
// A reduction of the decoded picture (downscaleBitmap's) that a decoder working on several cores
// makes on the way, from the rows each thread has just written. `result` stays empty when the
// decoder did not make it; the caller then reduces the decode itself.
struct DecodeReduction {
  int width = 0, height = 0;
  std::optional<img::Bitmap> result;
};

bool jpegInfo(const uint8_t* data, size_t size, CodecInfo& info);
// How a JPEG decode may use the cores: large files with restart markers decode in bands of restart
// intervals on every core, to the same pixels as on one thread; `bandsOnly` gives nothing where
// that cannot be done (to check the bands against the serial decode).
enum class JpegDecodeWay { any, serial, bandsOnly };
// scaleDenom 1, 2, 4 or 8: libjpeg's reduced decode.
std::optional<img::Bitmap> jpegDecode(const uint8_t* data, size_t size, int scaleDenom = 1,
                                      JpegDecodeWay way = JpegDecodeWay::any, DecodeReduction* reduce = nullptr);
// Pictures above a megapixel are coded in strips joined by restart markers unless `whole` is set.
bool jpegEncode(const img::Bitmap& b, const EncodeSettings& s, ByteSink& out, bool whole = false);

bool pngInfo(const uint8_t* data, size_t size, CodecInfo& info);
std::optional<img::Bitmap> pngDecode(const uint8_t* data, size_t size);
// Above a megapixel the image data are deflated in strips unless `whole` is set.
bool pngEncode(const img::Bitmap& b, const EncodeSettings& s, ByteSink& out, bool whole = false);

int tiffCount(const uint8_t* data, size_t size);
bool tiffInfo(const uint8_t* data, size_t size, int index, CodecInfo& info);
// Large images of independently coded strips or tiles are read on every core, to the same pixels,
// unless `serial` is set.
std::optional<img::Bitmap> tiffDecode(const uint8_t* data, size_t size, int index, bool serial = false,
                                      DecodeReduction* reduce = nullptr);
bool tiffEncode(const img::Bitmap& b, const EncodeSettings& s, ByteSink& out);

// ----- encoders taking a RowSource -----
// The bitmap a source's bands stand for, without pixels: what the settings and layouts look at.
img::Bitmap sourceHeader(const RowSource& source);
// The whole picture of a source in one bitmap.
std::optional<img::Bitmap> wholeBitmap(const RowSource& source);
// Memory straight from the kernel, given back to it when the last owner lets go, so that an
// export's passing buffers do not stay with the allocator after it. Empty when none is left.
std::shared_ptr<uint8_t[]> mappedBuffer(size_t bytes);
// The source's rows in strips of `stripRows` (the last may be shorter), made on every core in pieces
// of a strip, so that the cores stay busy to the end; `whole(strip, band)` runs once for each strip
// as soon as all its rows are in `band`, on the thread that made its last piece, strips in no fixed
// order. False when a piece cannot be made or whole() gives false (nothing more is then made).
bool makeStrips(const RowSource& source, int stripRows,
                const std::function<bool(int strip, const img::Bitmap& band)>& whole);
bool jpegEncode(const RowSource& source, const EncodeSettings& s, ByteSink& out);
enum class StreamResult { ok, failed, translucent };
// Written opaque; `translucent` (nothing committed) when a band holds a pixel that is not.
StreamResult tiffEncodeOpaque(const RowSource& source, const EncodeSettings& s, ByteSink& out);

}  // namespace kv::imageio::detail
