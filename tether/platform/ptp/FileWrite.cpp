/*
 * Picks an unused file name and writes a new file so that its final name appears only once the
 * content is complete and synced. The name test reserves nothing; the link step in writeNewFile is
 * what settles a race for the name, and the loser gets an error text.
 */
#include "tether/platform/ptp/FileWrite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kvt::ptp {

namespace fs = std::filesystem;

std::string freeNameIn(const std::string& dir, const std::string& name) {
  std::error_code ec;
  fs::path first = fs::path(dir) / name;
  // symlink_status does not follow links, so a dangling symlink also counts as a taken name.
  if (!fs::exists(fs::symlink_status(first, ec))) return first.string();
  // Only the last dot splits the name: "a.tar.gz" becomes "a.tar_2.gz".
  const size_t dot = name.rfind('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  for (unsigned n = 2;; ++n) {
    const std::string cand = base + "_" + std::to_string(n) + (ext.empty() ? "" : "." + ext);
    fs::path p = fs::path(dir) / cand;
    if (!fs::exists(fs::symlink_status(p, ec))) return p.string();
  }
}

std::optional<std::string> writeNewFile(const std::string& path, const uint8_t* data, size_t n) {
  const fs::path target(path);
  // The temporary file must share the target's folder, because a hard link cannot cross file
  // systems.
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::optional<std::string>(std::strerror(err));
  };
  ::fchmod(fd, 0644);
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += size_t(w);
  }
  // Content is synced before the link, so a crash cannot leave the final name on unwritten data.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmpl.c_str());
    return std::string(std::strerror(err));
  }
  // link() refuses an existing target, so a file that appeared meanwhile is never replaced.
  if (::link(tmpl.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return std::string(std::strerror(err));
  }
  ::unlink(tmpl.c_str());
  // Syncing the folder makes the new name itself durable. This is best effort: the file is already
  // in place, so a failure here is not reported.
  const int dfd = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

}  // namespace kvt::ptp
