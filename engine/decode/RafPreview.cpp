/*
 * Pulls the JPEG preview out of a Fujifilm RAF file without decoding the raw data. The fixed-size
 * header gives the JPEG's offset and length, which are checked against the real file size before a
 * buffer is allocated. The JPEG is then decoded and turned upright. Any failed check or read
 * yields nullopt.
 */
#include "engine/decode/RafPreview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/decode/EmbeddedPreviewBytes.hpp"
#include "engine/platform/imageio/BitmapOps.hpp"
#include "engine/platform/imageio/ImageReader.hpp"

namespace kv {
namespace {

class FileHandle {
 public:
  explicit FileHandle(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);  // an error while closing a file only read changes nothing
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Exactly `size` bytes from `offset`, or false.
bool readExactly(int fd, uint64_t offset, uint8_t* out, size_t size) {
  // pread may deliver less than asked, so the loop resumes at offset + done; an interrupted call
  // is retried, while end of file (0) counts as failure.
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

std::optional<img::Image> rafEmbeddedPreview(const std::string& path, int* appliedOrientation) {
  FileHandle file(path);
  if (!file.ok()) return std::nullopt;
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < off_t(kRafHeaderSize)) return std::nullopt;
  const uint64_t fileSize = uint64_t(st.st_size);

  uint8_t header[kRafHeaderSize];
  if (!readExactly(file.fd(), 0, header, sizeof header)) return std::nullopt;
  if (std::memcmp(header, "FUJIFILMCCD-RAW ", 16) != 0) return std::nullopt;
  const embedded::ByteView h(header, sizeof header, true);
  const uint32_t offset = *h.u32(84), length = *h.u32(88);
  // Testing offset > fileSize first keeps the subtraction from wrapping: with 5000 bytes, offset
  // 4900 and length 200, 100 < 200 rejects. The minimum length also makes jpeg[0] and jpeg[1]
  // readable below.
  if (offset < kRafHeaderSize || offset > fileSize || length < 4 || length > kRafMaxJpegBytes ||
      fileSize - offset < length)
    return std::nullopt;

  std::vector<uint8_t> jpeg(length);
  if (!readExactly(file.fd(), offset, jpeg.data(), length)) return std::nullopt;
  if (jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;

  auto source = imageio::ImageSource::fromData(imageio::FileData::adopt(std::move(jpeg)));
  if (!source) return std::nullopt;
  const auto props = source->properties(0);
  // Checked before decode, so an oversized picture is refused from its properties alone; the
  // 64-bit product cannot overflow as an int could.
  if (!props || props->pixelWidth < 1 || props->pixelWidth > kRafMaxSide || props->pixelHeight < 1 ||
      props->pixelHeight > kRafMaxSide || int64_t(props->pixelWidth) * props->pixelHeight > kRafMaxPixels)
    return std::nullopt;
  auto bitmap = source->decode(0);
  if (!bitmap || bitmap->isEmpty()) return std::nullopt;
  // Stays 1 when the tag is absent, 1 or out of range, and the pixels are then left unturned.
  int orientation = 1;
  if (props->orientation && *props->orientation >= 2 && *props->orientation <= 8) {
    orientation = int(*props->orientation);
    bitmap = imageio::orientBitmap(*bitmap, orientation);
    if (!bitmap) return std::nullopt;
  }
  // Written only on success; after nullopt the caller's value is unchanged.
  if (appliedOrientation) *appliedOrientation = orientation;
  return img::Image::fromBitmap(*bitmap);
}

}  // namespace kv
