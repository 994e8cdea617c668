/*
 * Reads a fixed-size header, follows its offset and length to one JPEG, decodes that and turns it
 * upright. Each number taken from the file is checked before the step that relies on it: the span
 * before the buffer is allocated, the declared sides before pixels are decoded.
 */
#include "engine/decode/sources/RafPreview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/decode/sources/EmbeddedPreviewBytes.hpp"
#include "engine/platform/RegularFile.hpp"
#include "engine/platform/imageio/BitmapOps.hpp"
#include "engine/platform/imageio/ImageReader.hpp"

namespace kv {
namespace {

class FileHandle {
 public:
  // Regular files only, opened without waiting: a FIFO named .raf would block for ever.
  explicit FileHandle(const std::string& path) : fd_(openRegularFile(path)) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);  // an error while closing a file only read changes nothing
  }
  // A copy would close the same descriptor twice.
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<img::Image> rafEmbeddedPreview(const std::string& path, int* appliedOrientation) {
  FileHandle file(path);
  if (!file.ok()) return std::nullopt;
  struct stat st {};
  // The size comes from the open descriptor, not the path, so it describes the very file being
  // read.
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < off_t(kRafHeaderSize)) return std::nullopt;
  const uint64_t fileSize = uint64_t(st.st_size);

  uint8_t header[kRafHeaderSize];
  if (!readFully(file.fd(), header, sizeof header, 0)) return std::nullopt;
  if (std::memcmp(header, "FUJIFILMCCD-RAW ", 16) != 0) return std::nullopt;
  const embedded::ByteView h(header, sizeof header, true);
  // Both optionals hold a value: the reads end at bytes 88 and 92 of a 108-byte header.
  const uint32_t offset = *h.u32(84), length = *h.u32(88);
  // The offset is compared with fileSize before the subtraction, which would otherwise wrap. With
  // 1,000 bytes and offset 900, a length of 101 is refused because only 100 remain.
  if (offset < kRafHeaderSize || offset > fileSize || length < 4 || length > kRafMaxJpegBytes ||
      fileSize - offset < length)
    return std::nullopt;

  std::vector<uint8_t> jpeg(length);
  if (!readFully(file.fd(), jpeg.data(), length, offset)) return std::nullopt;
  if (jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;

  auto source = imageio::ImageSource::fromData(imageio::FileData::adopt(std::move(jpeg)));
  if (!source) return std::nullopt;
  const auto props = source->properties(0);
  if (!props || props->pixelWidth < 1 || props->pixelWidth > kRafMaxSide || props->pixelHeight < 1 ||
      props->pixelHeight > kRafMaxSide || int64_t(props->pixelWidth) * props->pixelHeight > kRafMaxPixels)
    return std::nullopt;
  auto bitmap = source->decode(0);
  if (!bitmap || bitmap->isEmpty()) return std::nullopt;
  int orientation = 1;
  if (props->orientation && *props->orientation >= 2 && *props->orientation <= 8) {
    orientation = int(*props->orientation);
    bitmap = imageio::orientBitmap(*bitmap, orientation);
    if (!bitmap) return std::nullopt;
  }
  // Written only on success; a failure leaves the caller's value alone.
  if (appliedOrientation) *appliedOrientation = orientation;
  return img::Image::fromBitmap(*bitmap);
}

}  // namespace kv
