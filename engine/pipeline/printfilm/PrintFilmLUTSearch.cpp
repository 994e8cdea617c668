/*
 * Finds a look's file on disk and reads it whole as checked text. The roots are widened to an
 * ordered list of base folders, and printFilmLUTURL returns the first candidate that is a readable
 * regular file. readUTF8TextFile then opens a path and checks type and size again on the open
 * descriptor before reading, and isValidUTF8 has the last word. Failures come back as empty
 * results without a reason.
 */
#include "engine/pipeline/printfilm/PrintFilmLUTSearch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kv {
namespace fs = std::filesystem;

PrintFilmLUTRoots printFilmLUTRootsOfExecutable() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return {};
  const fs::path folder = exe.parent_path();
  // With all three roots equal, the package folder appears three times in the search list; the
  // repeats only matter when nothing was found before them.
  return {folder, folder, folder};
}

std::vector<fs::path> printFilmLUTBaseFolders(const PrintFilmLUTRoots& roots) {
  std::vector<fs::path> bases;
  if (roots.resourceFolder) {
    bases.push_back(*roots.resourceFolder / kPrintFilmPackageName);
    bases.push_back(*roots.resourceFolder);
  }
  if (roots.bundleFolder) bases.push_back(*roots.bundleFolder / kPrintFilmPackageName);
  if (roots.executableFolder) bases.push_back(*roots.executableFolder / kPrintFilmPackageName);
  return bases;
}

namespace {

bool isReadableFile(const fs::path& p) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts, while folders and devices do
  // not.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), R_OK) == 0;
}

}  // namespace

std::optional<fs::path> printFilmLUTURL(std::string_view resourceName, const PrintFilmLUTRoots& roots) {
  const std::string file = std::string(resourceName) + ".cube";
  for (const fs::path& base : printFilmLUTBaseFolders(roots)) {
    // Inside one base folder the subfolder wins over a file lying directly in it, and both are
    // tried before the next base.
    for (const fs::path& candidate : {base / kPrintFilmLUTFolderName / file, base / file})
      if (isReadableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> readUTF8TextFile(const fs::path& path, size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> result;
  // fstat describes the file actually opened, even if the path has come to name another one since
  // the search.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<uint64_t>(st.st_size) <= maxBytes) {
    std::string text;
    text.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    bool failed = false;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A signal interrupted the read before it delivered any bytes, so it is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      // The file may grow while it is read; the limit holds for what is read, not for what stat said.
      if (text.size() + static_cast<size_t>(n) > maxBytes) {
        failed = true;
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    // Text from a failed or oversized read is dropped whole; a partial file is never returned.
    if (!failed && isValidUTF8(text)) result = std::move(text);
  }
  ::close(fd);
  return result;
}

bool isValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    // `min` is the smallest code point that needs this length. It refuses overlong forms: C0 80
    // decodes to 0, which is below 0x80.
    unsigned cp, min;
    if ((c & 0xE0) == 0xC0) extra = 1, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) extra = 2, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) extra = 3, cp = c & 0x07, min = 0x10000;
    else return false;
    // A character with `extra` = 2 needs three bytes, so two or fewer left means it is cut off.
    // This also keeps p[k] within the text.
    if (end - p <= extra) return false;
    for (int k = 1; k <= extra; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    // Surrogates (D800 to DFFF) and values beyond 10FFFF are no characters in UTF-8, even when the
    // bytes are well formed.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

}  // namespace kv
