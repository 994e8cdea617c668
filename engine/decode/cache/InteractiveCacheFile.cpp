/*
 * Reads and writes preview cache files, laid out as an eight-byte head (magic, then header
 * length), the JSON header and the payload. A reader keeps one descriptor and the identity taken
 * from it at opening, so its reads stay with that file even when the path gets a new one. Writing
 * encodes the header before it creates anything on disk, and nothing takes the path's place until
 * the commit. writeFile takes no lock itself: a caller that must not race another replacement
 * holds writeMutex() around its check and the write.
 */
#include "engine/decode/cache/InteractiveCacheFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "engine/decode/cache/InteractiveCache.hpp"
#include "engine/platform/RegularFile.hpp"
#include "engine/platform/imageio/AtomicFile.hpp"

namespace kv {
namespace icache {
namespace {

FileIdentity identityFrom(const struct stat& st) {
  return {uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size), int64_t(st.st_mtim.tv_sec),
          int64_t(st.st_mtim.tv_nsec)};
}

// Least significant byte first whatever the host's byte order: 0x0102 is stored as 02 01 00 00.
void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identityFrom(st);
}

std::optional<CacheFileReader> CacheFileReader::open(const std::string& path) {
  // Without waiting: a FIFO at the cache path would block the load for ever (it is refused below).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  // Asks the descriptor, not the path, so the identity belongs to the very file that later reads
  // use.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return CacheFileReader(fd, identityFrom(st));
}

CacheFileReader::~CacheFileReader() {
  // A moved-from reader holds -1, which leaves the closing to the reader that took the descriptor
  // over.
  if (fd_ >= 0) ::close(fd_);
}

bool CacheFileReader::readAt(uint64_t offset, void* out, size_t n) const { return readFully(fd_, out, n, offset); }

std::mutex& writeMutex() {
  // Never destroyed: a detached rewrite may still hold it while the process exits.
  static std::mutex* m = new std::mutex;
  return *m;
}

}  // namespace icache

bool InteractiveCache::writeFile(const Meta& header, const uint8_t* payload, size_t payloadSize,
                                 const std::string& path, std::string* error) {
  const std::optional<std::string> json = encodeInteractiveCacheMeta(header);
  if (!json) {
    if (error) *error = "header not encodable";
    return false;
  }
  // The length field has four bytes; a longer header would lose its upper bits in the cast below.
  if (json->size() > UINT32_MAX) {
    if (error) *error = std::strerror(EFBIG);
    return false;
  }
  uint8_t head[icache::kHeadSize];
  std::memcpy(head, icache::kMagic, 4);
  icache::putU32(head + 4, uint32_t(json->size()));
  auto file = imageio::AtomicFile::create(path, error);
  if (!file) return false;
  file->write(head, sizeof head);
  file->write(json->data(), json->size());
  file->write(payload, payloadSize);
  return file->commit(error);  // reports a failed write too
}

}  // namespace kv
