/*
 * Translates between the names the camera gives, the files in the spool folder and the handles
 * sent to clients, and words the error when a download fails. A handle is turned into a spool
 * path, and the file's name back into the camera's when it is moved out. The functions share no
 * state.
 */
#include "tether/vendors/canon/CanonSpool.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "tether/protocol/FileNames.hpp"

namespace kvt::canon {

namespace fs = std::filesystem;

std::optional<std::string> canonMimeType(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  // Lowers ASCII letters only, independent of the locale: "IMG_1.CR3" gives "cr3".
  for (char& c : ext) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext == "cr3") return "image/x-canon-cr3";
  if (ext == "cr2") return "image/x-canon-cr2";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "hif" || ext == "heic" || ext == "heif") return "image/heif";
  return std::nullopt;
}

// Local time down to the millisecond, such as IMG_20250102_030405_006.CR3.
std::string unnamedPictureName(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  ::localtime_r(&secs, &local);
  char text[48];
  std::snprintf(text, sizeof text, "IMG_%04d%02d%02d_%02d%02d%02d_%03d.CR3", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, int(ms % 1000));
  return text;
}

std::optional<fs::path> spoolFileOfHandle(std::string_view handle, const fs::path& spool) {
  if (handle.substr(0, kHandlePrefix.size()) != kHandlePrefix) return std::nullopt;
  const fs::path file = fs::path(handle.substr(kHandlePrefix.size())).lexically_normal();
  const fs::path folder = spool.lexically_normal();
  if (!file.has_filename() || file.filename() == "..") return std::nullopt;
  // Compared after normalizing, so "/s/../x.jpg" is refused for spool "/s". A spool written "/s/"
  // has no filename part, and its parent_path is "/s".
  if (file.parent_path() != (folder.has_filename() ? folder : folder.parent_path())) return std::nullopt;
  return file;
}

// "1700-IMG_1.CR3" becomes "IMG_1.CR3"; "2024.JPG" has no dash after its digits and stays.
std::string cameraNameOfSpoolFile(const std::string& spoolFileName) {
  size_t i = 0;
  while (i < spoolFileName.size() && spoolFileName[i] >= '0' && spoolFileName[i] <= '9') ++i;
  if (i > 0 && i < spoolFileName.size() && spoolFileName[i] == '-') return spoolFileName.substr(i + 1);
  return spoolFileName;
}

std::string downloadFailureText(const std::error_code& ec, bool spoolFileStillThere) {
  if (ec.value() == ENOSPC && (ec.category() == std::generic_category() || ec.category() == std::system_category()))
    return "硬碟滿了，這張沒存進去";
  if (spoolFileStillThere) return "存不進這個資料夾（" + ec.message() + "）";
  return "相機上找不到這張";
}

}  // namespace kvt::canon
